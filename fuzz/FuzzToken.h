#pragma once

// The control side of the fuzz PKCS#11 module (fuzz_token_module.cpp). The
// token fuzz target loads the module the way the product loads a vendor's,
// and reaches these entries with dlsym on its own handle to the same file.
#include <cstddef>
#include <cstdint>

// The reader the target names; the module's honest slot carries its name.
inline constexpr const char* kFuzzTokenReader = "Fuzz Reader 00 00";

extern "C" {

// Replay: every call takes its return value, and the counts, lengths, flags,
// handles and values it hands back, from these bytes in turn. Once they are
// used up the token is gone: every call returns CKR_DEVICE_REMOVED. The
// bytes must outlive the operation run on them.
using TarvikFuzzTokenFeedFn = void (*)(const std::uint8_t* data, std::size_t size);

// An honest token, for making seeds: every call succeeds with what this card
// holds, and the bytes that make a replay give the very same answers are
// recorded. A fault makes the n-th call of one function return
// CKR_DEVICE_ERROR instead, as a token whose answer was lost.
struct TarvikFuzzTokenCard {
    const char* serial;  // 16 characters
    const std::uint8_t* signature;
    std::size_t signatureLength;
    const std::uint8_t* key;
    std::size_t keyLength;
    const std::uint8_t* record;
    std::size_t recordLength;
    const char* faultFunction;  // null: none
    unsigned faultOccurrence;
};
using TarvikFuzzTokenRecordFn = void (*)(const TarvikFuzzTokenCard* card);
// The bytes recorded since the last TarvikFuzzTokenRecord.
using TarvikFuzzTokenRecordedFn = std::size_t (*)(const std::uint8_t** data);

}  // extern "C"
