// ReaderAccess against a real pcscd with the vpcd virtual reader.
#include <gtest/gtest.h>

#include <cstring>

#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/ReaderAccess.h"
#include "support/PcscTestStack.h"

namespace tarvik {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::SimulatedCard;

constexpr const char* kRow3Atr = "3B 68 00 00 00 73 C8 40 13 00 90 00";

// GetAtrText's code, or 0 with the text.
ResultCode AtrCode(const std::string& reader, std::string& text) {
    std::size_t length = 0;
    try {
        GetAtrText(reader, text, length);
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    EXPECT_EQ(length, text.size());
    return 0;
}

class ReaderAccessStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    }
};

TEST_F(ReaderAccessStack, ListsBothVirtualReadersInBothForms) {
    ReaderAccess access;
    std::vector<std::string> names;
    ASSERT_EQ(access.ListReaders(names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{PcscStack::ReaderName(0), PcscStack::ReaderName(1)}));

    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(access.ListReaders(buffer, sizeof buffer), 0u);
    const std::string expected = PcscStack::ReaderName(0) + '\0' + PcscStack::ReaderName(1) + '\0' + '\0';
    EXPECT_EQ(std::string(buffer, expected.size()), expected);

    // A buffer that holds only the first name gets it whole, never a part of the second.
    const std::size_t small = PcscStack::ReaderName(0).size() + 2 + 5;
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(access.ListReaders(buffer, small), 0u);
    EXPECT_EQ(std::string(buffer, PcscStack::ReaderName(0).size() + 2), PcscStack::ReaderName(0) + '\0' + '\0');
    EXPECT_EQ(buffer[small], 'x');
}

TEST_F(ReaderAccessStack, AtrOfTheCardAsLowerCaseText) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    std::string text;
    ASSERT_EQ(AtrCode(card.Reader(), text), 0u);
    EXPECT_EQ(text, "3b 68 00 00 00 73 c8 40 13 00 90 00");
    EXPECT_EQ(text.size(), 35u);

    ReaderAccess access;
    std::string again;
    ASSERT_EQ(access.ReadAtrText(again, card.Reader()), 0u);
    EXPECT_EQ(access.AtrText(), text);
    EXPECT_EQ(access.ReaderName(), card.Reader());
}

TEST_F(ReaderAccessStack, LocationFailuresGiveTheirCodes) {
    SimulatedCard card(FixedCardFile(kRow3Atr), 1);
    std::string text = "unchanged";
    // Reader listed but empty.
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(0), text), 1u);
    // Reader not listed, and a prefix of a listed name is not that name.
    EXPECT_EQ(AtrCode("No Such Reader 00 00", text), 255u);
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(1).substr(0, 10), text), 255u);
    EXPECT_EQ(text, "unchanged");

    ReaderAccess access;
    std::uint32_t presence = 0;
    std::string name = PcscStack::ReaderName(0);
    ASSERT_EQ(access.LocateCard(presence, name, 0), 0u);
    EXPECT_EQ(presence, kPresenceEmpty);
    EXPECT_EQ(name, PcscStack::ReaderName(0));

    // An empty name means any reader: the one holding the card is found and named.
    name.clear();
    ASSERT_EQ(access.LocateCard(presence, name, 0), 0u);
    EXPECT_EQ(presence, kPresenceCard);
    EXPECT_EQ(name, PcscStack::ReaderName(1));

    std::string reader, type;
    EXPECT_EQ(access.FindCardByName("", "", reader, type), 0u);
    EXPECT_EQ(reader, PcscStack::ReaderName(1));
    EXPECT_EQ(type, "U?");
    EXPECT_EQ(access.FindCardByName("", "Some Card", reader, type), kPcscCardTypeUnknown);
    EXPECT_EQ(PcscStatusToResult(kPcscCardTypeUnknown), 260u);
    EXPECT_EQ(access.FindCardByName(PcscStack::ReaderName(0), "", reader, type), kPcscNoCard);
}

