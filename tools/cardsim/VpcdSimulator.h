#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

struct SimulatorOptions {
    std::uint16_t port = 0;  // vpcd's port on 127.0.0.1
    std::string apduLog;     // every APDU received, one hex line each; empty: none
    long pullAtApdu = 0;     // close the socket instead of answering APDU n (1-based); 0: never
    long pullAfterApdu = 0;  // close the socket once APDU n is carried out; 0: never
    int connectTimeoutMs = 5000;  // how long to retry connecting to vpcd
    int maxSeconds = 600;         // watchdog: the simulator ends itself after this
    int controlFd = -1;           // control lines come from here (see Control); -1: none
    int answerFd = -1;            // and each one's answer line goes here
};

// Plugs a SimCard into the vpcd virtual reader and serves it until told to
// quit, vpcd goes away, or the watchdog ends it. Pulling the card closes the
// socket (vpcd then reports the reader empty); inserting connects again.
//
// Wire protocol (both directions): 2-byte big-endian length, then the body.
// From vpcd a 1-byte body is a control (00 power off, 01 power on, 02 reset,
// 04 get ATR; only 04 is answered); a longer body is a command APDU, answered
// with the response APDU. The card must always answer: vpcd has no time-out.
//
// Control lines (options.controlFd), each answered with one line on
// options.answerFd: "ok present" or "ok absent" (the card is in the reader or
// not, once the line is carried out), or "error" and the reason.
//   pull, insert, quit     as SIGUSR1, SIGUSR2 and SIGTERM
//   load FILE [pull-at N | pull-after N]
//                          another card takes this one's place, made from FILE:
//                          its own state, no command counted, no pull done, an
//                          empty APDU log. In the reader it is swapped in at
//                          once and the reader never sees a card go; that takes
//                          the same ATR (refused otherwise: pull first). Out of
//                          the reader it stays out until "insert".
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
    // One control line carried out; its answer. quit is set by "quit".
    std::string Control(const std::string& line, bool& quit);
    std::string Load(const std::string& arguments);
    bool Connect();
    void Disconnect();
    bool ServeOneMessage();  // false: vpcd closed the connection
    bool SendMessage(const Bytes& body);
    void LogApdu(const Bytes& apdu);

    SimCard* card_;
    std::unique_ptr<SimCard> loaded_;  // the card of the last "load"
    SimulatorOptions options_;
    int socket_ = -1;
    long apduCount_ = 0;
    bool pulledByCount_ = false;
    bool pulledAfterCount_ = false;
};

}  // namespace tarvik::cardsim
