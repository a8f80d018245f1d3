// The three PIN commands of tarvik-cli, run as a user runs them, on a simulated
// applet card and on a token card, through a real pcscd and the virtual reader.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "TokenState.h"
#include "support/CardFiles.h"
#include "support/PcscTestStack.h"
#include "support/TestTokenSetup.h"

namespace tarvik::test {
namespace {

constexpr const char* kTokenAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";  // row 19, kind 0
constexpr const char* kUserPin = "1234";
constexpr const char* kAdminPin = "12345678";

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
        dir_ = PcscStack::Directory() + "/e2e-" + std::to_string(counter_++);
        std::filesystem::create_directories(dir_);

        // The module names of the token table mapped to the test module, as an
        // administrator maps them to the vendor's library.
        config_ = dir_ + "/tarvik.conf";
        std::ofstream conf(config_);
        for (const char* name : kTokenModuleNames)
            conf << "module." << name << " = " << TARVIK_TESTTOKEN_MODULE << "\n";
        conf.close();
        setenv("TARVIK_CONFIG", config_.c_str(), 1);
        tokenState_ = dir_ + "/token";
        setenv("TARVIK_TESTTOKEN_STATE", tokenState_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVIK_CONFIG");
        unsetenv("TARVIK_TESTTOKEN_STATE");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string AppletCardFile() {
        const std::string path = dir_ + "/applet";
        EXPECT_TRUE(PrepareAppletCard(TARVIK_CARDSIM, path, kUserPin, kAdminPin, "mpjlslevg",
                                      AppletPassword(kUserPin)));
        return path;
    }

    // The test module's token in the slot named after reader slot 1.
    void PrepareToken() {
        PrepareTestToken(tokenState_, TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, kUserPin,
                         kAdminPin);
    }
    testtoken::SlotState TokenSlot() {
        auto s = testtoken::LoadTokenState(tokenState_);
        return s && !s->slots.empty() ? s->slots[0] : testtoken::SlotState{};
    }

    static ProcessResult Cli(const std::string& command, const std::string& reader,
                             const std::string& input) {
        return RunProcess({TARVIK_CLI, command, "--reader", reader, "--stdin"}, input);
    }

    std::string dir_;
    std::string config_;
    std::string tokenState_;
    static inline int counter_ = 0;
};

TEST_F(CliEndToEnd, AppletCardAllThreeOperations) {
    const std::string file = AppletCardFile();
    SimulatedCard& card = CardInReader(file);

    ProcessResult r = Cli("change-user-pin", card.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "User Pin kod je uspesno promenjen\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));

    // A wrong old PIN: the card's code and its text; two tries are left.
    r = Cli("change-user-pin", card.Reader(), "0000\n4321\n4321\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Greska - ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nkod: 62\n"), std::string::npos) << r.err;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));

    r = Cli("change-admin-pin", card.Reader(), "12345678\n87654321\n87654321\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Admin Pin kod je uspesno promenjen\n");
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex("87654321"));

    r = Cli("change-admin-pin", card.Reader(), "11111111\n22222222\n22222222\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("\nkod: 122\n"), std::string::npos) << r.err;

    // Unblock: the administrator PIN first, then the new user PIN twice.
    r = Cli("unblock", card.Reader(), "87654321\n246810\n246810\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Kartica je uspesno deblokirana\n");
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("246810"));

    r = Cli("unblock", card.Reader(), "00000000\n1357\n1357\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("\nkod: "), std::string::npos) << r.err;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("246810"));
}

