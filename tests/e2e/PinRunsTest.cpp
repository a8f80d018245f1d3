// The operation runs in one process, against a recording view: what the user
// sees, in which order, and two runs on cards of different kinds in a row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TokenState.h"
#include "app/PinRuns.h"
#include "card/CardFacade.h"
#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "settings/Settings.h"
#include "support/CardFiles.h"
#include "support/PcscTestStack.h"
#include "support/TestTokenSetup.h"

namespace tarvik::test {
namespace {

constexpr const char* kTokenAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";  // row 19, kind 0

class RecordingView : public PinView {
public:
    void SetStatusText(const std::string& text) override { events.push_back("status:" + text); }
    void SetBusy(bool busy) override { events.push_back(busy ? "busy" : "idle"); }
    void ShowMessage(const UserMessage& message) override {
        const char* kind = message.icon == MessageIcon::Information ? "info:"
                           : message.icon == MessageIcon::Warning   ? "warning:"
                                                                    : "plain:";
        events.push_back(kind + message.text);
        if (!message.cause.empty()) events.push_back("cause:" + message.cause);
    }
    bool AskToGoOn(const std::string& warning) override {
        events.push_back("ask:" + warning);
        return answer;
    }
    std::vector<std::string> events;
    bool answer = false;  // to the question before a last try
};

PinRequest Request(const std::string& reader, const char* first, const char* pin,
                   const char* again) {
    PinRequest r;
    r.readerName = reader;
    r.firstPin = SecretBytes(std::string_view(first));
    r.newPin = SecretBytes(std::string_view(pin));
    r.repeatedPin = SecretBytes(std::string_view(again));
    return r;
}

class PinRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
        dir_ = PcscStack::Directory() + "/runs-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
        setenv("TARVIK_TESTTOKEN_STATE", (dir_ + "/token").c_str(), 1);
        Settings settings;
        for (const char* name : kTokenModuleNames)
            settings.modulePaths[name] = TARVIK_TESTTOKEN_MODULE;
        SetCurrentSettings(settings);
    }
    void TearDown() override {
        CardFacade().ReleaseCard();
        SetCurrentSettings(Settings{});
        unsetenv("TARVIK_TESTTOKEN_STATE");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string AppletCardFile() {
        const std::string path = dir_ + "/applet";
        EXPECT_TRUE(
            PrepareAppletCard(TARVIK_CARDSIM, path, "1234", "12345678", "mpjlslevg", "12343716"));
        return path;
    }
    void PrepareToken() {
        PrepareTestToken(dir_ + "/token", TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, "1234",
                         "12345678");
    }

    std::string dir_;
};

TEST_F(PinRuns, SuccessWithIconAfterTheStatusIsCleared) {
    SimulatedCard& card = CardInReader(AppletCardFile());
    RecordingView view;
    const ConfirmResult result = OnConfirm(view, PinOperation::ChangeUserPin,
                                           Request(card.Reader(), "1234", "5678", "5678"));
    EXPECT_EQ(result.check, 0);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.code, kSuccess);
    EXPECT_EQ(view.events, (std::vector<std::string>{"status:Promena User Pin koda u toku ...",
                                                     "busy", "status:", "idle",
                                                     "info:User Pin kod je uspesno promenjen"}));
}

TEST_F(PinRuns, FailureWithoutIconAndCheckFailureWithoutRun) {
    EmptyReader(0);
    RecordingView view;
    // No card in the reader: the PC/SC code of a missing card.
    ConfirmResult result =
        OnConfirm(view, PinOperation::ChangeAdminPin,
                  Request(PcscStack::ReaderName(0), "12345678", "87654321", "87654321"));
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.code, kCardAbsent);
    EXPECT_EQ(view.events, (std::vector<std::string>{"status:Promena Admin Pin koda u toku ...",
                                                     "busy", "status:", "idle",
                                                     "plain:Greska - Kartica nije prisutna"}));
    view.events.clear();
    result = OnConfirm(view, PinOperation::Unblock,
                       Request(PcscStack::ReaderName(0), "12345678", "123", "123"));
    EXPECT_EQ(result.check, 5);
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"plain:Novi Pin kod moze biti duzine 4, 6 ili 8 znakova"}));
}

// A failure whose cause a lower layer knows shows it as a line of its own,
// last; the cause belongs to its run and never reaches the next one.
TEST_F(PinRuns, FailureCauseComesWithItsRunOnly) {
    PrepareToken();
    SimulatedCard& token = CardInReader(FixedCardFile(kTokenAtr), 1);
    const std::string open = dir_ + "/open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const std::string module = open + "/gclib.so";
    std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, module);
    Settings settings = CurrentSettings();
    settings.modulePaths["gclib.dll"] = module;
    SetCurrentSettings(settings);

    RecordingView view;
    EXPECT_EQ(RunChangeUserPin(view, Request(token.Reader(), "1234", "5678", "5678")),
              kNoModuleForCard);
    ASSERT_GE(view.events.size(), 2u);
    EXPECT_EQ(view.events[view.events.size() - 2],
              "plain:Greska - Nema odgovarajuce biblioteke DLL-a");
    EXPECT_EQ(view.events.back(), "cause:Biblioteka PKCS#11 " + module +
                                      " se ne ucitava: direktorijum " + open +
                                      " mogu da menjaju i drugi korisnici.");

    // The module in a proper place again; a wrong old PIN has no cause line.
    settings.modulePaths["gclib.dll"] = TARVIK_TESTTOKEN_MODULE;
    SetCurrentSettings(settings);
    view.events.clear();
    EXPECT_NE(RunChangeUserPin(view, Request(token.Reader(), "0000", "5678", "5678")), kSuccess);
    ASSERT_FALSE(view.events.empty());
    EXPECT_EQ(view.events.back().rfind("plain:Greska - ", 0), 0u) << view.events.back();
    for (const auto& event : view.events) EXPECT_EQ(event.rfind("cause:", 0), std::string::npos);
}

