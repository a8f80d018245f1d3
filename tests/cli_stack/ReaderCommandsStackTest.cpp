// tarvik-cli's reader commands on simulated cards in the private stack: the
// reader list, the ATR, and how a command finds its reader (a whole name, a
// number, a part of a name, or the one reader with a card).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Command.h"
#include "support/CliRun.h"
#include "support/PcscTestStack.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik::cli {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::SimulatedCard;

using test::CliRun;
using test::RunWith;

// Fixture for tests that drive the CLI against the private PC/SC stack; each test is skipped when
// the stack is not available, and settings_ lives as long as the test.
class ReaderCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    }
    test::ScopedSettingsFile settings_;
};

TEST_F(ReaderCommands, ReadersListsBothVirtualReaders) {
    // The plain list is the two reader names, each on its own line; the numbered list puts "1  "
    // and "2  " before them; any extra argument is a usage error.
    const CliRun run = RunWith({"readers"});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, PcscStack::ReaderName(0) + "\n" + PcscStack::ReaderName(1) + "\n");
    EXPECT_EQ(run.err, "");
    const CliRun numbered = RunWith({"readers", "--numbered"});
    EXPECT_EQ(numbered.status, kExitOk);
    EXPECT_EQ(numbered.out,
              "1  " + PcscStack::ReaderName(0) + "\n2  " + PcscStack::ReaderName(1) + "\n");
    EXPECT_EQ(RunWith({"readers", "extra"}).status, kExitUsage);
}

TEST_F(ReaderCommands, AtrPrintsTheTextAndTheKindOrTheFailure) {
    // One simulated card for each of the two readers, the second with one more ATR byte, so the
    // two print different card kinds.
    SimulatedCard applet(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"), 0);
    SimulatedCard unknown(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00 01"), 1);

    // The ATR prints in lower-case hex followed by a line with the card kind; --reader works both
    // as a separate argument and with "=".
    CliRun run = RunWith({"atr", "--reader", PcscStack::ReaderName(0)});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, "3b 68 00 00 00 73 c8 40 13 00 90 00\nvrsta kartice: 1 (aplet kartica)\n");

    run = RunWith({"atr", "--reader=" + PcscStack::ReaderName(1)});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out,
              "3b 68 00 00 00 73 c8 40 13 00 90 00 01\nvrsta kartice: 3 (nije u tabeli)\n");

    // Once the second card is stopped, its reader has no card: the exit code is kExitCardFailed,
    // stdout stays empty and stderr carries the error with code 1.
    unknown.Stop();
    run = RunWith({"atr", "--reader", PcscStack::ReaderName(1)});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Greska - Kartica nije prisutna\nkod: 1\n");

    // An empty reader name is a usage error.
    EXPECT_EQ(RunWith({"atr", "--reader", ""}).status, kExitUsage);
}

TEST_F(ReaderCommands, ReaderFoundByNumberPartOrItsOnlyCard) {
    const std::string first = PcscStack::ReaderName(0);
    const std::string second = PcscStack::ReaderName(1);
    // Only the second reader holds a card, so any command given no --reader must pick it.
    SimulatedCard card(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00 01"), 1);
    const std::string atr =
        "3b 68 00 00 00 73 c8 40 13 00 90 00 01\nvrsta kartice: 3 (nije u tabeli)\n";
    const std::string used = "Citac kartica: " + second + "\n";

    // Left out: the one reader with a card, named on standard error; status
    // keeps standard output to its key-value lines.
    CliRun run = RunWith({"status"});
    EXPECT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(run.err, used);
    // rfind from position 0 only checks that stdout begins with the reader line and the start of
    // the ATR line.
    EXPECT_EQ(run.out.rfind("reader: " + second + "\natr: 3b 68", 0), 0u) << run.out;

    // A one-based number and two parts of the second reader's name all resolve to that reader, and
    // each time the reader used is named on stderr.
    for (const std::string value : {"2", "vpcd 00 01", "01"}) {
        SCOPED_TRACE(value);
        run = RunWith({"atr", "--reader", value});
        EXPECT_EQ(run.status, kExitOk);
        EXPECT_EQ(run.out, atr);
        EXPECT_EQ(run.err, used);
    }
    // The whole name needs no word about it.
    run = RunWith({"atr", "--reader", second});
    EXPECT_EQ(run.out, atr);
    EXPECT_EQ(run.err, "");

    // The indented, numbered list of both readers plus the help line, which ends each refusal
    // below.
    const std::string both =
        "\n  1  " + first + "\n  2  " + second + "\nPomoc: tarvik-cli --help\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"atr", "--reader", "vpcd"},
         "tarvik-cli: citac \"vpcd\" nije jednoznacan; odgovaraju:" + both},
        {{"atr", "--reader", "Nema Ga"}, "tarvik-cli: nepoznat citac \"Nema Ga\"; citaci:" + both},
        {{"status", "--reader", "3"}, "tarvik-cli: nepoznat citac \"3\"; citaci:" + both},
    };
    // "vpcd" matches both readers, "Nema Ga" neither, and "3" is past the two readers; each is a
    // usage error that lists the readers.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.back());
        run = RunWith(c.args);
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }

    // A card in each reader, or in none: nothing is chosen for the holder.
    {
        // While another exists both readers hold a card, so atr given no --reader refuses to
        // choose.
        SimulatedCard another(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"), 0);
        run = RunWith({"atr"});
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tarvik-cli: kartica je u vise citaca; zadajte --reader:" + both);
    }
    // With this card stopped too, no reader holds a card and status given no --reader is refused
    // with the reader list.
    card.Stop();
    run = RunWith({"status"});
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tarvik-cli: ni u jednom citacu nema kartice; zadajte --reader, citaci:" + both);
}

}  // namespace
}  // namespace tarvik::cli
