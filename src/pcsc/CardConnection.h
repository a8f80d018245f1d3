#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvik {

// A connection to one card through which the applet backend exchanges raw
// APDUs. Failures are thrown as CardException carrying a ResultCode.
class CardConnection {
public:
    virtual ~CardConnection() = default;

    // Locate the card, connect, and hold a PC/SC transaction until Disconnect.
    virtual void Connect() = 0;
    // End the transaction, disconnect with the given disposition, release the
    // context. Does nothing when not connected.
    virtual void Disconnect(std::uint32_t disposition) = 0;
    // Sends length bytes from command + offset; expectedLength is the APDU's Le
    // (0 = none). The answer, status word included, is copied into response
    // (never more than responseCapacity bytes) and its length put in responseLength.
    virtual void Transmit(const std::uint8_t* command, std::size_t offset, std::size_t length,
                          std::size_t expectedLength, std::uint8_t* response,
                          std::size_t responseCapacity, std::size_t& responseLength) = 0;
    // 8 absent, 2 present, 4 anything else.
    virtual std::uint32_t CardState() = 0;
    virtual std::string ReaderName() const = 0;
    virtual void ClearReaderName() = 0;
};

// An empty typeName gives a PcscConnection for readerName with the share mode;
// any other type name gives none.
std::unique_ptr<CardConnection> CreateConnection(const std::string& readerName,
                                                 const std::string& typeName,
                                                 std::uint32_t shareMode);

}  // namespace tarvik
