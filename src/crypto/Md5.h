#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// MD5 (RFC 1321) state. Contexts are plain values owned by the caller. The
// input may be PIN material: both finalisations wipe the context, which is
// started again with Md5Init before any further use.
struct Md5Context {
    std::uint32_t state[4];     // chaining words A, B, C, D
    std::uint32_t bitCount[2];  // message length in bits, low word first
    std::uint8_t block[64];     // pending bytes of the current block
    std::uint32_t pending;      // 0..63
};

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, const std::uint8_t* data, std::size_t length);
void Md5Final(Md5Context& ctx, std::uint8_t out[16]);

// The finalisation the card-format signatures were made with: when 56 or more bytes are
// pending it does not spill into a second padding block. The first 56 pending bytes are
// followed directly by the bit count; the 0x80 byte and pending bytes 56.. are not hashed.
// For a pending count of 0..55 the digest is exactly the RFC 1321 one.
void Md5FinalTruncatedTail(Md5Context& ctx, std::uint8_t out[16]);

void Md5Digest(const std::uint8_t* data, std::size_t length, std::uint8_t out[16]);
// Hashes the bytes before the first NUL; the NUL itself is not hashed.
void Md5DigestString(const char* text, std::uint8_t out[16]);
void Md5DigestTruncatedTail(const std::uint8_t* data, std::size_t length, std::uint8_t out[16]);

}  // namespace tarvik
