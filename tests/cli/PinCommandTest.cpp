// The three PIN commands up to the card: arguments, reading the PINs from
// standard input, the request checks and their exit statuses. Runs on cards
// are in tests/e2e.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Command.h"
#include "cli/StdinPins.h"
#include "support/CliRun.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik::cli {
namespace {

using test::CliRun;
using test::RunWith;

class PinCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // No PC/SC service answers here: a run that reaches the card library
        // ends with the PC/SC failure, never on a real reader of this machine.
        setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/tarvik-test/pcscd.comm", 1);
    }
    test::ScopedSettingsFile settings_;
};

TEST_F(PinCommands, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"change-admin-pin", "--reader"},
        {"unblock", "--reader", "R", "--pin", "1234"},
        {"unblock", "--reader", "R", "1234"},
        {"change-user-pin", "--reader", "R", "--reader", "S", "--stdin"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const CliRun run = RunWith(args, "1\n2\n3\n");
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
}

// The request checks in their order, with the dialog's texts, on stderr.
TEST_F(PinCommands, RequestChecksFromStandardInput) {
    const struct {
        const char* command;
        std::string input;
        std::string message;
    } cases[] = {
        {"change-user-pin", "", "User Pin kod nije unet"},
        {"change-admin-pin", "", "Admin Pin kod nije unet"},
        {"unblock", "\n", "Admin Pin kod nije unet"},
        {"change-user-pin", "1234\n", "Novi User Pin kod nije unet"},
        {"change-admin-pin", "1234\n", "Novi Admin Pin kod nije unet"},
        {"change-user-pin", "1234\n5678", "Novi Pin kod nije unet"},
        {"change-user-pin", "1234\n5678\n56789\n", "Novi Pin kod nije identicno unet"},
        {"change-user-pin", "1234\n56789\n56789\n",
         "Novi Pin kod moze biti duzine 4, 6 ili 8 znakova"},
        {"change-user-pin", "1234\n5678\n5679\n", "Novi Pin kod nije identicno unet"},
        // Only the line end goes: a blank is part of the PIN.
        {"change-user-pin", "1234\n5678 \n5678\n", "Novi Pin kod nije identicno unet"},
        // \r\n is a line end like \n, on every line.
        {"change-user-pin", "1234\r\n56789\r\n56789\r\n",
         "Novi Pin kod moze biti duzine 4, 6 ili 8 znakova"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " / " + c.message);
        const CliRun run =
            RunWith({c.command, "--reader", "Some Reader 00 00", "--stdin"}, c.input);
        EXPECT_EQ(run.status, kExitCheckFailed);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message + "\n");
    }
}

// A line up to the limit is a PIN like any other (the card judges it); a
// longer one, such as /dev/zero gives, stops before anything reaches the card.
TEST_F(PinCommands, LineLengthLimit) {
    const std::string limit(kMaxPinLine, '1');
    const struct {
        const char* name;
        std::string input;
        int status;
        const char* err;  // part of stderr
    } cases[] = {
        {"first line at the limit", limit + "\n5678\n5678\n", kExitCardFailed, "\nkod: 263\n"},
        {"third line at the limit, no line end", "1234\n5678\n" + limit, kExitCheckFailed,
         "Novi Pin kod nije identicno unet"},
        {"one byte more", "1234\n5678\n" + limit + "1\n", kExitUsage, "predugacka linija ulaza"},
        {"a carriage return counts before the line end", limit + "\r\n5678\n5678\n", kExitUsage,
         "predugacka linija ulaza"},
        {"zero bytes without end", std::string(1 << 20, '\0'), kExitUsage,
         "predugacka linija ulaza"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunWith({"change-user-pin", "--reader", "R", "--stdin"}, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST_F(PinCommands, ReaderIsCheckedFirst) {
    const CliRun run = RunWith({"change-user-pin", "--reader", "", "--stdin"}, "");
    EXPECT_EQ(run.status, kExitCheckFailed);
    EXPECT_EQ(run.err, "Citac kartica nije izabran\n");
}

constexpr const char* kNoServiceLines =
    "Greska - Greska u radu sa PCSC funkcijama\n"
    "kod: 263\n"
    "PC/SC servis (pcscd) nije dostupan: pokrenite ga sa sudo systemctl start pcscd.socket "
    "(paket pcscd)\n";

// An accepted request goes to the card library; with no PC/SC service the
// failure text, its code and the cause come back on stderr.
TEST_F(PinCommands, CardFailureGivesTextCodeAndCause) {
    for (const char* command : {"change-user-pin", "change-admin-pin", "unblock"}) {
        SCOPED_TRACE(command);
        const CliRun run =
            RunWith({command, "--reader=Absent 00 00", "--stdin"}, "1234\r\n5678\r\n5678");
        EXPECT_EQ(run.status, kExitCardFailed);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, kNoServiceLines);
    }
}

// Without --reader the command needs the reader list to find the card; with no
// service it stops there, before any PIN is read.
TEST_F(PinCommands, NoReaderGivenAndNoService) {
    const CliRun run = RunWith({"change-user-pin", "--stdin"}, "1234\n5678\n5678\n");
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNoServiceLines);
}

TEST_F(PinCommands, ListedInHelp) {
    const CliRun run = RunWith({"--help"});
    EXPECT_EQ(run.status, kExitOk);
    for (const char* command : {"change-user-pin", "change-admin-pin", "unblock"})
        EXPECT_NE(run.out.find(command), std::string::npos) << command;
}

}  // namespace
}  // namespace tarvik::cli
