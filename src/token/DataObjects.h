#pragma once

#include <cstddef>

#include "errors/ResultCode.h"

namespace tarvik {

// A kind of data object on a token card: PKCS#11 data objects found by the
// application name, a label and their privacy, each with a size rule.
struct DataObjectKind {
    const char* label;
    bool isPrivate;
    enum class Rule { None, Exactly, OneOfSignature, AtMost } rule;
    std::size_t size;      // for Exactly and AtMost
    ResultCode readCode;   // size rule broken on read
    ResultCode writeCode;  // size rule broken on write
};

inline constexpr int kFirstObjectKind = 1;
inline constexpr int kLastObjectKind = 25;

// The kind's description, or null for a number outside 1..25.
const DataObjectKind* FindObjectKind(int kind) noexcept;

// 0 when length obeys the kind's size rule, else readCode or writeCode.
ResultCode CheckObjectSize(const DataObjectKind& kind, std::size_t length, bool forWrite) noexcept;

// The kinds the PIN operations use.
inline constexpr int kPublicHashKind = 1;     // "jh": the 9-byte PIN record
inline constexpr int kFormatKeyKind = 3;      // "jn": issuer public key (DER)
inline constexpr int kCardSignatureKind = 4;  // "dp": signature over the serial

// Largest value the module is asked for: the read buffer of CKA_VALUE.
inline constexpr std::size_t kObjectReadBuffer = 4095;

}  // namespace tarvik
