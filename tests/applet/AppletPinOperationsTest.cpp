#include "AppletTestSupport.h"
#include "errors/CatalogueCodes.h"

namespace tarvik::test {
namespace {

using Ops = AppletRigTest;

// ---- exact command sequences on a fresh card ------------------------------------

TEST_P(Ops, ChangeUserPinSendsExactSequence) {
    const auto card = FreshCard();
    rig_->Insert(card);
    ASSERT_EQ(ChangeUser("1234", "567890"), kSuccess);

    auto expected = OpenSession();
    Append(expected, FormatCheck(card));
    Append(expected, ObjectRead(0x0E, 9));  // the signature comes from its cache
    expected.push_back(PinCommand(0x22, "1234"));
    const auto state = rig_->State();
    Append(expected, ObjectWrite(0x1E, state.objects.at(0x0E)));
    expected.push_back(PinCommand(0x24, "567890"));
    expected.push_back(ClearApdu());
    EXPECT_EQ(rig_->Log(), expected);
    EXPECT_FALSE(Connected());

    EXPECT_EQ(S(state.userPin), "567890");
    EXPECT_EQ(state.objects.at(0x0E).size(), 9u);
    EXPECT_EQ(state.objects.at(0x0E)[8], 6 + 128);
    // Any letter case of the user name opens the record.
    EXPECT_EQ(RecordPin(state, "MpJlSlEvG", kPassword), "567890");
    EXPECT_EQ(RecordPin(state, "MPJLSLEVG", kPassword), "567890");
}

TEST_P(Ops, ChangeAdminPinSendsExactSequenceAndLeavesRecord) {
    const auto card = FreshCard();
    rig_->Insert(card);
    ASSERT_EQ(ChangeAdmin("87654321", "12345678"), kSuccess);

    auto expected = OpenSession();
    Append(expected, FormatCheck(card));
    expected.push_back(PinCommand(0x26, "12345678"));
    expected.push_back(PinCommand(0x28, "87654321"));
    expected.push_back(ClearApdu());
    EXPECT_EQ(rig_->Log(), expected);
    EXPECT_FALSE(Connected());
    EXPECT_EQ(S(rig_->State().adminPin), "87654321");
    EXPECT_EQ(rig_->State().objects.at(0x0E), card.objects.at(0x0E));
}

TEST_P(Ops, UnblockSendsExactSequenceAndKeepsUserMode) {
    auto card = FreshCard();
    card.userTries = 0;  // blocked
    rig_->Insert(card);
    ASSERT_EQ(Unblock("4321", "12345678"), kSuccess);

    auto expected = OpenSession();
    Append(expected, FormatCheck(card));
    expected.push_back(PinCommand(0x26, "12345678"));
    expected.push_back(PinCommand(0x24, "4321"));
    expected.push_back(PinCommand(0x22, "4321"));
    Append(expected, ObjectRead(0x0E, 9));
    const auto state = rig_->State();
    Append(expected, ObjectWrite(0x1E, state.objects.at(0x0E)));
    expected.push_back(ClearApdu());
    EXPECT_EQ(rig_->Log(), expected);
    EXPECT_FALSE(Connected());

    EXPECT_EQ(S(state.userPin), "4321");
    EXPECT_EQ(state.userTries, 3u);
    EXPECT_EQ(state.objects.at(0x0E)[8], 4 + 128);
    EXPECT_EQ(RecordPin(state, kUserName, kPassword), "4321");
}

// ---- the record's mode and reading the PIN back --------------------------------

TEST_P(Ops, UnblockWithNewPinKeepsDefaultMode) {
    PrepareOptions options;
    options.record = RecordMode::Default;
    rig_->Insert(FreshCard(options));
    ASSERT_EQ(Unblock("9876", "12345678"), kSuccess);
    const auto state = rig_->State();
    EXPECT_EQ(state.objects.at(0x0E)[8], 4);
    EXPECT_EQ(RecordPin(state, "FORMATVELMAR", "90417263"), "9876");
}

TEST_P(Ops, UnblockWithoutNewPinTakesThePinFromTheRecord) {
    struct Case {
        RecordMode mode;
        std::string recordPin;
        std::string expectedPin;
    };
    const Case cases[] = {
        {RecordMode::User, "246810", "246810"},
        {RecordMode::User, "12|4", "12D4"},  // '|' comes back as 'D'
        // A default-mode record opens only with the default credentials.
        {RecordMode::Default, "135791", "135791"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recordPin);
        card1_->ReleaseCard();
        PrepareOptions options;
        options.record = c.mode;
        options.recordPin = c.recordPin;
        options.userPin = "0000";
        options.serial = {0x01, 0x02, 0x03, 0x04,
                          0x05, 0x06, 0x07, static_cast<std::uint8_t>(c.recordPin[0])};
        const auto card = FreshCard(options);
        rig_->Insert(card);
        ASSERT_EQ(Unblock("", "12345678"), kSuccess);
        const auto state = rig_->State();
        EXPECT_EQ(S(state.userPin), c.expectedPin);
        EXPECT_EQ(state.objects.at(0x0E), card.objects.at(0x0E));  // record untouched
        EXPECT_FALSE(SentIns(rig_->Log(), 0xD0, 0x1E));
    }
}

TEST_P(Ops, DefaultCredentialsComeFromTheSettings) {
    Settings settings;
    settings.defaultLabel = "OTHERISSUER";
    settings.defaultPassword = "11223344";
    SetCurrentSettings(settings);
    PrepareOptions options;
    options.record = RecordMode::Default;  // prepared with the settings' credentials
    options.recordPin = "5555";
    rig_->Insert(FreshCard(options));
    ASSERT_EQ(Unblock("", "12345678"), kSuccess);
    EXPECT_EQ(S(rig_->State().userPin), "5555");
}

// ---- wrong PINs and the try counters --------------------------------------------

TEST_P(Ops, WrongUserPinReportsTriesLeft) {
    struct Case {
        unsigned triesBefore;
        ResultCode code;
        bool countAsked;
    };
    const Case cases[] = {{3, kUserPinTwoTriesLeft, true},
                          {2, kUserPinOneTryLeft, true},
                          {1, kUserPinBlocked, false},
                          {0, kUserPinBlocked, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triesBefore);
        card1_->ReleaseCard();
        auto card = FreshCard();
        card.userTries = c.triesBefore;
        rig_->Insert(card);
        EXPECT_EQ(ChangeUser("9999", "567890"), c.code);
        const auto log = rig_->Log();
        EXPECT_EQ(Contains(log, TriesQuery(true)), c.countAsked);
        EXPECT_EQ(log.back(), ClearApdu());  // the failed verify still ends the verification state
        EXPECT_FALSE(SentIns(log, 0xD0, 0x24));
        EXPECT_FALSE(SentIns(log, 0xD0, 0x1E));
        EXPECT_EQ(rig_->State().objects.at(0x0E), card.objects.at(0x0E));
        EXPECT_FALSE(Connected());
    }
}

TEST_P(Ops, WrongAdminPinReportsTriesLeftWithoutClearing) {
    struct Case {
        unsigned triesBefore;
        ResultCode code;
        bool countAsked;
    };
    const Case cases[] = {{3, kAdminPinTwoTriesLeft, true},
                          {2, kAdminPinOneTryLeft, true},
                          {1, kAdminPinBlocked, false},
                          {0, kAdminPinBlocked, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triesBefore);
        for (const bool unblock : {false, true}) {
            card1_->ReleaseCard();
            auto card = FreshCard();
            card.adminTries = c.triesBefore;
            rig_->Insert(card);
            EXPECT_EQ(unblock ? Unblock("4321", "99999999") : ChangeAdmin("87654321", "99999999"),
                      c.code);
            const auto log = rig_->Log();
            EXPECT_EQ(Contains(log, TriesQuery(false)), c.countAsked);
            EXPECT_FALSE(SentIns(log, 0xD0, 0x3C));
            EXPECT_FALSE(SentIns(log, 0xD0, 0x28));
            EXPECT_FALSE(SentIns(log, 0xD0, 0x24));
            EXPECT_FALSE(Connected());
        }
    }
}

// ---- the card and its issuer format ------------------------------------------------

TEST_P(Ops, AnotherCardWithoutReleaseIsRefusedBeforeSelect) {
    rig_->Insert(FreshCard());
    ASSERT_EQ(ChangeAdmin("87654321", "12345678"), kSuccess);
    PrepareOptions other;
    other.serial = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22};
    rig_->Remove();
    rig_->Insert(FreshCard(other));
    EXPECT_EQ(ChangeAdmin("87654321", "12345678"), kOtherCardSerial);
    EXPECT_EQ(rig_->Log(), SerialRead());
    EXPECT_FALSE(Connected());
    // After a release the new card is accepted.
    card1_->ReleaseCard();
    card1_->SetReaderName(rig_->ReaderName());
    EXPECT_EQ(ChangeAdmin("87654321", "12345678"), kSuccess);
}

TEST_P(Ops, FormatFailuresStopBeforeAnyPinCommand) {
    struct Case {
        const char* what;
        ResultCode code;
        std::function<void(AppletCardState&)> spoil;
    };
    const Case cases[] = {
        {"signed for another serial", kCardSignatureInvalid, [](AppletCardState&) {}},
        {"signature missing", kCardSignatureNotFound,
         [](AppletCardState& s) { s.objects.erase(0x0A); }},
        {"signature unreadable", kSignatureReadFailed,
         [](AppletCardState& s) {
             s.faults.push_back({"D00A", 0x6A80, 0});
         }},
        {"signature longer than its cache", kSignatureReadFailed,
         [](AppletCardState& s) { s.objects[0x0A].resize(300); }},
        {"CA key missing", kIssuerKeyNotFound, [](AppletCardState& s) { s.objects.erase(0x10); }},
        {"CA key unreadable", kIssuerKeyReadFailed,
         [](AppletCardState& s) {
             s.faults.push_back({"D010", 0x6F00, 2});
         }},
        {"CA key length answer without data", kIssuerKeyReadFailed,
         [](AppletCardState& s) {
             s.faults.push_back({"D010", 0x9000, 1});
         }},
        {"signature tampered", kCardSignatureInvalid,
         [](AppletCardState& s) { s.objects[0x0A][5] ^= 1; }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrepareOptions options;
        if (index++ == 0) options.signedSerial = Bytes{0, 0, 0, 0, 0, 0, 0, 1};
        auto card = FreshCard(options);
        c.spoil(card);
        for (int operation = 0; operation < 3; ++operation) {
            card1_->ReleaseCard();
            rig_->Insert(card);
            const ResultCode code = operation == 0   ? ChangeUser("1234", "567890")
                                    : operation == 1 ? ChangeAdmin("87654321", "12345678")
                                                     : Unblock("4321", "12345678");
            EXPECT_EQ(code, c.code) << "operation " << operation;
            const auto log = rig_->Log();
            for (const std::uint8_t ins : {0x22, 0x24, 0x26, 0x28, 0x1E})
                EXPECT_FALSE(SentIns(log, 0xD0, ins));
            EXPECT_FALSE(Connected());
        }
    }
}

TEST_P(Ops, CardManagerAnswersThatStillLeadToTheSerial) {
    struct Case {
        const char* what;
        std::vector<CardFault> faults;
        std::vector<Bytes> expectedStart;
    };
    const auto cm = SerialRead()[0];
    const Bytes getData{0x80, 0xCA, 0x9F, 0x7F, 0x2D};
    const Bytes getDataNoLe{0x80, 0xCA, 0x9F, 0x7F};
    const Case cases[] = {
        {"6A82 to the SELECT", {{"CM", 0x6A82, 0}}, {cm, getData}},
        {"6D00 to the SELECT", {{"CM", 0x6D00, 0}}, {cm, getData}},
        {"61xx to the SELECT", {{"CM", 0x6112, 0}}, {cm, {0x00, 0xC0, 0x00, 0x00, 0x12}, getData}},
        {"GET DATA wants another Le", {{"80CA", 0x6700, 1}}, {cm, getData, getDataNoLe, getData}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        auto card = FreshCard();
        card.faults = c.faults;
        rig_->Insert(card);
        ASSERT_EQ(ChangeAdmin("87654321", "12345678"), kSuccess);
        const auto log = rig_->Log();
        ASSERT_GE(log.size(), c.expectedStart.size() + 1);
        EXPECT_EQ(std::vector<Bytes>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(
                                                                    c.expectedStart.size())),
                  c.expectedStart);
        EXPECT_EQ(log[c.expectedStart.size()], SelectAppletApdu());
    }
}

TEST_P(Ops, UnreadableSerialAndMissingAppletAreReported) {
    struct Case {
        const char* what;
        CardFault fault;
        ResultCode code;
    };
    const Case cases[] = {
        {"CPLC refused", {"80CA", 0x6A88, 0}, kSerialReadFailed},
        {"CPLC answer without data", {"80CA", 0x9000, 0}, kSerialReadFailed},
        {"applet not there", {"APPLET", 0x6A82, 0}, kCardInitFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        auto card = FreshCard();
        card.faults = {c.fault};
        rig_->Insert(card);
        EXPECT_EQ(ChangeUser("1234", "567890"), c.code);
        EXPECT_FALSE(Connected());
        EXPECT_EQ(S(rig_->State().userPin), "1234");
    }
}

// ---- the PIN record ---------------------------------------------------------------

TEST_P(Ops, DamagedOrMissingRecordIsRefused) {
    struct Case {
        const char* what;
        std::function<void(AppletCardState&)> spoil;
        ResultCode changeCode;
        ResultCode recoverCode;
    };
    const Case cases[] = {
        {"missing", [](AppletCardState& s) { s.objects.erase(0x0E); }, kPinRecordNotFound,
         kPinRecordNotFound},
        {"unreadable",
         [](AppletCardState& s) {
             s.faults.push_back({"D00E", 0x6F00, 0});
         },
         kPinRecordReadFailed, kPinRecordReadFailed},
        {"length field above 8", [](AppletCardState& s) { s.objects[0x0E][8] = 0x80 | 9; },
         kSuccess, kInconsistentCardData},
        {"shorter than 9 bytes", [](AppletCardState& s) { s.objects[0x0E].resize(8); }, kSuccess,
         kInconsistentCardData},
        {"longer than the caller's buffer", [](AppletCardState& s) { s.objects[0x0E].resize(20); },
         kInconsistentCardData, kInconsistentCardData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = FreshCard();
        c.spoil(card);
        card1_->ReleaseCard();
        rig_->Insert(card);
        EXPECT_EQ(ChangeUser("1234", "567890"), c.changeCode);
        card1_->ReleaseCard();
        rig_->Insert(card);
        EXPECT_EQ(Unblock("", "12345678"), c.recoverCode);
        EXPECT_EQ(S(rig_->State().userPin), "1234");
        EXPECT_FALSE(SentIns(rig_->Log(), 0xD0, 0x24));
        EXPECT_FALSE(Connected());
    }
}

TEST_P(Ops, FailedPinSetPutsTheRecordBack) {
    auto card = FreshCard();
    card.faults = {{"D024", 0x6A80, 0}};
    rig_->Insert(card);
    EXPECT_EQ(ChangeUser("1234", "567890"), kAppletUserPinSetFailed);
    const auto state = rig_->State();
    EXPECT_EQ(S(state.userPin), "1234");
    EXPECT_EQ(state.objects.at(0x0E), card.objects.at(0x0E));
    EXPECT_EQ(RecordPin(state, kUserName, kPassword), "1234");
    EXPECT_EQ(rig_->Log().back(), ClearApdu());
    EXPECT_FALSE(Connected());
}

TEST_P(Ops, FailuresAfterVerificationClearIt) {
    struct Case {
        const char* what;
        CardFault fault;
        int operation;
        ResultCode code;
    };
    const Case cases[] = {
        {"record write refused", {"D01E", 0x6A84, 0}, 0, kPinRecordWriteFailed},
        {"admin PIN set refused", {"D028", 0x6A80, 0}, 1, kAdminPinSetFailed},
        {"user PIN set refused in unblock", {"D024", 0x6A80, 0}, 2, kAppletUserPinSetFailed},
        // The unblock has set the new PIN by then: the card is unblocked.
        {"record write refused in unblock", {"D01E", 0x6A84, 0}, 2, kNewPinRecordNotUpdated},
        {"verify answers an unknown status word", {"D022", 0x6982, 0}, 0, 0x6982},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        auto card = FreshCard();
        card.faults = {c.fault};
        rig_->Insert(card);
        const ResultCode code = c.operation == 0   ? ChangeUser("1234", "567890")
                                : c.operation == 1 ? ChangeAdmin("87654321", "12345678")
                                                   : Unblock("4321", "12345678");
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(rig_->Log().back(), ClearApdu());
        EXPECT_FALSE(Connected());
    }
}

TEST_P(Ops, CachedObjectsServeTheNextOperationOnTheSameCard) {
    const auto card = FreshCard();
    rig_->Insert(card);
    ASSERT_EQ(ChangeUser("1234", "5678"), kSuccess);
    const std::size_t firstRun = rig_->Log().size();
    ASSERT_EQ(ChangeUser("5678", "2468"), kSuccess);
    const auto log = rig_->Log();
    // The second run reads no object: session, verify, write, set, clear.
    std::vector<Bytes> second(log.begin() + static_cast<std::ptrdiff_t>(firstRun), log.end());
    auto expected = OpenSession();
    expected.push_back(PinCommand(0x22, "5678"));
    Append(expected, ObjectWrite(0x1E, rig_->State().objects.at(0x0E)));
    expected.push_back(PinCommand(0x24, "2468"));
    expected.push_back(ClearApdu());
    EXPECT_EQ(second, expected);
    EXPECT_EQ(RecordPin(rig_->State(), kUserName, kPassword), "2468");
}

TEST_P(Ops, BadLengthsAreRefusedBeforeTheCardIsTouched) {
    rig_->Insert(FreshCard());
    EXPECT_EQ(ChangeUser("1234", "56789"), kBadLengths);
    EXPECT_EQ(ChangeUser("", "5678"), kBadLengths);
    EXPECT_EQ(ChangeUser("123456789", "5678"), kBadLengths);
    EXPECT_EQ(ChangeUser("1234", "5678", "abcd"), kBadLengths);
    EXPECT_EQ(ChangeUser("1234", "5678", kUserName, "1234"), kBadLengths);
    EXPECT_EQ(ChangeUser("1234", "5678", std::string(33, 'a')), kBadLengths);
    EXPECT_EQ(ChangeAdmin("87654321", "1234567"), kBadLengths);
    EXPECT_EQ(ChangeAdmin("12", "12345678"), kBadLengths);
    EXPECT_EQ(Unblock("12345", "12345678"), kBadLengths);
    EXPECT_EQ(Unblock("1234", "123456789"), kBadLengths);
    EXPECT_EQ(Unblock("1234", "12345678", kUserName, std::string(17, '1')), kBadLengths);
    EXPECT_TRUE(rig_->Log().empty());
}

// Two bytes below 6000 where the status word should be are a garbled answer,
// never a code: 0000 would read as success and 003D as "one try left".
TEST_P(Ops, StatusWordsBelow6000AreNoCodes) {
    auto card = FreshCard();
    card.faults = {{"D026", 0x0000, 1}, {"D022", 0x003D, 1}};
    rig_->Insert(card);
    EXPECT_EQ(ChangeAdmin("87654321", "12345678"), kInconsistentCardData);
    EXPECT_EQ(ChangeUser("1234", "567890"), kInconsistentCardData);
    const auto log = rig_->Log();
    for (const std::uint8_t ins : {0x28, 0x24, 0x1E}) EXPECT_FALSE(SentIns(log, 0xD0, ins));
    EXPECT_EQ(S(rig_->State().adminPin), "12345678");
    EXPECT_EQ(S(rig_->State().userPin), "1234");
    EXPECT_FALSE(Connected());
}

// ---- cleanup failures and the new PIN in effect ---------------------------------

// Every clear verification of this card fails (6F00). A failure that came
// first is what the holder sees; after a change that went through, the
// holder is told that the new PIN holds on a card that was not cleared.
TEST_P(Ops, AFailingClearNeverHidesWhatHappened) {
    auto card = FreshCard();
    card.userTries = 2;
    card.faults = {{"D03C", 0x6F00, 0}};
    rig_->Insert(card);
    EXPECT_EQ(ChangeUser("9999", "567890"), kUserPinOneTryLeft);  // not 0x6F00: one try left
    EXPECT_EQ(ChangeUser("1234", "567890"), kNewPinCardNotCleared);
    EXPECT_EQ(ChangeAdmin("87654321", "12345678"), kNewPinCardNotCleared);
    EXPECT_EQ(Unblock("4321", "87654321"), kNewPinCardNotCleared);
    const auto state = rig_->State();
    EXPECT_EQ(S(state.userPin), "4321");
    EXPECT_EQ(S(state.adminPin), "87654321");
    EXPECT_EQ(RecordPin(state, kUserName, kPassword), "4321");
    const auto log = rig_->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), ClearApdu()), 4);
    EXPECT_FALSE(Connected());
}

// Refused sets keep their codes when the clear fails too; the record goes
// back, and a refusal is never probed.
TEST_P(Ops, ARefusedSetKeepsItsCodeWhenTheClearFails) {
    auto card = FreshCard();
    card.faults = {{"D03C", 0x6F00, 0}, {"D024", 0x6A80, 0}, {"D028", 0x6A80, 0}};
    rig_->Insert(card);
    EXPECT_EQ(ChangeUser("1234", "567890"), kAppletUserPinSetFailed);
    EXPECT_EQ(ChangeAdmin("87654321", "12345678"), kAdminPinSetFailed);
    EXPECT_EQ(Unblock("4321", "12345678"), kAppletUserPinSetFailed);
    const auto state = rig_->State();
    EXPECT_EQ(S(state.userPin), "1234");
    EXPECT_EQ(S(state.adminPin), "12345678");
    EXPECT_EQ(state.objects.at(0x0E), card.objects.at(0x0E));
    EXPECT_FALSE(Contains(rig_->Log(), TriesQuery(true)));
    EXPECT_FALSE(Connected());
}

// The unblock sets the new PIN before it reads and rewrites the record: a
// record that cannot follow leaves a card that is unblocked all the same, and
// the holder is told so.
TEST_P(Ops, UnblockTellsTheNewPinHoldsWhenTheRecordCannotFollow) {
    struct Case {
        const char* what;
        std::function<void(AppletCardState&)> spoil;
        bool onStack;
    };
    const Case cases[] = {
        {"record missing", [](AppletCardState& s) { s.objects.erase(0x0E); }, true},
        {"record shorter than 9 bytes", [](AppletCardState& s) { s.objects[0x0E].resize(8); },
         false},
    };
    for (const auto& c : cases) {
        if (GetParam() == "vpcd" && !c.onStack) continue;
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        card1_->SetReaderName(rig_->ReaderName());
        auto card = FreshCard();
        card.userTries = 0;
        c.spoil(card);
        rig_->Insert(card);
        EXPECT_EQ(Unblock("4321", "12345678"), kNewPinRecordNotUpdated);
        const auto state = rig_->State();
        EXPECT_EQ(S(state.userPin), "4321");
        EXPECT_EQ(state.userTries, 3u);
        EXPECT_EQ(rig_->Log().back(), ClearApdu());
        EXPECT_FALSE(Connected());
    }
}

// ---- a set whose answer is lost --------------------------------------------------

enum class Operation { ChangeUser, ChangeAdmin, Unblock };

// Ambiguous answers (none, no status word, 65xx, 6Fxx) to a set are settled
// without risking a try: the user PIN change reads the count and only then
// verifies the new PIN, and the old one only when the card refuses the new
// one, never a third verify; the unblock sends its set once more under the
// administrator PIN; the administrator PIN is never probed. What cannot be
// settled is reported as an outcome unknown, the record kept as it is.
TEST_P(Ops, ALostAnswerToASetIsSettledWithoutRiskingATry) {
    const bool onStack = GetParam() == "vpcd";
    using Tail = std::function<std::vector<Bytes>(const Bytes& oldRecord, const Bytes& newRecord)>;
    const Bytes newUser = PinCommand(0x22, "567890"), oldUser = PinCommand(0x22, "1234");
    const auto write = [](const Bytes& record) { return ObjectWrite(0x1E, record)[0]; };
    const Tail newPinVerified = [&](const Bytes&, const Bytes&) {
        return std::vector<Bytes>{TriesQuery(true), newUser, ClearApdu()};
    };
    const Tail clearOnly = [](const Bytes&, const Bytes&) {
        return std::vector<Bytes>{ClearApdu()};
    };
    const Tail unblockResent = [&](const Bytes&, const Bytes& newRecord) {
        std::vector<Bytes> tail{PinCommand(0x24, "4321"), PinCommand(0x22, "4321")};
        Append(tail, ObjectRead(0x0E, 9));
        tail.push_back(write(newRecord));
        tail.push_back(ClearApdu());
        return tail;
    };
    struct Case {
        const char* what;
        Operation operation;
        std::vector<CardFault> faults;
        unsigned maxTries;
        ResultCode code;
        const char* pinAfter;     // the PIN the operation changes, as the card holds it then
        const char* recordAfter;  // what the PIN record gives back then
        Tail tail;                // the commands after the first faulted one
        bool onStack;             // also run on the real stack
    };
    // clang-format off
    const Case cases[] = {
        {"set carried out, 6F00 back: the new PIN verifies", Operation::ChangeUser,
         {{"D024", 0x6F00, 1, true}}, 3, kSuccess, "567890", "567890", newPinVerified, true},
        {"set carried out, one byte back", Operation::ChangeUser,
         {{"D024", 0x9000, 1, true, true}}, 3, kSuccess, "567890", "567890", newPinVerified, true},
        {"set carried out, 6581 back", Operation::ChangeUser, {{"D024", 0x6581, 1, true}}, 3, kSuccess,
         "567890", "567890", newPinVerified, false},
        {"set not carried out, 6F00 back: the old PIN verifies, the record goes back",
         Operation::ChangeUser, {{"D024", 0x6F00, 1}}, 3, kAppletUserPinSetFailed, "1234", "1234",
         [&](const Bytes& oldRecord, const Bytes&) {
             return std::vector<Bytes>{TriesQuery(true), newUser, TriesQuery(true), oldUser,
                                       write(oldRecord), ClearApdu()};
         },
         true},
        {"fewer than two tries: no verify at all", Operation::ChangeUser,
         {{"D024", 0x6F00, 1, true}}, 1, kOutcomeUnknown, "567890", "567890",
         [](const Bytes&, const Bytes&) { return std::vector<Bytes>{TriesQuery(true), ClearApdu()}; },
         false},
        {"the new PIN's verify answered 6F00 too", Operation::ChangeUser,
         {{"D024", 0x6F00, 1, true}, {"D022", 0x6F00, 2}}, 3, kOutcomeUnknown, "567890", "567890",
         newPinVerified, false},
        // The one window of the user PIN change: the record holds the new PIN,
        // the card the old one, and the holder is told to try the new first.
        {"neither PIN verifies: no third verify", Operation::ChangeUser,
         {{"D024", 0x6F00, 1}, {"D022", 0x6F00, 3}}, 3, kOutcomeUnknown, "1234", "567890",
         [&](const Bytes&, const Bytes&) {
             return std::vector<Bytes>{TriesQuery(true), newUser, TriesQuery(true), oldUser,
                                       ClearApdu()};
         },
         false},
        {"a refused set is not probed", Operation::ChangeUser, {{"D024", 0x6A80, 1}}, 3, kAppletUserPinSetFailed,
         "1234", "1234",
         [&](const Bytes& oldRecord, const Bytes&) {
             return std::vector<Bytes>{write(oldRecord), ClearApdu()};
         },
         false},
        {"record write carried out, 6F00 back: the old record goes back", Operation::ChangeUser,
         {{"D01E", 0x6F00, 1, true}}, 3, kPinRecordWriteFailed, "1234", "1234",
         [&](const Bytes& oldRecord, const Bytes&) {
             return std::vector<Bytes>{write(oldRecord), ClearApdu()};
         },
         false},
        {"administrator set carried out, 6F00 back: never probed", Operation::ChangeAdmin,
         {{"D028", 0x6F00, 1, true}}, 3, kOutcomeUnknown, "87654321", "1234", clearOnly, true},
        {"administrator set not carried out, 6F00 back", Operation::ChangeAdmin,
         {{"D028", 0x6F00, 1}}, 3, kOutcomeUnknown, "12345678", "1234", clearOnly, false},
        {"unblock set carried out, 6F00 back: sent once more", Operation::Unblock,
         {{"D024", 0x6F00, 1, true}}, 3, kSuccess, "4321", "4321", unblockResent, true},
        {"unblock set not carried out, 6F00 back once", Operation::Unblock,
         {{"D024", 0x6F00, 1}}, 3, kSuccess, "4321", "4321", unblockResent, false},
        {"unblock set never answered clearly", Operation::Unblock, {{"D024", 0x6F00, 0}}, 3,
         kOutcomeUnknown, "1234", "1234",
         [](const Bytes&, const Bytes&) {
             return std::vector<Bytes>{PinCommand(0x24, "4321"), ClearApdu()};
         },
         false},
    };
    // clang-format on
    for (const auto& c : cases) {
        if (onStack && !c.onStack) continue;
        SCOPED_TRACE(c.what);
        card1_->ReleaseCard();
        card1_->SetReaderName(rig_->ReaderName());
        auto card = FreshCard();
        card.maxTries = c.maxTries;
        card.userTries = c.operation == Operation::Unblock ? 0 : c.maxTries;
        card.faults = c.faults;
        rig_->Insert(card);
        const ResultCode code = c.operation == Operation::ChangeUser ? ChangeUser("1234", "567890")
                                : c.operation == Operation::ChangeAdmin
                                    ? ChangeAdmin("87654321", "12345678")
                                    : Unblock("4321", "12345678");
        EXPECT_EQ(code, c.code);
        const auto state = rig_->State();
        EXPECT_EQ(S(c.operation == Operation::ChangeAdmin ? state.adminPin : state.userPin),
                  c.pinAfter);
        EXPECT_EQ(RecordPin(state, kUserName, kPassword), c.recordAfter);
        if (c.operation == Operation::ChangeUser) {
            EXPECT_GE(state.userTries + 1, c.maxTries);  // at most one try spent
        }

        const auto log = rig_->Log();
        const std::string& target = c.faults.front().target;
        const auto faulted = std::find_if(log.begin(), log.end(), [&](const Bytes& apdu) {
            return apdu.size() >= 2 && cardsim::ToHex(Bytes{apdu[0], apdu[1]}) == target;
        });
        ASSERT_NE(faulted, log.end());
        EXPECT_EQ(std::vector<Bytes>(faulted + 1, log.end()),
                  c.tail(card.objects.at(0x0E), state.objects.at(0x0E)));
        EXPECT_FALSE(Connected());
    }
}

// ---- the card pulled at every command ----------------------------------------------

// Commands whose answer, when lost, leaves open what the card now holds.
bool ChangesTheCard(const Bytes& apdu) {
    return apdu.size() >= 2 && apdu[0] == 0xD0 &&
           (apdu[1] == 0x1E || apdu[1] == 0x24 || apdu[1] == 0x28 || apdu[1] == 0x3C);
}

// Each operation with the card pulled at each of its commands, once before the
// card carries the command out and once after, before the answer is back. At
// every position: a clean code that never says the new PIN holds when it does
// not (nor the other way round), the connection closed, and a PIN record that
// gives back the PIN the card holds. Two windows are the order of the steps
// themselves: the user PIN change writes the new record before it sets the
// PIN, and the unblock sets the PIN before it rewrites the record; in the
// second the holder is always told that the record was not updated, or that
// the outcome is unknown. In process every position runs; on the real stack
// the commands that change the card or end the verification.
TEST_P(Ops, CardPulledAtEveryCommand) {
    const bool everyCommand = GetParam() != "vpcd";
    for (const Operation operation :
         {Operation::ChangeUser, Operation::ChangeAdmin, Operation::Unblock}) {
        const bool admin = operation == Operation::ChangeAdmin;
        const std::string oldPin = admin ? "12345678" : "1234";
        const std::string newPin = operation == Operation::ChangeUser ? "567890"
                                   : admin                            ? "87654321"
                                                                      : "4321";
        const auto run = [&] {
            return operation == Operation::ChangeUser ? ChangeUser("1234", newPin)
                   : admin                            ? ChangeAdmin(newPin, "12345678")
                                                      : Unblock(newPin, "12345678");
        };
        auto card = FreshCard();
        if (operation == Operation::Unblock) card.userTries = 0;

        // The commands of an undisturbed run, always from a card in process:
        // the real stack carries the very same ones, and this saves it a card.
        std::vector<Bytes> full;
        {
            const auto ownRig = everyCommand ? nullptr : MakeInProcessRig();
            CardRig& clean = ownRig ? *ownRig : *rig_;
            card1_->ReleaseCard();
            card1_->SetReaderName(clean.ReaderName());
            clean.Insert(card);
            ASSERT_EQ(run(), kSuccess);
            full = clean.Log();
        }

        for (unsigned n = 1; n <= full.size(); ++n) {
            if (!everyCommand && !ChangesTheCard(full[n - 1])) continue;
            for (const bool carriedOut : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << static_cast<int>(operation) << ": pulled at command " << n
                             << (carriedOut ? " after carrying it out" : " before"));
                card1_->ReleaseCard();
                card1_->SetReaderName(rig_->ReaderName());
                rig_->Insert(card, {n, carriedOut});
                const ResultCode code = run();
                EXPECT_NE(code, kSuccess);
                EXPECT_FALSE(Connected());
                const auto state = rig_->State();
                const std::string held = S(admin ? state.adminPin : state.userPin);
                ASSERT_TRUE(held == oldPin || held == newPin) << held;
                if (held == newPin) {
                    EXPECT_TRUE(NewPinMayBeInEffect(code)) << code;
                } else {
                    EXPECT_FALSE(NewPinInEffect(code)) << code;
                }

                const auto recorded = RecordPin(state, kUserName, kPassword);
                if (recorded == S(state.userPin)) continue;
                const std::uint8_t ins = full[n - 1][1];
                if (operation == Operation::ChangeUser) {
                    // Between the record write and the set.
                    const bool window = (ins == 0x1E && carriedOut) || (ins == 0x24 && !carriedOut);
                    EXPECT_TRUE(window)
                        << "record " << recorded.value_or("?") << ", card " << S(state.userPin);
                    EXPECT_EQ(recorded, newPin);
                } else if (operation == Operation::Unblock) {
                    // Between the set and the record rewrite.
                    EXPECT_EQ(recorded, oldPin);
                    EXPECT_TRUE(code == kNewPinRecordNotUpdated || code == kOutcomeUnknown) << code;
                } else {
                    ADD_FAILURE() << "the administrator PIN change touched the record";
                }
            }
        }
    }
}

#ifdef TARVIK_APPLET_STACK_TESTS
INSTANTIATE_TEST_SUITE_P(Vpcd, Ops, ::testing::Values("vpcd"));
#else
INSTANTIATE_TEST_SUITE_P(InProcess, Ops, ::testing::Values("inprocess"));
#endif

}  // namespace
}  // namespace tarvik::test
