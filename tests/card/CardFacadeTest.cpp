// The card facade through a real pcscd, the virtual reader and simulated cards:
// dispatch by kind, the kind clash, the card-state operations and the object
// lifetimes. The backends themselves are tested in tests/applet and tests/token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "applet/AppletSession.h"
#include "card/CardFacade.h"
#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "settings/Settings.h"
#include "support/CardFiles.h"
#include "support/PcscTestStack.h"

#ifdef TARVIK_TESTTOKEN_MODULE
#include "TokenState.h"
#include "support/TestTokenSetup.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"
#endif

namespace tarvik {
namespace {

using test::AppletPassword;
using test::CardInReader;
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
    if (!PrepareAppletCard(TARVIK_CARDSIM, path, kUserPin, kAdminPin, kUserName,
                           AppletPassword(kUserPin)))
        return {};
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
    EXPECT_EQ(facade.GetReaderInfo(reader, atr), kReaderInfoFailed);
    EXPECT_EQ(facade.SetRememberedSerial("0123456789ABCDEF", 16), kUnknownCardType);
    EXPECT_EQ(facade.GetRememberedSerial(), "");
    EXPECT_STREQ(facade.GetReaderName(), "");
    EXPECT_EQ(facade.SetReaderName("Some Reader 00 00"), kSuccess);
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
    SimulatedCard& card = CardInReader(test::FixedCardFile(std::string(kAppletAtr) + " 01"));
    CardFacade facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), kUnknownCardType);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_TRUE(card.ApduLog().empty());
}

TEST_F(CardFacadeTest, NoCardGivesThePcscCode) {
    test::EmptyReader(1);
    CardFacade3 facade;
    facade.SetReaderName(PcscStack::ReaderName(1).c_str());
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8),
              kCardAbsent);
    facade.SetReaderName("No Such Reader 00 00");
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8),
              kReaderNotFound);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
}

// Row 3 is an applet card: the administrator PIN change reaches the applet
// step with the new PIN first; the kind stays active after the object is gone.
TEST_F(CardFacadeTest, AppletDispatchAndStateAfterTheObject) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard& card = CardInReader(file);
    {
        CardFacade facade;
        facade.ReleaseCard();
        facade.SetReaderName(card.Reader().c_str());
        EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), kSuccess);
    }
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex("87654321"));
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_EQ(std::string(ReaderNameBuffer()), card.Reader());

    // A second object on the same card finds the kind active and goes on.
    CardFacade3 second;
    EXPECT_EQ(second.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9,
                                   AppletPassword("5678").c_str(), 8),
              kSuccess);
    EXPECT_EQ(CardValue(file, "user_pin"), Hex("5678"));

    std::string reader, atr;
    EXPECT_EQ(second.GetReaderInfo(reader, atr), kSuccess);
    EXPECT_EQ(reader, card.Reader());
    EXPECT_EQ(atr, "3b 68 00 00 00 73 c8 40 13 00 90 00");

    const std::string serial = second.GetRememberedSerial();
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(second.SetRememberedSerial("0123456789ABCDEF0", 17), kUnknownCardType);
    EXPECT_EQ(second.GetRememberedSerial(), serial);  // nothing stored
    EXPECT_EQ(second.SetRememberedSerial("0123456789ABCDEF", 16), kSuccess);
    EXPECT_EQ(second.GetRememberedSerial(), "0123456789ABCDEF");
    // Now the card is not the remembered one.
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), kOtherCardSerial);

    second.ForgetCard();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(std::string(second.GetReaderName()), card.Reader());  // kept
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), kSuccess);
}

// Nothing of a query stays behind: no kind, no reader, no remembered card.
void ExpectNothingLeftBehind() {
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_STREQ(ReaderNameBuffer(), "");
    EXPECT_EQ(RememberedSerial(), "");
}

