/*
 * Reads the dialog program's arguments before Qt starts and decides whether it ends at once: help
 * or version text on the out stream, or a usage error on the err stream with status 64. A return
 * of nothing lets the caller open the dialog. The user-facing messages are in Serbian.
 */
#include "ProgramOptions.h"

#include <ostream>

namespace tarvik {

namespace {

void PrintHelp(std::ostream& out) {
    out << "Upotreba: tarvik [--help | --version]\n"
           "\n"
           "Dijalog za promenu User i Admin Pin koda i deblokiranje smart kartice.\n"
           "Potrebno mu je graficko okruzenje; bez njega iste operacije radi\n"
           "tarvik-cli (tarvik-cli --help).\n"
           "\n"
           "Podesavanja se citaju iz /etc/tarvik/tarvik.conf, ili iz datoteke\n"
           "koju imenuje promenljiva TARVIK_CONFIG.\n"
           "\n"
           "Izlazni status: 0 dijalog je zatvoren, 1 nema grafickog okruzenja,\n"
           "64 pogresna upotreba, 78 greska u podesavanjima.\n";
}

// Always yields kExitUsage, so a caller can return its result directly.
int UsageError(std::ostream& err, const std::string& message) {
    err << "tarvik: " << message << "\n"
        << "Pomoc: tarvik --help\n";
    return kExitUsage;
}

}  // namespace

std::optional<int> HandleCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    bool help = false;
    bool version = false;
    // Every argument is checked before acting, so an unknown option or any plain argument gives 64
    // even alongside --help; when both --help and --version are given, help wins.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError(err, "nepoznata opcija \"" + arg + "\"");
        } else {
            return UsageError(err, "suvisan argument \"" + arg + "\"");
        }
    }
    if (help) {
        PrintHelp(out);
        return 0;
    }
    if (version) {
        out << "tarvik " << TARVIK_VERSION << "\n";
        return 0;
    }
    return std::nullopt;
}

const char* NoDesktopText() {
    return "tarvik: dijalogu je potrebno graficko okruzenje (DISPLAY ili WAYLAND_DISPLAY); "
           "bez njega koristite tarvik-cli (tarvik-cli --help)";
}

}  // namespace tarvik
