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

class ReaderCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    }
    test::ScopedSettingsFile settings_;
};

TEST_F(ReaderCommands, ReadersListsBothVirtualReaders) {
    const CliRun run = RunWith({"readers"});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, PcscStack::ReaderName(0) + "\n" + PcscStack::ReaderName(1) + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(RunWith({"readers", "extra"}).status, kExitUsage);
}

TEST_F(ReaderCommands, AtrPrintsTheTextAndTheKindOrTheFailure) {
    SimulatedCard applet(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"), 0);
    SimulatedCard unknown(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00 01"), 1);

    CliRun run = RunWith({"atr", "--reader", PcscStack::ReaderName(0)});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, "3b 68 00 00 00 73 c8 40 13 00 90 00\nvrsta kartice: 1 (aplet kartica)\n");

    run = RunWith({"atr", "--reader=" + PcscStack::ReaderName(1)});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, "3b 68 00 00 00 73 c8 40 13 00 90 00 01\nvrsta kartice: 3 (nije u tabeli)\n");

    unknown.Stop();
    run = RunWith({"atr", "--reader", PcscStack::ReaderName(1)});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Greska - Kartica nije prisutna\nkod: 1\n");

    run = RunWith({"atr", "--reader", "Nema Ga"});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.err, "Greska - Selektovni citac nije pronadjen.\nkod: 255\n");

    EXPECT_EQ(RunWith({"atr"}).status, kExitUsage);
    EXPECT_EQ(RunWith({"atr", "--reader", ""}).status, kExitUsage);
}

}  // namespace
}  // namespace tarvik::cli
