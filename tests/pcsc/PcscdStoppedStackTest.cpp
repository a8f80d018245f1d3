// What callers see when pcscd goes away: the card connection reports the card
// as absent (1), the short-lived operations a PC/SC failure.
#include <gtest/gtest.h>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/PcscConnection.h"
#include "pcsc/ReaderAccess.h"
#include "support/PcscTestStack.h"

namespace tarvik {
namespace {

using test::FixedCardFile;
using test::PcscStack;
using test::SimulatedCard;

template <typename Body>
ResultCode CodeOf(Body body) {
    try {
        body();
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return kSuccess;
}

TEST(PcscdStopped, EveryOperationReportsItsCode) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    SimulatedCard card(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"));
    auto connection = CreateConnection(card.Reader(), "", SCARD_SHARE_SHARED);
    connection->Connect();
    const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    std::uint8_t answer[8];
    std::size_t answerLength = 0;
    connection->Transmit(select, 0, sizeof select, 0, answer, sizeof answer, answerLength);

    ASSERT_TRUE(PcscStack::StopPcscd());

    // Connected when the service died: the card is gone as far as we can tell.
    EXPECT_EQ(CodeOf([&] {
                  connection->Transmit(select, 0, sizeof select, 0, answer, sizeof answer,
                                       answerLength);
              }),
              kCardAbsent);
    // No context at all: the short-lived operations fail at step 1.
    ReaderAccess access;
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(access.ListReaders(names), kPcscEstablishFailed);
    EXPECT_TRUE(names.empty());
    std::string text;
    std::size_t length = 0;
    EXPECT_EQ(CodeOf([&] { GetAtrText(card.Reader(), text, length); }), 263u);
    EXPECT_EQ(CodeOf([&] { CreateConnection(card.Reader(), "", SCARD_SHARE_SHARED)->Connect(); }),
              kPcscFailed);
    // The destructor's disconnect fails quietly.
    EXPECT_EQ(CodeOf([&] { connection.reset(); }), kSuccess);
}

}  // namespace
}  // namespace tarvik
