/*
 * Turns a command line into one command run. Dispatch answers global help and version, finds the
 * command by name in the table and prints that command's help when asked. It then loads the
 * settings if the command needs them and calls the command's run function. RunCli wraps this with
 * the final flushes of both streams, which can still change the exit status. The help layout is
 * built from the same table, and the usage-error and stream-error helpers give the message and
 * status each command returns.
 */
#include "cli/Cli.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "cli/Command.h"
#include "settings/Settings.h"

#ifndef TARVIK_VERSION
// This is the fallback when the build defines no version; --version then prints "tarvik-cli
// unknown".
#define TARVIK_VERSION "unknown"
#endif

namespace tarvik::cli {

namespace {

void PrintHelp(std::span<const CommandSpec> commands, std::ostream& out) {
    // This is the widest "name usage" entry, so every summary starts in the same column: the
    // widest entry gets 3 spaces, and with a width of 14 an entry of length 10 gets 14-10+3 = 7.
    std::size_t width = 0;
    for (const auto& c : commands) {
        width = std::max(width, std::strlen(c.name) + 1 + std::strlen(c.usage));
    }
    out << "Upotreba: tarvik-cli KOMANDA [ARGUMENTI]\n"
           "          tarvik-cli KOMANDA --help\n"
           "          tarvik-cli --help | --version\n"
           "\n"
           "Menja PIN kodove smart kartice u citacu, kao i dijalog Tarvik.\n"
           "\n"
           "Komande:\n";
    for (const auto& c : commands) {
        const std::string line = std::string(c.name) + " " + c.usage;
        out << "  " << line << std::string(width - line.size() + 3, ' ') << c.summary << "\n";
    }
    out << "\n"
           "Podesavanja se citaju iz /etc/tarvik/tarvik.conf, ili iz datoteke\n"
           "koju imenuje promenljiva TARVIK_CONFIG.\n"
           "\n"
           "Izlazni status:\n"
           "   0  uspeh\n"
           "   1  zahtev nije ispravan, ili PIN kod nije poslat (poslednji pokusaj)\n"
           "   2  operacija sa karticom ili citacem nije uspela (\"kod: N\")\n"
           "   3  novi PIN kod vazi ili mozda vazi, iako kasniji korak nije uspeo\n"
           "  64  pogresna upotreba, nepoznat ili nejednoznacan citac\n"
           "  74  greska pri citanju ili pisanju standardnog ulaza ili izlaza\n"
           "  78  greska u podesavanjima\n";
}

void PrintCommandHelp(const CommandSpec& command, std::ostream& out) {
    out << "Upotreba: tarvik-cli " << command.name << " " << command.usage << "\n"
        << command.summary << "\n";
    // Details are printed exactly as given, so the text carries its own line ends; a null or empty
    // text prints nothing.
    if (command.details != nullptr && *command.details != '\0') out << command.details;
}

bool AsksForHelp(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // After "--", a "--help" belongs to the command's arguments, which matches how ParseArgs
        // ends options there.
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

}  // namespace

std::span<const CommandSpec> Commands() {
    // One row a command, in name order (tests/cli checks the order): a new
    // command is a file of its own and a row here.
    static const CommandSpec commands[] = {
        AtrCommand(),     ChangeAdminPinCommand(), ChangeUserPinCommand(), ExplainCommand(),
        ReadersCommand(), StatusCommand(),         UnblockCommand(),
    };
    // The array is static, so the span stays valid for the whole process and each entry function
    // runs only on the first call.
    return commands;
}

int UsageError(Streams& io, const std::string& message) {
    io.err << "tarvik-cli: " << message << "\n"
           << "Pomoc: tarvik-cli --help\n";
    return kExitUsage;
}

int StreamError(Streams& io, const std::string& message) {
    io.err << "tarvik-cli: " << message << "\n";
    return kExitIo;
}

namespace {

int Dispatch(std::span<const CommandSpec> commands, const std::vector<std::string>& args,
             Streams& io) {
    if (args.empty()) return UsageError(io, "nije zadata komanda");

    const std::string& first = args.front();
    if (first == "--help" || first == "-h") {
        PrintHelp(commands, io.out);
        return kExitOk;
    }
    if (first == "--version") {
        io.out << "tarvik-cli " << TARVIK_VERSION << "\n";
        return kExitOk;
    }
    // Any other leading dash before a command name is an unknown global option.
    if (!first.empty() && first[0] == '-') {
        return UsageError(io, "nepoznata opcija \"" + first + "\"");
    }

    // The first argument must match a command name exactly, case included.
    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&](const CommandSpec& c) { return first == c.name; });
    if (command == commands.end()) return UsageError(io, "nepoznata komanda \"" + first + "\"");

    // The command name is dropped here, so run sees only what followed it.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (AsksForHelp(rest)) {
        PrintCommandHelp(*command, io.out);
        return kExitOk;
    }

    // Once, before any command that uses them: a malformed file stops
    // everything rather than letting a command run on values the administrator
    // did not mean.
    if (command->needsSettings) {
        // A returned text means the file was refused; it is printed as is, and no command runs.
        if (auto error = LoadSettings()) {
            io.err << *error << "\n";
            return kExitSettings;
        }
    }
    return command->run(rest, io);
}

}  // namespace

int RunCli(const std::vector<std::string>& args, int inFd, std::ostream& out, std::ostream& err,
           std::span<const CommandSpec> commands) {
    Streams io{inFd, out, err};
    int status = Dispatch(commands, args, io);

    // Output is buffered: a full disk or a closed pipe often shows only here.
    // A text that did not arrive must not end in a status that says it did.
    if (!out.flush()) {
        err << "tarvik-cli: pisanje na standardni izlaz nije uspelo\n";
        // Once a card was asked to change, the status reports what the card did and is kept even
        // when the outcome text was lost.
        if (!io.cardAsked) status = kExitIo;
    }
    if (!err.flush() && !io.cardAsked) status = kExitIo;
    return status;
}

}  // namespace tarvik::cli
