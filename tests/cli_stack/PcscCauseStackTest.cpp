// What the PC/SC layer and `tarvik-cli readers` say when there is no reader to
// list, on the real stack: a pcscd with no reader configured (run with
// TARVIK_STACK_NO_READER=1), and a pcscd that was stopped. The codes stay those
// of a failed listing (263); the line after them names the cause and its fix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscCause.h"
#include "pcsc/ReaderAccess.h"
#include "support/CliRun.h"
#include "support/PcscTestStack.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik::cli {
namespace {

using test::PcscStack;
using test::RunWith;

constexpr const char* kListingFailed = "Greska - Greska u radu sa PCSC funkcijama\nkod: 263\n";

bool StackWithoutReaders() {
    const char* value = std::getenv("TARVIK_STACK_NO_READER");
    return value != nullptr && std::string(value) == "1";
}

ResultCode AtrCode(const std::string& reader) {
    std::string text;
    std::size_t length = 0;
    try {
        GetAtrText(reader, text, length);
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return 0;
}

class PcscCauseStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    }
    test::ScopedSettingsFile settings_;
};

TEST_F(PcscCauseStack, NoReaderConfigured) {
    if (!StackWithoutReaders())
        GTEST_SKIP() << "needs a stack without readers (TARVIK_STACK_NO_READER=1)";
    EXPECT_EQ(QueryPcscCause(), PcscCause::kNoReader);
    ReaderAccess access;
    std::vector<std::string> names;
    EXPECT_EQ(access.ListReaders(names), kPcscListReadersFailed);
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(0)), 263u);

    const test::CliRun run = RunWith({"readers"});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              std::string(kListingFailed) +
                  "PC/SC servis (pcscd) radi, ali nema nijedan citac kartica: prikljucite citac "
                  "(USB citaci: paket libccid)\n");
}

TEST_F(PcscCauseStack, ServiceStopped) {
    if (StackWithoutReaders()) GTEST_SKIP() << "needs a stack with its readers";
    EXPECT_EQ(QueryPcscCause(), PcscCause::kNone);
    ASSERT_TRUE(PcscStack::StopPcscd());
    EXPECT_EQ(QueryPcscCause(), PcscCause::kServiceUnreachable);

    test::CliRun run = RunWith({"readers"});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              std::string(kListingFailed) +
                  "PC/SC servis (pcscd) nije dostupan: pokrenite ga sa sudo systemctl start "
                  "pcscd.socket (paket pcscd)\n");
    // A card operation keeps its code, in the same two lines as every command.
    run = RunWith({"atr", "--reader", PcscStack::ReaderName(0)});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.err, kListingFailed);
}

}  // namespace
}  // namespace tarvik::cli