// Each run begins with ReleaseCard, so the kind the previous run left active
// never refuses the next card: applet, token, applet again.
TEST_F(PinRuns, CardsOfDifferentKindsInARow) {
    PrepareToken();
    SimulatedCard& applet = CardInReader(AppletCardFile(), 0);
    SimulatedCard& token = CardInReader(FixedCardFile(kTokenAtr), 1);
    RecordingView view;
    EXPECT_EQ(RunChangeUserPin(view, Request(applet.Reader(), "1234", "5678", "5678")), kSuccess);
    EXPECT_EQ(ActiveCardKind(), kAppletCard);
    EXPECT_EQ(RunChangeUserPin(view, Request(token.Reader(), "1234", "5678", "5678")), kSuccess);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
    EXPECT_EQ(RunChangeAdminPin(view, Request(applet.Reader(), "12345678", "87654321", "87654321")),
              kSuccess);
    EXPECT_EQ(RunUnblock(view, Request(token.Reader(), "12345678", "246810", "246810")), kSuccess);
}

// A token's flags decide the same way as an applet's count: nothing asked
// while it tells nothing or only "low", a question at the final try and at the
// locked flag. No sends nothing: the token's counter does not move.
TEST_F(PinRuns, TheGuardOnATokenCard) {
    PrepareToken();
    SimulatedCard& token = CardInReader(FixedCardFile(kTokenAtr), 1);
    const struct {
        int triesLeft;
        bool asked;
    } cases[] = {{3, false}, {2, false}, {1, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triesLeft);
        auto state = testtoken::LoadTokenState(dir_ + "/token");
        ASSERT_TRUE(state.has_value());
        state->slots[0].userPin.triesLeft = c.triesLeft;
        ASSERT_TRUE(testtoken::SaveTokenState(*state, dir_ + "/token"));
        RecordingView view;
        const ConfirmResult result = OnConfirm(view, PinOperation::ChangeUserPin,
                                               Request(token.Reader(), "9999", "5678", "5678"));
        ASSERT_FALSE(view.events.empty());
        EXPECT_EQ(view.events[0].rfind("ask:", 0) == 0, c.asked) << view.events[0];
        EXPECT_EQ(result.declined, c.asked);
        EXPECT_EQ(result.ran, !c.asked);
        const int expected = c.asked ? c.triesLeft : c.triesLeft - 1;
        EXPECT_EQ(testtoken::LoadTokenState(dir_ + "/token")->slots[0].userPin.triesLeft, expected);
    }
    // Yes at the final try lets the right PIN through.
    auto state = testtoken::LoadTokenState(dir_ + "/token");
    state->slots[0].userPin.triesLeft = 1;
    ASSERT_TRUE(testtoken::SaveTokenState(*state, dir_ + "/token"));
    RecordingView view;
    view.answer = true;
    const ConfirmResult result = OnConfirm(view, PinOperation::ChangeUserPin,
                                           Request(token.Reader(), "1234", "5678", "5678"));
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.code, kSuccess);
    EXPECT_EQ(view.events.front(),
              "ask:Za User Pin je ostao jos samo 1 pokusaj: pogresan PIN kod ce ga blokirati.");
    EXPECT_EQ(view.events.back(), "info:User Pin kod je uspesno promenjen");
}

// An applet card with no try left for the administrator PIN: an unblock says
// so and sends no PIN; its operation code crosses like any other.
TEST_F(PinRuns, NoTryLeftSendsNothing) {
    const std::string file = AppletCardFile();
    std::ofstream(file, std::ios::app) << "admin_tries = 0\n";
    SimulatedCard& card = CardInReader(file);
    RecordingView view;
    const ConfirmResult result =
        OnConfirm(view, PinOperation::Unblock, Request(card.Reader(), "12345678", "5678", "5678"));
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(result.code, kAdminPinNoTriesLeft);
    EXPECT_EQ(view.events, (std::vector<std::string>{
                               "plain:Greska - Admin pin je blokiran, nema vise pokusaja - "
                               "karticu nije moguce ovde deblokirati"}));
    for (const auto& apdu : card.ApduLog()) EXPECT_NE(apdu.rfind("D026", 0), 0u) << apdu;
}

}  // namespace
}  // namespace tarvik::test
