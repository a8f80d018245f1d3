#include "PinCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/PinRuns.h"
#include "app/PinView.h"
#include "app/TypedText.h"

namespace tarvik::cli {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitCheck = 1;
constexpr int kExitCard = 2;
constexpr int kExitUsage = 64;

// Longest line taken for one PIN. Far above anything a card accepts (the
// backends refuse long PINs with their own code); it only keeps a runaway
// input such as /dev/zero from filling memory.
constexpr std::size_t kMaxLine = 4096;

// The command line's face for the runs: success on standard output, failures
// on standard error; there is no progress line or cursor to show.
class ConsoleView : public PinView {
public:
    void SetStatusText(const std::string&) override {}
    void SetBusy(bool) override {}
    void ShowMessage(const std::string& text, bool information) override {
        std::FILE* out = information ? stdout : stderr;
        std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
    }
};

enum class ReadStatus { Line, End, TooLong, Error };

// One line from fd, without its line end (\n or \r\n), byte by byte so that no
// stdio buffer keeps a copy of the PIN.
ReadStatus ReadLine(int fd, SecretBytes& line) {
    line.Clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::Error;
        }
        if (n == 0) return any ? ReadStatus::Line : ReadStatus::End;
        any = true;
        if (c == '\n') break;
        if (line.size() >= kMaxLine) return ReadStatus::TooLong;
        line.Append(&c, 1);
    }
    if (!line.empty() && line.data()[line.size() - 1] == '\r') {
        SecretBytes trimmed(line.data(), line.size() - 1);
        line = std::move(trimmed);
    }
    return ReadStatus::Line;
}

// Echo off on the terminal while a PIN is typed; restored on every way out,
// including the signals a user sends to give up.
int g_ttyFd = -1;
termios g_savedTermios{};
volatile sig_atomic_t g_echoOff = 0;

void RestoreEcho() {
    if (g_echoOff) {
        ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_savedTermios);
        g_echoOff = 0;
    }
}

extern "C" void OnFatalSignal(int sig) {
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
        quiet.c_lflag |= ECHONL;
        g_ttyFd = fd;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
            struct sigaction sa {};
            sa.sa_handler = OnFatalSignal;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, &old_[Index(sig)]);
        }
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) g_echoOff = 1;
    }
    ~EchoOff() {
        RestoreEcho();
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            ::sigaction(sig, &old_[Index(sig)], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static int Index(int sig) {
        switch (sig) {
            case SIGINT: return 0;
            case SIGTERM: return 1;
            case SIGHUP: return 2;
            case SIGQUIT: return 3;
            default: return 4;
        }
    }
    struct sigaction old_[5] {};
};

void WriteAll(int fd, const char* text) {
    std::size_t left = std::char_traits<char>::length(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Converts what was typed to the UTF-8 bytes the card gets (the dialog sends
// the same bytes for the same keys).
bool ToCardBytes(SecretBytes& field) {
    std::optional<SecretBytes> bytes = TypedLocaleToUtf8(field.view());
    if (!bytes) return false;
    field = std::move(*bytes);
    return true;
}

struct Options {
    std::optional<std::string> reader;
    bool useStdin = false;
};

int Usage(const char* command, const char* problem) {
    std::fprintf(stderr, "tarvik-cli: %s\n%s\n", problem, PinCommandUsage(command).c_str());
    return kExitUsage;
}

const char* CommandName(PinOperation operation) {
    switch (operation) {
        case PinOperation::ChangeAdminPin: return "change-admin-pin";
        case PinOperation::Unblock: return "unblock";
        case PinOperation::ChangeUserPin:
        default: return "change-user-pin";
    }
}

}  // namespace

std::string PinCommandUsage(const char* command) {
    return std::string("usage: tarvik-cli ") + command + " --reader NAME [--stdin]";
}

int RunPinCommand(PinOperation operation, const std::vector<std::string>& args) {
    const char* command = CommandName(operation);
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--stdin") {
            options.useStdin = true;
        } else if (a == "--reader") {
            if (i + 1 >= args.size()) return Usage(command, "--reader needs a reader name");
            options.reader = args[++i];
        } else if (a.rfind("--reader=", 0) == 0) {
            options.reader = a.substr(9);
        } else {
            return Usage(command, ("unknown argument: " + a).c_str());
        }
    }
    if (!options.reader) return Usage(command, "--reader NAME is required");

    PinRequest request;
    request.readerName = *options.reader;
    SecretBytes* fields[3] = {&request.firstPin, &request.newPin, &request.repeatedPin};
    const OperationTexts& texts = TextsFor(operation);

    if (options.useStdin) {
        // Three lines; a missing line is an empty field, which the request
        // checks then report like an empty field of the dialog.
        bool ended = false;
        for (SecretBytes* field : fields) {
            if (ended) break;
            switch (ReadLine(STDIN_FILENO, *field)) {
                case ReadStatus::Line: break;
                case ReadStatus::End: ended = true; break;
                case ReadStatus::TooLong: return Usage(command, "input line too long");
                case ReadStatus::Error: return Usage(command, "cannot read standard input");
            }
        }
    } else {
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0)
            return Usage(command, "no terminal to ask for the PINs; use --stdin");
        for (int i = 0; i < 3; ++i) {
            WriteAll(tty, texts.labels[i]);
            WriteAll(tty, " ");
            ReadStatus status;
            {
                EchoOff quiet(tty);
                status = ReadLine(tty, *fields[i]);
            }
            if (status == ReadStatus::TooLong || status == ReadStatus::Error) {
                ::close(tty);
                return Usage(command, "cannot read the PIN from the terminal");
            }
            if (status == ReadStatus::End) break;
        }
        ::close(tty);
    }
    for (SecretBytes* field : fields) {
        if (!ToCardBytes(*field))
            return Usage(command, "the PIN is not valid text in the terminal's character set");
    }

    ConsoleView view;
    const ConfirmResult result = OnConfirm(view, operation, request);
    if (result.check != 0) return kExitCheck;
    if (result.code != kSuccess) {
        std::fprintf(stderr, "kod: %lu\n", static_cast<unsigned long>(result.code));
        return kExitCard;
    }
    return kExitSuccess;
}

}  // namespace tarvik::cli
