#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "TokenFixture.h"

namespace tarvik::test {
namespace {

constexpr const char* kUserName = "mpjlslevg";
constexpr const char* kPassword = "58203716";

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
    std::vector<std::uint8_t> record(9);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t p = i < pin.size() ? static_cast<std::uint8_t>(pin[i]) ^ d[i] : d[i];
        record[i] = p ^ signature[i];
    }
    record[8] = static_cast<std::uint8_t>(pin.size() | (personalised ? 0x80 : 0));
    return record;
}

std::string Decode(const std::vector<std::uint8_t>& record, const std::array<std::uint8_t, 16>& d,
                   const std::vector<std::uint8_t>& signature) {
    std::string pin;
    for (std::size_t i = 0; i < (record[8] & 0x7Fu) && i < 8; ++i) {
        pin += static_cast<char>(record[i] ^ d[i] ^ signature[i]);
    }
    return pin;
}

class PinTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        Prepare();
    }
    std::string UserPin() { return Load().slots[0].userPin.pin; }
    std::string SoPin() { return Load().slots[0].soPin.pin; }
    std::vector<std::uint8_t> Signature() { return ObjectValue("dp"); }
    void StoreRecord(const std::vector<std::uint8_t>& record) {
        state = Load();
        tt::ObjectState object;
        object.application = "KVR";
        object.label = "jh";
        object.value = record;
        state.slots[0].objects.push_back(object);
        Save();
    }
    ResultCode ChangeUser(const std::string& oldPin, const std::string& newPin,
                          const std::string& user = kUserName,
                          const std::string& password = kPassword) {
        return card3.ChangeUserPin(oldPin.data(), oldPin.size(), newPin.data(), newPin.size(),
                                   user.data(), user.size(), password.data(), password.size());
    }
    ResultCode ChangeAdmin(const std::string& newPin, const std::string& oldPin) {
        return card.ChangeAdminPin(newPin.data(), newPin.size(), oldPin.data(), oldPin.size());
    }
    ResultCode Unblock(const std::string& newPin, const std::string& adminPin = kSoPin,
                       const std::string& user = kUserName,
                       const std::string& password = kPassword) {
        return card.UnblockUserPin(newPin.data(), newPin.size(), user.data(), user.size(),
                                   password.data(), password.size(), adminPin.data(),
                                   adminPin.size());
    }
    void ExpectBalancedSession() {
        EXPECT_EQ(CountCalls("C_OpenSession"), CountCalls("C_CloseSession"));
        EXPECT_EQ(CountCalls("C_Initialize"), CountCalls("C_Finalize"));
    }

    TokenCard card;
    TokenCard3 card3;
};

TEST_F(PinTest, ChangeUserPinSetsThePinAndWritesThePersonalisedRecord) {
    EXPECT_EQ(ChangeUser(kUserPin, "87654321"), 0u);
    EXPECT_EQ(UserPin(), "87654321");
    const auto record = ObjectValue("jh");
    ASSERT_EQ(record.size(), 9u);
    EXPECT_EQ(record[8], 8 + 128);
    EXPECT_EQ(Decode(record, Digest(kUserName, kPassword), Signature()), "87654321");
    ExpectBalancedSession();
    EXPECT_EQ(CountCalls("C_Login"), 1);
    EXPECT_EQ(CountCalls("C_Logout"), 1);

    // The user name's letter case does not change the record.
    EXPECT_EQ(ChangeUser("87654321", "87654321", "MPJLSLEVG"), 0u);
    EXPECT_EQ(ObjectValue("jh"), record);
}

TEST_F(PinTest, ChangeUserPinPassesABarUnchangedAndZeroBytesOfTheOldPinAs0xAA) {
    state = Load();
    state.slots[0].userPin.pin = std::string(
        "12\xAA"
        "4",
        4);
    Save();
    EXPECT_EQ(ChangeUser(std::string("12\0"
                                     "4",
                                     4),
                         "56|8"),
              0u);
    EXPECT_EQ(UserPin(), "56|8");
    EXPECT_EQ(Decode(ObjectValue("jh"), Digest(kUserName, kPassword), Signature()), "56|8");
}

