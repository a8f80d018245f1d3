#pragma once

#include <cstdint>
#include <string>

#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

struct SimulatorOptions {
    std::uint16_t port = 0;           // vpcd's port on 127.0.0.1
    std::string apduLog;              // every APDU received, one hex line each; empty: none
    long pullAtApdu = 0;              // close the socket instead of answering APDU n (1-based); 0: never
    long pullAfterApdu = 0;           // close the socket once APDU n is carried out; 0: never
    int connectTimeoutMs = 5000;      // how long to retry connecting to vpcd
    int maxSeconds = 600;             // watchdog: the simulator ends itself after this
    bool stdinControl = false;        // read "pull", "insert", "quit" lines from stdin
};

// Plugs a SimCard into the vpcd virtual reader and serves it until told to
// quit, vpcd goes away, or the watchdog ends it. Pulling the card closes the
// socket (vpcd then reports the reader empty); inserting connects again.
//
// Wire protocol (both directions): 2-byte big-endian length, then the body.
// From vpcd a 1-byte body is a control (00 power off, 01 power on, 02 reset,
// 04 get ATR; only 04 is answered); a longer body is a command APDU, answered
// with the response APDU. The card must always answer: vpcd has no time-out.
class VpcdSimulator {
public:
    VpcdSimulator(SimCard& card, SimulatorOptions options);
    ~VpcdSimulator();
    VpcdSimulator(const VpcdSimulator&) = delete;
    VpcdSimulator& operator=(const VpcdSimulator&) = delete;

    // 0 after quit or when vpcd closed the connection, 1 when vpcd could not
    // be reached, 3 when the watchdog fired.
    int Run();

    // Async-signal-safe requests (used by the signal handlers of main):
    // 'p' pull, 'i' insert, 'q' quit.
    static void Request(char what) noexcept;
    // Routes SIGUSR1 (pull), SIGUSR2 (insert), SIGTERM/SIGINT (quit) to Request.
    static void InstallSignalHandlers();

private:
    bool Connect();
    void Disconnect();
    bool ServeOneMessage();  // false: vpcd closed the connection
    bool SendMessage(const Bytes& body);
    void LogApdu(const Bytes& apdu);

    SimCard& card_;
    SimulatorOptions options_;
    int socket_ = -1;
    long apduCount_ = 0;
    bool pulledByCount_ = false;
    bool pulledAfterCount_ = false;
};

}  // namespace tarvik::cardsim
