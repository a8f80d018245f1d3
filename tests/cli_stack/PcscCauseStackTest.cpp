// What the PC/SC layer and tarvik-cli say when there is no reader to list, on
// the real stack: a pcscd with no reader configured (run with
// TARVIK_STACK_NO_READER=1), and a pcscd that was stopped. The codes stay those
// of a failed listing (263); the line after them names the cause and its fix,
// for the reader list and after every failed card operation alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "errors/CatalogueCodes.h"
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
constexpr const char* kNoReader =
    "PC/SC servis (pcscd) radi, ali nema nijedan citac kartica: prikljucite citac "
    "(USB citaci: paket libccid)\n";
constexpr const char* kNoService =
    "PC/SC servis (pcscd) nije dostupan: pokrenite ga sa sudo systemctl start "
    "pcscd.socket (paket pcscd)\n";

// Every command that reaches the service ends with the same three lines: the
// reader list, a card operation on a reader named whole, the status and a PIN
// command on the reader they would choose themselves, and a PIN command on a
// named reader once its PINs are read.
void ExpectEveryCommandNames(const std::string& cause) {
    const std::string lines = kListingFailed + cause;
    const std::string reader = PcscStack::ReaderName(0);
    const std::vector<std::vector<std::string>> commands = {
        {"readers"},
        {"readers", "--numbered"},
        {"atr", "--reader", reader},
        {"status"},
        {"status", "--reader", "1"},
        {"change-user-pin", "--stdin"},
        {"change-admin-pin", "--reader", reader, "--stdin"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const test::CliRun run = RunWith(args, "1234\n5678\n5678\n");
        EXPECT_EQ(run.status, kExitCardFailed);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, lines);
    }
}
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
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(0)), kPcscFailed);
    ExpectEveryCommandNames(kNoReader);
}

TEST_F(PcscCauseStack, ServiceStopped) {
    if (StackWithoutReaders()) GTEST_SKIP() << "needs a stack with its readers";
    EXPECT_EQ(QueryPcscCause(), PcscCause::kNone);
    ASSERT_TRUE(PcscStack::StopPcscd());
    EXPECT_EQ(QueryPcscCause(), PcscCause::kServiceUnreachable);
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(0)), kPcscFailed);
    ExpectEveryCommandNames(kNoService);
}

}  // namespace
}  // namespace tarvik::cli