TEST_F(PinTest, LengthRulesRefuseBeforeAnyModuleCall) {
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
        EXPECT_EQ(ChangeUser(c.oldPin, c.newPin, c.user, c.password), 67u) << c.name;
    }
    for (const char* newPin : {"123", "12345", "1234567", "123456789"}) {
        EXPECT_EQ(ChangeAdmin(newPin, kSoPin), 67u) << newPin;
    }
    EXPECT_EQ(Unblock("123456", "12345"), 67u);
    EXPECT_EQ(Unblock("12345"), 67u);
    EXPECT_EQ(Unblock("123456", kSoPin, "abcd"), 67u);
    EXPECT_EQ(Unblock("123456", kSoPin, kUserName, std::string(17, 'p')), 67u);
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(TokenModule::Instance().HasModule());
}

TEST_F(PinTest, WrongPinsCountDownLikeACard) {
    EXPECT_EQ(ChangeUser("9999", "123456"), 62u);
    EXPECT_EQ(ChangeUser("9999", "123456"), 61u);
    EXPECT_EQ(ChangeUser("9999", "123456"), 60u);
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), 60u);  // locked: the right PIN no longer helps
    ExpectBalancedSession();
    EXPECT_EQ(CountCalls("C_Logout"), 0);  // nobody was logged in

    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), 122u);
    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), 121u);
    EXPECT_EQ(ChangeAdmin("87654321", "00000000"), 120u);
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
        {userLow | userFinal, soLow | soFinal, 61, 121},
        {userLow | userFinal | userLocked, soLow | soFinal | soLocked, 61, 121},
        {userLow | userLocked, soLow | soLocked, 60, 120},
        {userLow, soLow, 62, 122},
        {userLocked, soLocked, 60, 120},
        {userFinal, soFinal, 7, 7},
        {0, 0, 7, 7},
        // The other role's flags do not count.
        {soLow | soFinal, userLow | userFinal, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.user << " " << c.so);
        state = Load();
        state.slots[0].userPin.triesLeft = tt::kMaxTries;
        state.slots[0].soPin.triesLeft = tt::kMaxTries;
        state.slots[0].pinFlags = c.user;
        Save();
        EXPECT_EQ(ChangeUser("9999", "123456"), c.userCode);
        state = Load();
        state.slots[0].pinFlags = c.so;
        Save();
        EXPECT_EQ(ChangeAdmin("87654321", "00000000"), c.adminCode);
    }
    // The flags cannot be read: 7.
    state = Load();
    state.slots[0].pinFlags.reset();
    state.slots[0].userPin.triesLeft = tt::kMaxTries;
    AddFault("C_GetTokenInfo", "5", 2);  // session opening and format check pass
    Save();
    EXPECT_EQ(ChangeUser("9999", "123456"), 7u);
}

TEST_F(PinTest, FailedPinChangeGives68And71EvenWhenLogoutFails) {
    for (bool logoutFails : {false, true}) {
        SCOPED_TRACE(logoutFails);
        state = Load();
        state.faults.clear();
        AddFault("C_SetPIN", "a0");
        if (logoutFails) AddFault("C_Logout", "5");
        Save();
        ClearLog();
        EXPECT_EQ(ChangeUser(kUserPin, "123456"), 68u);
        EXPECT_EQ(CountCalls("C_Logout"), 1);
        EXPECT_EQ(ChangeAdmin("87654321", kSoPin), 71u);
        EXPECT_EQ(UserPin(), kUserPin);
        EXPECT_EQ(SoPin(), kSoPin);
    }
}

TEST_F(PinTest, ARecordThatCannotBeWrittenPutsTheOldPinBack) {
    AddFault("C_CreateObject", "5");
    Save();
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), 94u);
    EXPECT_EQ(UserPin(), kUserPin);
    EXPECT_EQ(CountCalls("C_SetPIN"), 2);
    EXPECT_TRUE(ObjectValue("jh").empty());

    // Even when putting it back fails, the result stays 94; a failing logout gives 135.
    state = Load();
    state.faults.clear();
    AddFault("C_CreateObject", "5");
    AddFault("C_SetPIN", "5", 1);
    Save();
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), 94u);
    AddFault("C_Logout", "5");
    state.slots[0].userPin.pin = "123456";
    Save();
    EXPECT_EQ(ChangeUser("123456", "654321"), 135u);
}

