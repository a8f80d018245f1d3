#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "applet/AppletDevice.h"
#include "errors/CardDataBlock.h"
#include "errors/ResultCode.h"
#include "pinrecord/PinRecord.h"

namespace tarvik {

// Applet backend objects, one per facade generation. Each counts itself in the
// shared applet device's instance count; the device lives while any of them
// does. Every operation returns a ResultCode and lets no exception out.
class AppletCard {
public:
    AppletCard();
    AppletCard(const AppletCard& other);
    AppletCard& operator=(const AppletCard& other);
    virtual ~AppletCard();

    // Makes a connection for that reader the shared device's connection.
    void SetReaderName(const std::string& readerName);
    // Forgets the remembered card, the reader and the cached objects.
    void ReleaseCard();

    // The caller's byte strings, as the card facade takes them.
    using Bytes = std::span<const std::uint8_t>;

    ResultCode ChangeAdminPin(Bytes newPin, Bytes oldPin);
    // An empty newPin: keep the user PIN the PIN record holds.
    ResultCode UnblockUserPin(Bytes newPin, Bytes userName, Bytes password, Bytes adminPin);

    const CardDataBlock& DataBlock() const { return data_; }

protected:
    CardDataBlock data_;
};

// Generation 2 adds nothing of its own.
using AppletCard2 = AppletCard;

class AppletCard3 : public AppletCard {
public:
    ResultCode ChangeUserPin(Bytes oldPin, Bytes newPin, Bytes userName, Bytes password);
};

// ---- PIN record and format check (exposed for tests) ---------------------
// The record's rules are those of pinrecord/PinRecord.h; these give them the
// applet's codes.

inline constexpr std::uint32_t kDefaultMode = 0;
inline constexpr std::uint32_t kUserMode = 1;

// The record's mask; a label over 32 bytes or a password over 16 throws 67.
void DerivePinMask(const std::uint8_t* label, std::size_t labelLength, const std::uint8_t* password,
                   std::size_t passwordLength, std::uint8_t mask[16]);
// The 9-byte record; mode 0 default, 1 user, anything else throws 140. A PIN
// over 8 bytes throws 67, a signature under 8 bytes 215.
void BuildPinRecord(const std::uint8_t* pin, std::size_t length, const std::uint8_t mask[16],
                    const std::uint8_t* signature, std::size_t signatureLength, std::uint32_t mode,
                    std::uint8_t record[kPinRecordLength]);
// Reads the PIN back from blocks 2 and 5. A record in default mode is opened
// with the default label and password, one in user mode with the given ones.
// pin must hold 8 bytes.
void RecoverUserPin(AppletDevice& device, const std::uint8_t* label, std::size_t labelLength,
                    const std::uint8_t* password, std::size_t passwordLength, std::uint8_t* pin,
                    std::size_t& length);
// Throws 44 unless the format signature on the card is the issuer's over this card's serial.
void VerifyAppletFormat(AppletDevice& device);

}  // namespace tarvik