TEST_F(ReaderAccessStack, AtrLongerThanTheStatusBufferGives20) {
    // 33 bytes: the most an ATR may have, one more than the status buffer.
    SimulatedCard card(FixedCardFile(
                            "3B 68 00 00 00 73 C8 40 13 00 90 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D "
                            "0E 0F 10 11 12 13 14 15"));
    ReaderAccess access;
    std::string text = "unchanged";
    EXPECT_EQ(access.ReadAtrText(text, card.Reader()), kPcscStatusFailed);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(AtrCode(card.Reader(), text), 263u);
}

// Forwards to pcsc-lite and, right after our SCardConnect, resets the card
// from a second PC/SC client, as another application would.
class ResetAfterConnect : public PcscApi {
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* c) override { return real.EstablishContext(scope, c); }
    LONG ReleaseContext(SCARDCONTEXT c) override { return real.ReleaseContext(c); }
    LONG ListReaders(SCARDCONTEXT c, char** m, DWORD* l) override { return real.ListReaders(c, m, l); }
    LONG FreeMemory(SCARDCONTEXT c, const void* m) override { return real.FreeMemory(c, m); }
    LONG GetStatusChange(SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* s, DWORD n) override {
        return real.GetStatusChange(c, t, s, n);
    }
    LONG Connect(SCARDCONTEXT c, const char* r, DWORD s, DWORD p, SCARDHANDLE* h, DWORD* a) override {
        const LONG rv = real.Connect(c, r, s, p, h, a);
        if (rv == SCARD_S_SUCCESS && resetsLeft > 0) {
            --resetsLeft;
            SCARDCONTEXT other = 0;
            SCARDHANDLE otherCard = 0;
            DWORD protocol = 0;
            EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
            EXPECT_EQ(SCardConnect(other, r, SCARD_SHARE_SHARED, 3, &otherCard, &protocol), SCARD_S_SUCCESS);
            EXPECT_EQ(SCardReconnect(otherCard, SCARD_SHARE_SHARED, 3, SCARD_RESET_CARD, &protocol),
                      SCARD_S_SUCCESS);
            SCardDisconnect(otherCard, SCARD_LEAVE_CARD);
            SCardReleaseContext(other);
        }
        return rv;
    }
    LONG Reconnect(SCARDHANDLE h, DWORD s, DWORD p, DWORD i, DWORD* a) override {
        ++reconnects;
        return real.Reconnect(h, s, p, i, a);
    }
    LONG Disconnect(SCARDHANDLE h, DWORD d) override { return real.Disconnect(h, d); }
    LONG BeginTransaction(SCARDHANDLE h) override { return real.BeginTransaction(h); }
    LONG EndTransaction(SCARDHANDLE h, DWORD d) override { return real.EndTransaction(h, d); }
    LONG Status(SCARDHANDLE h, char* n, DWORD* nl, DWORD* st, DWORD* p, BYTE* a, DWORD* al) override {
        const LONG rv = real.Status(h, n, nl, st, p, a, al);
        statusResults.push_back(rv);
        return rv;
    }
    LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST* s, const BYTE* c, DWORD cl, SCARD_IO_REQUEST* r,
                  BYTE* resp, DWORD* rl) override {
        return real.Transmit(h, s, c, cl, r, resp, rl);
    }

    PcscApi& real = RealPcscApi();
    int resetsLeft = 1;
    int reconnects = 0;
    std::vector<LONG> statusResults;
};

TEST_F(ReaderAccessStack, CardResetByAnotherClientIsReadAfterOneReconnect) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    ResetAfterConnect api;
    ReaderAccess access(api);
    std::string text;
    ASSERT_EQ(access.ReadAtrText(text, card.Reader()), 0u);
    EXPECT_EQ(text, "3b 68 00 00 00 73 c8 40 13 00 90 00");
    EXPECT_EQ(api.reconnects, 1);
    ASSERT_EQ(api.statusResults.size(), 2u);
    EXPECT_EQ(api.statusResults[0], static_cast<LONG>(SCARD_W_RESET_CARD));
}

}  // namespace
}  // namespace tarvik
