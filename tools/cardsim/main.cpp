// tarvik-cardsim: plugs a simulated card into the vpcd virtual reader.
//   tarvik-cardsim --port PORT --card-file FILE [--log FILE] [--pull-at N] [--pull-after N]
//                  [--max-seconds S] [--connect-timeout-ms MS] [--stdin-control]
//   tarvik-cardsim prepare --state FILE ...   writes a newly issued applet card
// --pull-at N pulls the card instead of answering APDU N; --pull-after N pulls it
// once it has carried APDU N out, before the answer goes back.
// SIGUSR1 pulls the card, SIGUSR2 inserts it again, SIGTERM ends the simulator;
// with --stdin-control the lines "pull", "insert" and "quit" on standard input
// do the same, and "load FILE [pull-at N | pull-after N]" puts another card in
// the first one's place (cardsim/VpcdSimulator.h); each line is answered with
// one line on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cardsim/CardKinds.h"
#include "cardsim/PrepareCard.h"
#include "cardsim/VpcdSimulator.h"

namespace {

void Usage() {
    std::fprintf(
        stderr,
        "usage: tarvik-cardsim --port PORT --card-file FILE [--log FILE] [--pull-at N] "
        "[--pull-after N]\n"
        "                      [--max-seconds S] [--connect-timeout-ms MS] [--stdin-control]\n"
        "       tarvik-cardsim prepare --state FILE ... (an applet card)\n"
        "card kinds (first line of the card file):\n");
    using namespace tarvik::cardsim;
    for (auto it = CardKindsBegin(); it != CardKindsEnd(); ++it) {
        std::fprintf(stderr, "  %-10s %s\n", it->name, it->summary);
    }
}

long Number(const char* text, long low, long high) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) {
        std::fprintf(stderr, "tarvik-cardsim: bad number \"%s\"\n", text);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvik::cardsim;
    if (argc > 1 && std::string(argv[1]) == "prepare") {
        return PrepareCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    SimulatorOptions options;
    std::string cardFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--stdin-control") {
            options.controlFd = 0;
            options.answerFd = 1;
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (!hasValue) {
            Usage();
            return 2;
        } else if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(Number(argv[++i], 1, 65535));
        } else if (arg == "--card-file") {
            cardFile = argv[++i];
        } else if (arg == "--log") {
            options.apduLog = argv[++i];
        } else if (arg == "--pull-at") {
            options.pullAtApdu = Number(argv[++i], 0, 1000000000);
        } else if (arg == "--pull-after") {
            options.pullAfterApdu = Number(argv[++i], 0, 1000000000);
        } else if (arg == "--max-seconds") {
            options.maxSeconds = static_cast<int>(Number(argv[++i], 1, 86400));
        } else if (arg == "--connect-timeout-ms") {
            options.connectTimeoutMs = static_cast<int>(Number(argv[++i], 0, 600000));
        } else {
            Usage();
            return 2;
        }
    }
    if (options.port == 0 || cardFile.empty()) {
        Usage();
        return 2;
    }
    try {
        auto card = MakeCard(CardFile::Load(cardFile));
        VpcdSimulator::InstallSignalHandlers();
        VpcdSimulator simulator(*card, options);
        return simulator.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvik-cardsim: %s\n", e.what());
        return 2;
    }
}
