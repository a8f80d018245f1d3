#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik::detail {

// Buffering, length counting and padding shared by the Merkle-Damgard hashes (MD5, SHA-1).
// Each hash supplies only its compression function, which takes whole 64-byte blocks:
//   void Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t blockCount)
// The context types keep the fields state[], bitCount[2] (low, high), block[64], pending.
constexpr std::size_t kHashBlock = 64;

template <class Context>
inline void AddBitCount(Context& ctx, std::size_t length) {
    // The bit count is a 64-bit quantity held as two words, low first; it wraps modulo 2^64.
    std::uint64_t bits = (std::uint64_t{ctx.bitCount[1]} << 32) | ctx.bitCount[0];
    bits += static_cast<std::uint64_t>(length) << 3;
    ctx.bitCount[0] = static_cast<std::uint32_t>(bits);
    ctx.bitCount[1] = static_cast<std::uint32_t>(bits >> 32);
}

template <class Context, auto Compress>
void HashUpdate(Context& ctx, const std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    AddBitCount(ctx, length);
    if (ctx.pending != 0) {
        const std::size_t room = kHashBlock - ctx.pending;
        if (length < room) {
            std::memcpy(ctx.block + ctx.pending, data, length);
            ctx.pending += static_cast<std::uint32_t>(length);
            return;
        }
        std::memcpy(ctx.block + ctx.pending, data, room);
        Compress(ctx.state, ctx.block, 1);
        data += room;
        length -= room;
        ctx.pending = 0;
    }
    // Whole blocks go straight from the caller's memory; only the tail is copied.
    const std::size_t whole = length / kHashBlock;
    if (whole != 0) {
        Compress(ctx.state, data, whole);
        data += whole * kHashBlock;
        length -= whole * kHashBlock;
    }
    if (length != 0) {
        std::memcpy(ctx.block, data, length);
        ctx.pending = static_cast<std::uint32_t>(length);
    }
}

inline void StoreLength(std::uint8_t* out, std::uint32_t low, std::uint32_t high, bool bigEndian) {
    const std::uint64_t bits = (std::uint64_t{high} << 32) | low;
    for (int i = 0; i < 8; ++i) {
        const int shift = bigEndian ? 56 - 8 * i : 8 * i;
        out[i] = static_cast<std::uint8_t>(bits >> shift);
    }
}

// Standard finalisation: 0x80, zeros up to byte 56 of a block (a second block when fewer
// than 9 bytes are left), then the 64-bit bit count.
template <class Context, auto Compress>
void HashPad(Context& ctx, bool bigEndianLength) {
    std::size_t used = ctx.pending;
    ctx.block[used++] = 0x80;
    if (used > kHashBlock - 8) {
        std::memset(ctx.block + used, 0, kHashBlock - used);
        Compress(ctx.state, ctx.block, 1);
        used = 0;
    }
    std::memset(ctx.block + used, 0, kHashBlock - 8 - used);
    StoreLength(ctx.block + kHashBlock - 8, ctx.bitCount[0], ctx.bitCount[1], bigEndianLength);
    Compress(ctx.state, ctx.block, 1);
    ctx.pending = 0;
}

}  // namespace tarvik::detail
