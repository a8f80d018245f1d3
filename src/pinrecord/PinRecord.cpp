/*
 * Builds and reads the 9-byte PIN record. DeriveMask hashes credentials into the mask, ModeOf and
 * CredentialsFor choose which credentials apply, Build XORs the PIN with mask and signature, and
 * Decode undoes that XOR.
 */
#include "pinrecord/PinRecord.h"

#include "crypto/Md5.h"
#include "secure/SecretBytes.h"

namespace tarvik::pinrecord {

void DeriveMask(const Credentials& credentials, std::span<std::uint8_t, kPinMaskLength> mask) {
    // Room for label, the 01 separator and password; SecretBytes wipes this text when it leaves
    // scope.
    SecretBytes text =
        SecretBytes::Zeros(credentials.label.size() + 1 + credentials.password.size());
    std::uint8_t* at = text.MutableBytes();
    for (const std::uint8_t c : credentials.label) {
        *at++ = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
    }
    *at++ = 0x01;
    for (const std::uint8_t c : credentials.password) *at++ = c;
    // A zero byte always follows the text: the digest stops at the first one.
    Md5DigestString(text.data(), mask.data());
}

Mode ModeOf(RecordView record) noexcept {
    return (record[8] & kUserModeFlag) != 0 ? Mode::User : Mode::Default;
}

Credentials CredentialsFor(Mode mode, const Credentials& holder,
                           const Credentials& issuerDefault) noexcept {
    return mode == Mode::User ? holder : issuerDefault;
}

BuildRefusal Build(Bytes pin, MaskView mask, Bytes signature, Mode mode,
                   std::span<std::uint8_t, kPinRecordLength> record) noexcept {
    if (pin.size() > kMaxRecordedPin) return BuildRefusal::PinTooLong;
    if (!SignatureCoversPin(signature.size())) return BuildRefusal::SignatureTooShort;
    // Pad bytes past the PIN are 0, so with a 4-byte PIN bytes 4..7 hold mask^signature alone.
    for (std::size_t i = 0; i < kMaxRecordedPin; ++i) {
        const std::uint8_t p = i < pin.size() ? pin[i] : 0;
        record[i] = static_cast<std::uint8_t>(p ^ mask[i] ^ signature[i]);
    }
    // A length of at most 8 fits below bit 7: a 4-byte PIN in user mode gives 0x84.
    record[8] = static_cast<std::uint8_t>(pin.size() | (mode == Mode::User ? kUserModeFlag : 0));
    return BuildRefusal::None;
}

std::optional<std::size_t> PinLengthOf(RecordView record) noexcept {
    // Drops the mode bit: 0x84 gives 4; 0x09 gives 9, which exceeds 8, so nullopt.
    const std::size_t length = record[8] & static_cast<std::uint8_t>(~kUserModeFlag);
    if (length > kMaxRecordedPin) return std::nullopt;
    return length;
}

std::optional<std::size_t> Decode(RecordView record, MaskView mask, Bytes signature,
                                  std::span<std::uint8_t, kMaxRecordedPin> pin) noexcept {
    const std::optional<std::size_t> length = PinLengthOf(record);
    if (!length || !SignatureCoversPin(signature.size())) return std::nullopt;
    for (std::size_t i = 0; i < *length; ++i) {
        // XOR undoes itself, so the same mask and signature restore the bytes; pin bytes past
        // length stay untouched.
        pin[i] = static_cast<std::uint8_t>(record[i] ^ signature[i] ^ mask[i]);
    }
    // Only the decoded bytes are mapped.
    PipeAsD(pin.first(*length));
    return length;
}

void PipeAsD(std::span<std::uint8_t> pin) noexcept {
    for (std::uint8_t& c : pin) {
        if (c == '|') c = 'D';
    }
}

}  // namespace tarvik::pinrecord
