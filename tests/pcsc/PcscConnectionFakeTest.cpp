// PcscConnection over the scripted fake: protocol headers, the T=0 follow-up,
// buffer bounds and the failure codes of each step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FakePcscApi.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscConnection.h"

namespace tarvik {
namespace {

using test::FakePcscApi;

// Code 0 and an empty detail mean the body threw no SecurityException.
struct Outcome {
    ResultCode code = 0;
    std::string detail;
};

// Other exception types propagate out of the test; a null Detail leaves detail empty.
Outcome Attempt(const std::function<void()>& body) {
    Outcome out;
    try {
        body();
    } catch (const SecurityException& e) {
        out.code = e.GetCode();
        if (e.Detail() != nullptr) out.detail = e.Detail();
    }
    return out;
}

using Bytes = std::vector<BYTE>;

class ConnectionFake : public ::testing::Test {
protected:
    // Every test starts with one reader "R" holding a card with ATR 3B 68.
    ConnectionFake() { api.readers = {{"R", true, {0x3B, 0x68}}}; }

    Bytes Exchange(PcscConnection& c, const Bytes& command, std::size_t le,
                   std::size_t capacity = 300) {
        std::vector<std::uint8_t> answer(capacity);
        std::size_t length = 0;
        c.Transmit(command.data(), 0, command.size(), le, answer.data(), capacity, length);
        // The buffer is trimmed to the length Transmit reports.
        return Bytes(answer.begin(), answer.begin() + static_cast<long>(length));
    }

    FakePcscApi api;
};

TEST_F(ConnectionFake, SendHeaderIsPcscLitesOwnForTheActiveProtocol) {
    // A fresh connection is made per protocol over the same fake, whose protocol field decides
    // what Connect reports.
    for (DWORD protocol : {DWORD{SCARD_PROTOCOL_T0}, DWORD{SCARD_PROTOCOL_T1}}) {
        api.protocol = protocol;
        PcscConnection c(api, "R", SCARD_SHARE_SHARED);
        c.Connect();
        EXPECT_EQ(c.ActiveProtocol(), protocol);
        Exchange(c, {0x00, 0xB0, 0x00, 0x00, 0x10}, 0x10);
        // Compared by pointer identity with pcsc-lite's header constants, not by content.
        EXPECT_EQ(api.sendHeaders.back(),
                  protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1);
    }
}

TEST_F(ConnectionFake, ReceiveLengthFollowsLe) {
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    Exchange(c, {0x00, 0xB0, 0x00, 0x00}, 0);
    Exchange(c, {0x00, 0xB0, 0x00, 0x00, 0x2D}, 0x2D);
    Exchange(c, {0x00, 0xB0, 0x00, 0x00, 0xFF}, 0xFF);
    // Le 0 offers 256 bytes; otherwise Le plus two status bytes, so Le 0x2D offers 47 and 0xFF
    // offers 257.
    EXPECT_EQ(api.receiveLengths, (std::vector<DWORD>{256, 0x2D + 2, 0xFF + 2}));
}

TEST_F(ConnectionFake, T0CommandWithDataAndLeFetchesTheAnswerWithGetResponse) {
    api.protocol = SCARD_PROTOCOL_T0;
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    api.answers = {{0x61, 0x03}, {0x0A, 0x0B, 0x0C, 0x90, 0x00}};
    // Under T=0 the command goes out without its Le; 61 03 then triggers GET RESPONSE for 3 bytes,
    // whose answer is what Exchange returns.
    const Bytes answer = Exchange(c, {0x80, 0xCA, 0x00, 0x00, 0x01, 0x55, 0x03}, 3);
    EXPECT_EQ(answer, (Bytes{0x0A, 0x0B, 0x0C, 0x90, 0x00}));
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[0], (Bytes{0x80, 0xCA, 0x00, 0x00, 0x01, 0x55}));  // Le dropped
    EXPECT_EQ(api.sent[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}));

