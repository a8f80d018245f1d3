// PcscConnection against a real pcscd with the vpcd virtual reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "ResetAfterConnect.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/PcscConnection.h"
#include "support/PcscTestStack.h"

namespace tarvik {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::ResetAfterConnect;
using test::SimulatedCard;

constexpr const char* kRow3Atr = "3B 68 00 00 00 73 C8 40 13 00 90 00";
constexpr std::uint32_t kShared = SCARD_SHARE_SHARED;

// Runs the body and returns the code of any SecurityException it throws, or kSuccess when it
// returns normally; exceptions of other types pass through and fail the test.
ResultCode CodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return kSuccess;
}

// A seven-byte command: four header bytes, a length byte of 2 and two data bytes, logged by the
// simulated card as "00A40400023F00".
const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

class ConnectionStack : public ::testing::Test {
protected:
    // Skips every test of the fixture when the pcscd stack with the virtual reader cannot be used.
    void SetUp() override {
        if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    }
};

TEST_F(ConnectionStack, ExchangesApdusAndDisconnectsTwiceHarmlessly) {
    SimulatedCard card(FixedCardFile(kRow3Atr, "01 02 90 00"));
    auto connection = CreateConnection(card.Reader(), "", kShared);
    ASSERT_NE(connection, nullptr);
    // A non-empty card type name makes CreateConnection return nullptr rather than throw; the
    // empty name above yields a connection.
    EXPECT_EQ(CreateConnection(card.Reader(), "SomeType", kShared), nullptr);

    connection->Connect();
    std::uint8_t answer[16];
    std::size_t answerLength = 0;
    // The command starts at the offset: the leading byte is never sent.
    std::uint8_t framed[1 + sizeof kSelect] = {0xEE};
    std::copy(std::begin(kSelect), std::end(kSelect), framed + 1);
    // The arguments are the buffer, the offset 1, the command length 7, a zero fourth argument,
    // the answer buffer with its capacity, and the length written back.
    connection->Transmit(framed, 1, sizeof kSelect, 0, answer, sizeof answer, answerLength);
    // The card file answers 01 02 90 00, so four of the sixteen answer bytes are filled.
    ASSERT_EQ(answerLength, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 4),
              (std::vector<std::uint8_t>{1, 2, 0x90, 0x00}));
    // The log holds each received command as uppercase hex without spaces; the 0xEE byte before
    // the offset is not in it.
    EXPECT_EQ(card.ApduLog(), std::vector<std::string>{"00A40400023F00"});
    EXPECT_EQ(connection->CardState(), 4u);  // present and powered

    connection->Disconnect(SCARD_LEAVE_CARD);
    // A second Disconnect on an already disconnected connection completes without an exception.
    EXPECT_EQ(CodeOf([&] { connection->Disconnect(SCARD_LEAVE_CARD); }), kSuccess);
    // Disconnected: no more exchanges, and nothing reaches the card.
    EXPECT_EQ(CodeOf([&] {
                  // After Disconnect, Transmit throws kFunctionListFailed, the same code as before
                  // any Connect.
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kFunctionListFailed);
    // Still one logged command: the refused exchange never reached the card.
    EXPECT_EQ(card.ApduLog().size(), 1u);
}

TEST_F(ConnectionStack, TransmitBeforeConnectGives4AndSendsNothing) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    auto connection = CreateConnection(card.Reader(), "", kShared);
    std::uint8_t answer[16];
    std::size_t answerLength = 0;
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kFunctionListFailed);
    // The refused Transmit left the card's log empty.
    EXPECT_TRUE(card.ApduLog().empty());
}

