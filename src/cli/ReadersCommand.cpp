// tarvik-cli readers: the reader names, one a line, as the dialog's drop-down
// shows them (at most 10, in the order the PC/SC service lists them). When
// there are none it says why: no service to reach, or a service without readers.
#include <ostream>
#include <string>
#include <vector>

#include "cli/Args.h"
#include "cli/Command.h"
#include "pcsc/PcscCause.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik::cli {

namespace {

int RunReaders(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(args, {}, parsed)) return UsageError(io, *error);
    if (!parsed.positional.empty()) {
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    }
    ReaderAccess access;
    std::vector<std::string> names;
    const PcscStatus status = access.ListReaders(names);
    // Names already listed stay printed when only the clean-up failed.
    for (const auto& name : names) io.out << name << "\n";
    if (status != kPcscOk) {
        PrintCardFailure(io, PcscStatusToResult(status));
        const PcscCause cause = QueryPcscCause();
        if (cause != PcscCause::kNone) io.err << PcscCauseText(cause) << "\n";
        return kExitCardFailed;
    }
    return kExitOk;
}

[[maybe_unused]] const bool kRegistered = RegisterCommand({
    "readers",
    "",
    "ispisuje citace kartica, jedan u redu",
    "Najvise 10 citaca, redom kojim ih daje PC/SC servis (pcscd). Kad ih nema,\n"
    "kaze da li PC/SC servis nije dostupan ili radi bez citaca, i kako to resiti.\n",
    RunReaders,
});

}  // namespace

}  // namespace tarvik::cli
