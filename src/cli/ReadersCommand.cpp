// tarvik-cli readers [--numbered]: the reader names, one a line, as the dialog's
// drop-down shows them (at most 10, in the order the PC/SC service lists them);
// with --numbered each with the number that --reader takes. When there are
// none the failure lines end with the cause: no service to reach, or a service
// without readers.
#include <ostream>
#include <string>
#include <vector>

#include "cli/Args.h"
#include "cli/Command.h"
#include "cli/ReaderChoice.h"
#include "errors/FailureCause.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik::cli {

namespace {

int RunReaders(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(args, {{"--numbered", false}}, parsed))
        return UsageError(io, *error);
    if (!parsed.positional.empty()) {
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    }
    FailureCauseScope causes;
    ReaderAccess access;
    std::vector<std::string> names;
    const PcscStatus status = access.ListReaders(names);
    // Names already listed stay printed when only the clean-up failed.
    std::vector<ListedReader> readers;
    for (const auto& name : names) readers.push_back(ListedReader{name, false});
    for (std::size_t i = 0; i < readers.size(); ++i)
        io.out << (parsed.Has("--numbered") ? NumberedLine(readers, i) : readers[i].name) << "\n";
    io.out.flush();
    if (status != kPcscOk) {
        PrintCardFailure(io, PcscStatusToResult(status), causes.Take());
        return kExitCardFailed;
    }
    return kExitOk;
}

}  // namespace

CommandSpec ReadersCommand() {
    return {
        "readers",
        "[--numbered]",
        "ispisuje citace kartica, jedan u redu",
        "Najvise 10 citaca, redom kojim ih daje PC/SC servis (pcscd). Kad ih nema,\n"
        "kaze da li PC/SC servis nije dostupan ili radi bez citaca, i kako to resiti.\n"
        "  --numbered   ispred naziva broj citaca, koji prima --reader\n",
        RunReaders,
    };
}

}  // namespace tarvik::cli