TEST_F(ConnectionStack, EmptyNameConnectsToTheReaderHoldingTheCard) {
    // The card goes into reader 1, which leaves reader 0 empty for the checks below.
    SimulatedCard card(FixedCardFile(kRow3Atr), 1);
    // With both names empty, Connect searches the readers for one holding a card and stores that
    // reader's name.
    auto connection = CreateConnection("", "", kShared);
    connection->Connect();
    EXPECT_EQ(connection->ReaderName(), PcscStack::ReaderName(1));
    connection->ClearReaderName();
    EXPECT_EQ(connection->ReaderName(), "");

    // A named reader without a card, and a reader that does not exist.
    EXPECT_EQ(CodeOf([] { CreateConnection(PcscStack::ReaderName(0), "", kShared)->Connect(); }),
              kCardAbsent);
    EXPECT_EQ(CodeOf([] { CreateConnection("No Such Reader", "", kShared)->Connect(); }),
              kReaderNotFound);
    // A name longer than the 255 characters the connection holds is refused
    // whole, never cut down to a name that might reach another card.
    const std::string longName = PcscStack::ReaderName(1) + std::string(300, ' ');
    // The 255-character limit is not filled by truncating: the real name plus 300 spaces gives
    // kReaderNotFound, not a connection to reader 1.
    EXPECT_EQ(CodeOf([&] { CreateConnection(longName, "", kShared)->Connect(); }), kReaderNotFound);
}

// The test expects the first Transmit to succeed and the second, while the card is being removed,
// to report kCardAbsent.
TEST_F(ConnectionStack, CardPulledDuringTransmitGives1) {
    SimulatedCard card(FixedCardFile(kRow3Atr), 0, 2);
    auto connection = CreateConnection(card.Reader(), "", kShared);
    connection->Connect();
    std::uint8_t answer[16];
    std::size_t answerLength = 0;
    connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer, answerLength);
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kCardAbsent);
    // And every exchange after it, once pcsc-lite reports the card removed.
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kCardAbsent);
    // Destroying the connection with the card gone must not throw.
}

// The card answers a single byte, too short for a status word, and the connection reports
// kAnswerSizeWrong.
TEST_F(ConnectionStack, MalformedAnswersGive381AndNeverOverflow) {
    SimulatedCard shortCard(FixedCardFile(kRow3Atr, "90"));
    auto connection = CreateConnection(shortCard.Reader(), "", kShared);
    connection->Connect();
    std::uint8_t answer[8] = {};
    std::size_t answerLength = 77;
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kAnswerSizeWrong);
    // A refused answer leaves answerLength at its earlier value, so 77 survives the failed call.
    EXPECT_EQ(answerLength, 77u);
    connection->Disconnect(SCARD_LEAVE_CARD);
    shortCard.Stop();

    SimulatedCard longCard(FixedCardFile(kRow3Atr, "01 02 03 04 05 06 90 00"));
    connection = CreateConnection(longCard.Reader(), "", kShared);
    connection->Connect();
    // Twelve bytes are filled with 0xAA, but only 7 are offered; the card's answer is 8 bytes (six
    // data bytes and 90 00).
    std::uint8_t guarded[8 + 4];
    std::fill(std::begin(guarded), std::end(guarded), 0xAA);
    // Room for 7 of the 8 bytes: refused, and not one byte written past the 7.
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(kSelect, 0, sizeof kSelect, 0, guarded, 7, answerLength);
              }),
              381u);
    for (std::size_t i = 7; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], 0xAA) << i;
    // With capacity exactly 8 the same answer fits and all eight bytes are reported.
    connection->Transmit(kSelect, 0, sizeof kSelect, 0, guarded, 8, answerLength);
    EXPECT_EQ(answerLength, 8u);
}

// ResetAfterConnect resets the card after each connect, so the first BeginTransaction sees
// SCARD_W_RESET_CARD; one Reconnect and a second BeginTransaction recover the connection.
TEST_F(ConnectionStack, CardResetBeforeTheTransactionIsRecoveredWithOneReconnect) {
    SimulatedCard card(FixedCardFile(kRow3Atr));
    ResetAfterConnect api;
    // Built directly over the wrapper so its reconnect count and BeginTransaction results can be
    // inspected.
    PcscConnection connection(api, card.Reader(), kShared);
    connection.Connect();
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_EQ(api.reconnects, 1);
    ASSERT_EQ(api.beginResults.size(), 2u);
    EXPECT_EQ(api.beginResults[0], static_cast<LONG>(SCARD_W_RESET_CARD));
    EXPECT_EQ(api.beginResults[1], SCARD_S_SUCCESS);

    std::uint8_t answer[8];
    std::size_t answerLength = 0;
    connection.Transmit(kSelect, 0, sizeof kSelect, 0, answer, sizeof answer, answerLength);
    // A card file given no answer text returns two bytes here.
    EXPECT_EQ(answerLength, 2u);
}

}  // namespace
}  // namespace tarvik
