/*
 * Computes SHA-1 digests. Sha1Init seeds the five-word state, Sha1Update passes bytes to the
 * shared HashUpdate template with Sha1Compress as its block function, and Sha1Final pads through
 * HashPad, writes the state out big-endian and wipes the context. Calls must run Init, then any
 * number of Updates, then Final. Sha1Digest runs that sequence once on a local context.
 */
#include "crypto/Sha1.h"

#include "crypto/HashCore.h"
#include "secure/WipeMemory.h"

namespace tarvik {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline std::uint32_t LoadBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Works on count whole blocks placed one after another. Each block's 16 big-endian words are
// expanded to an 80-word schedule, then run through 80 rounds in four groups of 20, each group
// with its own function and constant. The result is added into state modulo 2^32.
void Sha1Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count != 0; --count, blocks += detail::kHashBlock) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = LoadBe32(blocks + 4 * t);
        // The one-bit rotation here is what distinguishes SHA-1 from SHA-0.
        for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1u;
            } else if (t < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdcu;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6u;
            }
            const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = temp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

std::uint8_t gModuleDigest[20];

}  // namespace

void Sha1Init(Sha1Context& ctx) {
    ctx.state[0] = 0x67452301u;
    ctx.state[1] = 0xefcdab89u;
    ctx.state[2] = 0x98badcfeu;
    ctx.state[3] = 0x10325476u;
    ctx.state[4] = 0xc3d2e1f0u;
    ctx.bitCount[0] = 0;
    ctx.bitCount[1] = 0;
    ctx.pending = 0;
}

void Sha1Update(Sha1Context& ctx, const std::uint8_t* data, std::size_t length) {
    detail::HashUpdate<Sha1Context, Sha1Compress>(ctx, data, length);
}

void Sha1Final(Sha1Context& ctx, std::uint8_t out[20]) {
    detail::HashPad<Sha1Context, Sha1Compress>(ctx, true);
    // Word i goes to out[4i..4i+3], most significant byte first. For example, 0x67452301 becomes
    // 67 45 23 01.
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(ctx.state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(ctx.state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(ctx.state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(ctx.state[i]);
    }
    // The wipe comes only after the digest is copied out, so out keeps it. The context cannot be
    // used again until Sha1Init is called.
    WipeMemory(&ctx, sizeof ctx);
}

std::uint8_t* Sha1Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    // When out is null the result lands in the shared module buffer, so the returned pointer is
    // how the caller finds it.
    if (out == nullptr) out = gModuleDigest;
    Sha1Context ctx;
    Sha1Init(ctx);
    Sha1Update(ctx, data, length);
    Sha1Final(ctx, out);
    return out;
}

}  // namespace tarvik
