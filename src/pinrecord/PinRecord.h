#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarvik {

// The 9-byte PIN record both kinds of card keep beside the user PIN, so that an
// unblock can set the PIN the holder had: bytes 0..7 the PIN (zero-padded)
// masked with the first 8 bytes of a credential mask and of the card's format
// signature, byte 8 the PIN length with bit 7 telling whose credentials made
// the mask. The backends read and write it; the rules live here alone.
inline constexpr std::size_t kPinRecordLength = 9;
inline constexpr std::size_t kMaxRecordedPin = 8;
inline constexpr std::size_t kPinMaskLength = 16;
inline constexpr std::uint8_t kUserModeFlag = 0x80;

namespace pinrecord {

using Bytes = std::span<const std::uint8_t>;
using MaskView = std::span<const std::uint8_t, kPinMaskLength>;
using RecordView = std::span<const std::uint8_t, kPinRecordLength>;

// Whose credentials masked a record: the holder's user name and password
// (user mode, bit 7 set) or the issuer's default label and password.
enum class Mode { Default, User };

// A label (the user name) and a password, as bytes.
struct Credentials {
    Bytes label;
    Bytes password;

    static Credentials Of(std::string_view label, std::string_view password) noexcept {
        return {{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()},
                {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}};
    }
};

// The mask: MD5 of the label with its ASCII letters upper-cased, a byte 01 and
// the password, hashed up to the first zero byte. The record uses its first
// 8 bytes.
void DeriveMask(const Credentials& credentials, std::span<std::uint8_t, kPinMaskLength> mask);

// The mode a record was written in.
Mode ModeOf(RecordView record) noexcept;

// The credentials that mask a record of that mode: the holder's in user mode,
// the issuer's default ones otherwise. Reading a record back and writing it
// again both follow its mode, so a record in default mode stays readable.
Credentials CredentialsFor(Mode mode, const Credentials& holder,
                           const Credentials& issuerDefault) noexcept;

// The signature masks the 8 PIN bytes of a record: shorter, it cannot.
constexpr bool SignatureCoversPin(std::size_t signatureLength) noexcept {
    return signatureLength >= kMaxRecordedPin;
}

// What keeps a record from being built, checked in this order.
enum class BuildRefusal { None, PinTooLong, SignatureTooShort };

// Writes the record of a PIN of at most 8 bytes; nothing is written when it
// is refused.
BuildRefusal Build(Bytes pin, MaskView mask, Bytes signature, Mode mode,
                   std::span<std::uint8_t, kPinRecordLength> record) noexcept;

// The PIN length the record claims, unless it is more than a record holds
// (then the record was not written by these rules and no byte of it counts).
std::optional<std::size_t> PinLengthOf(RecordView record) noexcept;

// Reads the PIN back into pin and gives its length; every '|' comes back as
// 'D'. Nothing when the length byte claims more than 8 bytes or the signature
// is too short to unmask them; pin is then left as it was.
std::optional<std::size_t> Decode(RecordView record, MaskView mask, Bytes signature,
                                  std::span<std::uint8_t, kMaxRecordedPin> pin) noexcept;

// The issuer's tools store 'D' as '|': a PIN they recorded holds '|' where
// the card holds 'D'. Turns every '|' of the PIN into 'D'.
void PipeAsD(std::span<std::uint8_t> pin) noexcept;

}  // namespace pinrecord
}  // namespace tarvik
