// tarvik-cli atr [--reader READER]: the ATR of the card in the reader as the PC/SC
// layer reads it, and the card kind that the ATR table gives for it.
#include <ostream>
#include <string>
#include <vector>

#include "card/CardKind.h"
#include "cli/Args.h"
#include "cli/Command.h"
#include "cli/ReaderChoice.h"
#include "errors/FailureCause.h"
#include "errors/SecurityException.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik::cli {

namespace {

const char* KindName(CardKind kind) {
    switch (kind) {
        case kTokenCard:
            return "token kartica";
        case kAppletCard:
            return "aplet kartica";
        default:
            return "nije u tabeli";
    }
}

int RunAtr(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(args, {{"--reader", true}}, parsed)) return UsageError(io, *error);
    if (!parsed.positional.empty()) {
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    }
    const auto value = parsed.Value("--reader");
    // The library reads an empty name as "any reader": never what was asked for here.
    if (value && value->empty()) return UsageError(io, "prazan naziv citaca");
    int status = kExitOk;
    const auto reader = ChooseReader(io, value, status);
    if (!reader) return status;

    std::string text;
    std::size_t length = 0;
    FailureCauseScope causes;
    try {
        GetAtrText(*reader, text, length);
    } catch (const SecurityException& e) {
        PrintCardFailure(io, e.GetCode(), causes.Take());
        return kExitCardFailed;
    }
    std::string upper = text;
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    // Only the table is consulted: no card kind becomes active in this process.
    const CardKind kind = LookUpAtr(upper.data(), upper.size());
    io.out << text << "\n"
           << "vrsta kartice: " << kind << " (" << KindName(kind) << ")\n";
    return kExitOk;
}

}  // namespace

CommandSpec AtrCommand() {
    return {
        "atr",
        kReaderUsage,
        "ispisuje ATR kartice u citacu i vrstu kartice iz tabele",
        "Prvi red: ATR kako ga daje PC/SC (mala slova, parovi odvojeni razmakom).\n"
        "Drugi red: vrsta kartice iz tabele ATR-ova: 0 token kartica, 1 aplet kartica,\n"
        "3 ATR nije u tabeli. Greska citanja ide na standardnu gresku, sa kodom u redu\n"
        "\"kod: N\".\n" TARVIK_CLI_READER_HELP,
        RunAtr,
    };
}

}  // namespace tarvik::cli
