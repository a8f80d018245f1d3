/*
 * Drives a PC/SC test stack of pcscd, vpcd reader slots and tarvik-cardsim processes, whose
 * socket, base port, reader names, pcscd pid and work folder come from environment variables.
 * SimulatedCard spawns one simulator for a slot and sends it line commands over a socket pair; its
 * state changes are confirmed by waiting on pcsc-lite until the reader shows the card come or go.
 * CardInReader keeps one simulator per slot alive across tests and loads new card files through
 * its control channel. EmptyReader, or any other SimulatedCard made for the slot, stops the kept
 * one first.
 */
#include "support/PcscTestStack.h"

#include <PCSC/winscard.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so that the simulator gets the test's whole environment.
extern char** environ;

namespace tarvik::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string UniquePath(const std::string& stem) {
    // The pid keeps names apart between test processes that share the folder, and the atomic
    // counter keeps them apart within one, as in card-4121-0 and card-4121-1.
    static std::atomic<int> counter{0};
    return PcscStack::Directory() + "/" + stem + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// Polls for the end of a child without blocking forever.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // WNOHANG gives 0 while the child runs; an error such as a child already reaped also
        // counts as ended, so no one waits on a pid that cannot be waited on.
        if (r == pid || r < 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The kept card of each reader slot (CardInReader).
std::unique_ptr<SimulatedCard>& Kept(int slot) {
    // The kept simulators live in static storage so they outlive each test; any slot other than 0
    // uses the second entry.
    static std::unique_ptr<SimulatedCard> cards[2];
    return cards[slot == 0 ? 0 : 1];
}

}  // namespace

bool PcscStack::Available() {
    // The stack counts as present only when all three variables are non-empty; tests skip
    // otherwise.
    return !Env("PCSCLITE_CSOCK_NAME").empty() && !Env("TARVIK_VPCD_PORT").empty() &&
           !Env("TARVIK_STACK_DIR").empty();
}

std::uint16_t PcscStack::Port(int slot) {
    // Slot n uses the base port plus n, so with a base of 35963 slot 1 gets 35964.
    return static_cast<std::uint16_t>(std::stoi(Env("TARVIK_VPCD_PORT")) + slot);
}

std::string PcscStack::ReaderName(int slot) {
    // Any slot other than 0 reads TARVIK_READER1, the same mapping Kept uses.
    return Env(slot == 0 ? "TARVIK_READER0" : "TARVIK_READER1");
}

std::string PcscStack::Directory() { return Env("TARVIK_STACK_DIR"); }

pid_t PcscStack::PcscdPid() { return static_cast<pid_t>(std::stol(Env("TARVIK_PCSCD_PID"))); }

bool PcscStack::StopPcscd(std::chrono::milliseconds timeout) {
    // If the signal cannot be sent, the method gives up at once with false.
    if (kill(PcscdPid(), SIGTERM) != 0) return false;
    // pcscd is not our child; its socket going silent is what clients see.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        SCARDCONTEXT context = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        // A context that succeeds means pcscd still answers, so it is released and tried again
        // after 10 ms.
        if (rv == SCARD_S_SUCCESS) {
            SCardReleaseContext(context);
        } else if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    // Starting as UNAWARE makes the first SCardGetStatusChange report the current state at once;
    // after that, dwCurrentState takes the last event state, so each later call blocks until
    // something changes or the time left runs out.
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = Clock::now() + timeout;
    bool reached = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1);
        // A timeout or any PC/SC error ends the wait with false.
        if (rv != SCARD_S_SUCCESS) break;
        const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        const bool empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
        if ((present && hasCard) || (!present && empty)) {
            reached = true;
            break;
        }
        state.dwCurrentState = state.dwEventState;
    }
    SCardReleaseContext(context);
    return reached;
}

