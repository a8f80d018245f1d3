#include "cli/PinCommand.h"

#include <fcntl.h>
#include <pthread.h>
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
#include "cli/ReaderChoice.h"
#include "cli/StdinPins.h"

namespace tarvik::cli {

namespace {

// Longest line taken for one PIN from the terminal, as from standard input.
constexpr std::size_t kMaxLine = kMaxPinLine;

// The command line's face for the runs: the success text on standard output at
// once; any other message is kept for the command to print on standard error,
// a failed card operation with its code and cause (PrintCardFailure). There is
// no progress line or cursor to show.
// The question before a last try is asked on the terminal (default no); with
// --stdin nobody is there to answer, so only --last-try lets the PIN go.
class ConsoleView : public PinView {
public:
    ConsoleView(Streams& io, int ttyFd, bool lastTry) : io_(io), ttyFd_(ttyFd), lastTry_(lastTry) {}
    void SetStatusText(const std::string&) override {}
    void SetBusy(bool) override {}
    void ShowMessage(const UserMessage& message) override {
        if (message.icon == MessageIcon::Information) {
            io_.out << message.text << "\n";
            io_.out.flush();
            return;
        }
        shown_ = message;
    }
    bool AskToGoOn(const std::string& warning) override;
    // The last message that was not a success.
    const UserMessage& Shown() const { return shown_; }

private:
    Streams& io_;
    int ttyFd_;
    bool lastTry_;
    UserMessage shown_;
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

// The terminal while the holder types at our prompts. A signal that ends the
// program first gives the terminal back as it was found and moves to a new
// line. A stop (Ctrl-Z, or reading or writing from the background) gives it
// back for the shell; once continued in the foreground, echo goes off again
// and the reader shows its prompt anew. The handlers use only async-signal-safe
// calls; every signal they handle is blocked while one of them runs, so a
// terminal change from the background never stops the process halfway.
int g_ttyFd = -1;
termios g_foundTermios{};
termios g_quietTermios{};
volatile sig_atomic_t g_quiet = 0;    // a PIN is being typed: echo is to be off
volatile sig_atomic_t g_resumed = 0;  // continued after a stop: ask again
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void SetDefaultAction(int sig, struct sigaction* previous) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, previous);
}

extern "C" void EndOnSignal(int sig) {
    ::tcsetattr(g_ttyFd, TCSANOW, &g_foundTermios);
    g_quiet = 0;
    const ssize_t ignored = ::write(g_ttyFd, "\n", 1);
    (void)ignored;
    // Ends the process as the signal would have: the shell sees why.
    SetDefaultAction(sig, nullptr);
    ::raise(sig);
}

extern "C" void StopOnSignal(int sig) {
    const int savedErrno = errno;
    ::tcsetattr(g_ttyFd, TCSANOW, &g_foundTermios);
    struct sigaction mine {};
    SetDefaultAction(sig, &mine);
    ::raise(sig);  // pending while this handler blocks it
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // the process stops here
    ::sigaction(sig, &mine, nullptr);
    // Continued. In the background the terminal belongs to the shell: the
    // next read stops the process again until it is in the foreground.
    if (g_quiet && ::tcgetpgrp(g_ttyFd) == ::getpgrp())
        ::tcsetattr(g_ttyFd, TCSANOW, &g_quietTermios);
    g_resumed = 1;
    errno = savedErrno;
}

class TerminalGuard {
public:
    explicit TerminalGuard(int fd) {
        if (::tcgetattr(fd, &g_foundTermios) != 0) return;
        g_quietTermios = g_foundTermios;
        g_quietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_quietTermios.c_lflag |= ECHONL;  // the Enter still moves to the next line
        g_ttyFd = fd;
        g_quiet = 0;
        g_resumed = 0;
        sigset_t all;
        AllHandled(all);
        Install(kEndSignals, EndOnSignal, all, 0);
        Install(kStopSignals, StopOnSignal, all, std::size(kEndSignals));
        active_ = true;
    }
    ~TerminalGuard() {
        if (!active_) return;
        sigset_t all, previous;
        AllHandled(all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        ::tcsetattr(g_ttyFd, TCSANOW, &g_foundTermios);
        g_quiet = 0;
        for (std::size_t i = 0; i < kHandled; ++i) ::sigaction(SignalAt(i), &old_[i], nullptr);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    // Echo off (true) while a PIN is typed, back as found (false).
    void Quiet(bool quiet) {
        if (!active_) return;
        g_quiet = quiet ? 1 : 0;
        ::tcsetattr(g_ttyFd, TCSANOW, quiet ? &g_quietTermios : &g_foundTermios);
    }

private:
    static constexpr std::size_t kHandled = std::size(kEndSignals) + std::size(kStopSignals);

    static int SignalAt(std::size_t i) {
        return i < std::size(kEndSignals) ? kEndSignals[i]
                                          : kStopSignals[i - std::size(kEndSignals)];
    }
    static void AllHandled(sigset_t& set) {
        sigemptyset(&set);
        for (std::size_t i = 0; i < kHandled; ++i) sigaddset(&set, SignalAt(i));
    }
    // No SA_RESTART: a read in progress returns, so that the reader can show
    // its prompt again. A signal the caller ignored stays ignored (nohup).
    template <std::size_t N>
    void Install(const int (&signals)[N], void (*handler)(int), const sigset_t& mask,
                 std::size_t first) {
        for (std::size_t i = 0; i < N; ++i) {
            struct sigaction sa {};
            sa.sa_handler = handler;
            sa.sa_mask = mask;
            ::sigaction(signals[i], &sa, &old_[first + i]);
            if (old_[first + i].sa_handler == SIG_IGN)
                ::sigaction(signals[i], &old_[first + i], nullptr);
        }
    }

    bool active_ = false;
    struct sigaction old_[kHandled] {};
};

void WriteAll(int fd, const std::string& text);

// Byte by byte from the terminal, so that no buffer of ours keeps a copy. The
// prompt is shown first, and again after a stop: the terminal dropped what was
// typed of the line then, so the line starts anew.
ReadStatus ReadTerminalLine(int fd, const std::string& prompt, SecretBytes& line) {
    line.Clear();
    g_resumed = 0;
    WriteAll(fd, prompt);
    for (;;) {
        if (g_resumed) {
            g_resumed = 0;
            line.Clear();
            WriteAll(fd, prompt);
        }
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

bool IsYes(const SecretBytes& answer) {
    std::string text(answer.data(), answer.size());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text == "d" || text == "da" || text == "y" || text == "yes";
}

bool ConsoleView::AskToGoOn(const std::string& warning) {
    if (lastTry_) return true;
    if (ttyFd_ < 0) {
        io_.err << warning << "\n"
                << "PIN kod nije poslat kartici; za poslednji pokusaj zadajte --last-try.\n";
        io_.err.flush();
        return false;
    }
    bool yes = false;
    {
        TerminalGuard terminal(ttyFd_);
        WriteAll(ttyFd_, warning + "\n");
        SecretBytes answer;
        yes = ReadTerminalLine(ttyFd_, std::string(kGoOnQuestion) + " [d/N] ", answer) ==
                  ReadStatus::Line &&
              IsYes(answer);
    }
    if (!yes) {
        io_.err << "PIN kod nije poslat kartici.\n";
        io_.err.flush();
    }
    return yes;
}

}  // namespace

int RunPinCommand(PinOperation operation, const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(
            args, {{"--reader", true}, {"--stdin", false}, {"--last-try", false}}, parsed))
        return UsageError(io, *error);
    if (!parsed.positional.empty())
        return UsageError(io, "suvisan argument \"" + parsed.positional[0] + "\"");
    const bool fromStdin = parsed.Has("--stdin");
    // The reader before any PIN is asked for: a wrong one stops here, and the
    // holder sees which reader a PIN will go to before typing it.
    int refused = kExitOk;
    const std::optional<std::string> reader = ChooseReader(io, parsed.Value("--reader"), refused);
    if (!reader) return refused;

    PinRequest request;
    request.readerName = *reader;
    SecretBytes* fields[3] = {&request.firstPin, &request.newPin, &request.repeatedPin};
    const Fd tty(fromStdin ? -1 : ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));

    if (fromStdin) {
        switch (ReadStdinPins(io.inFd, fields)) {
            case StdinPinsStatus::Ok:
                break;
            case StdinPinsStatus::TooLong:
                return UsageError(io, "predugacka linija ulaza");
            case StdinPinsStatus::ReadError:
                return StreamError(io, "citanje standardnog ulaza nije uspelo");
        }
    } else {
        if (tty.get() < 0 || !::isatty(tty.get()))
            return UsageError(io, "nema terminala za unos PIN kodova; koristite --stdin");
        // The tries before the prompts (read-only; nothing is typed yet). A
        // PIN the card counts as used up is not asked for at all.
        if (!reader->empty()) {
            const CardTries tries = QueryTries(*reader);
            const std::string text = TriesText(operation, tries);
            if (!text.empty())
                WriteAll(tty.get(), std::string(PresentedPinName(operation)) + " - " + text + "\n");
            const GuardDecision guard = DecideGuard(operation, tries);
            if (guard.step == GuardDecision::Step::Refuse) {
                PrintCardFailure(io, OutcomeMessage(operation, guard.refusal), guard.refusal);
                return kExitCardFailed;
            }
        }
        const OperationTexts& texts = TextsFor(operation);
        // Echo goes off before the first prompt, so nothing typed after a
        // prompt has appeared is ever shown; nothing typed ahead is thrown away.
        TerminalGuard terminal(tty.get());
        terminal.Quiet(true);
        for (int i = 0; i < 3; ++i) {
            const ReadStatus status =
                ReadTerminalLine(tty.get(), std::string(texts.labels[i]) + " ", *fields[i]);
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

    ConsoleView view(io, tty.get(), parsed.Has("--last-try"));
    const ConfirmResult result = OnConfirm(view, operation, request);
    io.cardAsked = result.ran;
    if (result.check != 0) {
        io.err << view.Shown().text << "\n";
        io.err.flush();
        return kExitCheckFailed;
    }
    if (result.declined) return kExitCheckFailed;
    if (result.code != kSuccess) {
        PrintCardFailure(io, view.Shown(), result.code);
        return NewPinMayBeInEffect(result.code) ? kExitNewPinUncertain : kExitCardFailed;
    }
    return kExitOk;
}

}  // namespace tarvik::cli