TEST_F(CliEndToEnd, TokenCardAllThreeOperations) {
    PrepareToken();
    SimulatedCard& card = CardInReader(FixedCardFile(kTokenAtr), 1);

    ProcessResult r = Cli("change-user-pin", card.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "User Pin kod je uspesno promenjen\n");
    EXPECT_EQ(TokenSlot().userPin.pin, "5678");

    r = Cli("change-user-pin", card.Reader(), "0000\n4321\n4321\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("Greska - ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nkod: "), std::string::npos);
    EXPECT_EQ(TokenSlot().userPin.pin, "5678");

    r = Cli("change-admin-pin", card.Reader(), "12345678\n87654321\n87654321\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Admin Pin kod je uspesno promenjen\n");
    EXPECT_EQ(TokenSlot().soPin.pin, "87654321");

    r = Cli("change-admin-pin", card.Reader(), "11111111\n22222222\n22222222\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(TokenSlot().soPin.pin, "87654321");

    r = Cli("unblock", card.Reader(), "87654321\n246810\n246810\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Kartica je uspesno deblokirana\n");
    EXPECT_EQ(TokenSlot().userPin.pin, "246810");

    r = Cli("unblock", card.Reader(), "00000000\n1357\n1357\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(TokenSlot().userPin.pin, "246810");
}

// A module file that others may change is refused when it would be loaded:
// the table's code for a card whose module could not be loaded, then the
// reason as a line of its own after the code.
TEST_F(CliEndToEnd, RefusedModuleNamesTheReasonAfterTheCode) {
    PrepareToken();
    SimulatedCard& card = CardInReader(FixedCardFile(kTokenAtr), 1);
    const std::string open = dir_ + "/open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const std::string module = open + "/gclib.so";
    std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, module);
    std::ofstream(config_) << "module.gclib.dll = " << module << "\n";

    const ProcessResult r = Cli("change-user-pin", card.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Greska - Nema odgovarajuce biblioteke DLL-a\nkod: 151\nBiblioteka PKCS#11 " +
                         module + " se ne ucitava: direktorijum " + open +
                         " mogu da menjaju i drugi korisnici.\n");
    EXPECT_EQ(TokenSlot().userPin.pin, "1234");
}

// With --stdin no buffer keeps the PINs: a core of the real program taken by
// the debugger at its last system call (exit_group) holds none of them. A
// stdio or stream read buffer would hold all three lines.
TEST_F(CliEndToEnd, NoPinIsLeftInMemoryAtExit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the core of a sanitizer build holds gigabytes of shadow memory; "
                    "this check runs in the plain build";
#endif
    const std::string oldPin = "q7Wz3K";
    const std::string newPin = "Xv9rT2mL";
    const std::string file = dir_ + "/applet";
    ASSERT_TRUE(PrepareAppletCard(TARVIK_CARDSIM, file, oldPin, kAdminPin, "mpjlslevg",
                                  AppletPassword(oldPin)));
    SimulatedCard& card = CardInReader(file);
    const std::string pins = dir_ + "/pins";
    std::ofstream(pins) << oldPin << "\n" << newPin << "\n" << newPin << "\n";
    const std::string core = dir_ + "/core";
    const ProcessResult gdb =
        RunProcess({"/usr/bin/gdb", "-nx", "-batch", "-ex", "catch syscall exit_group", "-ex",
                    "set args change-user-pin --reader '" + card.Reader() + "' --stdin < " + pins,
                    "-ex", "run", "-ex", "gcore " + core, "-ex", "kill", TARVIK_CLI},
                   "", std::chrono::seconds(120));
    ASSERT_NE(gdb.out.find("User Pin kod je uspesno promenjen"), std::string::npos)
        << gdb.out << gdb.err;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex(newPin));

    std::ifstream in(core, std::ios::binary);
    ASSERT_TRUE(in) << "no core: " << gdb.out << gdb.err;
    const std::string memory((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::filesystem::remove(core);
    // The core holds the process's data: the reader name it was given and the
    // module path it read from the settings are there.
    EXPECT_NE(memory.find(card.Reader()), std::string::npos);
    EXPECT_NE(memory.find("libtarvik-testtoken.so"), std::string::npos);
    EXPECT_EQ(memory.find(oldPin), std::string::npos) << "the old PIN is in memory at exit";
    EXPECT_EQ(memory.find(newPin), std::string::npos) << "the new PIN is in memory at exit";
}

// The card takes the new PIN, but the clear verification that ends the run
// fails: the holder reads that the new PIN holds, with the warning to take the
// card out, and a script sees exit status 3, neither success nor failure.
TEST_F(CliEndToEnd, NewPinInEffectOnACardNotClearedExitsWith3) {
    const std::string file = AppletCardFile();
    std::ofstream(file, std::ios::app) << "fault = D03C 6F00 0\n";
    SimulatedCard& card = CardInReader(file);

    const ProcessResult r = Cli("change-user-pin", card.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "User Pin kod je uspesno promenjen\n"
              "Upozorenje: novi PIN kod vazi, ali kartica nije zatvorena - izvadite je iz citaca\n"
              "kod: 1311\n");
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));
}

// An applet card, then a token card: both runs succeed. (Within one process,
// as in the dialog, PinRunsTest shows the same.)
TEST_F(CliEndToEnd, CardsOfDifferentKindsOneAfterTheOther) {
    PrepareToken();
    const std::string file = AppletCardFile();
    SimulatedCard& applet = CardInReader(file, 0);
    SimulatedCard& token = CardInReader(FixedCardFile(kTokenAtr), 1);

    ProcessResult r = Cli("change-user-pin", applet.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli("change-user-pin", token.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));
    EXPECT_EQ(TokenSlot().userPin.pin, "5678");
}

// A program on a pseudo-terminal of its own, as a holder runs it. Whatever
// happens in a test, the child never outlives it.
class PtySession {
public:
    explicit PtySession(const char* const* argv) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    ~PtySession() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Wait();
        if (master_ >= 0) close(master_);
    }

    bool Started() const { return pid_ > 0; }
    // Everything the terminal showed so far.
    const std::string& Seen() const { return seen_; }
    // Where the last token that ReadUntil found ends.
    std::size_t From() const { return from_; }

    // Reads until `token` shows after the last token found (20 s at most).
    bool ReadUntil(const std::string& token) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::size_t at = seen_.find(token, from_);
            if (at != std::string::npos) {
                from_ = at + token.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Types `text` as keys on the terminal.
    bool Send(const std::string& text) {
        return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The child's wait status, once it has ended.
    int Wait() {
        if (pid_ > 0) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string seen_;
    std::size_t from_ = 0;
};

// On a terminal: the dialog's labels as prompts, the PINs never echoed.
TEST_F(CliEndToEnd, TerminalPromptsWithoutEcho) {
    const std::string file = AppletCardFile();
    SimulatedCard& card = CardInReader(file);
    const std::string reader = card.Reader();
    const char* argv[] = {TARVIK_CLI, "change-user-pin", "--reader", reader.c_str(), nullptr};
    PtySession tty(argv);
    ASSERT_TRUE(tty.Started());
    const std::pair<const char*, const char*> steps[] = {{"Stari User Pin: ", "1234\n"},
                                                         {"Novi User Pin: ", "8642\n"},
                                                         {"Ponovi novi Pin: ", "8642\n"}};
    for (const auto& [prompt, pin] : steps) {
        ASSERT_TRUE(tty.ReadUntil(prompt)) << tty.Seen();
        ASSERT_TRUE(tty.Send(pin));
    }
    EXPECT_TRUE(tty.ReadUntil("User Pin kod je uspesno promenjen")) << tty.Seen();
    const int status = tty.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty.Seen();
    EXPECT_EQ(tty.Seen().find("1234"), std::string::npos) << tty.Seen();
    EXPECT_EQ(tty.Seen().find("8642"), std::string::npos) << tty.Seen();
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("8642"));
}

// status: one key: value a line; what the card would not give is a value
// (exit 0), a card that cannot be read at all is a failure (exit 2).
TEST_F(CliEndToEnd, StatusOfAnAppletAndATokenCard) {
    PrepareToken();
    const std::string file = AppletCardFile();
    std::ofstream(file, std::ios::app) << "user_tries = 4\n";
    SimulatedCard& applet = CardInReader(file, 0);
    ProcessResult r = RunProcess({TARVIK_CLI, "status", "--reader", applet.Reader()}, "");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "reader: " + applet.Reader() +
                         "\n"
                         "atr: 3b 68 00 00 00 73 c8 40 13 00 90 00\n"
                         "kind: applet\n"
                         "serial: 1020304050607080\n"
                         "format: ok\n"
                         "user-tries: 4\n"
                         "admin-tries: 3\n");
    EXPECT_EQ(r.err, "");

    {
        SimulatedCard token(FixedCardFile(kTokenAtr), 1);
        r = RunProcess({TARVIK_CLI, "status", "--reader", token.Reader()}, "");
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // A token with full tries shows no PIN flags: nothing is known.
        EXPECT_EQ(r.out, "reader: " + token.Reader() +
                             "\n"
                             "atr: 3b a7 00 40 18 80 65 a2 09 01 03 52\n"
                             "kind: token\n"
                             "serial: TARVIK0000000001\n"
                             "format: ok\n"
                             "user-tries: unknown\n"
                             "admin-tries: unknown\n");
    }

    r = RunProcess({TARVIK_CLI, "status", "--reader", PcscStack::ReaderName(1)}, "");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Greska - Kartica nije prisutna\nkod: 1\n");

    // A card whose issuer format is not its own is read all the same.
    const std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(std::system((std::string(TARVIK_CARDSIM) + " prepare --state '" + foreign +
                           "' --user-pin 1234 --admin-pin 12345678 --record none --sign-serial "
                           "0000000000000000 > /dev/null")
                              .c_str()),
              0);
    applet.Stop();
    SimulatedCard other(foreign, 0);
    r = RunProcess({TARVIK_CLI, "status", "--reader", other.Reader()}, "");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\nformat: kod 44\nuser-tries: 3\n"), std::string::npos) << r.out;
}

// With --stdin nobody can be asked: one try left sends no PIN unless
// --last-try is given.
TEST_F(CliEndToEnd, StdinSendsTheLastTryOnlyWithLastTry) {
    const std::string file = AppletCardFile();
    std::ofstream(file, std::ios::app) << "user_tries = 1\n";
    SimulatedCard& card = CardInReader(file);
    auto verifies = [&] {
        int n = 0;
        for (const auto& apdu : card.ApduLog()) n += apdu.rfind("D022", 0) == 0 ? 1 : 0;
        return n;
    };
    ProcessResult r = Cli("change-user-pin", card.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Za User Pin je ostao jos samo 1 pokusaj: pogresan PIN kod ce ga blokirati.\n"
              "PIN kod nije poslat kartici; za poslednji pokusaj zadajte --last-try.\n");
    EXPECT_EQ(verifies(), 0);

    r = RunProcess(
        {TARVIK_CLI, "change-user-pin", "--reader", card.Reader(), "--stdin", "--last-try"},
        "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "User Pin kod je uspesno promenjen\n");
    EXPECT_EQ(verifies(), 1);
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));
}

