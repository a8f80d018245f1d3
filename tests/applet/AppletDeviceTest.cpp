#include "AppletTestSupport.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik::test {
namespace {

// The device itself, driven the way the PIN operations drive it.
class Device : public AppletRigTest {
protected:
    // Opens a session on a card with these objects, verified with the admin PIN.
    AppletDevice& Open(AppletCardState card) {
        rig_->Insert(card);
        OpenAppletSession();
        AppletDevice& device = *SharedAppletDevice();
        device.VerifyAppletPin(kAdminPin, U("12345678"), 8);
        logStart_ = rig_->Log().size();
        return device;
    }
    std::vector<Bytes> NewCommands() {
        const auto log = rig_->Log();
        return std::vector<Bytes>(log.begin() + static_cast<std::ptrdiff_t>(logStart_), log.end());
    }
    static ResultCode CodeOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const SecurityException& e) {
            return e.GetCode();
        }
        return kSuccess;
    }
    void TearDown() override {
        if (SharedAppletDevice()) SharedAppletDevice()->Connection().Disconnect(0);
        AppletRigTest::TearDown();
    }

    std::size_t logStart_ = 0;
};

Bytes Pattern(std::size_t length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

TEST_P(Device, ObjectsMoveInChunksOf96) {
    auto card = FreshCard();
    card.objects[0x08] = Pattern(200);  // certificate, block 6
    AppletDevice& device = Open(card);

    std::uint8_t buffer[2048];
    std::size_t length = sizeof buffer;
    device.ReadBlock(6, buffer, length);
    ASSERT_EQ(length, 200u);
    EXPECT_EQ(Bytes(buffer, buffer + length), Pattern(200));
    EXPECT_EQ(NewCommands(), (std::vector<Bytes>{{0xD0, 0x08, 0x00, 0x00, 0x02},
                                                 {0xD0, 0x08, 0x01, 0x00, 0x60},
                                                 {0xD0, 0x08, 0x01, 0x01, 0x60},
                                                 {0xD0, 0x08, 0x01, 0x02, 0x08}}));

    logStart_ = rig_->Log().size();
    const Bytes data = Pattern(100);
    device.WriteBlock(18, data.data(), data.size());
    const auto written = NewCommands();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(Bytes(written[0].begin(), written[0].begin() + 8),
              (Bytes{0xD0, 0x72, 0x00, 0x00, 0x63, 0x60, 0x00, 0x00}));
    EXPECT_EQ(Bytes(written[1].begin(), written[1].begin() + 8),
              (Bytes{0xD0, 0x72, 0x00, 0x00, 0x07, 0x04, 0x00, 0x60}));
    EXPECT_EQ(rig_->State().objects.at(0x6E), data);

    // An empty write is one chunk of no data.
    logStart_ = rig_->Log().size();
    device.WriteBlock(0, nullptr, 0);
    EXPECT_EQ(NewCommands(),
              (std::vector<Bytes>{{0xD0, 0x5A, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}}));
}

TEST_P(Device, CachedBlocksAreReadOnceAndWrittenThrough) {
    auto card = FreshCard();
    AppletDevice& device = Open(card);
    std::uint8_t buffer[32];
    std::size_t length = sizeof buffer;
    device.ReadBlock(2, buffer, length);
    const Bytes record{1, 2, 3, 4, 5, 6, 7, 8, 0x84};
    device.WriteBlock(2, record.data(), record.size());
    logStart_ = rig_->Log().size();
    length = sizeof buffer;
    device.ReadBlock(2, buffer, length);
    EXPECT_EQ(Bytes(buffer, buffer + length), record);
    EXPECT_TRUE(NewCommands().empty());
    EXPECT_EQ(rig_->State().objects.at(0x0E), record);
}

TEST_P(Device, FailedWriteLeavesNoStaleCache) {
    auto card = FreshCard();
    card.faults = {{"D01E", 0x6A84, 1}};
    AppletDevice& device = Open(card);
    std::uint8_t buffer[32];
    std::size_t length = sizeof buffer;
    device.ReadBlock(2, buffer, length);
    const Bytes record{9, 9, 9, 9, 9, 9, 9, 9, 0x84};
    EXPECT_EQ(CodeOf([&] { device.WriteBlock(2, record.data(), record.size()); }), 94u);
    // The next read asks the card, which still has the old record.
    logStart_ = rig_->Log().size();
    length = sizeof buffer;
    device.ReadBlock(2, buffer, length);
    EXPECT_EQ(Bytes(buffer, buffer + length), card.objects.at(0x0E));
    EXPECT_EQ(NewCommands(), ObjectRead(0x0E, 9));
}

TEST_P(Device, SizesBeyondBuffersAreRefusedBeforeTheCopy) {
    auto card = FreshCard();
    card.objects[0x56] = Pattern(50);    // free data block 0
    card.objects[0x6E] = Pattern(1025);  // personal data, cache of 1024
    AppletDevice& device = Open(card);

    // Too much for the record's cache: refused with its write code, nothing sent.
    const Bytes big(33, 1);
    EXPECT_EQ(CodeOf([&] { device.WriteBlock(2, big.data(), big.size()); }), 94u);
    EXPECT_TRUE(NewCommands().empty());

    std::uint8_t buffer[64] = {};
    std::size_t length = 40;
    EXPECT_EQ(CodeOf([&] { device.ReadBlock(0, buffer, length); }), 14u);
    EXPECT_EQ(buffer[0], 0);  // no byte stored
    length = sizeof buffer;
    EXPECT_EQ(CodeOf([&] { device.ReadBlock(18, buffer, length); }), 241u);
    // The length query only: the object was refused before its first chunk.
    EXPECT_EQ(NewCommands().back(), (Bytes{0xD0, 0x6E, 0x00, 0x00, 0x02}));
    length = 8;  // a caller buffer smaller than the 9-byte record
    EXPECT_EQ(CodeOf([&] { device.ReadBlock(2, buffer, length); }), 215u);

    EXPECT_EQ(CodeOf([&] { device.ReadBlock(8, buffer, length); }), 11u);
    EXPECT_EQ(CodeOf([&] { device.ReadBlock(99, buffer, length); }), 11u);
    EXPECT_EQ(CodeOf([&] { device.WriteBlock(13, buffer, 1); }), kObjectCreateFailed);
    EXPECT_EQ(CodeOf([&] { device.WriteBlock(21, buffer, 1); }), kDocumentTypeWriteFailed);
}

TEST_P(Device, ShortAnswersAreErrorsNotReads) {
    struct Case {
        const char* what;
        CardFault fault;
        std::function<void(AppletDevice&)> run;
        ResultCode code;
    };
    const auto readBlock6 = [](AppletDevice& d) {
        std::uint8_t b[2048];
        std::size_t n = sizeof b;
        d.ReadBlock(6, b, n);
    };
    const Case cases[] = {
        {"tries answer without its byte",
         {"D03E", 0x9000, 0},
         [](AppletDevice& d) { d.GetRemainingTries(kUserPin); },
         kInconsistentCardData},
        {"tries query refused",
         {"D03E", 0x6A86, 0},
         [](AppletDevice& d) { d.GetRemainingTries(kAdminPin); },
         0x6A86},
        {"length answer without data", {"D008", 0x9000, 1}, readBlock6, kCertificateReadFailed},
        {"chunk answer without data", {"D008", 0x9000, 2}, readBlock6, kCertificateReadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        card1_->SetReaderName(rig_->ReaderName());
        auto card = FreshCard();
        card.objects[0x08] = Pattern(200);
        card.faults = {c.fault};
        AppletDevice& device = Open(card);
        EXPECT_EQ(CodeOf([&] { c.run(device); }), c.code);
        device.Connection().Disconnect(0);
    }
}

TEST_P(Device, VerifyWithThreeOrMoreTriesLeftIsNotBlocked) {
    auto card = FreshCard();
    // Five tries: a wrong PIN leaves a count of 4 (answered with 6310).
    card.maxTries = 5;
    card.userTries = 5;
    card.adminTries = 5;
    AppletDevice& device = Open(card);
    // The count query's answer decides: 3 or more is "tries left", not blocked.
    device.ClearVerification();
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(kUserPin, U("0000"), 4); }),
              kUserPinWrongTriesLeft);
    EXPECT_EQ(NewCommands().back(), TriesQuery(true));
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(kUserPin, U("0000"), 4); }),
              kUserPinWrongTriesLeft);
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(kUserPin, U("0000"), 4); }),
              kUserPinTwoTriesLeft);
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(kAdminPin, U("0000"), 4); }),
              kAdminPinWrongTriesLeft);
    EXPECT_EQ(NewCommands().back(), TriesQuery(false));
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(7, U("0000"), 4); }), kSuccess);
    EXPECT_EQ(NewCommands().back(), TriesQuery(false));
}