    // No 61xx: the first answer stands, nothing more is sent.
    api.answers = {{0x6A, 0x82}};
    EXPECT_EQ(Exchange(c, {0x80, 0xCA, 0x00, 0x00, 0x01, 0x55, 0x03}, 3), (Bytes{0x6A, 0x82}));
    // Only the one command was added to sent, now three entries in total.
    EXPECT_EQ(api.sent.size(), 3u);
    // T=1 keeps Le and never sends GET RESPONSE.
    FakePcscApi t1;
    // A fresh fake defaults to T=1 and shares the same reader.
    t1.readers = api.readers;
    PcscConnection c1(t1, "R", SCARD_SHARE_SHARED);
    c1.Connect();
    t1.answers = {{0x61, 0x03}};
    EXPECT_EQ(Exchange(c1, {0x80, 0xCA, 0x00, 0x00, 0x01, 0x55, 0x03}, 3), (Bytes{0x61, 0x03}));
    EXPECT_EQ(t1.sent, (std::vector<Bytes>{{0x80, 0xCA, 0x00, 0x00, 0x01, 0x55, 0x03}}));
}

TEST_F(ConnectionFake, ShortOrOversizedAnswersGive381WithinBounds) {
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    api.answers = {{0x90}, {}, {1, 2, 3, 4, 0x90, 0x00}};
    // A one-byte answer lacks a full status word.
    EXPECT_EQ(Attempt([&] { Exchange(c, {0x00, 0xB0, 0x00, 0x00}, 0); }).code, kAnswerSizeWrong);
    // An empty answer is likewise rejected.
    EXPECT_EQ(Attempt([&] { Exchange(c, {0x00, 0xB0, 0x00, 0x00}, 0); }).code, kAnswerSizeWrong);
    std::uint8_t guarded[8];
    std::memset(guarded, 0xAA, sizeof guarded);
    std::size_t length = 99;
    const Bytes command = {0x00, 0xB0, 0x00, 0x00};
    EXPECT_EQ(Attempt([&] { c.Transmit(command.data(), 0, 4, 0, guarded, 5, length); }).code,
              kAnswerSizeWrong);
    // The 0xAA sentinel shows that no byte reached the caller's five-byte window after a six-byte
    // answer.
    for (auto b : guarded) EXPECT_EQ(b, 0xAA);
    // The length output keeps its prior value on failure.
    EXPECT_EQ(length, 99u);
}