TEST_F(PinTest, LogoutAndCloseFailuresReplaceSuccess) {
    struct Case {
        const char* function;
        ResultCode expected;
    } cases[] = {{"C_Logout", 135}, {"C_CloseSession", 130}, {"C_Finalize", 131}};
    std::string pin = kUserPin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        state = Load();
        state.faults.clear();
        AddFault(c.function, "5");
        Save();
        const std::string next = pin == "123456" ? "654321" : "123456";
        EXPECT_EQ(ChangeUser(pin, next), c.expected);
        EXPECT_EQ(UserPin(), next);  // the change itself went through
        pin = next;
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
    }
}

TEST_F(PinTest, ChangeAdminPinNeedsTheSignatureOnly) {
    EXPECT_EQ(ChangeAdmin("87654321", kSoPin), 0u);
    EXPECT_EQ(SoPin(), "87654321");
    // Any length of the old administrator PIN is passed on.
    state = Load();
    state.slots[0].soPin.pin = "1234567890AB";
    Save();
    EXPECT_EQ(ChangeAdmin("1234", "1234567890AB"), 0u);
    EXPECT_EQ(SoPin(), "1234");

    state = Load();
    std::erase_if(state.slots[0].objects, [](const tt::ObjectState& o) { return o.label == "dp"; });
    Save();
    EXPECT_EQ(ChangeAdmin("12345678", "1234"), 48u);
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), 40u);
    EXPECT_EQ(SoPin(), "1234");
}

TEST_F(PinTest, UnblockKeepsThePersonalisedFlagAsFound) {
    // Personalised: the caller's credentials mask the new record.
    StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
    state = Load();
    state.slots[0].userPin.triesLeft = 0;
    Save();
    EXPECT_EQ(Unblock("123456"), 0u);
    EXPECT_EQ(UserPin(), "123456");
    EXPECT_EQ(Load().slots[0].userPin.triesLeft, tt::kMaxTries);
    auto record = ObjectValue("jh");
    EXPECT_EQ(record[8], 6 | 0x80);
    EXPECT_EQ(Decode(record, Digest(kUserName, kPassword), Signature()), "123456");
}

TEST_F(PinTest, UnblockInDefaultModeUsesTheDefaultCredentials) {
    // Whatever the caller passes, a record in default mode stays in default mode.
    StoreRecord(MakeRecord(kUserPin, Digest("FORMATVELMAR", "90417263"), Signature(), false));
    EXPECT_EQ(Unblock("12|456", kSoPin, "someone", "something"), 0u);
    EXPECT_EQ(UserPin(), "12D456");  // the token gets 'D' for '|'
    const auto record = ObjectValue("jh");
    EXPECT_EQ(record[8], 6);
    EXPECT_EQ(Decode(record, Digest("FORMATVELMAR", "90417263"), Signature()), "12|456");

    // Recovery reads the record the same way and sets the PIN the token holds.
    state = Load();
    state.slots[0].userPin.pin = "0000";
    state.slots[0].userPin.triesLeft = 0;
    Save();
    EXPECT_EQ(Unblock("", kSoPin, "someone", "something"), 0u);
    EXPECT_EQ(UserPin(), "12D456");
    EXPECT_EQ(ObjectValue("jh"), record);  // recovery does not rewrite the record
}

TEST_F(PinTest, DefaultCredentialsComeFromTheSettings) {
    Settings settings = CurrentSettings();
    settings.defaultLabel = "OTHERLABEL";
    settings.defaultPassword = "11112222";
    SetCurrentSettings(settings);
    StoreRecord(MakeRecord("5555", Digest("OTHERLABEL", "11112222"), Signature(), false));
    EXPECT_EQ(Unblock("", kSoPin), 0u);
    EXPECT_EQ(UserPin(), "5555");
}

