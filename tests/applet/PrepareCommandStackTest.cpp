/*
 * Issues an applet card file with the simulator's prepare command, then changes the user PIN,
 * changes the admin PIN and unblocks the user PIN through pcscd and the virtual reader. Afterwards
 * it reads the file back to check the PINs, the serial and the PIN record.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "AppletTestSupport.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {
namespace {

int RunCommand(const std::string& command) {
    // A process killed by a signal gives -1, so a crashed simulator can never pass as exit code 0.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A card issued with the simulator's own command serves all three operations
// through pcscd and the virtual reader.
TEST(PrepareCommand, IssuedCardServesAllThreeOperations) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    const std::string cardsim = TARVIK_CARDSIM_PATH;
    const std::string path = WriteCardFile("");
    ASSERT_EQ(
        RunCommand(cardsim + " prepare --state " + path +
                   " --serial 0A0B0C0D0E0F1011 --user-pin 1357 --admin-pin 24682468 --record user"
                   " --label " +
                   kUserName + " --password " + kPassword),
        0);
    // An unknown record mode must make prepare fail; its error text is discarded.
    EXPECT_NE(RunCommand(cardsim + " prepare --state " + path + " --record sideways 2>/dev/null"),
              0);

    AppletCard3 backend;
    // Releasing first drops any remembered serial and reader name that an earlier case left in the
    // shared device.
    backend.ReleaseCard();
    backend.SetReaderName(PcscStack::ReaderName(0));
    {
        SimulatedCard card(path);
        const std::string name = "MPJLSLEVG", oldPin = "1357", newPin = "97531357";
        EXPECT_EQ(backend.ChangeUserPin(Of(oldPin), Of(newPin), Of(name), Of(kPassword)), kSuccess);
        const std::string admin = "24682468", newAdmin = "1122";
        EXPECT_EQ(backend.ChangeAdminPin(Of(newAdmin), Of(admin)), kSuccess);
        // Unblocking uses the admin PIN 1122 set just above, so it succeeds only if that change
        // reached the card.
        EXPECT_EQ(backend.UnblockUserPin({}, Of(kUserName), Of(kPassword), Of(newAdmin)), kSuccess);
    }
    std::string error;
    const auto state = cardsim::LoadAppletCardState(path, error);
    ASSERT_TRUE(state) << error;
    EXPECT_EQ(S(state->userPin), "97531357");
    EXPECT_EQ(S(state->adminPin), "1122");
    EXPECT_EQ(state->SerialText(), "0A0B0C0D0E0F1011");
    // The record's PIN follows the user PIN change to 97531357.
    EXPECT_EQ(RecordPin(*state, kUserName, kPassword), "97531357");
    backend.ReleaseCard();
}

}  // namespace
}  // namespace tarvik::test
