/*
 * Drives TokenCard against a simulated token module: each test edits the fixture's state, saves
 * it, opens a session under the module lock, calls the card and checks the result code and the
 * logged module calls. Faults injected by function name make single module calls fail, so each
 * error path is shown to give its own code. SessionTest pairs Open with Close and releases the
 * lock in TearDown; FormatTest wraps the same pairing around VerifyCardFormat. Where a case needs
 * a fresh start, the module is released and the reader name set again.
 */
#include "TokenFixture.h"
#include "errors/CatalogueCodes.h"
#include "token/DataObjects.h"

namespace tarvik::test {
namespace {

// Opens a session under the lock for the object operations and closes it.
class SessionTest : public TokenTest {
protected:
    // Takes the module lock before opening and records that it did, so Unlock and TearDown release
    // it only once, also after a failed Open.
    ResultCode Open() {
        TokenModule::Instance().Lock();
        locked = true;
        return card.OpenSession();
    }
    // Closes first and unlocks afterwards, returning the close result; the lock is released even
    // when closing fails.
    ResultCode Close() {
        const ResultCode code = card.CloseSession();
        Unlock();
        return code;
    }
    void Unlock() {
        if (locked) TokenModule::Instance().Unlock();
        locked = false;
    }
    // Runs even when an ASSERT ends the test early, so a failing test does not leave the module
    // lock held for the next one.
    void TearDown() override {
        Unlock();
        TokenTest::TearDown();
    }
    // Appends a KVR object with the given label to slot 0, filled with length bytes of 0x42, so
    // tests can seed objects of an exact stored size.
    void PutObject(const std::string& label, std::size_t length, bool isPrivate = false) {
        tt::ObjectState object;
        object.application = "KVR";
        object.label = label;
        object.isPrivate = isPrivate;
        object.value.assign(length, 0x42);
        state.slots[0].objects.push_back(object);
    }

    TokenCard card;
    bool locked = false;
};

TEST_F(SessionTest, OpensReadWriteSessionAndClosesWithFinalise) {
    Save();
    ASSERT_EQ(Open(), kSuccess);
    EXPECT_EQ(Close(), kSuccess);
    // The session is closed before finalising: C_CloseSession must be second to last and
    // C_Finalize last.
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2], "C_CloseSession");
    EXPECT_EQ(calls.back(), "C_Finalize");
}

