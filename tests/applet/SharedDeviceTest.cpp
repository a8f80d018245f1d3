#include "AppletTestSupport.h"

namespace tarvik::test {
namespace {

// The shared device lives exactly as long as some backend object does, and a
// release forgets the card but not the device.
TEST(SharedAppletDevice, LivesWhileAnyBackendObjectDoes) {
    auto rig = MakeInProcessRig();
    ASSERT_EQ(SharedAppletDevice(), nullptr);
    {
        AppletCard first;
        AppletDevice* device = SharedAppletDevice();
        ASSERT_NE(device, nullptr);
        {
            AppletCard3 third;
            AppletCard copy(first);
            EXPECT_EQ(AppletInstanceCount(), 3);
            EXPECT_EQ(SharedAppletDevice(), device);
        }
        EXPECT_EQ(AppletInstanceCount(), 1);
        EXPECT_EQ(SharedAppletDevice(), device);

        first.SetReaderName("Some reader 00 00");
        EXPECT_EQ(device->Connection().ReaderName(), "Some reader 00 00");
        ASSERT_TRUE(SetRememberedSerial("0011223344556677"));
        EXPECT_FALSE(SetRememberedSerial("00112233445566778"));
        first.ReleaseCard();
        EXPECT_TRUE(RememberedSerial().empty());
        EXPECT_TRUE(device->Connection().ReaderName().empty());
    }
    EXPECT_EQ(AppletInstanceCount(), 0);
    EXPECT_EQ(SharedAppletDevice(), nullptr);
}

}  // namespace
}  // namespace tarvik::test