// The tries of both PINs, read without a PIN: the applet is reached as the
// operations reach it, then the two count commands and nothing else.
TEST_F(CardFacadeTest, AppletTriesQueryAsksTheCountsOnly) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    std::ofstream(file, std::ios::app) << "user_tries = 2\nadmin_tries = 1\n";
    SimulatedCard& card = CardInReader(file);
    CardTries tries;
    EXPECT_EQ(CardFacade().QueryPinTries(card.Reader().c_str(), tries), kSuccess);
    EXPECT_EQ(tries.user.known, TriesKnown::Count);
    EXPECT_EQ(tries.user.count, 2u);
    EXPECT_EQ(tries.admin.known, TriesKnown::Count);
    EXPECT_EQ(tries.admin.count, 1u);
    EXPECT_EQ(card.ApduLog(), (std::vector<std::string>{"00A4040008A000000003000000", "80CA9F7F2D",
                                                        "00A404000EF3810000014D49524F444C414E01",
                                                        "D03E010001", "D03E000001"}));
    ExpectNothingLeftBehind();

    // The status adds the ATR, the serial and the format check; still no PIN.
    CardStatus status;
    EXPECT_EQ(CardFacade().QueryCardStatus(card.Reader().c_str(), status), kSuccess);
    EXPECT_EQ(status.atrText, "3b 68 00 00 00 73 c8 40 13 00 90 00");
    EXPECT_EQ(status.kind, kAppletCard);
    EXPECT_EQ(status.serial, "1020304050607080");
    EXPECT_EQ(status.format, kSuccess);
    EXPECT_EQ(status.tries.admin.count, 1u);
    for (const auto& apdu : card.ApduLog()) {
        EXPECT_NE(apdu.rfind("D022", 0), 0u) << apdu;
        EXPECT_NE(apdu.rfind("D026", 0), 0u) << apdu;
    }
    ExpectNothingLeftBehind();

    // A run after a query is a run like any other.
    CardFacade facade;
    facade.ReleaseCard();
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), kSuccess);
}

// A card that cannot be read: the failure's code, nothing known, nothing left.
TEST_F(CardFacadeTest, QueriesOfAnEmptyReader) {
    test::EmptyReader(1);
    CardTries tries;
    EXPECT_EQ(CardFacade().QueryPinTries(PcscStack::ReaderName(1).c_str(), tries), kCardAbsent);
    EXPECT_EQ(tries.user.known, TriesKnown::Nothing);
    EXPECT_EQ(tries.admin.known, TriesKnown::Nothing);
    CardStatus status;
    EXPECT_EQ(CardFacade().QueryCardStatus(PcscStack::ReaderName(1).c_str(), status), kCardAbsent);
    ExpectNothingLeftBehind();
    // A card whose ATR is not in the table is read all the same.
    SimulatedCard unknown(test::FixedCardFile("3B 02 14 50"), 1);
    EXPECT_EQ(CardFacade().QueryCardStatus(unknown.Reader().c_str(), status), kSuccess);
    EXPECT_EQ(status.kind, kUnsupportedCard);
    EXPECT_EQ(status.format, kUnknownCardType);
    EXPECT_TRUE(unknown.ApduLog().empty());
    ExpectNothingLeftBehind();
}

TEST_F(CardFacadeTest, TokenOnlyStepsGive370OnAnAppletCard) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard& card = CardInReader(file);
    CardFacade3 facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.NewCard(), kNotImplemented);
    EXPECT_EQ(facade.SameCard(), kNotImplemented);
    EXPECT_EQ(facade.PrepareCard(), kNotImplemented);
    EXPECT_EQ(facade.UnblockAndChangeAdminPin("5678", 4, kUserName, 9, "56783716", 8, kAdminPin, 8,
                                              "87654321", 8),
              kNotImplemented);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_TRUE(card.ApduLog().empty());
}

// The caller's strings become spans at the facade: a length below zero, or a
// length without its bytes, gives 67 once the kind is known, before any APDU.
TEST_F(CardFacadeTest, StringsThatMakeNoSpanGive67OnAnAppletCard) {
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard& card = CardInReader(file);
    CardFacade3 facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin(nullptr, 8, kAdminPin, 8), kBadLengths);
    EXPECT_EQ(facade.ChangeAdminPin("87654321", -8, kAdminPin, 8), kBadLengths);
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, nullptr, 9, "56783716", 8), kBadLengths);
    EXPECT_EQ(facade.UnblockUserPin("5678", 4, kUserName, 9, "56783716", -1, kAdminPin, 8),
              kBadLengths);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_TRUE(card.ApduLog().empty());
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex(kAdminPin));
}

