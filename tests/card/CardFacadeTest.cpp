// The card facade through a real pcscd, the virtual reader and simulated cards:
// dispatch by kind, the kind clash, the card-state operations and the object
// lifetimes. The backends themselves are tested in tests/applet and tests/token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "card/CardFacade.h"
#include "card/CardKind.h"
#include "settings/Settings.h"
#include "support/CardFiles.h"
#include "support/PcscTestStack.h"

#ifdef TARVIK_TESTTOKEN_MODULE
#include "TokenState.h"
#include "support/TestTokenSetup.h"
#include "token/TokenCard.h"
#endif

namespace tarvik {
namespace {

using test::AppletPassword;
using test::CardValue;
using test::Hex;
using test::PcscStack;
using test::PrepareAppletCard;
using test::SimulatedCard;

constexpr const char* kAppletAtr = "3B 68 00 00 00 73 C8 40 13 00 90 00";  // row 3, kind 1
constexpr const char* kTokenAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";   // row 19, kind 0
constexpr const char* kUserPin = "1234";
constexpr const char* kAdminPin = "12345678";
constexpr const char* kUserName = "mpjlslevg";

// A freshly issued applet card (issuer format, PINs, PIN record in user mode)
// written by the simulator's own prepare command.
std::string AppletCardFile() {
    static int counter = 0;
    const std::string path = PcscStack::Directory() + "/applet-" + std::to_string(counter++);
    if (!PrepareAppletCard(TARVIK_CARDSIM, path, kUserPin, kAdminPin, kUserName, AppletPassword(kUserPin))) return {};
    return path;
}

class CardFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
        CardFacade().ReleaseCard();
    }
    void TearDown() override { CardFacade().ReleaseCard(); }
};

TEST(CardFacadeNoCard, StateOperationsWithNoKindActive) {
    CardFacade facade;
    facade.ReleaseCard();
    std::string reader, atr;
    EXPECT_EQ(facade.GetReaderInfo(reader, atr), 606u);
    EXPECT_EQ(facade.SetRememberedSerial("0123456789ABCDEF", 16), 322u);
    EXPECT_EQ(facade.GetRememberedSerial(), "");
    EXPECT_STREQ(facade.GetReaderName(), "");
    EXPECT_EQ(facade.SetReaderName("Some Reader 00 00"), 0u);
    EXPECT_STREQ(facade.GetReaderName(), "Some Reader 00 00");
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);  // naming a reader detects nothing
    facade.ReleaseCard();
    EXPECT_STREQ(facade.GetReaderName(), "");
}

// Copies and assignments of every generation own their backends: nothing is
// freed twice or leaked (the sanitizer build checks).
TEST(CardFacadeNoCard, CopiesOwnTheirBackends) {
    CardFacade2 a("R 00 00");
    CardFacade2 b(a);
    b = a;
    b = b;
    CardFacade c;
    c = a;
    CardFacade d(c);
    {
        CardFacade3 e;
        e.DeleteBackends();  // the generation-3 pair only
    }
    CardFacade().ReleaseCard();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
}

TEST_F(CardFacadeTest, UnknownAtrGives322WithoutTouchingTheCard) {
    SimulatedCard card(test::FixedCardFile(std::string(kAppletAtr) + " 01"));
    CardFacade facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), 322u);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_TRUE(card.ApduLog().empty());
}

TEST_F(CardFacadeTest, NoCardGivesThePcscCode) {
    CardFacade3 facade;
    facade.SetReaderName(PcscStack::ReaderName(1).c_str());
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8), 1u);
    facade.SetReaderName("No Such Reader 00 00");
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8), 255u);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
}

// Row 3 is an applet card: the administrator PIN change reaches the applet
// step with the new PIN first; the kind stays active after the object is gone.
TEST_F(CardFacadeTest, AppletDispatchAndStateAfterTheObject) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard card(file);
    {
        CardFacade facade;
        facade.ReleaseCard();
        facade.SetReaderName(card.Reader().c_str());
        EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), 0u);
    }
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex("87654321"));
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_EQ(std::string(ReaderNameBuffer()), card.Reader());

    // A second object on the same card finds the kind active and goes on.
    CardFacade3 second;
    EXPECT_EQ(
        second.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, AppletPassword("5678").c_str(), 8),
        0u);
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));

    std::string reader, atr;
    EXPECT_EQ(second.GetReaderInfo(reader, atr), 0u);
    EXPECT_EQ(reader, card.Reader());
    EXPECT_EQ(atr, "3b 68 00 00 00 73 c8 40 13 00 90 00");

    const std::string serial = second.GetRememberedSerial();
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(second.SetRememberedSerial("0123456789ABCDEF0", 17), 322u);
    EXPECT_EQ(second.GetRememberedSerial(), serial);  // nothing stored
    EXPECT_EQ(second.SetRememberedSerial("0123456789ABCDEF", 16), 0u);
    EXPECT_EQ(second.GetRememberedSerial(), "0123456789ABCDEF");
    // Now the card is not the remembered one.
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), 9u);

    second.ForgetCard();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(std::string(second.GetReaderName()), card.Reader());  // kept
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), 0u);
}