TEST_F(ConnectionFake, ErrorCodes) {
    const std::pair<LONG, ResultCode> cases[] = {
        {SCARD_E_NO_SERVICE, kCardAbsent},
        {SCARD_W_REMOVED_CARD, kCardAbsent},
        {SCARD_E_NO_SMARTCARD, kCardAbsent},
        {SCARD_F_COMM_ERROR, kCardAbsent},
        {SCARD_E_NOT_TRANSACTED, static_cast<ResultCode>(SCARD_E_NOT_TRANSACTED)},
        {SCARD_E_INVALID_HANDLE, static_cast<ResultCode>(SCARD_E_INVALID_HANDLE)},
        {SCARD_E_SHARING_VIOLATION, static_cast<ResultCode>(SCARD_E_SHARING_VIOLATION)},
    };
    // Service loss, removed card, missing card and comm errors become kCardAbsent; other results
    // pass through as their raw value.
    for (const auto& [error, code] : cases)
        EXPECT_EQ(PcscErrorToCode(error), code) << std::hex << error;
    // With the second argument true, NOT_TRANSACTED also becomes kCardAbsent, while INVALID_HANDLE
    // still keeps its value.
    EXPECT_EQ(PcscErrorToCode(SCARD_E_NOT_TRANSACTED, true), kCardAbsent);
    EXPECT_EQ(PcscErrorToCode(SCARD_E_INVALID_HANDLE, true),
              static_cast<ResultCode>(SCARD_E_INVALID_HANDLE));

    // A failed exchange whose card is still present keeps the raw value.
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    api.Fail("Transmit", SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(Attempt([&] {
                  Exchange(c, {0x00, 0xB0, 0x00, 0x00}, 0);
              }).code,
              static_cast<ResultCode>(SCARD_E_NOT_TRANSACTED));
    // Gone by then: 1.
    api.Fail("Transmit", SCARD_E_NOT_TRANSACTED);
    // With the card gone, the same scripted NOT_TRANSACTED is expected to become kCardAbsent.
    api.readers[0].card = false;
    EXPECT_EQ(Attempt([&] { Exchange(c, {0x00, 0xB0, 0x00, 0x00}, 0); }).code, kCardAbsent);
}

TEST_F(ConnectionFake, ConnectFailuresReleaseWhatTheyTook) {
    struct Case {
        const char* what;
        const char* call;
        LONG error;
        int nth;  // which call of that name fails (1-based)
        ResultCode code;
        bool withText;
    };
    const Case cases[] = {
        {"location", "ListReaders", SCARD_E_NO_READERS_AVAILABLE, 1, kPcscFailed, false},
        {"context", "EstablishContext", SCARD_E_NO_SERVICE, 2, kCardAbsent, false},
        {"connect", "Connect", SCARD_E_SHARING_VIOLATION, 1, kSessionOpenFailed, false},
        {"transaction", "BeginTransaction", SCARD_E_SHARING_VIOLATION, 1, kSessionOpenFailed, true},
        {"reconnect after reset", "Reconnect", SCARD_E_NO_SMARTCARD, 1, kSessionOpenFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePcscApi fake;
        fake.readers = api.readers;
        // Earlier calls of that name are scripted as successes so that exactly the nth one fails;
        // for "context" the second EstablishContext fails.
        for (int i = 1; i < c.nth; ++i) fake.results[c.call].push_back(SCARD_S_SUCCESS);
        fake.results[c.call].push_back(c.error);
        // BeginTransaction reports a reset first so that the Reconnect step is reached and fails.
        if (std::string(c.call) == "Reconnect") fake.Fail("BeginTransaction", SCARD_W_RESET_CARD);
        PcscConnection connection(fake, "R", SCARD_SHARE_SHARED);
        const Outcome out = Attempt([&] { connection.Connect(); });
        EXPECT_EQ(out.code, c.code);
        if (c.withText) {
            // The detail must equal pcsc-lite's own text for the error.
            EXPECT_EQ(out.detail, pcsc_stringify_error(c.error));
        }
        EXPECT_FALSE(connection.IsConnected());
        // Zero contexts and cards show that each failing step released the context and card it had
        // taken.
        EXPECT_EQ(fake.contexts, 0);
        EXPECT_EQ(fake.cards, 0);
    }
    // No card in the named reader.
    api.readers[0].card = false;
    PcscConnection connection(api, "R", SCARD_SHARE_SHARED);
    // The default reader now has no card, so the fake's Connect reports SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(Attempt([&] { connection.Connect(); }).code, kCardAbsent);
}

TEST_F(ConnectionFake, DisconnectFailures) {
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    api.Fail("Disconnect", SCARD_E_NO_SERVICE);
    // The fake keeps cards raised on a failed disconnect, and the connection stays connected.
    EXPECT_EQ(Attempt([&] { c.Disconnect(SCARD_LEAVE_CARD); }).code, kCardAbsent);
    EXPECT_TRUE(c.IsConnected());
    api.Fail("ReleaseContext", SCARD_E_INVALID_HANDLE);
    // A failed ReleaseContext still leaves the connection closed, with the raw code.
    EXPECT_EQ(Attempt([&] { c.Disconnect(SCARD_LEAVE_CARD); }).code,
              static_cast<ResultCode>(SCARD_E_INVALID_HANDLE));
    EXPECT_FALSE(c.IsConnected());
    // Closing an already closed connection succeeds without calling the service.
    EXPECT_EQ(Attempt([&] { c.Disconnect(SCARD_LEAVE_CARD); }).code, kSuccess);
    // Two Disconnect calls prove that the third close made none.
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "Disconnect"), 2);

    // The destructor disconnects with the card left as it is, and swallows a failure.
    {
        PcscConnection d(api, "R", SCARD_SHARE_SHARED);
        d.Connect();
        // The destructor meets this scripted failure without letting it escape the scope.
        api.Fail("Disconnect", SCARD_E_INVALID_HANDLE);
    }
    // No call follows the failed Disconnect.
    EXPECT_EQ(api.calls.back(), "Disconnect");
}

TEST_F(ConnectionFake, CardState) {
    PcscConnection c(api, "R", SCARD_SHARE_SHARED);
    c.Connect();
    EXPECT_EQ(c.CardState(), 4u);  // powered: "other"
    api.Fail("Status", SCARD_W_REMOVED_CARD);
    const Outcome out = Attempt([&] { c.CardState(); });
    // A Status failure keeps its raw code and carries the expected detail text.
    EXPECT_EQ(out.code, static_cast<ResultCode>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(out.detail, "CONNECT ERROR");
}

}  // namespace
}  // namespace tarvik
