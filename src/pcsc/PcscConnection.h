#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/ResultCode.h"
#include "pcsc/CardConnection.h"

namespace tarvik {

class PcscApi;

// A PC/SC error value as a ResultCode. Errors that mean the card or the
// service is gone become 1 ("Kartica nije prisutna"): SCARD_E_NO_SERVICE,
// SCARD_W_REMOVED_CARD, and, as pcsc-lite reports those cases,
// SCARD_E_NO_SMARTCARD (no card at connect), SCARD_F_COMM_ERROR (pcscd died)
// and SCARD_E_NOT_TRANSACTED when the card was then found absent (a card
// pulled during an exchange). Every other value is the code itself, which
// the catalogue shows as "Nedokumentovana greska".
ResultCode PcscErrorToCode(long error, bool cardFoundAbsent = false) noexcept;

// The connection over PC/SC: connects in the given share mode, holds a
// transaction while connected, and exchanges APDUs through fixed buffers.
class PcscConnection : public CardConnection {
public:
    static constexpr std::size_t kBufferSize = 288;
    static constexpr std::size_t kMaxReaderName = 255;

    PcscConnection(PcscApi& api, const std::string& readerName, std::uint32_t shareMode);
    // Disconnects with SCARD_LEAVE_CARD when still connected; never throws.
    ~PcscConnection() override;
    // It holds a PC/SC context and card handle of its own.
    PcscConnection(const PcscConnection&) = delete;
    PcscConnection& operator=(const PcscConnection&) = delete;

    void Connect() override;
    void Disconnect(std::uint32_t disposition) override;
    void Transmit(const std::uint8_t* command, std::size_t offset, std::size_t length,
                  std::size_t expectedLength, std::uint8_t* response, std::size_t responseCapacity,
                  std::size_t& responseLength) override;
    std::uint32_t CardState() override;
    std::string ReaderName() const override;
    void ClearReaderName() override;

    bool IsConnected() const { return connected_; }
    std::uint32_t ActiveProtocol() const { return protocol_; }

private:
    void SetReaderName(const std::string& name);
    // After a failed exchange: wait briefly for the reader to report the card
    // gone (vpcd and real readers notice within a polling period).
    bool CardFoundAbsent();
    // One SCardTransmit into receive_; returns the received length.
    std::size_t Exchange(const std::uint8_t* command, std::size_t length,
                         std::size_t receiveLength);
    void ReleaseQuietly();

    PcscApi* api_;
    std::intptr_t context_ = 0;
    std::intptr_t card_ = 0;
    std::uint32_t protocol_ = 0;
    std::uint32_t headerLength_ = 1;
    std::string readerName_;
    // A name longer than the 255 characters the field holds is never cut into
    // another reader's name or stored as empty ("any reader"): Connect gives 255.
    bool readerNameTooLong_ = false;
    std::uint8_t receive_[kBufferSize] = {};
    std::uint8_t followUp_[kBufferSize] = {};
    std::size_t receiveLength_ = kBufferSize;
    bool connected_ = false;
    std::uint32_t shareMode_;
};

// Over a given PcscApi (tests); the two-argument form of CardConnection.h uses pcsc-lite.
std::unique_ptr<CardConnection> CreateConnection(PcscApi& api, const std::string& readerName,
                                                 const std::string& typeName,
                                                 std::uint32_t shareMode);

}  // namespace tarvik