// A reader name too long to keep leaves the buffer empty; the reader query must
// not take that as "any reader" and report the card in another reader.
TEST_F(CardFacadeTest, ReaderInfoAfterARefusedNameGives255) {
    SimulatedCard& card = CardInReader(test::FixedCardFile(kAppletAtr));
    CardFacade facade;
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.NewCard(), kNotImplemented);  // detection makes the applet kind active
    ASSERT_EQ(ActiveCardKind(), kAppletCard);

    facade.SetReaderName(std::string(300, 'R').c_str());
    std::string reader = "unchanged", atr = "unchanged";
    EXPECT_EQ(facade.GetReaderInfo(reader, atr), kReaderNotFound);
    EXPECT_EQ(atr, "unchanged");
}

// With a token kind active, an applet card is refused with 9 before any APDU
// reaches it; after ReleaseCard the same card is served.
TEST_F(CardFacadeTest, KindClashGives9WithNoBackendCalled) {
    SimulatedCard& token = CardInReader(test::FixedCardFile(kTokenAtr), 1);
    const std::string file = AppletCardFile();
    ASSERT_FALSE(file.empty());
    SimulatedCard& applet = CardInReader(file, 0);

    CardFacade facade;
    facade.SetReaderName(token.Reader().c_str());
    // Whatever the token step makes of it, detection has made kind 0 active.
    (void)facade.SameCard();
    ASSERT_EQ(ActiveCardKind(), kTokenCard);

    facade.SetReaderName(applet.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), kOtherCardSerial);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
    EXPECT_TRUE(applet.ApduLog().empty());
    EXPECT_EQ(CardValue(file, "admin_pin"), Hex(kAdminPin));

    facade.ReleaseCard();
    facade.SetReaderName(applet.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, 8), kSuccess);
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
        for (const char* name : test::kTokenModuleNames)
            settings.modulePaths[name] = TARVIK_TESTTOKEN_MODULE;
        SetCurrentSettings(settings);
        test::PrepareTestToken(state_, TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, kUserPin,
                               kAdminPin);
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
    SimulatedCard& card = CardInReader(test::FixedCardFile(kTokenAtr), 1);
    Peek facade;
    facade.ReleaseCard();
    facade.SetReaderName(card.Reader().c_str());
    facade.TokenData().firstLength = 3;
    facade.TokenData().first[0] = 0xA5;

    // Wrong old PIN: the token's failure comes back unchanged, nothing copied.
    EXPECT_NE(facade.ChangeUserPin("9999", 4, "5678", 4, kUserName, 9, "56783716", 8), kSuccess);
    EXPECT_EQ(facade.Data().firstLength, 1024u);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);

    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, "5678", 4, kUserName, 9, "56783716", 8), kSuccess);
    EXPECT_EQ(UserPinOnToken(), "5678");
    EXPECT_EQ(facade.Data().firstLength, 3u);
    EXPECT_EQ(facade.Data().first[0], 0xA5);
    EXPECT_TRUE(card.ApduLog().empty());  // tokens are reached through the module

    // A second object on the same token card proceeds with kind 0 active.
    CardFacade second;
    EXPECT_EQ(second.ChangeAdminPin("87654321", 8, kAdminPin, 8), kSuccess);
    EXPECT_EQ(second.GetRememberedSerial(), "TARVIK0000000001");

    // The remembered serial decides which card is accepted, as with the applet.
    EXPECT_EQ(second.SetRememberedSerial("OTHER", 5), kSuccess);
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), kOtherCardSerial);
    EXPECT_EQ(second.SetRememberedSerial("TARVIK0000000001", 16), kSuccess);
    EXPECT_EQ(second.ChangeAdminPin(kAdminPin, 8, "87654321", 8), kSuccess);
    EXPECT_EQ(second.SetRememberedSerial("OTHER", 5), kSuccess);
    second.ForgetCard();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(second.ChangeAdminPin("87654321", 8, kAdminPin, 8), kSuccess);
}

