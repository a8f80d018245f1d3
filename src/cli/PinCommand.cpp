#include "cli/PinCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>

#include "app/PinRuns.h"
#include "app/PinView.h"
#include "app/TypedText.h"
#include "cli/Args.h"
#include "cli/StdinPins.h"

namespace tarvik::cli {

namespace {

// Longest line taken for one PIN from the terminal, as from standard input.
constexpr std::size_t kMaxLine = kMaxPinLine;

// The command line's face for the runs: the success text on standard output,
// failures on standard error; there is no progress line or cursor to show.
class ConsoleView : public PinView {
public:
    explicit ConsoleView(Streams& io) : io_(io) {}
    void SetStatusText(const std::string&) override {}
    void SetBusy(bool) override {}
    void ShowMessage(const UserMessage& message) override {
        std::ostream& out = message.icon == MessageIcon::Information ? io_.out : io_.err;
        out << message.text << "\n";
        out.flush();
        cause_ = message.cause;
    }
    // The cause line of the last message, printed after the code line.
    const std::string& Cause() const { return cause_; }

private:
    Streams& io_;
    std::string cause_;
};

enum class ReadStatus { Line, End, TooLong, Error };

// Removes the line end: \n, or \r\n. Nothing else is trimmed: blanks are
// characters of the PIN like any other.
void DropCarriageReturn(SecretBytes& line) {
    if (!line.empty() && line.data()[line.size() - 1] == '\r') {
        SecretBytes trimmed(line.data(), line.size() - 1);
        line = std::move(trimmed);
    }
}

// Byte by byte from the terminal, so that no buffer of ours keeps a copy.
ReadStatus ReadTerminalLine(int fd, SecretBytes& line) {
    line.Clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::Error;
        }
        if (n == 0) return line.empty() ? ReadStatus::End : ReadStatus::Line;
        if (c == '\n') break;
        if (line.size() >= kMaxLine) return ReadStatus::TooLong;
        line.Append(&c, 1);
    }
    DropCarriageReturn(line);
    return ReadStatus::Line;
}

// Echo off while a PIN is typed, and back on along every way out, including
// the signals with which a user gives up.
int g_ttyFd = -1;
termios g_savedTermios{};
volatile sig_atomic_t g_echoOff = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void RestoreEcho() noexcept {
    if (g_echoOff) {
        ::tcsetattr(g_ttyFd, TCSANOW, &g_savedTermios);
        g_echoOff = 0;
    }
}

extern "C" void RestoreEchoAndRaise(int sig) {
    RestoreEcho();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class EchoOff {
public:
    explicit EchoOff(int fd) {
        if (::tcgetattr(fd, &g_savedTermios) != 0) return;
        termios quiet = g_savedTermios;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
        g_ttyFd = fd;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction sa {};
            sa.sa_handler = RestoreEchoAndRaise;
            sigemptyset(&sa.sa_mask);
            ::sigaction(kSignals[i], &sa, &old_[i]);
        }
        if (::tcsetattr(fd, TCSANOW, &quiet) == 0) g_echoOff = 1;
    }
    ~EchoOff() {
        RestoreEcho();
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    struct sigaction old_[std::size(kSignals)]{};
};

void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int RunPinCommand(PinOperation operation, const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(args, {{"--reader", true}, {"--stdin", false}}, parsed))
        return UsageError(io, *error);
    if (!parsed.positional.empty())
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    const std::optional<std::string> reader = parsed.Value("--reader");
    if (!reader) return UsageError(io, "nedostaje --reader NAZIV");

    PinRequest request;
    request.readerName = *reader;
    SecretBytes* fields[3] = {&request.firstPin, &request.newPin, &request.repeatedPin};

    if (parsed.Has("--stdin")) {
        switch (ReadStdinPins(io.inFd, fields)) {
            case StdinPinsStatus::Ok:
                break;
            case StdinPinsStatus::TooLong:
                return UsageError(io, "predugacka linija ulaza");
            case StdinPinsStatus::ReadError:
                return StreamError(io, "citanje standardnog ulaza nije uspelo");
        }
    } else {
        const Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (tty.get() < 0 || !::isatty(tty.get()))
            return UsageError(io, "nema terminala za unos PIN kodova; koristite --stdin");
        const OperationTexts& texts = TextsFor(operation);
        // Echo goes off before the first prompt, so nothing typed after a
        // prompt has appeared is ever shown; nothing typed ahead is thrown away.
        EchoOff quiet(tty.get());
        for (int i = 0; i < 3; ++i) {
            WriteAll(tty.get(), std::string(texts.labels[i]) + " ");
            const ReadStatus status = ReadTerminalLine(tty.get(), *fields[i]);
            if (status == ReadStatus::End) {
                WriteAll(tty.get(), "\n");
                break;
            }
            if (status != ReadStatus::Line)
                return UsageError(io, "citanje PIN koda sa terminala nije uspelo");
        }
    }

    // The card gets the UTF-8 bytes of what was typed, as from the dialog.
    for (SecretBytes* field : fields) {
        std::optional<SecretBytes> bytes = TypedLocaleToUtf8(field->view());
        if (!bytes)
            return UsageError(io, "PIN kod nije ispravan tekst u kodnom rasporedu terminala");
        *field = std::move(*bytes);
    }

    ConsoleView view(io);
    const ConfirmResult result = OnConfirm(view, operation, request);
    io.cardAsked = result.ran;
    if (result.check != 0) return kExitCheckFailed;
    if (result.code != kSuccess) {
        io.err << "kod: " << static_cast<unsigned long>(result.code) << "\n";
        if (!view.Cause().empty()) io.err << view.Cause() << "\n";
        io.err.flush();
        return NewPinMayBeInEffect(result.code) ? kExitNewPinUncertain : kExitCardFailed;
    }
    return kExitOk;
}

}  // namespace tarvik::cli
