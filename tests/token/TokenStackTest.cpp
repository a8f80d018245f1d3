// The token path end to end: the ATR read through a real pcscd from the
// virtual reader into which tarvik-cardsim puts a token-kind card, the module
// chosen by it and loaded with dlopen, the slot found by the reader's name.
#include "TokenFixture.h"
#include "errors/CatalogueCodes.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {
namespace {

constexpr const char* kGclibAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";   // row 0
constexpr const char* kSharedAtr = "3B A7 00 40 18 80 65 A2 08 01 01 52";  // rows 3 and 4
constexpr const char* kAppletAtr = "3B 68 00 00 00 73 C8 40 13 00 90 00";  // in no module row

class TokenStackTest : public TokenTest {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
        TokenTest::SetUp();
        TokenModule::Instance().SetAtrSource(nullptr);  // the real PC/SC service
        // One slot per virtual reader, as a vendor module names them.
        state = tt::TokenState{};
        state.slots.push_back(Slot("Tarvik", PcscStack::ReaderName(0), "TARVIK0000000001"));
        state.slots.push_back(Slot("Tarvik", PcscStack::ReaderName(1), "TARVIK0000000002"));
        Prepare("", 0);
        Prepare("", 1);
    }
    void TearDown() override {
        if (!dir.empty()) TokenTest::TearDown();
    }
    void UseReader(const std::string& reader) {
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(reader);
    }
};

TEST_F(TokenStackTest, ThePinOperationsRunOnTheCardInTheNamedReader) {
    SimulatedCard card(FixedCardFile(kSharedAtr), 1);
    // The first module of the shared ATR is not installed: the second serves.
    Settings settings = CurrentSettings();
    settings.modulePaths.erase("gclib.dll");
    SetCurrentSettings(settings);

    UseReader(card.Reader());
    TokenCard3 card3;
    EXPECT_EQ(card3.ChangeUserPin({"1234", 4}, {"135792", 6}, {"mpjlslevg", 9}, {"58203716", 8}),
              kSuccess);
    EXPECT_EQ(TokenModule::Instance().ModuleFileName(), "pk2priv.dll");
    auto saved = Load();
    EXPECT_EQ(saved.slots[1].userPin.pin, "135792");
    EXPECT_EQ(saved.slots[0].userPin.pin, kUserPin);
    ASSERT_NE(saved.FindObject(1, "KVR", "jh"), nullptr);
    EXPECT_EQ(saved.FindObject(1, "KVR", "jh")->value[8], 6 | 0x80);

    UseReader(card.Reader());
    TokenCard token;
    EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kSuccess);
    UseReader(card.Reader());
    EXPECT_EQ(token.UnblockUserPin({"2468", 4}, {"mpjlslevg", 9}, {"58203716", 8}, {"87654321", 8}),
              kSuccess);
    saved = Load();
    EXPECT_EQ(saved.slots[1].soPin.pin, "87654321");
    EXPECT_EQ(saved.slots[1].userPin.pin, "2468");
    EXPECT_EQ(saved.slots[0].soPin.pin, kSoPin);
}

TEST_F(TokenStackTest, ReaderAndCardFailuresGiveTheirCodes) {
    SimulatedCard card(FixedCardFile(kGclibAtr), 0);
    TokenCard token;
    struct Case {
        std::string reader;
        ResultCode expected;
    } cases[] = {
        {PcscStack::ReaderName(1), kCardAbsent},    // listed but empty
        {"No Such Reader 00 00", kReaderNotFound},  // not listed
    };
    for (const Case& c : cases) {
        UseReader(c.reader);
        EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), c.expected) << c.reader;
    }
    EXPECT_TRUE(Calls().empty());

    UseReader(card.Reader());
    EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kSuccess);
}

TEST_F(TokenStackTest, ACardWithoutModuleRowGives151) {
    SimulatedCard card(FixedCardFile(kAppletAtr), 0);
    UseReader(card.Reader());
    TokenCard token;
    EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kNoModuleForCard);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(TokenStackTest, ACardExchangedBetweenOperationsIsRefused) {
    SimulatedCard card(FixedCardFile(kGclibAtr), 0);
    UseReader(card.Reader());
    TokenCard token;
    EXPECT_EQ(token.SameCard(), kSuccess);
    state = Load();
    state.slots[0].serial = "TARVIK0000000003";
    Save();
    // The module stays loaded between operations: the remembered serial counts.
    EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kOtherCardSerial);
    UseReader(card.Reader());
    EXPECT_EQ(token.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kSuccess);
}

}  // namespace
}  // namespace tarvik::test
