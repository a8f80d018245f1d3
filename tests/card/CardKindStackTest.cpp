// Card kind detection on simulated cards through pcscd and the virtual reader.
#include <gtest/gtest.h>

#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "support/PcscTestStack.h"

namespace tarvik {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::SimulatedCard;

constexpr const char* kRow3Applet = "3B 68 00 00 00 73 C8 40 13 00 90 00";
constexpr const char* kRow19Token = "3B A7 00 40 18 80 65 A2 09 01 03 52";

ResultCode Detect(const std::string& reader, CardKind& kind) {
    SetReaderNameBuffer(reader.c_str());
    return DetectCardKind(kind);
}

class CardKindStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
        ClearCardState();
    }
    void TearDown() override { ClearCardState(); }
};

TEST_F(CardKindStack, ActiveKindFollowsTheTableAndRefusesTheOtherKind) {
    SimulatedCard applet(FixedCardFile(kRow3Applet), 0);
    SimulatedCard token(FixedCardFile(kRow19Token), 1);
    CardKind kind = 77;

    // Read as lower-case text, matched after upper-casing: row 3, applet card.
    ASSERT_EQ(Detect(applet.Reader(), kind), kSuccess);
    EXPECT_EQ(kind, kAppletCard);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    ASSERT_EQ(Detect(applet.Reader(), kind), kSuccess);

    // A token card while the applet kind is active: 9, the applet kind stays.
    EXPECT_EQ(Detect(token.Reader(), kind), kOtherCardSerial);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);

    // After ClearCardState the same card is taken.
    ClearCardState();
    EXPECT_STREQ(ReaderNameBuffer(), "");
    ASSERT_EQ(Detect(token.Reader(), kind), kSuccess);
    EXPECT_EQ(kind, kTokenCard);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);

    // An unknown ATR (row 3 with one more byte) while the token kind is active:
    // kind 3 (the facade's 322) and the token kind stays.
    applet.Stop();
    SimulatedCard longer(FixedCardFile(std::string(kRow3Applet) + " 01"), 0);
    ASSERT_EQ(Detect(longer.Reader(), kind), kSuccess);
    EXPECT_EQ(kind, kUnsupportedCard);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
}

TEST_F(CardKindStack, ReadFailuresGiveThePcscCodesAndChangeNothing) {
    SimulatedCard token(FixedCardFile(kRow19Token), 1);
    CardKind kind = 77;
    // The reader name is stored without a card; the detection meets the empty reader.
    EXPECT_EQ(Detect(PcscStack::ReaderName(0), kind), kCardAbsent);
    EXPECT_STREQ(ReaderNameBuffer(), PcscStack::ReaderName(0).c_str());
    EXPECT_EQ(Detect("No Such Reader", kind), kReaderNotFound);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    // An empty reader name means any reader: the one with the token card.
    ASSERT_EQ(Detect("", kind), kSuccess);
    EXPECT_EQ(kind, kTokenCard);
}

}  // namespace
}  // namespace tarvik
