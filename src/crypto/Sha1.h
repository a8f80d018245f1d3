#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// SHA-1 (FIPS 180-1) state. Contexts are plain values owned by the caller.
// Sha1Final wipes the context; Sha1Init starts it again.
struct Sha1Context {
    std::uint32_t state[5];     // h0..h4
    std::uint32_t bitCount[2];  // message length in bits, low word first
    std::uint8_t block[64];     // pending bytes of the current block
    std::uint32_t pending;      // 0..63
};

void Sha1Init(Sha1Context& ctx);
void Sha1Update(Sha1Context& ctx, const std::uint8_t* data, std::size_t length);
void Sha1Final(Sha1Context& ctx, std::uint8_t out[20]);

// One-shot SHA-1. With out == nullptr the digest goes to a 20-byte buffer owned by this
// module, overwritten by the next such call (not safe for concurrent use). Returns the
// address written.
std::uint8_t* Sha1Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out);

}  // namespace tarvik