// A new PIN outside printable ASCII is refused before the card is touched.
TEST_F(CliEndToEnd, ANonAsciiNewPinReachesNoCard) {
    SimulatedCard& card = CardInReader(AppletCardFile());
    const ProcessResult r =
        Cli("change-user-pin", card.Reader(), "1234\n\xC4\x87\xC4\x87\n\xC4\x87\xC4\x87\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              "Novi Pin kod moze sadrzati samo cifre, slova bez kvacica i obicne znake (ASCII)\n");
    EXPECT_TRUE(card.ApduLog().empty());
}

// As a holder uses it, under a shell with job control: Ctrl-Z at a prompt,
// fg, and the prompt comes back with echo off again; Ctrl-C at a prompt
// leaves the terminal as it was, the shell's prompt on a line of its own.
TEST_F(CliEndToEnd, TheTerminalStaysSecretAcrossCtrlZAndCtrlC) {
    const std::string file = AppletCardFile();
    SimulatedCard& card = CardInReader(file);
    setenv("PS1", "$ ", 1);
    const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-i", nullptr};
    PtySession tty(argv);
    unsetenv("PS1");
    ASSERT_TRUE(tty.Started());
    const std::string& seen = tty.Seen();
    auto send = [&](const std::string& text) { ASSERT_TRUE(tty.Send(text)); };
    // The echo flag of the terminal, as the shell sees it between commands:
    // "echo" or "-echo".
    auto echoState = [&] {
        send("stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo | sed 's/.*/[&]/'\n");
        if (!tty.ReadUntil("]\r\n")) return std::string("?");
        const std::size_t open = seen.rfind('[', tty.From());
        return seen.substr(open + 1, tty.From() - 3 - open - 1);
    };
    const std::string command =
        std::string(TARVIK_CLI) + " change-user-pin --reader '" + card.Reader() + "'\n";

    ASSERT_TRUE(tty.ReadUntil("$ ")) << seen;
    send(command);
    ASSERT_TRUE(tty.ReadUntil("Stari User Pin: ")) << seen;
    const std::size_t secretFrom = tty.From();
    send("12");
    send("\x1a");  // Ctrl-Z
    ASSERT_TRUE(tty.ReadUntil("Stopped")) << seen;
    ASSERT_TRUE(tty.ReadUntil("$ ")) << seen;
    EXPECT_EQ(echoState(), "echo") << seen;  // the shell has its terminal back
    send("fg\n");
    ASSERT_TRUE(tty.ReadUntil("Stari User Pin: ")) << seen;
    for (const auto& [pin, next] :
         {std::pair<const char*, const char*>{"1234\n", "Novi User Pin: "},
          {"8642\n", "Ponovi novi Pin: "},
          {"8642\n", "User Pin kod je uspesno promenjen"}}) {
        send(pin);
        ASSERT_TRUE(tty.ReadUntil(next)) << seen;
    }
    ASSERT_TRUE(tty.ReadUntil("$ ")) << seen;
    EXPECT_EQ(seen.find("1234", secretFrom), std::string::npos) << seen;
    EXPECT_EQ(seen.find("8642", secretFrom), std::string::npos) << seen;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("8642"));

    send(command);
    ASSERT_TRUE(tty.ReadUntil("Stari User Pin: ")) << seen;
    const std::size_t promptEnd = tty.From();
    send("56");
    send("\x03");  // Ctrl-C
    ASSERT_TRUE(tty.ReadUntil("$ ")) << seen;
    EXPECT_EQ(seen.substr(promptEnd, 2), "\r\n") << seen;
    EXPECT_EQ(echoState(), "echo") << seen;
    send("exit\n");
}

