/*
 * Computes MD5 digests. Md5Compress runs the 64-step block function, and the shared HashUpdate and
 * HashPad templates supply the buffering, bit counting and padding around it. A context is started
 * with Md5Init, fed any number of times through Md5Update, and closed by Md5Final or
 * Md5FinalTruncatedTail. Each finalisation writes the 16-byte digest and then wipes the whole
 * context. The one-shot helpers run that same sequence on a local context.
 */
#include "crypto/Md5.h"

#include <cstring>

#include "crypto/HashCore.h"
#include "secure/WipeMemory.h"

namespace tarvik {
namespace {

// Called here only with counts from 4 to 23, so both shift amounts stay within 1..31.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
    // Folded into one load by the compiler on little-endian hosts.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The message word and the constant are added first so that they stay off the chain
// that runs through b; the round functions are written in their cheapest equivalent forms.
#define MD5_STEP_F(a, b, c, d, x, s, k) \
    a += (x) + (k);                     \
    a += (d) ^ ((b) & ((c) ^ (d)));     \
    a = Rotl(a, s) + (b)
// Since c & ~d and b & d never share a set bit, adding them one after the other gives the same
// value as OR-ing them, which is the round's choice between c and b by d.
#define MD5_STEP_G(a, b, c, d, x, s, k) \
    a += (x) + (k);                     \
    a += (c) & ~(d);                    \
    a += (b) & (d);                     \
    a = Rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, x, s, k) \
    a += (x) + (k);                     \
    a += (b) ^ (c) ^ (d);               \
    a = Rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, x, s, k) \
    a += (x) + (k);                     \
    a += (c) ^ ((b) | ~(d));            \
    a = Rotl(a, s) + (b)

// Keeps the chaining words in locals across all `count` blocks and stores them back only once at
// the end. Each block is read as sixteen little-endian words and run through four rounds of
// sixteen steps, and each step rotates which of a, b, c, d it updates.
void Md5Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count != 0; --count, blocks += detail::kHashBlock) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = LoadLe32(blocks + 4 * i);
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round one takes the message words in order 0..15; the later rounds use the fixed orders
        // given by their index arguments.
        MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478u);
        MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756u);
        MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070dbu);
        MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceeeu);
        MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0fafu);
        MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62au);
        MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613u);
        MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501u);
        MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8u);
        MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7afu);
        MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1u);
        MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7beu);
        MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122u);
        MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193u);
        MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438eu);
        MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821u);

        MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562u);
        MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340u);
        MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51u);
        MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aau);
        MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105du);
        MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453u);
        MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681u);
        MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
        MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6u);
        MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6u);
        MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87u);
        MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14edu);
        MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905u);
        MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8u);
        MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9u);
        MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8au);

        MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942u);
        MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681u);
        MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122u);
        MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380cu);
        MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44u);
        MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9u);
        MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60u);
        MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70u);
        MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6u);
        MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fau);
        MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085u);
        MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05u);
        MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039u);
        MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5u);
        MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8u);
        MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665u);

        MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244u);
        MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97u);
        MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7u);
        MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039u);
        MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3u);
        MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92u);
        MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47du);
        MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1u);
        MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4fu);
        MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
        MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314u);
        MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1u);
        MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82u);
        MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235u);
        MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
        MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391u);

        // Feed-forward: adding the words saved before the 64 steps is what chains this block to
        // the previous state.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

// The digest is the four chaining words, each written lowest byte first.
void WriteDigest(const Md5Context& ctx, std::uint8_t out[16]) {
    for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, ctx.state[i]);
}

}  // namespace

// A context must pass through here before its first Md5Update, and again after either
// finalisation, since both wipe it.
void Md5Init(Md5Context& ctx) {
    ctx.state[0] = 0x67452301u;
    ctx.state[1] = 0xefcdab89u;
    ctx.state[2] = 0x98badcfeu;
    ctx.state[3] = 0x10325476u;
    ctx.bitCount[0] = 0;
    ctx.bitCount[1] = 0;
    ctx.pending = 0;
}

void Md5Update(Md5Context& ctx, const std::uint8_t* data, std::size_t length) {
    detail::HashUpdate<Md5Context, Md5Compress>(ctx, data, length);
}

// Passes false so the bit count is stored little-endian. The digest is copied to `out` before the
// wipe, so `out` must not lie inside ctx.
void Md5Final(Md5Context& ctx, std::uint8_t out[16]) {
    detail::HashPad<Md5Context, Md5Compress>(ctx, false);
    WriteDigest(ctx, out);
    WipeMemory(&ctx, sizeof ctx);
}

// Example: with 60 bytes pending, message bytes 56..59 are overwritten by the first half of the
// 8-byte bit count and the block is compressed once. With 55 or fewer bytes pending, this defers
// to Md5Final.
void Md5FinalTruncatedTail(Md5Context& ctx, std::uint8_t out[16]) {
    if (ctx.pending < detail::kHashBlock - 8) {
        Md5Final(ctx, out);
        return;
    }
    // No second padding block: the bit count overwrites pending bytes 56..63.
    detail::StoreLength(ctx.block + detail::kHashBlock - 8, ctx.bitCount[0], ctx.bitCount[1],
                        false);
    Md5Compress(ctx.state, ctx.block, 1);
    WriteDigest(ctx, out);
    WipeMemory(&ctx, sizeof ctx);
}

// One-shot form; the local context is wiped by Md5Final before returning.
void Md5Digest(const std::uint8_t* data, std::size_t length, std::uint8_t out[16]) {
    Md5Context ctx;
    Md5Init(ctx);
    Md5Update(ctx, data, length);
    Md5Final(ctx, out);
}

// `text` must be NUL-terminated, since its length comes from strlen.
void Md5DigestString(const char* text, std::uint8_t out[16]) {
    Md5Digest(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), out);
}

// Same sequence as Md5Digest, but closed with the truncated-tail finalisation, so inputs whose
// length mod 64 is 56..63 give a digest that differs from RFC 1321.
void Md5DigestTruncatedTail(const std::uint8_t* data, std::size_t length, std::uint8_t out[16]) {
    Md5Context ctx;
    Md5Init(ctx);
    Md5Update(ctx, data, length);
    Md5FinalTruncatedTail(ctx, out);
}

}  // namespace tarvik