std::string WriteCardFile(const std::string& text) {
    const std::string path = UniquePath("card");
    std::ofstream out(path);
    out << text;
    // The stream is checked after writing, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

std::string FixedCardFile(const std::string& atrHex, const std::string& answerHex) {
    // For example, FixedCardFile("3B 02 14 50", "62 83") writes "fixed", then "atr = 3B 02 14 50",
    // then "answer = 62 83".
    return WriteCardFile("fixed\natr = " + atrHex + "\nanswer = " + answerHex + "\n");
}

SimulatedCard::SimulatedCard(const std::string& cardFile, int slot, long pullAtApdu,
                             const std::vector<std::string>& extraArgs, bool waitPresent)
    : reader_(PcscStack::ReaderName(slot)), log_(UniquePath("apdu-log")) {
    // Two simulators on one reader slot would fight over vpcd's connection.
    if (const auto& kept = Kept(slot); kept && kept.get() != this) kept->Stop();
    std::vector<std::string> args = {TARVIK_CARDSIM_PATH,
                                     "--port",
                                     std::to_string(PcscStack::Port(slot)),
                                     "--card-file",
                                     cardFile,
                                     "--log",
                                     log_,
                                     "--max-seconds",
                                     "300"};
    // A pullAtApdu of zero or less adds no --pull-at.
    if (pullAtApdu > 0) {
        args.push_back("--pull-at");
        args.push_back(std::to_string(pullAtApdu));
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("--stdin-control");
    std::vector<char*> argv;
    // args must stay alive until posix_spawn has run, since argv points into its strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Control lines go in on the simulator's standard input and the answers
    // come back on its standard output, both one socket: a simulator that
    // died makes a send fail rather than raise SIGPIPE in the test.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("cannot make the simulator's control socket");
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child reads and writes through one end of the pair; dup2 clears the close-on-exec flag
    // on the copies only, so the child keeps descriptors 0 and 1 while both original ends close
    // when it starts.
    posix_spawn_file_actions_adddup2(&files, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, ends[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    // The parent drops its copy of the child's end, so that once the simulator exits, recv sees
    // end of file rather than waiting.
    close(ends[1]);
    control_ = ends[0];
    if (spawned != 0) {
        pid_ = -1;
        close(control_);
        control_ = -1;
        throw std::runtime_error("cannot start tarvik-cardsim");
    }
    // A constructor that throws runs no destructor, so the simulator is stopped here before the
    // exception leaves.
    if (waitPresent && !WaitForCard(reader_, true)) {
        Stop();
        throw std::runtime_error("the simulated card did not appear in " + reader_);
    }
}

SimulatedCard::~SimulatedCard() { Stop(); }

void SimulatedCard::Pull() {
    // After SIGUSR1, the reader must report empty within WaitForCard's default time, or this
    // throws.
    if (pid_ > 0) kill(pid_, SIGUSR1);
    if (!WaitForCard(reader_, false)) throw std::runtime_error("the card did not leave " + reader_);
}

void SimulatedCard::Insert() {
    if (pid_ > 0) kill(pid_, SIGUSR2);
    if (!WaitForCard(reader_, true))
        throw std::runtime_error("the card did not come back to " + reader_);
}

void SimulatedCard::Stop() {
    // Setting pid_ to -1 after the child is reaped makes a second Stop, including the one in the
    // destructor, do nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets up to 3 s; a child still running after that is killed and waited for again.
    if (!WaitChild(pid_, std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        WaitChild(pid_, std::chrono::seconds(3));
    }
    pid_ = -1;
    if (control_ >= 0) close(control_);
    control_ = -1;
    // The next card in this slot must not meet the old one's state.
    WaitForCard(reader_, false, std::chrono::seconds(3));
}

std::string SimulatedCard::Control(const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a dead simulator into a failed send instead of a SIGPIPE.
    if (control_ < 0 || send(control_, text.data(), text.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot send \"" + line + "\" to the card simulator");
    }
    // One 5 s deadline covers all the polls for this answer; answers_ keeps any bytes after the
    // first newline for the next call.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::size_t nl = answers_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = answers_.substr(0, nl);
            answers_.erase(0, nl + 1);
            return answer;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{control_, POLLIN, 0};
        // A poll result other than 1, whether a timeout (0) or an error (-1), counts as no answer.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            throw std::runtime_error("the card simulator did not answer \"" + line + "\"");
        }
        char buffer[256];
        const ssize_t n = recv(control_, buffer, sizeof buffer, 0);
        // 0 means the simulator closed its end.
        if (n <= 0) throw std::runtime_error("the card simulator went away after \"" + line + "\"");
        answers_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> SimulatedCard::ApduLog() const {
    // Blank lines are dropped, and a log file that does not exist gives an empty list.
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

SimulatedCard& CardInReader(const std::string& cardFile, int slot, const std::string& pull) {
    auto& kept = Kept(slot);
    // A missing simulator, or one that another SimulatedCard for the slot has stopped (Pid at or
    // below 0), is replaced by a new process; a pull of "pull-at 3" becomes the arguments
    // "--pull-at" and "3".
    if (!kept || kept->Pid() <= 0) {
        kept.reset();
        std::vector<std::string> args;
        if (!pull.empty()) {
            const std::size_t blank = pull.find(' ');
            args = {"--" + pull.substr(0, blank), pull.substr(blank + 1)};
        }
        kept = std::make_unique<SimulatedCard>(cardFile, slot, 0, args);
        return *kept;
    }
    const std::string& reader = kept->Reader();
    const std::string load = "load " + cardFile + (pull.empty() ? "" : " " + pull);
    std::string answer = kept->Control(load);
    // "ok present" means the card was swapped with no change the reader can see.
    if (answer == "ok present") return *kept;
    // Any answer other than "ok absent" or "ok present" is taken as another ATR; the card is
    // pulled and the same load line is sent again, which must then answer "ok absent".
    if (answer != "ok absent") {
        // Another ATR: the old card leaves the reader and the new one goes in.
        if (kept->Control("pull") != "ok absent") throw std::runtime_error("cannot pull " + reader);
        answer = kept->Control(load);
        if (answer != "ok absent") throw std::runtime_error(load + ": " + answer);
    }
    // The last card was pulled (here, by its test or by its own pull-at): the
    // reader must have seen it go before the next one goes in.
    if (!WaitForCard(reader, false)) throw std::runtime_error("the card did not leave " + reader);
    // The card goes in only after the reader has reported it empty, and it must then show up in
    // the reader before the kept card is returned.
    if (kept->Control("insert") != "ok present" || !WaitForCard(reader, true))
        throw std::runtime_error("the simulated card did not appear in " + reader);
    return *kept;
}

// reset destroys the kept SimulatedCard, whose destructor runs Stop and waits for the reader to go
// empty.
void EmptyReader(int slot) { Kept(slot).reset(); }

}  // namespace tarvik::test