TEST_F(SessionTest, OpeningFailures) {
    struct Case {
        const char* name;
        const char* function;
        const char* fault;
        int skip;
        ResultCode expected;
    } cases[] = {
        {"token info not present", "C_GetTokenInfo", "e0", 0, kCardAbsent},
        {"token info not recognised", "C_GetTokenInfo", "e1", 0, kTokenNotRecognized},
        {"token info other", "C_GetTokenInfo", "5", 0, kTokenInfoFailed},
        {"open session not present", "C_OpenSession", "e0", 0, kCardAbsent},
        {"open session not recognised", "C_OpenSession", "e1", 0, kTokenNotRecognized},
        {"open session other", "C_OpenSession", "b3", 0, kSessionOpenFailed},
        {"initialise fails", "C_Initialize", "5", 0, kCardInitFailed},
        {"initialise throws", "C_Initialize", "throw", 0, kExceptionOccurred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a released module and default state, is selected while no fault is
        // set, then gets its fault and is saved again, so selection succeeds and only the opening
        // meets the fault.
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        state = DefaultState();
        Save();
        ASSERT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
        AddFault(c.function, c.fault, c.skip);
        Save();
        // Clearing the log leaves only the calls made by Open for the checks below.
        ClearLog();
        EXPECT_EQ(Open(), c.expected);
        // A failed Open leaves the lock taken and no session to close, so the lock is released
        // directly.
        Unlock();
        // Failures after initialising still finalise the module, while a failing or throwing
        // C_Initialize leaves nothing to finalise.
        if (std::string(c.function) != "C_Initialize") {
            EXPECT_EQ(Calls().back(), "C_Finalize");
        } else {
            EXPECT_EQ(CountCalls("C_Finalize"), 0);
        }
    }
}

TEST_F(SessionTest, AnotherCardGives9UntilReleased) {
    Save();
    ASSERT_EQ(Open(), kSuccess);
    ASSERT_EQ(Close(), kSuccess);
    // A second open after a successful close meets another serial and is refused, yet the module
    // is still finalised.
    state.slots[0].serial = "TARVIK0000000002";
    Save();
    EXPECT_EQ(Open(), kOtherCardSerial);
    Unlock();
    EXPECT_EQ(Calls().back(), "C_Finalize");
    // Releasing the module and naming the reader again drops the serial seen before, so the new
    // card opens.
    TokenModule::Instance().ReleaseModule();
    TokenModule::Instance().SetReaderName(kReader);
    EXPECT_EQ(Open(), kSuccess);
    EXPECT_EQ(Close(), kSuccess);
}

TEST_F(SessionTest, CloseFailures) {
    struct Case {
        const char* function;
        const char* fault;
        ResultCode expected;
        int finalizeCalls;  // after the close
    } cases[] = {
        {"C_CloseSession", "5", kSessionCloseFailed, 0},
        {"C_CloseSession", "throw", kSessionCloseFailed, 0},
        {"C_Finalize", "6", kFinalizeFailed, 1},
        {"C_Finalize", "throw", kFinalizeFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.fault);
        state = DefaultState();
        AddFault(c.function, c.fault);
        Save();
        ASSERT_EQ(Open(), kSuccess);
        ClearLog();
        EXPECT_EQ(Close(), c.expected);
        // A failing C_CloseSession skips finalising altogether, while a failing or throwing
        // C_Finalize is still called once and reported with its own code.
        EXPECT_EQ(CountCalls("C_Finalize"), c.finalizeCalls);
        // Releasing after each case gives the next case's Open a fresh module, as in the opening
        // failures.
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
    }
}

TEST_F(SessionTest, ObjectSizeRulesOnWriteComeBeforeAnyModuleCall) {
    Save();
    ASSERT_EQ(Open(), kSuccess);
    // 4097 bytes cover the largest length below, so no case reads past the source buffer.
    const std::vector<std::uint8_t> big(4097, 1);
    struct Case {
        int kind;
        std::size_t length;
        ResultCode expected;
    } cases[] = {
        {0, 9, kUnknownObject},
        {26, 9, kUnknownObject},
        {1, 10, kPublicHashSizeWrong},
        {1, 8, kPublicHashSizeWrong},
        {2, 10, kPrivateHashSizeWrong},
        {4, 100, kSignatureSizeWrong},
        {4, 257, kSignatureSizeWrong},
        {12, 1025, kShortPublicDataSizeWrong},
        {13, 2049, kIlluminationDataSizeWrong},
        {14, 2049, kIlluminationDataSizeWrong},
        {15, 2049, kPublicCardDataSizeWrong},
        {16, 1025, kPrivateCardDataSizeWrong},
        {17, 2049, kCertificateSizeWrong},
        {18, 33, kUserNameSizeWrong},
        {19, 17, kPasswordSizeWrong},
        {20, 4097, kPhotoSizeWrong},
        {21, 65, kDomainNameSizeWrong},
        {22, 21, kDomainUserSizeWrong},
        {23, 15, kDomainPasswordSizeWrong},
        {24, 5, kDocumentTypeSizeWrong},
        {25, 9, kApObjectSizeWrong},
    };
    // The log is cleared after opening; an empty log after all cases shows every size check
    // returns before the module is called.
    ClearLog();
    for (const Case& c : cases) {
        EXPECT_EQ(card.WriteDataObject(c.kind, big.data(), c.length), c.expected)
            << c.kind << " " << c.length;
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Close(), kSuccess);
}

TEST_F(SessionTest, WritesCreateThenReplaceAndReadsBack) {
    Save();
    ASSERT_EQ(Open(), kSuccess);
    const std::uint8_t record[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The first write of kind 1 finds no object and creates it; the second finds it and sets its
    // value, one call of each.
    EXPECT_EQ(card.WriteDataObject(1, record, 9), kSuccess);
    const std::uint8_t other[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(card.WriteDataObject(1, other, 9), kSuccess);
    EXPECT_EQ(CountCalls("C_CreateObject"), 1);
    EXPECT_EQ(CountCalls("C_SetAttributeValue"), 1);
    std::uint8_t buffer[kObjectReadBuffer];
    std::size_t length = 0;
    EXPECT_EQ(card.ReadDataObject(1, buffer, sizeof(buffer), length), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + length),
              std::vector<std::uint8_t>(other, other + 9));

    // Kinds 12 and 15 name the same object, with different limits.
    const std::vector<std::uint8_t> pd(1500, 0x33);
    EXPECT_EQ(card.WriteDataObject(15, pd.data(), pd.size()), 0u);
    // 1500 bytes fit kind 15 but not kind 12, where 1025 is already refused on write, so reading
    // the same object as kind 12 fails with 28.
    EXPECT_EQ(card.ReadDataObject(12, buffer, sizeof(buffer), length), 28u);
    EXPECT_EQ(card.ReadDataObject(15, buffer, sizeof(buffer), length), 0u);
    EXPECT_EQ(length, 1500u);
    EXPECT_EQ(Close(), kSuccess);

    // Two objects remain, one per name written; kind 1 is stored as the public KVR object labelled
    // jh, holding the last value.
    const auto saved = Load();
    ASSERT_EQ(saved.slots[0].objects.size(), 2u);
    EXPECT_EQ(saved.slots[0].objects[0].label, "jh");
    EXPECT_FALSE(saved.slots[0].objects[0].isPrivate);
    EXPECT_EQ(saved.slots[0].objects[0].application, "KVR");
    EXPECT_EQ(saved.slots[0].objects[0].value, std::vector<std::uint8_t>(other, other + 9));
}

TEST_F(SessionTest, ReadSizeRulesAndFailures) {
    struct Case {
        const char* name;
        const char* label;
        std::size_t stored;
        int kind;
        const char* function;
        const char* fault;
        ResultCode expected;
    } cases[] = {
        {"record of 8", "jh", 8, 1, nullptr, nullptr, kHashObjectSizeWrong},
        {"record of 10", "jh", 10, 1, nullptr, nullptr, kHashObjectSizeWrong},
        {"signature of 100", "dp", 100, 4, nullptr, nullptr, kCardSignatureSizeWrong},
        {"signature of 256", "dp", 256, 4, nullptr, nullptr, kSuccess},
        {"absent", "xx", 9, 1, nullptr, nullptr, kObjectNotFound},
        {"longer than the read buffer", "jn", 4096, 3, nullptr, nullptr, kObjectReadFailed},
        {"bad kind", "jh", 9, 26, nullptr, nullptr, kUnknownObject},
        {"find init", "jh", 9, 1, "C_FindObjectsInit", "5", kFindInitFailed},
        {"find", "jh", 9, 1, "C_FindObjects", "5", kFindFailed},
        {"find final", "jh", 9, 1, "C_FindObjectsFinal", "5", kFindFinalFailed},
        {"get value", "jh", 9, 1, "C_GetAttributeValue", "5", kObjectReadFailed},
        {"get value throws", "jh", 9, 1, "C_GetAttributeValue", "throw", kObjectReadFailed},
        {"module claims more than the buffer", "jh", 9, 1, "C_GetAttributeValue", "lie",
         kObjectReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = DefaultState();
        PutObject(c.label, c.stored);
        if (c.function != nullptr) AddFault(c.function, c.fault);
        Save();
        ASSERT_EQ(Open(), kSuccess);
        std::uint8_t buffer[kObjectReadBuffer];
        std::size_t length = 0;
        // Each case seeds one object of the given stored size and at most one fault, and a single
        // read must give one code; a 256-byte signature passes where 100 bytes do not.
        EXPECT_EQ(card.ReadDataObject(c.kind, buffer, sizeof(buffer), length), c.expected);
        EXPECT_EQ(Close(), kSuccess);
    }
}

TEST_F(SessionTest, WriteFailures) {
    struct Case {
        bool exists;
        const char* function;
        ResultCode expected;
    } cases[] = {
        {true, "C_SetAttributeValue", kObjectWriteFailed},
        {false, "C_CreateObject", kObjectCreateFailed},
        {false, "C_FindObjectsInit", kFindInitFailed},
    };
    // With the object present the write goes to C_SetAttributeValue, without it to C_CreateObject;
    // a failing search is reported before either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        state = DefaultState();
        if (c.exists) PutObject("jh", 9);
        AddFault(c.function, "5");
        Save();
        ASSERT_EQ(Open(), kSuccess);
        const std::uint8_t record[9] = {};
        EXPECT_EQ(card.WriteDataObject(1, record, 9), c.expected);
        EXPECT_EQ(Close(), kSuccess);
    }
}

// A module that refuses to change a data object's value (as SoftHSM2 does)
// gets the object replaced; the card keeps exactly one either way.
TEST_F(SessionTest, ReadOnlyValueIsReplacedByANewObject) {
    // jh is seeded before jn; afterwards jn comes first and the new jh follows, showing the old
    // object was removed and a new one appended.
    PutObject("jh", 9);
    PutObject("jn", 5);
    AddFault("C_SetAttributeValue", "10");  // CKR_ATTRIBUTE_READ_ONLY
    Save();
    ASSERT_EQ(Open(), kSuccess);
    const std::uint8_t record[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(card.WriteDataObject(1, record, 9), kSuccess);
    std::uint8_t buffer[kObjectReadBuffer];
    std::size_t length = 0;
    EXPECT_EQ(card.ReadDataObject(1, buffer, sizeof(buffer), length), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + length),
              std::vector<std::uint8_t>(record, record + 9));
    EXPECT_EQ(Close(), kSuccess);
    auto saved = Load();
    ASSERT_EQ(saved.slots[0].objects.size(), 2u);
    EXPECT_EQ(saved.slots[0].objects[0].label, "jn");
    EXPECT_EQ(saved.slots[0].objects[1].value, std::vector<std::uint8_t>(record, record + 9));

    // The old object cannot be removed: the new one goes, the old value stays.
    state = saved;
    // With C_DestroyObject failing, the old object stays; the second destroy call removes the new
    // object again, leaving two objects and the previous value.
    AddFault("C_DestroyObject", "5", 0, 1);
    Save();
    ClearLog();
    ASSERT_EQ(Open(), kSuccess);
    const std::uint8_t other[9] = {};
    EXPECT_EQ(card.WriteDataObject(1, other, 9), kObjectWriteFailed);
    EXPECT_EQ(Close(), kSuccess);
    EXPECT_EQ(CountCalls("C_DestroyObject"), 2);
    saved = Load();
    ASSERT_EQ(saved.slots[0].objects.size(), 2u);
    EXPECT_EQ(saved.slots[0].objects[1].value, std::vector<std::uint8_t>(record, record + 9));
}

TEST_F(SessionTest, PrivateObjectsAreNotFoundAsPublicKinds) {
    PutObject("jh", 9, true);
    Save();
    ASSERT_EQ(Open(), kSuccess);
    std::uint8_t buffer[kObjectReadBuffer];
    std::size_t length = 0;
    // The object is private, so the search for the public kind 1 object finds nothing and the read
    // ends with 13.
    EXPECT_EQ(card.ReadDataObject(1, buffer, sizeof(buffer), length), 13u);
    EXPECT_EQ(Close(), kSuccess);
}

class FormatTest : public SessionTest {
protected:
    // Open and Close results are checked here, so the returned code is that of the format check
    // alone.
    ResultCode Verify() {
        EXPECT_EQ(Open(), kSuccess);
        const ResultCode code = card.VerifyCardFormat();
        EXPECT_EQ(Close(), kSuccess);
        return code;
    }
};

TEST_F(FormatTest, AcceptsTheIssuerFormatForEveryKeySize) {
    for (const char* bits : {"1024", "2048", "4096"}) {
        SCOPED_TRACE(bits);
        state = DefaultState();
        // Each key size gets fresh state before Prepare, so no objects carry over between cases.
        Prepare(std::string("--bits ") + bits);
        EXPECT_EQ(Verify(), kSuccess);
    }
}

TEST_F(FormatTest, RefusesWhatTheIssuerDidNotWrite) {
    struct Case {
        const char* name;
        const char* prepare;
        ResultCode expected;
    } cases[] = {
        {"no signature", "--skip-signature", kCardSignatureNotFound},
        {"signature of 100 bytes", "--signature-length 100", kCardSignatureReadFailed},
        {"signature over another serial", "--sign-serial TARVIK0000000002", kCardSignatureInvalid},
        {"signature length differs from the key", "--signature-length 256", kCardSignatureInvalid},
        {"no key", "--skip-key", kIssuerKeyNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = DefaultState();
        // Each option spoils one part of the prepared card and must map to its own code.
        Prepare(c.prepare);
        EXPECT_EQ(Verify(), c.expected);
    }
}

TEST_F(FormatTest, ReadFailuresOfSerialAndKey) {
    Prepare();
    AddFault("C_GetTokenInfo", "5", 1);  // the session opening passes, the refresh fails
    Save();
    EXPECT_EQ(Verify(), kSerialReadFailed);

    // Clearing the faults keeps the GetTokenInfo fault from also applying, so only the key read
    // fails.
    state.faults.clear();
    AddFault("C_GetAttributeValue", "5", 1);  // the signature reads, the key does not
    Save();
    EXPECT_EQ(Verify(), kIssuerKeyReadFailed);
}

TEST_F(FormatTest, ASignatureCopiedToAnotherCardIsRefused) {
    Prepare();
    EXPECT_EQ(Verify(), kSuccess);
    // Same objects, another serial: the module is released, as between dialog runs.
    state.slots[0].serial = "TARVIK0000000002";
    Save();
    // Without the release, the next Open would meet another serial and be refused before the
    // signature is checked.
    TokenModule::Instance().ReleaseModule();
    TokenModule::Instance().SetReaderName(kReader);
    EXPECT_EQ(Verify(), kCardSignatureInvalid);
}

}  // namespace
}  // namespace tarvik::test