// Without --reader, on a terminal: the one reader with a card is named before
// the tries and the first prompt, so the holder knows where the PIN goes
// before typing it. With a card in each reader nothing is asked and nothing
// sent; a part of a name then picks the card, and says which.
TEST_F(CliEndToEnd, ReaderLeftOutOnATerminal) {
    const std::string file = AppletCardFile();
    EmptyReader(0);  // the one card is in the second reader
    SimulatedCard card(file, 1);
    const char* argv[] = {TARVIK_CLI, "change-user-pin", nullptr};
    PtySession tty(argv);
    ASSERT_TRUE(tty.Started());
    const std::string& seen = tty.Seen();
    ASSERT_TRUE(tty.ReadUntil("Stari User Pin: ")) << seen;
    const std::size_t named = seen.find("Citac kartica: " + card.Reader() + "\r\n");
    const std::size_t tries = seen.find("User Pin - preostalo pokusaja: 3\r\n");
    ASSERT_NE(named, std::string::npos) << seen;
    ASSERT_NE(tries, std::string::npos) << seen;
    EXPECT_LT(named, tries);
    for (const char* pin : {"1234\n", "5678\n", "5678\n"}) ASSERT_TRUE(tty.Send(pin));
    EXPECT_TRUE(tty.ReadUntil("User Pin kod je uspesno promenjen")) << seen;
    const int status = tty.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));

    SimulatedCard other(FixedCardFile(kTokenAtr), 0);
    const std::size_t sent = card.ApduLog().size();
    ProcessResult r = RunProcess({TARVIK_CLI, "change-user-pin", "--stdin"}, "5678\n1111\n1111\n");
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_EQ(r.err, "tarvik-cli: kartica je u vise citaca; zadajte --reader:\n  1  " +
                         other.Reader() + "\n  2  " + card.Reader() +
                         "\nPomoc: tarvik-cli --help\n");
    EXPECT_EQ(card.ApduLog().size(), sent);

    r = RunProcess({TARVIK_CLI, "change-user-pin", "--reader", "vpcd 00 01", "--stdin"},
                   "5678\n1111\n1111\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "Citac kartica: " + card.Reader() + "\n");
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("1111"));
}

TEST_F(CliEndToEnd, NoTerminalAndNoStdinIsAUsageError) {
    const ProcessResult r =
        RunProcess({TARVIK_CLI, "change-user-pin", "--reader", PcscStack::ReaderName(0)}, "1234\n");
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--stdin"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarvik::test