TEST_F(PinTest, RecoveryWithThePersonalisedFlagUsesTheCallersCredentials) {
    StoreRecord(MakeRecord("24681357", Digest(kUserName, kPassword), Signature(), true));
    EXPECT_EQ(Unblock("", kSoPin), 0u);
    EXPECT_EQ(UserPin(), "24681357");
    ExpectBalancedSession();
}

TEST_F(PinTest, UnblockFailures) {
    // No record: 47, and the PIN stays.
    EXPECT_EQ(Unblock("123456"), 47u);
    EXPECT_EQ(UserPin(), kUserPin);
    ExpectBalancedSession();

    // A length field beyond the PIN buffer: 215, nothing set.
    auto record = MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true);
    record[8] = 0x80 | 9;
    StoreRecord(record);
    EXPECT_EQ(Unblock(""), 215u);
    EXPECT_EQ(UserPin(), kUserPin);
    EXPECT_EQ(CountCalls("C_InitPIN"), 0);

    // Init PIN failing: 110, or 135 when the logout fails as well.
    record[8] = 0x80 | 4;
    state = Load();
    state.slots[0].objects.back().value = record;
    AddFault("C_InitPIN", "5");
    Save();
    EXPECT_EQ(Unblock("123456"), 110u);
    AddFault("C_Logout", "5");
    Save();
    EXPECT_EQ(Unblock("123456"), 135u);

    // Writing the record fails: 94 even when the logout fails.
    state.faults.clear();
    AddFault("C_SetAttributeValue", "5");
    AddFault("C_Logout", "5");
    Save();
    EXPECT_EQ(Unblock("123456"), 94u);

    state.faults.clear();
    Save();
    EXPECT_EQ(Unblock("123456", "87654321"), 122u);
}

TEST_F(PinTest, UnblockAndChangeAdminPin) {
    StoreRecord(MakeRecord(kUserPin, Digest(kUserName, kPassword), Signature(), true));
    const std::string newPin = "654321", user = kUserName, password = kPassword, admin = kSoPin,
                      newAdmin = "11223344";
    EXPECT_EQ(card.UnblockAndChangeAdminPin(newPin.data(), newPin.size(), user.data(), user.size(),
                                            password.data(), password.size(), admin.data(),
                                            admin.size(), newAdmin.data(), newAdmin.size()),
              0u);
    EXPECT_EQ(UserPin(), newPin);
    EXPECT_EQ(SoPin(), newAdmin);
}

TEST_F(PinTest, AnExceptionInsideLoginIsAFailedLogin) {
    AddFault("C_Login", "throw");
    Save();
    EXPECT_EQ(ChangeUser(kUserPin, "123456"), 7u);
    ExpectBalancedSession();
}

// Two operations from two threads never share the module: the second waits
// for the first to close its session.
TEST_F(PinTest, OperationsDoNotOverlap) {
    AddFault("C_Login", "sleep");
    Save();
    ASSERT_EQ(TokenModule::Instance().SelectModule(), 0u);
    ClearLog();
    ResultCode first = 1;
    ResultCode second = 1;
    std::thread a([&] { first = ChangeAdmin("87654321", kSoPin); });
    std::thread b([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        second = ChangeAdmin("11223344", "87654321");
    });
    a.join();
    b.join();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(SoPin(), "11223344");
    const auto calls = Calls();
    const auto firstFinalize = std::find(calls.begin(), calls.end(), "C_Finalize");
    ASSERT_NE(firstFinalize, calls.end());
    EXPECT_EQ(std::count(calls.begin(), firstFinalize, "C_Initialize"), 1);
    EXPECT_EQ(std::count(calls.begin(), firstFinalize, "C_Login"), 1);
}

// Signals raised inside a module are not caught: the process ends.
TEST_F(PinTest, AModuleThatCrashesEndsTheProcess) {
    AddFault("C_Login", "crash");
    Save();
    EXPECT_DEATH(ChangeUser(kUserPin, "123456"), "");
}

}  // namespace
}  // namespace tarvik::test
