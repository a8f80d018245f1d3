/*
 * Connects a SimCard to the vpcd virtual reader over loopback TCP and serves it from a
 * single-threaded poll loop. Each pass of the loop handles vpcd's framed messages, requests from
 * signal handlers and control lines. The signal handlers only write one byte into a process-wide
 * non-blocking pipe, and Run polls that pipe next to the vpcd socket and the control descriptor.
 * Pulling the card closes the socket, and inserting it connects again, which resets the card
 * model. Load swaps in a card built from a file, restarts the APDU count and empties the APDU log.
 */
#include "cardsim/VpcdSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "cardsim/CardFile.h"
#include "cardsim/CardKinds.h"

namespace tarvik::cardsim {
namespace {

// Self-pipe shared by every simulator in the process: Run polls end 0, and Request writes end 1
// from signal handlers. Both stay at -1 until the first constructor creates the pipe.
int g_requestPipe[2] = {-1, -1};

using Clock = std::chrono::steady_clock;

// Delayed ACKs cost ~40 ms per APDU because vpcd sends the length and the body
// separately; quick ACK mode is reset by the kernel, so set it before every read.
void QuickAck(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads exactly n bytes; false on end of stream or error.
bool ReadFully(int fd, std::uint8_t* data, std::size_t n) {
    // recv may return fewer bytes than asked for, so the loop goes on from `got`; an EINTR from a
    // signal retries instead of ending the stream.
    std::size_t got = 0;
    while (got < n) {
        QuickAck(fd);
        const ssize_t r = recv(fd, data + got, n - got, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

VpcdSimulator::VpcdSimulator(SimCard& card, SimulatorOptions options)
    : card_(&card), options_(std::move(options)) {
    // Made only once. Non-blocking, so a handler that meets a full pipe loses its byte instead of
    // blocking inside the handler. A failure is only reported, and requests then go nowhere.
    if (g_requestPipe[0] < 0 && pipe2(g_requestPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("tarvik-cardsim: pipe");
    }
}

VpcdSimulator::~VpcdSimulator() { Disconnect(); }

// Uses only write(2), which is async-signal-safe; the result is ignored, so a request is lost when
// the pipe is full or was never made.
void VpcdSimulator::Request(char what) noexcept {
    if (g_requestPipe[1] >= 0) {
        const ssize_t ignored = write(g_requestPipe[1], &what, 1);
        (void)ignored;
    }
}

namespace {
void OnSignal(int sig) {
    const int saved = errno;
    // SIGUSR1 gives 'p' and SIGUSR2 gives 'i'; every other signal routed here (SIGTERM, SIGINT)
    // gives 'q'.
    VpcdSimulator::Request(sig == SIGUSR1 ? 'p' : sig == SIGUSR2 ? 'i' : 'q');
    errno = saved;
}
}  // namespace

void VpcdSimulator::InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes most interrupted calls, but poll still fails with EINTR, which Run treats
    // as a pass with nothing ready.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool VpcdSimulator::Connect() {
    // With the default 5000 ms and a 10 ms pause after each refused attempt, there are about 500
    // attempts; a timeout of 0 allows just one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.connectTimeoutMs);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            // TCP_NODELAY sends each short response frame at once instead of holding it back to
            // merge with later data.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            socket_ = fd;
            // Every insertion starts the card model from its start state, as power-on would.
            card_->Reset();
            return true;
        }
        close(fd);
        // vpcd listens only once pcscd has loaded the driver; retry briefly.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void VpcdSimulator::Disconnect() {
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

bool VpcdSimulator::SendMessage(const Bytes& body) {
    // The length field has two bytes, so a body over 65535 bytes cannot be framed and counts as a
    // failed send.
    if (body.size() > 0xFFFF) return false;
    Bytes frame;
    frame.reserve(body.size() + 2);
    // Big-endian length: a 258-byte body gets the header 01 02.
    frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL: a reader that went away must not kill the simulator.
        const ssize_t r = send(socket_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

void VpcdSimulator::LogApdu(const Bytes& apdu) {
    if (options_.apduLog.empty()) return;
    // Opened in append mode and closed again for each APDU, so every line already on disk survives
    // if the process is killed.
    if (FILE* f = std::fopen(options_.apduLog.c_str(), "a")) {
        std::fprintf(f, "%s\n", ToHex(apdu).c_str());
        std::fclose(f);
    }
}

bool VpcdSimulator::ServeOneMessage() {
    std::uint8_t header[2];
    if (!ReadFully(socket_, header, 2)) return false;
    const std::size_t length = (static_cast<std::size_t>(header[0]) << 8) | header[1];
    Bytes body(length);
    if (length > 0 && !ReadFully(socket_, body.data(), length)) return false;

    if (length == 1) {
        switch (body[0]) {
            case 0x00:  // power off
            case 0x01:  // power on
            case 0x02:  // reset
                card_->Reset();
                return true;
            case 0x04:  // get ATR: the only sign of a present card
                return SendMessage(card_->Atr());
            default:
                return true;
        }
    }
    if (length == 0) return true;

    // Only APDUs are counted, so the pull-at and pull-after numbers skip power, reset and ATR
    // messages.
    ++apduCount_;
    LogApdu(body);
    // With pullAtApdu 3, the third APDU is logged and counted, then the socket closes before
    // Process runs, so the card state never sees that APDU. The flag makes this happen once per
    // loaded card. Returning true keeps Run going with the card absent.
    if (options_.pullAtApdu > 0 && apduCount_ == options_.pullAtApdu && !pulledByCount_) {
        pulledByCount_ = true;
        Disconnect();  // pulled in the middle of the exchange: no answer
        return true;
    }
    Bytes answer = card_->Process(body);
    // Unlike pull-at, the card model has already carried out the command here, so its state
    // changes even though the reader never gets the answer.
    if (options_.pullAfterApdu > 0 && apduCount_ == options_.pullAfterApdu && !pulledAfterCount_) {
        pulledAfterCount_ = true;
        Disconnect();  // the card did the work, but its answer never leaves it
        return true;
    }
    if (answer.empty()) {
        // vpcd would wait for ever on an empty answer; a card always has a status word.
        std::fprintf(stderr, "tarvik-cardsim: the card model gave no answer; sending 6F 00\n");
        answer = {0x6F, 0x00};
    }
    return SendMessage(answer);
}

std::string VpcdSimulator::Load(const std::string& arguments) {
    std::istringstream words(arguments);
    std::string path;
    if (!(words >> path)) return "error load needs a card file";
    long pullAt = 0;
    long pullAfter = 0;
    std::string option;
    while (words >> option) {
        long n = 0;
        // A repeated option keeps its last value; any other word, a missing number or N below 1
        // rejects the whole line.
        if ((option != "pull-at" && option != "pull-after") || !(words >> n) || n < 1) {
            return "error load takes pull-at N or pull-after N, N from 1";
        }
        (option == "pull-at" ? pullAt : pullAfter) = n;
    }
    std::unique_ptr<SimCard> card;
    try {
        // The card is built before the ATR check, so a bad file is reported first. On every error
        // the current card stays in place.
        card = MakeCard(CardFile::Load(path));
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
    // The reader knows the card by the ATR it read when the card went in.
    if (socket_ >= 0 && card->Atr() != card_->Atr()) {
        return "error the card in the reader has another ATR: pull it first";
    }
    // Replacing loaded_ destroys the card of the previous load; the card passed to the constructor
    // is never owned here.
    loaded_ = std::move(card);
    card_ = loaded_.get();
    // Options left off the line become 0, so a plain "load" turns off any pull set earlier.
    options_.pullAtApdu = pullAt;
    options_.pullAfterApdu = pullAfter;
    apduCount_ = 0;
    pulledByCount_ = false;
    pulledAfterCount_ = false;
    if (!options_.apduLog.empty()) {
        // Mode "w" empties the log, so it then holds only the new card's APDUs.
        if (FILE* f = std::fopen(options_.apduLog.c_str(), "w")) std::fclose(f);
    }
    return "ok";
}

std::string VpcdSimulator::Control(const std::string& line, bool& quit) {
    std::string answer = "ok";
    if (line == "pull") {
        Disconnect();
    } else if (line == "insert") {
        // A card that is already present answers ok without reconnecting, so it is not reset.
        if (socket_ < 0 && !Connect()) answer = "error cannot reach vpcd to insert the card";
    } else if (line == "quit") {
        quit = true;
    } else if (line.rfind("load ", 0) == 0) {
        answer = Load(line.substr(5));
    } else {
        answer = "error unknown control line \"" + line + "\"";
    }
    // "pull" answers "ok absent" and a successful "insert" answers "ok present"; error answers
    // carry no presence word.
    if (answer == "ok") answer += socket_ >= 0 ? " present" : " absent";
    return answer;
}

int VpcdSimulator::Run() {
    // The watchdog counts from the start of Run and activity never extends it.
    const auto deadline = Clock::now() + std::chrono::seconds(options_.maxSeconds);
    if (!Connect()) {
        std::fprintf(stderr, "tarvik-cardsim: cannot reach vpcd at 127.0.0.1:%u\n", options_.port);
        return 1;
    }
    bool controlOpen = options_.controlFd >= 0;
    std::string controlLine;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "tarvik-cardsim: watchdog expired after %d s\n",
                         options_.maxSeconds);
            return 3;
        }
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {g_requestPipe[0], POLLIN, 0};
        const nfds_t socketIndex = n;
        if (socket_ >= 0) fds[n++] = {socket_, POLLIN, 0};
        const nfds_t controlIndex = n;
        if (controlOpen) fds[n++] = {options_.controlFd, POLLIN, 0};
        // Each wait lasts at most one second, so the watchdog is checked again even when nothing
        // happens.
        const int ready = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) continue;

        std::string requests;
        if (fds[0].revents & POLLIN) {
            char buf[16];
            // At most 16 request bytes per pass; any further bytes stay in the pipe and wake the
            // next poll.
            const ssize_t r = read(g_requestPipe[0], buf, sizeof buf);
            if (r > 0) requests.append(buf, static_cast<std::size_t>(r));
        }
        // POLLHUP without data makes read return 0. That closes only the control channel: the
        // simulator keeps running.
        if (controlOpen && (fds[controlIndex].revents & (POLLIN | POLLHUP))) {
            char buf[256];
            const ssize_t r = read(options_.controlFd, buf, sizeof buf);
            if (r <= 0) {
                controlOpen = false;
            } else {
                // A partial line waits in controlLine for its newline; one read may carry several
                // lines, which are carried out in order.
                controlLine.append(buf, static_cast<std::size_t>(r));
                std::size_t nl;
                while ((nl = controlLine.find('\n')) != std::string::npos) {
                    const std::string line = controlLine.substr(0, nl);
                    controlLine.erase(0, nl + 1);
                    bool quit = false;
                    const std::string answer = Control(line, quit) + "\n";
                    if (options_.answerFd >= 0 &&
                        write(options_.answerFd, answer.data(), answer.size()) < 0) {
                        std::perror("tarvik-cardsim: answer");
                    }
                    // Lines after "quit" in the same buffer are never carried out.
                    if (quit) return 0;
                }
            }
        }
        for (char req : requests) {
            if (req == 'q') return 0;
            if (req == 'p') Disconnect();
            // Unlike the control line "insert", a failed insert by signal ends the simulator with
            // 1.
            if (req == 'i' && socket_ < 0 && !Connect()) {
                std::fprintf(stderr, "tarvik-cardsim: cannot reach vpcd to insert the card\n");
                return 1;
            }
        }
        // The fd comparison skips serving when a control line or request in this pass closed the
        // socket. It also guards the case where no socket was polled and fds[socketIndex] is the
        // control entry.
        if (socket_ >= 0 && socketIndex < n && fds[socketIndex].fd == socket_ &&
            (fds[socketIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            // false comes from a failed read, end of stream included, or from a failed send.
            if (!ServeOneMessage()) {
                // vpcd closed the connection: the reader (or pcscd) is gone.
                Disconnect();
                return 0;
            }
        }
    }
}

}  // namespace tarvik::cardsim