// A card that answers "wrong PIN, tries left" but counts 0 is blocked all the same.
TEST_P(Device, VerifyWithACountOfZeroIsBlocked) {
    auto card = FreshCard();
    card.userTries = 0;
    card.faults = {{"D022", 0x6310, 0}};
    AppletDevice& device = Open(card);
    EXPECT_EQ(CodeOf([&] { device.VerifyAppletPin(kUserPin, U("1234"), 4); }), kUserPinBlocked);
    EXPECT_EQ(NewCommands().back(), TriesQuery(true));
}

#ifndef TARVIK_APPLET_STACK_TESTS
// Which answers leave open whether the card carried a command out: none at
// all, one without a status word, 65xx and 6Fxx. Everything else is clear.
// In process only: the answer bytes alone decide, and the real stack's
// answers of each kind reach it through the lost-answer table of the PIN
// operations (a one-byte answer there costs a second in pcscd).
TEST_P(Device, AnswersThatLeaveTheOutcomeOpen) {
    struct Case {
        CardFault fault;  // on the n-th clear verification
        bool open;
    };
    const Case cases[] = {
        {{"D03C", 0x6F00, 1}, true},
        {{"D03C", 0x6581, 2, true}, true},
        {{"D03C", 0x9000, 3, true, true}, true},  // the first byte only
        {{"D03C", 0x6A80, 4}, false},
        {{"D03C", 0x6982, 5}, false},
        {{"D03C", 0x6300, 6}, false},
        {{"D03C", 0x0000, 7}, true},  // below 6000: no status word at all
    };
    auto card = FreshCard();
    for (const auto& c : cases) card.faults.push_back(c.fault);
    AppletDevice& device = Open(card);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.occurrence);
        EXPECT_NE(CodeOf([&] { device.ClearVerification(); }), kSuccess);
        EXPECT_EQ(device.LastAnswerLeavesOutcomeOpen(), c.open);
    }
    device.ClearVerification();  // the 8th: 9000
    EXPECT_FALSE(device.LastAnswerLeavesOutcomeOpen());
    // No answer at all: nothing reached a card.
    device.Connection().Disconnect(0);
    EXPECT_NE(CodeOf([&] { device.ClearVerification(); }), kSuccess);
    EXPECT_TRUE(device.LastAnswerLeavesOutcomeOpen());
}
#endif

#ifdef TARVIK_APPLET_STACK_TESTS
INSTANTIATE_TEST_SUITE_P(Vpcd, Device, ::testing::Values("vpcd"));
#else
INSTANTIATE_TEST_SUITE_P(InProcess, Device, ::testing::Values("inprocess"));
#endif

}  // namespace
}  // namespace tarvik::test
