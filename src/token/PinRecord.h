#pragma once

#include <cstddef>
#include <cstdint>

#include "errors/ResultCode.h"

namespace tarvik {

// The 9-byte PIN record (object "jh"): bytes 0..7 the PIN masked with the first
// 8 bytes of a credential digest D and of the card signature S, byte 8 the PIN
// length with bit 7 telling that D came from the caller's user name and password.
inline constexpr std::size_t kPinRecordLength = 9;
inline constexpr std::uint8_t kPersonalisedFlag = 0x80;
inline constexpr std::size_t kMaxRecordedPin = 8;

// Credential digest D: MD5 of the upper-cased user name (ASCII letters only),
// the byte 0x01 and the password, up to the first zero byte. The lengths are
// bounded by the callers' length rules (at most 32 and 16).
void CredentialDigest(const char* userName, std::size_t userNameLength, const char* password,
                      std::size_t passwordLength, std::uint8_t digest[16]);

// Mode 1 marks the record personalised, modes 0 and 2 leave the flag clear;
// any other mode gives 140, as does a PIN longer than the record holds.
// out receives 10 bytes; bytes 0..8 are the record.
ResultCode ComputePublicHash(const std::uint8_t* pin, std::size_t pinLength,
                             const std::uint8_t d[16], const std::uint8_t s[8],
                             std::uint8_t out[10], int mode);

// The PIN the record holds, with every '|' turned into 'D' (the form in which
// the unblock set it on the token), followed by a zero byte. A length field
// above 8 cannot come from a record we wrote: 215, nothing written.
ResultCode RecoverPin(const std::uint8_t d[16], const std::uint8_t record[kPinRecordLength],
                      const std::uint8_t s[8], std::uint8_t pin[kMaxRecordedPin + 1],
                      std::size_t& pinLength);

}  // namespace tarvik
