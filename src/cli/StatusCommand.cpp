// tarvik-cli status [--reader READER]: what the card in the reader says about
// itself, read without a PIN and without changing anything, one `key: value`
// a line so that scripts can read it.
#include <ostream>
#include <string>
#include <vector>

#include "card/CardFacade.h"
#include "cli/Args.h"
#include "cli/Command.h"
#include "cli/ReaderChoice.h"
#include "errors/FailureCause.h"

namespace tarvik::cli {

namespace {

// Any kind other than the two listed prints "unknown".
const char* KindValue(CardKind kind) {
    switch (kind) {
        case kAppletCard:
            return "applet";
        case kTokenCard:
            return "token";
        default:
            return "unknown";
    }
}

// Only Count gives a number, such as "3". The token states become words, and Nothing, like any
// other value, prints "unknown".
std::string TriesValue(const PinTries& tries) {
    switch (tries.known) {
        case TriesKnown::Count:
            return std::to_string(tries.count);
        case TriesKnown::Low:
            return "low";
        case TriesKnown::FinalTry:
            return "last";
        case TriesKnown::Locked:
            return "blocked";
        case TriesKnown::Nothing:
        default:
            return "unknown";
    }
}

int RunStatus(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    // --reader is the only option, and it takes a value.
    if (auto error = ParseArgs(args, {{"--reader", true}}, parsed)) return UsageError(io, *error);
    if (!parsed.positional.empty())
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    const auto value = parsed.Value("--reader");
    // The library reads an empty name as "any reader": never what was asked for here.
    if (value && value->empty()) return UsageError(io, "prazan naziv citaca");
    // Which reader was chosen goes to standard error: standard output stays
    // the key-value lines alone.
    int exit = kExitOk;
    // When nothing comes back, ChooseReader has already printed its message and set exit to 64 or
    // 2.
    const auto reader = ChooseReader(io, value, exit);
    if (!reader) return exit;

    CardStatus status;
    CardFacade facade;
    FailureCauseScope causes;
    const ResultCode code = facade.QueryCardStatus(reader->c_str(), status);
    // Only a failed query exits with 2. A failed format check or unreadable tries still print
    // their lines and exit with 0.
    if (code != kSuccess) {
        PrintCardFailure(io, code, causes.Take());
        return kExitCardFailed;
    }
    // The keys always come in the same order. An empty serial prints "unknown", and a format code
    // other than kSuccess prints "kod N".
    io.out << "reader: " << *reader << "\n"
           << "atr: " << status.atrText << "\n"
           << "kind: " << KindValue(status.kind) << "\n"
           << "serial: " << (status.serial.empty() ? "unknown" : status.serial) << "\n"
           << "format: "
           << (status.format == kSuccess ? std::string("ok")
                                         : "kod " + std::to_string(status.format))
           << "\n"
           << "user-tries: " << TriesValue(status.tries.user) << "\n"
           << "admin-tries: " << TriesValue(status.tries.admin) << "\n";
    io.out.flush();
    return kExitOk;
}

}  // namespace

// The help text ends with the shared --reader lines, joined as a literal.
CommandSpec StatusCommand() {
    return {
        "status",
        kReaderUsage,
        "ispisuje stanje kartice u citacu, bez PIN koda",
        "Jedna vrednost po liniji, \"kljuc: vrednost\":\n"
        "  reader       citac kartica\n"
        "  atr          ATR kartice kako ga daje PC/SC\n"
        "  kind         applet, token ili unknown (ATR nije u tabeli)\n"
        "  serial       serijski broj kartice, ili unknown\n"
        "  format       ok, ili \"kod N\" provere formata kartice koju rade operacije\n"
        "  user-tries   preostali pokusaji za User Pin: broj (aplet kartica, 0 =\n"
        "               blokiran), low, last, blocked (token kartica) ili unknown\n"
        "  admin-tries  isto za Admin Pin\n"
        "Token kartica pouzdano javlja pokusaje tek posle pogresnog unosa; do tada\n"
        "je vrednost unknown. Nista se ne salje kartici osim upita, bez PIN koda.\n"
        "Izlaz: 0 kada je kartica procitana (i kada provera formata ili citanje\n"
        "pokusaja nije uspelo), 2 kada kartica ne moze da se procita (\"Greska - ...\"\n"
        "i \"kod: N\" na standardnoj gresci), 64 upotreba.\n" TARVIK_CLI_READER_HELP,
        RunStatus,
    };
}

}  // namespace tarvik::cli
