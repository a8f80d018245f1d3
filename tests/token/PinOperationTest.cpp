/*
 * Tests the PIN operations of TokenCard and TokenCard3 against the test PKCS#11 token: user PIN
 * change with the record it writes, administrator PIN change, unblock and recovery from that
 * record, length rules, and tries counted from token flags. Most of all, it covers how refused or
 * lost answers and failing logout, close or finalize calls turn into result codes. The fixture
 * prepares the token in SetUp. Each test loads the token state, edits PINs, flags or faults, saves
 * it, runs an operation, and then reads back the PINs, the object labelled "jh" and the call log.
 * Digest, MakeRecord and Decode rebuild the record format so the test can write and check records
 * independently of the code under test.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TokenFixture.h"
#include "errors/CatalogueCodes.h"

namespace tarvik::test {
namespace {

// Caller credentials for personalised records; Digest upper-cases the name before use.
constexpr const char* kUserName = "mpjlslevg";
constexpr const char* kPassword = "58203716";

// Upper-cases ASCII letters only, joins name and password with a 0x01 byte, and returns the
// 16-byte MD5. For example, "ab" and "12" hash "AB", 0x01, "12".
std::array<std::uint8_t, 16> Digest(std::string user, const std::string& password) {
    for (char& c : user) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string text = user + '\x01' + password;
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

// A record as the issuer writes it, for preparing cards.
std::vector<std::uint8_t> MakeRecord(const std::string& pin, const std::array<std::uint8_t, 16>& d,
                                     const std::vector<std::uint8_t>& signature,
                                     bool personalised) {
    // Eight masked PIN bytes and one length byte.
    std::vector<std::uint8_t> record(9);
    for (std::size_t i = 0; i < 8; ++i) {
        // Positions past the PIN's end hold the digest byte alone, as if the PIN had a zero there.
        // Each byte is then masked with the matching signature byte.
        const std::uint8_t p = i < pin.size() ? static_cast<std::uint8_t>(pin[i]) ^ d[i] : d[i];
        record[i] = p ^ signature[i];
    }
    // The PIN length sits in the low 7 bits and 0x80 marks a personalised record. For example,
    // "87654321" personalised gives 8 | 0x80 = 136.
    record[8] = static_cast<std::uint8_t>(pin.size() | (personalised ? 0x80 : 0));
    return record;
}

std::string Decode(const std::vector<std::uint8_t>& record, const std::array<std::uint8_t, 16>& d,
                   const std::vector<std::uint8_t>& signature) {
    std::string pin;
    // The 0x7F mask drops the personalised bit, and the bound of 8 keeps a length field such as 9
    // from reading past the eight PIN bytes.
    for (std::size_t i = 0; i < (record[8] & 0x7Fu) && i < 8; ++i) {
        pin += static_cast<char>(record[i] ^ d[i] ^ signature[i]);
    }
    return pin;
}

class PinTest : public TokenTest {
protected:
    // Every PinTest starts from the prepared token.
    void SetUp() override {
        TokenTest::SetUp();
        Prepare();
    }
    // Both read the saved state, so they show what the token holds after an operation.
    std::string UserPin() { return Load().slots[0].userPin.pin; }
    std::string SoPin() { return Load().slots[0].soPin.pin; }
    // The token's "dp" object supplies the signature bytes that mask the record.
    std::vector<std::uint8_t> Signature() { return ObjectValue("dp"); }
    // Appends a new "jh" object to slot 0 and saves. It starts from the loaded state so PIN
    // changes made by earlier operations are kept.
    void StoreRecord(const std::vector<std::uint8_t>& record) {
        state = Load();
        tt::ObjectState object;
        object.application = "KVR";
        object.label = "jh";
        object.value = record;
        state.slots[0].objects.push_back(object);
        Save();
    }
    // User PIN changes go through TokenCard3; the other operations use TokenCard.
    ResultCode ChangeUser(const std::string& oldPin, const std::string& newPin,
                          const std::string& user = kUserName,
                          const std::string& password = kPassword) {
        return card3.ChangeUserPin(oldPin, newPin, user, password);
    }
    ResultCode ChangeAdmin(const std::string& newPin, const std::string& oldPin) {
        return card.ChangeAdminPin(newPin, oldPin);
    }
    ResultCode Unblock(const std::string& newPin, const std::string& adminPin = kSoPin,
                       const std::string& user = kUserName,
                       const std::string& password = kPassword) {
        return card.UnblockUserPin(newPin, user, password, adminPin);
    }
    // Every opened session was closed and every initialisation finalised.
    void ExpectBalancedSession() {
        EXPECT_EQ(CountCalls("C_OpenSession"), CountCalls("C_CloseSession"));
        EXPECT_EQ(CountCalls("C_Initialize"), CountCalls("C_Finalize"));
    }
    // Back to the prepared token (PINs with all their tries, no record, no
    // faults); the caller adds faults and saves.
    void ResetToken() {
        state = Load();
        auto& slot = state.slots[0];
        slot.userPin = {kUserPin, tt::kMaxTries};
        // Restores both PINs with the full try count, clears the flags and faults, and removes any
        // "jh" record, keeping "dp".
        slot.soPin = {kSoPin, tt::kMaxTries};
        slot.pinFlags.reset();
        std::erase_if(slot.objects, [](const tt::ObjectState& o) { return o.label == "jh"; });
        state.faults.clear();
    }
    // The PIN calls from the first call of `from` on, as the log has them.
    std::vector<std::string> PinCallsFrom(const std::string& from) {
        const auto calls = Calls();
        std::vector<std::string> pinCalls;
        for (auto it = std::find(calls.begin(), calls.end(), from); it != calls.end(); ++it) {
            if (*it == "C_SetPIN" || *it == "C_InitPIN" || *it == "C_Login" || *it == "C_Logout" ||
                *it == "C_GetTokenInfo") {
                pinCalls.push_back(*it);
            }
        }
        return pinCalls;
    }

    TokenCard card;
    TokenCard3 card3;
};

TEST_F(PinTest, ChangeUserPinSetsThePinAndWritesThePersonalisedRecord) {
    EXPECT_EQ(ChangeUser(kUserPin, "87654321"), kSuccess);
    EXPECT_EQ(UserPin(), "87654321");
    const auto record = ObjectValue("jh");
    ASSERT_EQ(record.size(), 9u);
    // 8 + 128: length 8 with the personalised bit.
    EXPECT_EQ(record[8], 8 + 128);
    EXPECT_EQ(Decode(record, Digest(kUserName, kPassword), Signature()), "87654321");
    ExpectBalancedSession();
    // One login for the change and one logout after it.
    EXPECT_EQ(CountCalls("C_Login"), 1);
    EXPECT_EQ(CountCalls("C_Logout"), 1);

    // The user name's letter case does not change the record.
    EXPECT_EQ(ChangeUser("87654321", "87654321", "MPJLSLEVG"), kSuccess);
    EXPECT_EQ(ObjectValue("jh"), record);
}

TEST_F(PinTest, ChangeUserPinPassesABarUnchangedAndZeroBytesOfTheOldPinAs0xAA) {
    state = Load();
    // Built with an explicit length of 4 so the string holds exactly four bytes, including the
    // 0xAA byte.
    state.slots[0].userPin.pin = std::string(
        "12\xAA"
        "4",
        4);
    Save();
    // The explicit length keeps the NUL byte. The token must receive it as 0xAA, the byte stored
    // above, or the login fails.
    EXPECT_EQ(ChangeUser(std::string("12\0"
                                     "4",
                                     4),
                         "56|8"),
              kSuccess);
    // A '|' in a user PIN change reaches the token unchanged, unlike the default-mode unblock
    // below.
    EXPECT_EQ(UserPin(), "56|8");
    EXPECT_EQ(Decode(ObjectValue("jh"), Digest(kUserName, kPassword), Signature()), "56|8");
}

TEST_F(PinTest, LengthRulesRefuseBeforeAnyModuleCall) {
    // 32 characters, so u + "x" is one over the longest name accepted.
    const std::string u(32, 'u');
    struct Case {
        const char* name;
        std::string oldPin, newPin, user, password;
    } cases[] = {
        {"new of 5", kUserPin, "12345", kUserName, kPassword},
        {"new of 7", kUserPin, "1234567", kUserName, kPassword},
        {"old empty", "", "123456", kUserName, kPassword},
        {"old of 9", "123456789", "123456", kUserName, kPassword},
        {"name of 4", kUserPin, "123456", "abcd", kPassword},
        {"name of 33", kUserPin, "123456", u + "x", kPassword},
        {"password of 4", kUserPin, "123456", kUserName, "abcd"},
        {"password of 17", kUserPin, "123456", kUserName, std::string(17, 'p')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChangeUser(c.oldPin, c.newPin, c.user, c.password), kBadLengths) << c.name;
    }
    // Odd lengths and 9 are refused. The 4 and 8 digit administrator PINs used elsewhere in this
    // file are accepted.
    for (const char* newPin : {"123", "12345", "1234567", "123456789"}) {
        EXPECT_EQ(ChangeAdmin(newPin, kSoPin), kBadLengths) << newPin;
    }
    // An administrator PIN of 5, a new PIN of 5, a name of 4, and a password of 17 are each
    // refused for an unblock.
    EXPECT_EQ(Unblock("123456", "12345"), kBadLengths);
    EXPECT_EQ(Unblock("12345"), kBadLengths);
    EXPECT_EQ(Unblock("123456", kSoPin, "abcd"), kBadLengths);
    EXPECT_EQ(Unblock("123456", kSoPin, kUserName, std::string(17, 'p')), kBadLengths);
    // The length checks run before the module is loaded or called.
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(TokenModule::Instance().HasModule());
}

TEST_F(PinTest, WrongPinsCountDownLikeACard) {
    EXPECT_EQ(ChangeUser("9999", "123456"), kUserPinTwoTriesLeft);
    EXPECT_EQ(ChangeUser("9999", "123456"), kUserPinOneTryLeft);
    // The third wrong PIN uses up the last try.
    EXPECT_EQ(ChangeUser("9999", "123456"), kUserPinBlocked);
    // The right PIN no longer helps once the PIN is locked.
    EXPECT_EQ(ChangeUser(kUserPin, "123456"),
              kUserPinBlocked);  // locked: the right PIN no longer helps
    ExpectBalancedSession();
    // No login succeeded, so there was nothing to log out.
    EXPECT_EQ(CountCalls("C_Logout"), 0);  // nobody was logged in

    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), kAdminPinTwoTriesLeft);
    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), kAdminPinOneTryLeft);
    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), kAdminPinBlocked);
    // Failed administrator logins leave the administrator PIN unchanged.
    EXPECT_EQ(SoPin(), kSoPin);
}

TEST_F(PinTest, LoginFailureAnalysisFollowsTheTokenFlags) {
    const CK_FLAGS userLow = CKF_USER_PIN_COUNT_LOW, userFinal = CKF_USER_PIN_FINAL_TRY,
                   userLocked = CKF_USER_PIN_LOCKED;
    const CK_FLAGS soLow = CKF_SO_PIN_COUNT_LOW, soFinal = CKF_SO_PIN_FINAL_TRY,
                   soLocked = CKF_SO_PIN_LOCKED;
    struct Case {
        CK_FLAGS user;
        CK_FLAGS so;
        ResultCode userCode;
        ResultCode adminCode;
    } cases[] = {
        {userLow | userFinal, soLow | soFinal, kUserPinOneTryLeft, kAdminPinOneTryLeft},
        {userLow | userFinal | userLocked, soLow | soFinal | soLocked, kUserPinOneTryLeft,
         kAdminPinOneTryLeft},
        {userLow | userLocked, soLow | soLocked, kUserPinBlocked, kAdminPinBlocked},
        {userLow, soLow, kUserPinTwoTriesLeft, kAdminPinTwoTriesLeft},
        {userLocked, soLocked, kUserPinBlocked, kAdminPinBlocked},
        {userFinal, soFinal, kTokenInfoFailed, kTokenInfoFailed},
        {0, 0, kTokenInfoFailed, kTokenInfoFailed},
        // The other role's flags do not count.
        {soLow | soFinal, userLow | userFinal, kTokenInfoFailed, kTokenInfoFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.user << " " << c.so);
        state = Load();
        // Full tries keep the real counters from deciding; only the flags written here do.
        state.slots[0].userPin.triesLeft = tt::kMaxTries;
        state.slots[0].soPin.triesLeft = tt::kMaxTries;
        state.slots[0].pinFlags = c.user;
        Save();
        EXPECT_EQ(ChangeUser("9999", "123456"), c.userCode);
        state = Load();
        // The user run saved a state, so it is reloaded before the administrator's flags are set.
        state.slots[0].pinFlags = c.so;
        Save();
        EXPECT_EQ(ChangeAdmin("87654321", "00000000"), c.adminCode);
    }
    // The flags cannot be read: 7.
    state = Load();
    state.slots[0].pinFlags.reset();
    state.slots[0].userPin.triesLeft = tt::kMaxTries;
    // Passes two C_GetTokenInfo calls and fails the third, the one that reads the flags after the
    // wrong PIN.
    AddFault("C_GetTokenInfo", "5", 2);  // session opening and format check pass
    Save();
    EXPECT_EQ(ChangeUser("9999", "123456"), kTokenInfoFailed);
}

TEST_F(PinTest, FailedPinChangeGives68And71EvenWhenLogoutFails) {
    for (bool logoutFails : {false, true}) {
        SCOPED_TRACE(logoutFails);
        state = Load();
        state.faults.clear();
        // A C_SetPIN fault that the operations treat as a refusal: the PIN stays and no probe
        // follows.
        AddFault("C_SetPIN", "a0");
        if (logoutFails) AddFault("C_Logout", "5");
        Save();
        ClearLog();
        EXPECT_EQ(ChangeUser(kUserPin, "123456"), kUserPinSetFailed);
        // The logout still runs once after the refused change, and its own failure does not
        // replace the code.
        EXPECT_EQ(CountCalls("C_Logout"), 1);
        EXPECT_EQ(ChangeAdmin("87654321", kSoPin), kAdminPinSetFailed);
        EXPECT_EQ(UserPin(), kUserPin);
        EXPECT_EQ(SoPin(), kSoPin);
    }
}

TEST_F(PinTest, ARecordThatCannotBeWrittenPutsTheOldPinBack) {
    AddFault("C_CreateObject", "5");
    Save();
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), kPinRecordWriteFailed);
    EXPECT_EQ(UserPin(), kUserPin);
    // The second C_SetPIN sets the old PIN back after the record could not be created.
    EXPECT_EQ(CountCalls("C_SetPIN"), 2);
    EXPECT_TRUE(ObjectValue("jh").empty());

    // 94 holds only when the token clearly took the old PIN back. Refused, the
    // set-back leaves the new PIN on the token; with its answer lost, a login
    // tells which PIN the token holds.
    // clang-format off
    struct Case {
        const char* what;
        std::string setBackFault;  // the second C_SetPIN
        ResultCode code;
        const char* pinAfter;
        std::vector<std::string> pinCalls;  // from the set-back on
    } cases[] = {
        {"set-back refused: the token keeps the new PIN", "a2", kNewPinRecordNotUpdated, "123456",
         {"C_SetPIN", "C_Logout"}},
        {"set-back carried out, its answer lost: the old PIN logs in", "30 after", kPinRecordWriteFailed, kUserPin,
         {"C_SetPIN", "C_Logout", "C_GetTokenInfo", "C_Login", "C_Logout"}},
        {"set-back not carried out, its answer lost: the new PIN logs in", "30",
         kNewPinRecordNotUpdated, "123456",
         {"C_SetPIN", "C_Logout", "C_GetTokenInfo", "C_Login", "C_GetTokenInfo", "C_Login",
          "C_Logout"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetToken();
        AddFault("C_CreateObject", "5");
        // Skip 1 and once: only the set-back C_SetPIN fails. Per the case texts, "after" means the
        // change happened before the error was returned.
        AddFault("C_SetPIN", c.setBackFault, 1, 1);
        Save();
        ClearLog();
        EXPECT_EQ(ChangeUser(kUserPin, "123456"), c.code);
        EXPECT_EQ(UserPin(), c.pinAfter);
        // Probing with logins spent no try, or gave back any try it spent.
        EXPECT_EQ(Load().slots[0].userPin.triesLeft, tt::kMaxTries);
        auto pinCalls = PinCallsFrom("C_SetPIN");
        ASSERT_FALSE(pinCalls.empty());
        // Drops the first C_SetPIN, so the list starts at the set-back.
        pinCalls.erase(pinCalls.begin());  // the change itself
        EXPECT_EQ(pinCalls, c.pinCalls);
        ExpectBalancedSession();
    }

    // A failing logout after the set-back does not hide the record's failure.
    ResetToken();
    AddFault("C_CreateObject", "5");
    AddFault("C_Logout", "5");
    Save();
    // The record's failure code survives a failing logout.
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), kPinRecordWriteFailed);
    EXPECT_EQ(UserPin(), kUserPin);
}

// After a change that went through, a failing logout, close or finalize
// leaves the new PIN in effect on a token that was not cleared, and the
// holder is told so rather than that the change failed.
TEST_F(PinTest, CleanupFailuresAfterAChangeTellTheNewPinHolds) {
    for (const char* function : {"C_Logout", "C_CloseSession", "C_Finalize"}) {
        SCOPED_TRACE(function);
        ResetToken();
        // A blocked user PIN, so the unblock below has something to unblock.
        state.slots[0].userPin.triesLeft = 0;
        AddFault(function, "5");
        Save();
        // The unblock needs a record; it is written after the faults so both are saved.
        StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
        const auto restart = [] {
            // A failed close leaves the module initialised; the next
            // operation starts from a fresh load as the dialog's does.
            TokenModule::Instance().ReleaseModule();
            TokenModule::Instance().SetReaderName(kReader);
        };
        // The unblock went through, so a failing cleanup gives this code and the new PIN is in
        // force.
        EXPECT_EQ(Unblock("123456"), kNewPinCardNotCleared);
        EXPECT_EQ(UserPin(), "123456");
        restart();
        EXPECT_EQ(ChangeUser("123456", "654321"), kNewPinCardNotCleared);
        EXPECT_EQ(UserPin(), "654321");
        // The change also rewrote the record with the new PIN before the cleanup failed.
        EXPECT_EQ(Decode(ObjectValue("jh"), Digest(kUserName, kPassword), Signature()), "654321");
        restart();
        EXPECT_EQ(ChangeAdmin("87654321", kSoPin), kNewPinCardNotCleared);
        EXPECT_EQ(SoPin(), "87654321");
        restart();
    }
}

// A cleanup that fails after a failure never replaces it: the holder still
// sees the wrong PIN's "one try left", or the refused change.
TEST_F(PinTest, CleanupFailuresNeverHideTheFirstFailure) {
    struct Case {
        const char* cleanup;
        const char* rv;
    } cleanups[] = {{"C_Logout", "5"}, {"C_CloseSession", "5"}, {"C_Finalize", "6"}};
    for (const Case& c : cleanups) {
        SCOPED_TRACE(c.cleanup);
        ResetToken();
        // Two tries left, so one wrong PIN leaves one. That code must survive the failing cleanup.
        state.slots[0].userPin.triesLeft = 2;
        AddFault(c.cleanup, c.rv);
        Save();
        EXPECT_EQ(ChangeUser("9999", "123456"), kUserPinOneTryLeft);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);

        ResetToken();
        AddFault(c.cleanup, c.rv);
        // Refusals for both the change and the unblock, so each operation fails before the
        // cleanup.
        AddFault("C_SetPIN", "a0");
        AddFault("C_InitPIN", "a2");
        Save();
        // The unblock reads this record before its refused C_InitPIN.
        StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
        EXPECT_EQ(ChangeUser(kUserPin, "123456"), kUserPinSetFailed);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        EXPECT_EQ(ChangeAdmin("87654321", kSoPin), kAdminPinSetFailed);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        // Refused C_InitPIN gives kUserPinInitFailed despite the later cleanup fault.
        EXPECT_EQ(Unblock("123456"), kUserPinInitFailed);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        EXPECT_EQ(UserPin(), kUserPin);
        EXPECT_EQ(SoPin(), kSoPin);
    }
}

// A PIN change whose answer is lost (CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED,
// CKR_TOKEN_NOT_PRESENT, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR,
// CKR_SESSION_CLOSED, or an exception) is settled without risking a try: the
// user PIN change logs out and in with the new PIN, then the old one, each
// only while the flags show neither final try nor locked; the unblock sets the
// PIN once more; the administrator PIN is never probed. Any other failure is
// a refusal and is not probed. What cannot be settled is an outcome unknown.
TEST_F(PinTest, ALostAnswerToAPinChangeIsSettledWithoutRiskingATry) {
    enum class Operation { ChangeUser, ChangeAdmin, Unblock };
    // Lost answer settled by the new PIN. Logout, flags, then one login with the new PIN and a
    // final logout.
    const std::vector<std::string> newLogsIn = {"C_SetPIN", "C_Logout", "C_GetTokenInfo", "C_Login",
                                                "C_Logout"};
    // The new PIN's login fails, so the flags are read again and the old PIN logs in.
    const std::vector<std::string> oldLogsIn = {"C_SetPIN", "C_Logout",       "C_GetTokenInfo",
                                                "C_Login",  "C_GetTokenInfo", "C_Login",
                                                "C_Logout"};
    struct Fault {
        std::string function;
        std::string rv;
        int skip = 0;
        // With skip and times both 0, every call of the function fails.
        int times = 0;  // 0: every call
    };
    // clang-format off
    struct Case {
        const char* what;
        Operation operation;
        std::vector<Fault> faults;
        std::optional<CK_FLAGS> pinFlags;
        ResultCode code;
        const char* pinAfter;  // the PIN the operation changes
        bool recordWritten;
        std::vector<std::string> pinCalls;  // from the first C_SetPIN or C_InitPIN on
    } cases[] = {
        {"carried out, CKR_DEVICE_ERROR back: the new PIN logs in", Operation::ChangeUser,
         {{"C_SetPIN", "30 after"}}, std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"carried out, CKR_DEVICE_REMOVED back", Operation::ChangeUser, {{"C_SetPIN", "32 after"}},
         std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"carried out, CKR_TOKEN_NOT_PRESENT back", Operation::ChangeUser,
         {{"C_SetPIN", "e0 after"}}, std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"carried out, CKR_FUNCTION_FAILED back", Operation::ChangeUser, {{"C_SetPIN", "6 after"}},
         std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"carried out, CKR_GENERAL_ERROR back", Operation::ChangeUser, {{"C_SetPIN", "5 after"}},
         std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"carried out, CKR_SESSION_CLOSED back", Operation::ChangeUser, {{"C_SetPIN", "b0 after"}},
         std::nullopt, kSuccess, "123456", true, newLogsIn},
        {"not carried out, its answer lost: the old PIN logs in", Operation::ChangeUser,
         {{"C_SetPIN", "30"}}, std::nullopt, kUserPinSetFailed, kUserPin, false, oldLogsIn},
        {"an exception out of C_SetPIN", Operation::ChangeUser, {{"C_SetPIN", "throw"}},
         std::nullopt, kUserPinSetFailed, kUserPin, false, oldLogsIn},
        {"the flags show the final try: no login", Operation::ChangeUser,
         {{"C_SetPIN", "30 after"}}, CKF_USER_PIN_FINAL_TRY, kOutcomeUnknown, "123456", false,
         {"C_SetPIN", "C_Logout", "C_GetTokenInfo"}},
        {"the flags show the PIN locked: no login", Operation::ChangeUser,
         {{"C_SetPIN", "30 after"}}, CKF_USER_PIN_LOCKED, kOutcomeUnknown, "123456", false,
         {"C_SetPIN", "C_Logout", "C_GetTokenInfo"}},
        {"the new PIN's login lost too: no third login", Operation::ChangeUser,
         {{"C_SetPIN", "30 after"}, {"C_Login", "30", 1, 1}}, std::nullopt, kOutcomeUnknown,
         "123456", false, {"C_SetPIN", "C_Logout", "C_GetTokenInfo", "C_Login"}},
        {"a refusal is not probed", Operation::ChangeUser, {{"C_SetPIN", "a0"}}, std::nullopt, kUserPinSetFailed,
         kUserPin, false, {"C_SetPIN", "C_Logout"}},
        {"administrator PIN carried out, its answer lost: never probed", Operation::ChangeAdmin,
         {{"C_SetPIN", "30 after"}}, std::nullopt, kOutcomeUnknown, "87654321", false,
         {"C_SetPIN", "C_Logout"}},
        {"administrator PIN not carried out, its answer lost", Operation::ChangeAdmin,
         {{"C_SetPIN", "30"}}, std::nullopt, kOutcomeUnknown, kSoPin, false,
         {"C_SetPIN", "C_Logout"}},
        {"unblock carried out, its answer lost: set once more", Operation::Unblock,
         {{"C_InitPIN", "30 after", 0, 1}}, std::nullopt, kSuccess, "123456", true,
         {"C_InitPIN", "C_InitPIN", "C_Logout"}},
        {"unblock not carried out, its answer lost once", Operation::Unblock,
         {{"C_InitPIN", "30", 0, 1}}, std::nullopt, kSuccess, "123456", true,
         {"C_InitPIN", "C_InitPIN", "C_Logout"}},
        {"unblock never answered clearly", Operation::Unblock, {{"C_InitPIN", "30"}}, std::nullopt,
         kOutcomeUnknown, kUserPin, false, {"C_InitPIN", "C_InitPIN", "C_Logout"}},
        {"unblock refused: not set again", Operation::Unblock, {{"C_InitPIN", "a2"}}, std::nullopt,
         kUserPinInitFailed, kUserPin, false, {"C_InitPIN", "C_Logout"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetToken();
        // Unblock cases start with the user PIN blocked.
        if (c.operation == Operation::Unblock) state.slots[0].userPin.triesLeft = 0;
        for (const Fault& f : c.faults) AddFault(f.function, f.rv, f.skip, f.times);
        // Empty leaves the flags unset; set values force the final-try or locked view.
        state.slots[0].pinFlags = c.pinFlags;
        Save();
        // The record in force before the operation; unblock cases check it is left as it was when
        // nothing was set.
        const auto before = MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true);
        if (c.operation == Operation::Unblock) StoreRecord(before);
        ClearLog();

        const ResultCode code =
            c.operation == Operation::ChangeUser    ? ChangeUser(kUserPin, "123456")
            : c.operation == Operation::ChangeAdmin ? ChangeAdmin("87654321", kSoPin)
                                                    : Unblock("123456");
        EXPECT_EQ(code, c.code);
        // Administrator cases check the administrator PIN; the others check the user PIN.
        EXPECT_EQ(c.operation == Operation::ChangeAdmin ? SoPin() : UserPin(), c.pinAfter);
        const auto record = ObjectValue("jh");
        if (c.recordWritten) {
            EXPECT_EQ(Decode(record, Digest(kUserName, kPassword), Signature()), "123456");
        } else if (c.operation == Operation::Unblock) {
            EXPECT_EQ(record, before);
        } else {
            EXPECT_TRUE(record.empty());
        }
        // Only where the flags were not forced can the try count be expected back at full.
        if (c.operation == Operation::ChangeUser && !c.pinFlags) {
            EXPECT_EQ(Load().slots[0].userPin.triesLeft, tt::kMaxTries);  // any try spent came back
        }
        // Unblock cases start the list at C_InitPIN and the others at C_SetPIN.
        EXPECT_EQ(PinCallsFrom(c.operation == Operation::Unblock ? "C_InitPIN" : "C_SetPIN"),
                  c.pinCalls);
        ExpectBalancedSession();
    }
}

TEST_F(PinTest, ChangeAdminPinNeedsTheSignatureOnly) {
    EXPECT_EQ(ChangeAdmin("87654321", kSoPin), kSuccess);
    EXPECT_EQ(SoPin(), "87654321");
    // Any length of the old administrator PIN is passed on.
    state = Load();
    state.slots[0].soPin.pin = "1234567890AB";
    Save();
    EXPECT_EQ(ChangeAdmin("1234", "1234567890AB"), kSuccess);
    EXPECT_EQ(SoPin(), "1234");

    state = Load();
    // Without the "dp" object there is no signature for the mask.
    std::erase_if(state.slots[0].objects, [](const tt::ObjectState& o) { return o.label == "dp"; });
    Save();
    EXPECT_EQ(ChangeAdmin("12345678", "1234"), kSignatureReadFailed);
    // The user change reports a different code for the same missing signature.
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), kCardSignatureNotFound);
    EXPECT_EQ(SoPin(), "1234");
}

TEST_F(PinTest, UnblockKeepsThePersonalisedFlagAsFound) {
    // Personalised: the caller's credentials mask the new record.
    StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
    state = Load();
    state.slots[0].userPin.triesLeft = 0;
    Save();
    EXPECT_EQ(Unblock("123456"), kSuccess);
    EXPECT_EQ(UserPin(), "123456");
    EXPECT_EQ(Load().slots[0].userPin.triesLeft, tt::kMaxTries);
    auto record = ObjectValue("jh");
    // Length 6 with the personalised bit kept as found.
    EXPECT_EQ(record[8], 6 | 0x80);
    EXPECT_EQ(Decode(record, Digest(kUserName, kPassword), Signature()), "123456");
}

TEST_F(PinTest, UnblockInDefaultModeUsesTheDefaultCredentials) {
    // Whatever the caller passes, a record in default mode stays in default mode.
    StoreRecord(MakeRecord(kUserPin, Digest("FORMATVELMAR", "90417263"), Signature(), false));
    // The record has no personalised bit, so the default credentials mask the new record and the
    // caller's are ignored.
    EXPECT_EQ(Unblock("12|456", kSoPin, "someone", "something"), kSuccess);
    // The token receives 'D' where the PIN has '|', but the record keeps '|'.
    EXPECT_EQ(UserPin(), "12D456");  // the token gets 'D' for '|'
    const auto record = ObjectValue("jh");
    EXPECT_EQ(record[8], 6);
    EXPECT_EQ(Decode(record, Digest("FORMATVELMAR", "90417263"), Signature()), "12|456");

    // Recovery reads the record the same way and sets the PIN the token holds.
    state = Load();
    state.slots[0].userPin.pin = "0000";
    state.slots[0].userPin.triesLeft = 0;
    Save();
    // An empty new PIN means recovery. The PIN is read from the record and set on the token.
    EXPECT_EQ(Unblock("", kSoPin, "someone", "something"), kSuccess);
    EXPECT_EQ(UserPin(), "12D456");
    EXPECT_EQ(ObjectValue("jh"), record);  // recovery does not rewrite the record
}

TEST_F(PinTest, DefaultCredentialsComeFromTheSettings) {
    Settings settings = CurrentSettings();
    settings.defaultLabel = "OTHERLABEL";
    settings.defaultPassword = "11112222";
    SetCurrentSettings(settings);
    // The settings' label and password take the place of the built-in defaults for a default-mode
    // record.
    StoreRecord(MakeRecord("5555", Digest("OTHERLABEL", "11112222"), Signature(), false));
    EXPECT_EQ(Unblock("", kSoPin), kSuccess);
    EXPECT_EQ(UserPin(), "5555");
}

TEST_F(PinTest, RecoveryWithThePersonalisedFlagUsesTheCallersCredentials) {
    StoreRecord(MakeRecord("24681357", Digest(kUserName, kPassword), Signature(), true));
    // Recovery decodes the personalised record with the caller's credentials and sets "24681357".
    EXPECT_EQ(Unblock("", kSoPin), kSuccess);
    EXPECT_EQ(UserPin(), "24681357");
    ExpectBalancedSession();
}

TEST_F(PinTest, UnblockFailures) {
    // No record: 47, and the PIN stays.
    EXPECT_EQ(Unblock("123456"), kPinRecordReadFailed);
    EXPECT_EQ(UserPin(), kUserPin);
    ExpectBalancedSession();

    // A length field beyond the PIN buffer: 215, nothing set.
    auto record = MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true);
    // Length 9 does not fit the eight-byte PIN buffer, so the data is inconsistent.
    record[8] = 0x80 | 9;
    StoreRecord(record);
    EXPECT_EQ(Unblock(""), kInconsistentCardData);
    EXPECT_EQ(UserPin(), kUserPin);
    EXPECT_EQ(CountCalls("C_InitPIN"), 0);

    // Init PIN refused: 110, also when the logout fails as well.
    record[8] = 0x80 | 4;
    state = Load();
    // The last object is the "jh" record StoreRecord appended.
    state.slots[0].objects.back().value = record;
    AddFault("C_InitPIN", "a2");
    Save();
    EXPECT_EQ(Unblock("123456"), kUserPinInitFailed);
    AddFault("C_Logout", "5");
    Save();
    // A failing logout as well does not change the refusal's code.
    EXPECT_EQ(Unblock("123456"), kUserPinInitFailed);
    EXPECT_EQ(UserPin(), kUserPin);

    // Writing the record fails after the PIN was set: the token is unblocked
    // with the new PIN all the same, even when the logout fails.
    state.faults.clear();
    // The PIN is set, but updating the existing record fails.
    AddFault("C_SetAttributeValue", "5");
    AddFault("C_Logout", "5");
    Save();
    EXPECT_EQ(Unblock("123456"), kNewPinRecordNotUpdated);
    EXPECT_EQ(UserPin(), "123456");

    state.faults.clear();
    Save();
    // A wrong administrator PIN on a fresh token costs its first try.
    EXPECT_EQ(Unblock("123456", "87654321"), kAdminPinTwoTriesLeft);
}

TEST_F(PinTest, UnblockAndChangeAdminPin) {
    StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
    const std::string newPin = "654321", user = kUserName, password = kPassword, admin = kSoPin,
                      newAdmin = "11223344";
    // One call unblocks with the user's new PIN and changes the administrator PIN.
    EXPECT_EQ(card.UnblockAndChangeAdminPin(newPin, user, password, admin, newAdmin), kSuccess);
    EXPECT_EQ(UserPin(), newPin);
    EXPECT_EQ(SoPin(), newAdmin);
}

TEST_F(PinTest, AnExceptionInsideLoginIsAFailedLogin) {
    AddFault("C_Login", "throw");
    Save();
    // An exception in C_Login is handled as a failed login, and the flags then cannot be read.
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), kTokenInfoFailed);
    ExpectBalancedSession();
}

// Two operations from two threads never share the module: the second waits
// for the first to close its session.
TEST_F(PinTest, OperationsDoNotOverlap) {
    // A slow C_Login holds the first operation inside its session while the second thread starts.
    AddFault("C_Login", "sleep");
    Save();
    // The module is loaded beforehand so both threads work on the loaded module.
    ASSERT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    ClearLog();
    ResultCode first = 1;
    ResultCode second = 1;
    std::thread a([&] { first = ChangeAdmin("87654321", kSoPin); });
    std::thread b([&] {
        // A head start so the first thread is in its login when the second calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        second = ChangeAdmin("11223344", "87654321");
    });
    a.join();
    b.join();
    EXPECT_EQ(first, kSuccess);
    EXPECT_EQ(second, kSuccess);
    // The second change used the first one's new PIN, so it ran after the first finished.
    EXPECT_EQ(SoPin(), "11223344");
    const auto calls = Calls();
    const auto firstFinalize = std::find(calls.begin(), calls.end(), "C_Finalize");
    ASSERT_NE(firstFinalize, calls.end());
    // Up to the first C_Finalize there was exactly one initialisation and one login, so the two
    // operations did not interleave.
    EXPECT_EQ(std::count(calls.begin(), firstFinalize, "C_Initialize"), 1);
    EXPECT_EQ(std::count(calls.begin(), firstFinalize, "C_Login"), 1);
}

// Signals raised inside a module are not caught: the process ends.
TEST_F(PinTest, AModuleThatCrashesEndsTheProcess) {
    AddFault("C_Login", "crash");
    Save();
    // The "crash" fault raises a signal inside C_Login, and the death test expects the process to
    // end.
    EXPECT_DEATH(ChangeUser(kUserPin, "123456"), "");
}

}  // namespace
}  // namespace tarvik::test
