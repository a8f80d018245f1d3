#pragma once

#include <cstddef>
#include <cstdint>

#include "errors/ResultCode.h"
#include "pinrecord/PinRecord.h"

namespace tarvik {

// The PIN record (object "jh") as the token backend reports it. The record's
// rules are those of pinrecord/PinRecord.h; these give them the token's codes.

// The record's mask from the caller's user name and password. The lengths are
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