TEST_F(CardFacadeTest, TokenOnlyStepsGive370OnAnAppletCard) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard card(file);
    CardFacade3 facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.NewCard(), 370u);
    EXPECT_EQ(facade.SameCard(), 370u);
    EXPECT_EQ(facade.PrepareCard(), 370u);
    EXPECT_EQ(facade.UnblockAndChangeAdminPin("5678", 4, kUserName, 9, "56783716", 8, kAdminPin, 8,
                                              "87654321", 8),
              370u);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_TRUE(card.ApduLog().empty());
}

// A reader name too long to keep leaves the buffer empty; the reader query must
// not take that as "any reader" and report the card in another reader.
TEST_F(CardFacadeTest, ReaderInfoAfterARefusedNameGives255) {
    SimulatedCard card(test::FixedCardFile(kAppletAtr));
    CardFacade facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.NewCard(), 370u);  // detection makes the applet kind active
    ASSERT_EQ(ActiveCardKind(), kAppletCard);

    facade.SetReaderName(std::string(300, 'R').c_str());
    std::string reader = "unchanged", atr = "unchanged";
    EXPECT_EQ(facade.GetReaderInfo(reader, atr), 255u);
    EXPECT_EQ(atr, "unchanged");
}

// With a token kind active, an applet card is refused with 9 before any APDU
// reaches it; after ReleaseCard the same card is served.
TEST_F(CardFacadeTest, KindClashGives9WithNoBackendCalled) {
    SimulatedCard token(test::FixedCardFile(kTokenAtr), 1);
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard applet(file, 0);

    CardFacade facade;
    facade.SetReaderName(token.Reader().c_str());
    // Whatever the token step makes of it, detection has made kind 0 active.
    (void)facade.SameCard();
    ASSERT_EQ(ActiveCardKind(), kTokenCard);

    facade.SetReaderName(applet.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), 9u);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
    EXPECT_TRUE(applet.ApduLog().empty());
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex(kAdminPin));

    facade.ReleaseCard();
    facade.SetReaderName(applet.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), 0u);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
}

#ifdef TARVIK_TESTTOKEN_MODULE
// A token card: the vendor module for the ATR is the test module, whose slot
// carries the virtual reader's name.
class TokenFacadeTest : public CardFacadeTest {
protected:
    void SetUp() override {
        CardFacadeTest::SetUp();
        if (IsSkipped()) return;
        dir_ = PcscStack::Directory() + "/token-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
        state_ = dir_ + "/state";
        setenv("TARVIK_TESTTOKEN_STATE", state_.c_str(), 1);
        Settings settings;
        for (const char* name : test::kTokenModuleNames) settings.modulePaths[name] = TARVIK_TESTTOKEN_MODULE;
        SetCurrentSettings(settings);
        test::PrepareTestToken(state_, TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, kUserPin, kAdminPin);
    }
    void TearDown() override {
        CardFacadeTest::TearDown();
        SetCurrentSettings(Settings{});
        unsetenv("TARVIK_TESTTOKEN_STATE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string UserPinOnToken() {
        auto s = testtoken::LoadTokenState(state_);
        return s && !s->slots.empty() ? s->slots[0].userPin.pin : std::string();
    }

    // Makes the token backend's card data differ from the facade's, so that
    // a copy shows.
    struct Peek : CardFacade3 {
        TokenCardData::CardData& TokenData() { return token3_->cardData; }
    };

    std::string dir_;
    std::string state_;
};

TEST_F(TokenFacadeTest, DispatchAndCopyOnlyAfterSuccess) {
    SimulatedCard card(test::FixedCardFile(kTokenAtr), 1);
    Peek facade;
    facade.ReleaseCard();
    facade.SetReaderName(card.Reader().c_str());
    facade.TokenData().firstLength = 3;
    facade.TokenData().first[0] = 0xA5;

    // Wrong old PIN: the token's failure comes back unchanged, nothing copied.
    EXPECT_NE(facade.ChangeUserPin("9999", 4, "5678", 4, kUserName, 9, "56783716", 8), 0u);
    EXPECT_EQ(facade.Data().firstLength, 1024u);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);

    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8), 0u);
    EXPECT_EQ(UserPinOnToken(), "5678");
    EXPECT_EQ(facade.Data().firstLength, 3u);
    EXPECT_EQ(facade.Data().first[0], 0xA5);
    EXPECT_TRUE(card.ApduLog().empty());  // tokens are reached through the module

    // A second object on the same token card proceeds with kind 0 active.
    CardFacade second;
    EXPECT_EQ(second.ChangeAdminPin("87654321", 8, kAdminPin, 8), 0u);
    EXPECT_EQ(second.GetRememberedSerial(), "TARVIK0000000001");

    // The remembered serial decides which card is accepted, as with the applet.
    EXPECT_EQ(second.SetRememberedSerial("OTHER", 5), 0u);
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), 9u);
    EXPECT_EQ(second.SetRememberedSerial("TARVIK0000000001", 16), 0u);
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), 0u);
    EXPECT_EQ(second.SetRememberedSerial("OTHER", 5), 0u);
    second.ForgetCard();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(second.ChangeAdminPin("87654321", 8, kAdminPin, 8), 0u);
}
#endif

}  // namespace
}  // namespace tarvik