// A token tells its tries by flags only, and only after a failed login: with
// none set nothing is known. The query opens no session and logs nobody in.
// The same on a token card: nothing reaches the module, and a missing string
// with a length is refused, never read.
TEST_F(TokenFacadeTest, StringsThatMakeNoSpanGive67) {
    SimulatedCard& card = CardInReader(test::FixedCardFile(kTokenAtr), 1);
    CardFacade3 facade;
    facade.ReleaseCard();
    facade.SetReaderName(card.Reader().c_str());
    EXPECT_EQ(facade.ChangeAdminPin(nullptr, 8, kAdminPin, 8), kBadLengths);
    EXPECT_EQ(facade.ChangeAdminPin("87654321", 8, kAdminPin, -8), kBadLengths);
    EXPECT_EQ(facade.ChangeUserPin(kUserPin, 4, nullptr, 4, kUserName, 9, "56783716", 8),
              kBadLengths);
    EXPECT_EQ(facade.UnblockUserPin(nullptr, 4, kUserName, 9, "56783716", 8, kAdminPin, 8),
              kBadLengths);
    EXPECT_EQ(facade.UnblockAndChangeAdminPin("5678", 4, kUserName, 9, "56783716", 8, kAdminPin, 8,
                                              nullptr, 8),
              kBadLengths);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
    EXPECT_EQ(UserPinOnToken(), kUserPin);
    auto s = testtoken::LoadTokenState(state_);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->slots[0].soPin.pin, kAdminPin);
}

TEST_F(TokenFacadeTest, TokenTriesQueryReadsTheFlagsOnly) {
    SimulatedCard& card = CardInReader(test::FixedCardFile(kTokenAtr), 1);
    const std::string log = dir_ + "/calls";
    setenv("TARVIK_TESTTOKEN_LOG", log.c_str(), 1);
    const struct {
        int user, admin;
        TriesKnown userKnown, adminKnown;
    } cases[] = {
        {3, 3, TriesKnown::Nothing, TriesKnown::Nothing},
        {2, 1, TriesKnown::Low, TriesKnown::FinalTry},
        {1, 0, TriesKnown::FinalTry, TriesKnown::Locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto s = testtoken::LoadTokenState(state_);
        ASSERT_TRUE(s.has_value());
        s->slots[0].userPin.triesLeft = c.user;
        s->slots[0].soPin.triesLeft = c.admin;
        ASSERT_TRUE(testtoken::SaveTokenState(*s, state_));
        CardTries tries;
        EXPECT_EQ(CardFacade().QueryPinTries(card.Reader().c_str(), tries), kSuccess);
        EXPECT_EQ(tries.user.known, c.userKnown);
        EXPECT_EQ(tries.admin.known, c.adminKnown);
        EXPECT_EQ(ActiveCardKind(), kNoCardKind);
        EXPECT_TRUE(TokenModule::Instance().CardSerialEmpty());
        EXPECT_FALSE(TokenModule::Instance().HasModule());
    }
    std::ifstream in(log);
    for (std::string call; std::getline(in, call);) {
        EXPECT_NE(call, "C_OpenSession");
        EXPECT_NE(call, "C_Login");
    }
    unsetenv("TARVIK_TESTTOKEN_LOG");

    CardStatus status;
    EXPECT_EQ(CardFacade().QueryCardStatus(card.Reader().c_str(), status), kSuccess);
    EXPECT_EQ(status.kind, kTokenCard);
    EXPECT_EQ(status.serial, "TARVIK0000000001");
    EXPECT_EQ(status.format, kSuccess);
    EXPECT_EQ(status.tries.admin.known, TriesKnown::Locked);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_TRUE(TokenModule::Instance().CardSerialEmpty());
}
#endif

}  // namespace
}  // namespace tarvik
