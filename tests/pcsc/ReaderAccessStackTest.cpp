// ReaderAccess against a real pcscd with the vpcd virtual reader.
#include <gtest/gtest.h>

#include <cstring>

#include "ResetAfterConnect.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/ReaderAccess.h"
#include "support/PcscTestStack.h"

namespace tarvik {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::ResetAfterConnect;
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
    return kSuccess;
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
    ASSERT_EQ(access.ListReaders(names), kPcscOk);
    EXPECT_EQ(names,
              (std::vector<std::string>{PcscStack::ReaderName(0), PcscStack::ReaderName(1)}));

    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(access.ListReaders(buffer, sizeof buffer), kPcscOk);
    const std::string expected =
        PcscStack::ReaderName(0) + '\0' + PcscStack::ReaderName(1) + '\0' + '\0';
    EXPECT_EQ(std::string(buffer, expected.size()), expected);

    // A buffer that holds only the first name gets it whole, never a part of the second.
    const std::size_t small = PcscStack::ReaderName(0).size() + 2 + 5;
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(access.ListReaders(buffer, small), kPcscOk);
    EXPECT_EQ(std::string(buffer, PcscStack::ReaderName(0).size() + 2),
              PcscStack::ReaderName(0) + '\0' + '\0');
    EXPECT_EQ(buffer[small], 'x');
}

TEST_F(ReaderAccessStack, AtrOfTheCardAsLowerCaseText) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    std::string text;
    ASSERT_EQ(AtrCode(card.Reader(), text), kSuccess);
    EXPECT_EQ(text, "3b 68 00 00 00 73 c8 40 13 00 90 00");
    EXPECT_EQ(text.size(), 35u);

    ReaderAccess access;
    std::string again;
    ASSERT_EQ(access.ReadAtrText(again, card.Reader()), kPcscOk);
    EXPECT_EQ(access.AtrText(), text);
    EXPECT_EQ(access.ReaderName(), card.Reader());
}

TEST_F(ReaderAccessStack, LocationFailuresGiveTheirCodes) {
    SimulatedCard card(FixedCardFile(kRow3Atr), 1);
    std::string text = "unchanged";
    // Reader listed but empty.
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(0), text), kCardAbsent);
    // Reader not listed, and a prefix of a listed name is not that name.
    EXPECT_EQ(AtrCode("No Such Reader 00 00", text), kReaderNotFound);
    EXPECT_EQ(AtrCode(PcscStack::ReaderName(1).substr(0, 10), text), kReaderNotFound);
    EXPECT_EQ(text, "unchanged");

    ReaderAccess access;
    std::uint32_t presence = 0;
    std::string name = PcscStack::ReaderName(0);
    ASSERT_EQ(access.LocateCard(presence, name, 0), kPcscOk);
    EXPECT_EQ(presence, kPresenceEmpty);
    EXPECT_EQ(name, PcscStack::ReaderName(0));

    // An empty name means any reader: the one holding the card is found and named.
    name.clear();
    ASSERT_EQ(access.LocateCard(presence, name, 0), kPcscOk);
    EXPECT_EQ(presence, kPresenceCard);
    EXPECT_EQ(name, PcscStack::ReaderName(1));

    std::string reader, type;
    EXPECT_EQ(access.FindCardByName("", "", reader, type), kPcscOk);
    EXPECT_EQ(reader, PcscStack::ReaderName(1));
    EXPECT_EQ(type, "U?");
    EXPECT_EQ(access.FindCardByName("", "Some Card", reader, type), kPcscCardTypeUnknown);
    EXPECT_EQ(PcscStatusToResult(kPcscCardTypeUnknown), kCardNotFound);
    EXPECT_EQ(access.FindCardByName(PcscStack::ReaderName(0), "", reader, type), kPcscNoCard);
}

TEST_F(ReaderAccessStack, AtrLongerThanTheStatusBufferGives20) {
    // 33 bytes: the most an ATR may have, one more than the status buffer.
    SimulatedCard card(
        FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D "
                      "0E 0F 10 11 12 13 14 15"));
    ReaderAccess access;
    std::string text = "unchanged";
    EXPECT_EQ(access.ReadAtrText(text, card.Reader()), kPcscStatusFailed);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(AtrCode(card.Reader(), text), kPcscFailed);
}

TEST_F(ReaderAccessStack, CardResetByAnotherClientIsReadAfterOneReconnect) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    ResetAfterConnect api;
    api.resetsLeft = 1;  // only our first connect is followed by a reset
    ReaderAccess access(api);
    std::string text;
    ASSERT_EQ(access.ReadAtrText(text, card.Reader()), kPcscOk);
    EXPECT_EQ(text, "3b 68 00 00 00 73 c8 40 13 00 90 00");
    EXPECT_EQ(api.reconnects, 1);
    ASSERT_EQ(api.statusResults.size(), 2u);
    EXPECT_EQ(api.statusResults[0], static_cast<LONG>(SCARD_W_RESET_CARD));
}

}  // namespace
}  // namespace tarvik
