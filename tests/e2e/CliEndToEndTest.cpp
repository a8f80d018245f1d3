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
#include <filesystem>
#include <fstream>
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
        PrepareTestToken(tokenState_, TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, kUserPin, kAdminPin);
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
    SimulatedCard card(file);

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
    SimulatedCard card(FixedCardFile(kTokenAtr), 1);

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

// The card takes the new PIN, but the clear verification that ends the run
// fails: the holder reads that the new PIN holds, with the warning to take the
// card out, and a script sees exit status 3, neither success nor failure.
TEST_F(CliEndToEnd, NewPinInEffectOnACardNotClearedExitsWith3) {
    const std::string file = AppletCardFile();
    std::ofstream(file, std::ios::app) << "fault = D03C 6F00 0\n";
    SimulatedCard card(file);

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
    SimulatedCard applet(file, 0);
    SimulatedCard token(FixedCardFile(kTokenAtr), 1);

    ProcessResult r = Cli("change-user-pin", applet.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli("change-user-pin", token.Reader(), "1234\n5678\n5678\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));
    EXPECT_EQ(TokenSlot().userPin.pin, "5678");
}

// On a terminal: the dialog's labels as prompts, the PINs never echoed.
TEST_F(CliEndToEnd, TerminalPromptsWithoutEcho) {
    const std::string file = AppletCardFile();
    SimulatedCard card(file);
    const std::string reader = card.Reader();
    const char* argv[] = {TARVIK_CLI, "change-user-pin", "--reader", reader.c_str(), nullptr};
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    // Whatever happens below, the child never outlives the test.
    struct Reaper {
        pid_t pid;
        int fd;
        int status = -1;
        int Wait() {
            if (pid > 0) {
                waitpid(pid, &status, 0);
                pid = -1;
            }
            return status;
        }
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL);
            Wait();
            close(fd);
        }
    } reaper{pid, master};
    std::string seen;
    auto readUntil = [&](const std::string& token) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find(token) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(token) != std::string::npos;
    };
    const std::pair<const char*, const char*> steps[] = {{"Stari User Pin: ", "1234\n"},
                                                         {"Novi User Pin: ", "8642\n"},
                                                         {"Ponovi novi Pin: ", "8642\n"}};
    for (const auto& [prompt, pin] : steps) {
        ASSERT_TRUE(readUntil(prompt)) << seen;
        ASSERT_EQ(write(master, pin, 5), 5);
    }
    EXPECT_TRUE(readUntil("User Pin kod je uspesno promenjen")) << seen;
    const int status = reaper.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find("1234"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("8642"), std::string::npos) << seen;
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("8642"));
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
