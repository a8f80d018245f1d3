#include "applet/AppletChannel.h"

#include <PCSC/pcsclite.h>

#include <cstring>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik {

namespace {

AppletConnectionFactory& Factory() {
    static AppletConnectionFactory factory;
    return factory;
}

}  // namespace

void SetAppletConnectionFactory(AppletConnectionFactory factory) { Factory() = std::move(factory); }

std::unique_ptr<CardConnection> MakeAppletConnection(const std::string& readerName) {
    if (Factory()) return Factory()(readerName);
    return CreateConnection(readerName, "", SCARD_SHARE_SHARED);
}

std::uint16_t StatusWord(const std::uint8_t* buffer, std::size_t offset) {
    return static_cast<std::uint16_t>(buffer[offset] * 256 + buffer[offset + 1]);
}

AppletChannel::AppletChannel() : connection_(MakeAppletConnection("")) {}

AppletChannel::AppletChannel(const AppletChannel& other)
    : connection_(MakeAppletConnection(other.connection_ ? other.connection_->ReaderName()
                                                         : std::string())),
      aid_(other.aid_) {}

AppletChannel::~AppletChannel() = default;

void AppletChannel::SetConnection(std::unique_ptr<CardConnection> connection) {
    connection_ = std::move(connection);
}

void AppletChannel::SendCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                std::uint8_t p2, std::size_t lc, const std::uint8_t* data,
                                std::size_t dataOffset, std::size_t le) {
    // No answer yet: a failure below must not leave the previous command's
    // answer to be taken for this one's, nor its bytes (a PIN record) behind.
    answerLength_ = 0;
    answer_.Wipe();
    // Short APDUs only: Lc and Le are one byte each.
    if ((data != nullptr && lc > 255) || le > 255) throw CardException(kBadLengths, nullptr);
    if (!connection_) throw CardException(kFunctionListFailed, nullptr);
    // The command may carry a PIN.
    SecretArray<kCommandCapacity> command;
    std::size_t length = 0;
    command[length++] = cla;
    command[length++] = ins;
    command[length++] = p1;
    command[length++] = p2;
    if (data != nullptr) {
        command[length++] = static_cast<std::uint8_t>(lc);
        std::memcpy(command.data() + length, data + dataOffset, lc);
        length += lc;
    }
    if (le > 0) command[length++] = static_cast<std::uint8_t>(le);
    try {
        connection_->Transmit(command.data(), 0, length, le, answer_.data(), kAnswerCapacity,
                              answerLength_);
    } catch (...) {
        answerLength_ = 0;
        throw;
    }
    if (answerLength_ > kAnswerCapacity) answerLength_ = 0;
}

namespace {

// Status words begin at 6000. Anything below is a garbled answer, and passed
// on as a code it would read as one of ours: 0000 as success, 003D as "one
// try left".
constexpr std::uint16_t kLowestStatusWord = 0x6000;

}  // namespace

std::uint16_t AppletChannel::LastStatus() const {
    // An answer without a status word is not an answer the card may give.
    if (answerLength_ < 2) throw CardException(kInconsistentCardData, "NO STATUS WORD");
    const std::uint16_t status = StatusWord(answer_.data(), answerLength_ - 2);
    if (status < kLowestStatusWord) throw CardException(kInconsistentCardData, "NO STATUS WORD");
    return status;
}

bool AppletChannel::LastAnswerLeavesOutcomeOpen() const {
    if (answerLength_ < 2) return true;
    const std::uint16_t status = StatusWord(answer_.data(), answerLength_ - 2);
    const std::uint8_t sw1 = static_cast<std::uint8_t>(status >> 8);
    return status < kLowestStatusWord || sw1 == 0x65 || sw1 == 0x6F;
}

void AppletChannel::CheckStatus() const {
    const std::uint16_t status = LastStatus();
    if (status != 0x9000) throw CardException(status, nullptr);
}

}  // namespace tarvik
