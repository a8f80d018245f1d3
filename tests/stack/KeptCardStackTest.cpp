// The card kept in a reader from one test to the next (CardInReader), as the
// reader and a PC/SC client see it: a card of the same ATR is swapped in with
// no event in between and answers at once; another ATR, or an empty reader,
// goes through the reader's front door.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/PcscTestStack.h"

namespace tarvik::test {
namespace {

constexpr const char* kAtr = "3B 68 00 00 00 73 C8 40 13 00 90 00";

struct ReaderView {
    bool present = false;
    unsigned events = 0;  // pcsc-lite counts the card's comings and goings here
    std::vector<BYTE> atr;
};

ReaderView Look(const std::string& reader) {
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_EQ(SCardGetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    SCardReleaseContext(context);
    ReaderView view;
    view.present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    view.events = static_cast<unsigned>(state.dwEventState >> 16);
    view.atr.assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
    return view;
}

// The card's answer to one APDU, or nothing when it cannot be reached.
std::optional<std::vector<BYTE>> Answer(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return std::nullopt;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::optional<std::vector<BYTE>> answer;
    if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == SCARD_S_SUCCESS) {
        const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00};
        BYTE buffer[258];
        DWORD length = sizeof buffer;
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        if (SCardTransmit(card, pci, apdu, sizeof apdu, nullptr, buffer, &length) ==
            SCARD_S_SUCCESS)
            answer = std::vector<BYTE>(buffer, buffer + length);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
    return answer;
}

TEST(KeptCard, SameAtrSwapsInPlaceAnotherAtrGoesThroughTheReader) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    const std::string reader = PcscStack::ReaderName(0);

    SimulatedCard& first = CardInReader(FixedCardFile(kAtr, "62 81"));
    ASSERT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x81}));
    const ReaderView before = Look(reader);
    ASSERT_TRUE(before.present);

    SimulatedCard& second = CardInReader(FixedCardFile(kAtr, "62 82"));
    EXPECT_EQ(&second, &first);  // the one simulator of the slot
    EXPECT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x82}));
    const ReaderView swapped = Look(reader);
    EXPECT_TRUE(swapped.present);
    EXPECT_EQ(swapped.events, before.events);  // the reader never saw a card go
    EXPECT_EQ(second.ApduLog(), (std::vector<std::string>{"00A40400"}));  // its own log

    CardInReader(FixedCardFile("3B 02 14 50", "62 83"));
    EXPECT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x83}));
    const ReaderView other = Look(reader);
    EXPECT_TRUE(other.present);
    EXPECT_NE(other.events, before.events);  // out and in again
    EXPECT_EQ(other.atr, (std::vector<BYTE>{0x3B, 0x02, 0x14, 0x50}));

    // A card its test pulled goes in again when the next one is kept.
    second.Pull();
    CardInReader(FixedCardFile(kAtr, "62 84"));
    EXPECT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x84}));

    EmptyReader(0);
    EXPECT_FALSE(Look(reader).present);
    EXPECT_EQ(Answer(reader), std::nullopt);
}

// A simulator made for the slot of a kept card ends that card first: never
// two simulators on one reader.
TEST(KeptCard, ASimulatedCardForTheSlotEndsTheKeptOne) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    const std::string reader = PcscStack::ReaderName(1);
    SimulatedCard& kept = CardInReader(FixedCardFile(kAtr, "62 81"), 1);
    {
        SimulatedCard own(FixedCardFile(kAtr, "62 85"), 1);
        EXPECT_LE(kept.Pid(), 0);
        EXPECT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x85}));
    }
    EXPECT_FALSE(Look(reader).present);
    // The next kept card starts a simulator of its own.
    CardInReader(FixedCardFile(kAtr, "62 86"), 1);
    EXPECT_EQ(Answer(reader), (std::vector<BYTE>{0x62, 0x86}));
    EmptyReader(1);
}

}  // namespace
}  // namespace tarvik::test
