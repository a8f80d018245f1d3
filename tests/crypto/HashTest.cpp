/*
 * Tests MD5 under both its plain and its truncated-tail finalisation, and SHA-1, against vector
 * files and OpenSSL, with each message split across Update calls in four ways. FeedMessage does
 * the splitting; Md5Hex and the SHA-1 loops run Init, Update and Final over it.
 * ReferenceTruncatedTail rebuilds the truncated-tail digest from OpenSSL's MD5 block function, so
 * that finalisation is checked by a second, separate route. Further tests cover Md5DigestString
 * stopping at a zero byte, Sha1Digest's module buffer when no output is given, and a context left
 * all zero after finalisation.
 */
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

#include "TestData.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::ToHex;

// How a message is handed to Update: whole, in 16-byte pieces, byte by byte, or split at
// random points.
enum class Feed { kWhole, kPieces16, kBytes, kRandom };
// The order of the enum; its integer value, 0 to 3, is what the trace labels print.
constexpr Feed kFeeds[] = {Feed::kWhole, Feed::kPieces16, Feed::kBytes, Feed::kRandom};

template <class Update>
void FeedMessage(const Bytes& m, Feed feed, Update update) {
    std::size_t step = m.size();
    // Seeded by the message length, so each message gets the same random split on every run.
    std::mt19937 rng(static_cast<unsigned>(m.size()));
    switch (feed) {
        case Feed::kWhole:
            update(m.data(), m.size());
            return;
        case Feed::kPieces16:
            step = 16;
            break;
        case Feed::kBytes:
            step = 1;
            break;
        case Feed::kRandom:
            for (std::size_t pos = 0; pos < m.size();) {
                // Pieces of up to 149 bytes cross 64-byte block boundaries at varying offsets.
                const std::size_t n = std::min<std::size_t>(rng() % 150, m.size() - pos);
                update(m.data() + pos, n);  // zero-length updates included on purpose
                pos += n;
            }
            return;
    }
    for (std::size_t pos = 0; pos < m.size(); pos += step) {
        // The last piece may be short: a 40-byte message in 16s goes in as 16, 16 and 8 bytes.
        update(m.data() + pos, std::min(step, m.size() - pos));
    }
}

std::string Md5Hex(const Bytes& m, Feed feed, bool truncatedTail) {
    Md5Context ctx;
    Md5Init(ctx);
    FeedMessage(m, feed, [&](const std::uint8_t* p, std::size_t n) { Md5Update(ctx, p, n); });
    std::uint8_t out[16];
    if (truncatedTail) {
        Md5FinalTruncatedTail(ctx, out);
    } else {
        Md5Final(ctx, out);
    }
    // Both finalisations must leave no pending bytes behind.
    EXPECT_EQ(ctx.pending, 0u);
    return ToHex(out, 16);
}

// Independent truncated-tail digest: OpenSSL's MD5 over the whole blocks, then one block of
// the first 56 pending bytes (or RFC padding when fewer) and the bit count.
std::string ReferenceTruncatedTail(const Bytes& m) {
    const std::size_t r = m.size() % 64;
    // Below 56 pending bytes the truncated-tail digest equals plain MD5, so OpenSSL's one-shot MD5
    // is the reference.
    if (r < 56) {
        std::uint8_t out[16];
        MD5(m.data(), m.size(), out);
        return ToHex(out, 16);
    }
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, m.data(), m.size() - r);
    std::uint8_t block[64];
    // Only the first 56 of the r pending bytes are kept, with no 0x80 padding byte, and the last 8
    // bytes carry the full message length in bits, low byte first. For a 60-byte message the block
    // is its first 56 bytes followed by 480.
    std::memcpy(block, m.data() + m.size() - r, 56);
    const std::uint64_t bits = std::uint64_t{m.size()} * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // Runs the block function directly, so OpenSSL adds no padding; MD5_Final is never called on
    // this context.
    MD5_Transform(&ctx, block);
    std::uint8_t out[16];
    const MD5_LONG words[4] = {ctx.A, ctx.B, ctx.C, ctx.D};
    // Each state word is written out low byte first, as MD5 does, giving the 16-byte digest.
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return ToHex(out, 16);
}

Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Md5, VectorsUnderBothFinalisationsAndEveryFeed) {
    for (const auto& row : testing::ReadVectorFile("md5.txt")) {
        ASSERT_EQ(row.size(), 3u);
        // row[0] is the message text for ParseMessage, row[1] the plain digest and row[2] the
        // truncated-tail digest.
        const Bytes m = testing::ParseMessage(row[0]);
        for (Feed feed : kFeeds) {
            SCOPED_TRACE(row[0] + " feed " + std::to_string(static_cast<int>(feed)));
            EXPECT_EQ(Md5Hex(m, feed, false), row[1]);
            EXPECT_EQ(Md5Hex(m, feed, true), row[2]);
        }
        std::uint8_t out[16];
        // The one-shot functions must match the same rows as the context functions.
        Md5Digest(m.data(), m.size(), out);
        EXPECT_EQ(ToHex(out, 16), row[1]);
        Md5DigestTruncatedTail(m.data(), m.size(), out);
        EXPECT_EQ(ToHex(out, 16), row[2]);
    }
}

TEST(Md5, AgreesWithOpenSslOnRandomMessages) {
    std::mt19937 rng(1);
    // Lengths around one and two blocks, plus large messages, all fed in random pieces.
    for (std::size_t length : {1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4096u, 16384u, 20000u}) {
        const Bytes m = RandomBytes(length, rng);
        std::uint8_t expected[16];
        MD5(m.data(), m.size(), expected);
        EXPECT_EQ(Md5Hex(m, Feed::kRandom, false), ToHex(expected, 16)) << length;
    }
}

// For L mod 64 below 56 both finalisations agree; from 56 to 63 they differ, and the pending
// bytes 56.. of the last block do not enter the truncated-tail digest at all.
TEST(Md5, TruncatedTailAcrossEveryRemainder) {
    std::mt19937 rng(2);
    // Lengths 0 to 191 hit every remainder modulo 64 three times.
    for (std::size_t length = 0; length < 3 * 64; ++length) {
        SCOPED_TRACE(length);
        Bytes m = RandomBytes(length, rng);
        const std::size_t r = length % 64;
        std::uint8_t plain[16], tail[16];
        Md5Digest(m.data(), m.size(), plain);
        Md5DigestTruncatedTail(m.data(), m.size(), tail);
        EXPECT_EQ(ToHex(tail, 16), ReferenceTruncatedTail(m));
        if (r < 56) {
            EXPECT_EQ(ToHex(tail, 16), ToHex(plain, 16));
            continue;
        }
        EXPECT_NE(ToHex(tail, 16), ToHex(plain, 16));
        // Flipping any byte from position 56 of the last partial block onward leaves the
        // truncated-tail digest unchanged.
        for (std::size_t i = length - r + 56; i < length; ++i) {
            Bytes changed = m;
            changed[i] ^= 0x5A;
            std::uint8_t again[16];
            Md5DigestTruncatedTail(changed.data(), changed.size(), again);
            EXPECT_EQ(ToHex(again, 16), ToHex(tail, 16)) << "byte " << i;
        }
        // ... while byte 55 of the last block still counts.
        Bytes changed = m;
        // Byte 55 does change it, so the cut falls exactly between bytes 55 and 56.
        changed[length - r + 55] ^= 1;
        std::uint8_t again[16];
        Md5DigestTruncatedTail(changed.data(), changed.size(), again);
        EXPECT_NE(ToHex(again, 16), ToHex(tail, 16));
    }
}

TEST(Md5, DigestStringStopsAtTheFirstZeroByte) {
    std::uint8_t a[16], b[16];
    // The array holds "abc", a zero byte and "def"; the digest must equal that of the three bytes
    // "abc".
    const char withZero[] = "abc\0def";
    Md5DigestString(withZero, a);
    Md5Digest(reinterpret_cast<const std::uint8_t*>("abc"), 3, b);
    EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
    Md5DigestString("", a);
    // An empty string digests as an empty message.
    EXPECT_EQ(ToHex(a, 16), "d41d8cd98f00b204e9800998ecf8427e");
    // A PIN block: text, the byte 0x01, a second text.
    const char pinBlock[] = "KORISNIK\x01lozinka1";
    Md5DigestString(pinBlock, a);
    // sizeof minus one drops only the terminating zero, so the byte 0x01 must not stop
    // Md5DigestString.
    Md5Digest(reinterpret_cast<const std::uint8_t*>(pinBlock), sizeof pinBlock - 1, b);
    EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
}

TEST(Sha1, VectorsUnderEveryFeed) {
    for (const auto& row : testing::ReadVectorFile("sha1.txt")) {
        ASSERT_EQ(row.size(), 2u);
        const Bytes m = testing::ParseMessage(row[0]);
        for (Feed feed : kFeeds) {
            // Long messages are cut to 40 characters in the trace label.
            SCOPED_TRACE(row[0].substr(0, 40) + " feed " + std::to_string(static_cast<int>(feed)));
            Sha1Context ctx;
            Sha1Init(ctx);
            FeedMessage(m, feed,
                        [&](const std::uint8_t* p, std::size_t n) { Sha1Update(ctx, p, n); });
            std::uint8_t out[20];
            Sha1Final(ctx, out);
            EXPECT_EQ(ToHex(out, 20), row[1]);
        }
        std::uint8_t out[20];
        // Given an output buffer, Sha1Digest returns that same pointer.
        EXPECT_EQ(Sha1Digest(m.data(), m.size(), out), out);
        EXPECT_EQ(ToHex(out, 20), row[1]);
    }
}

TEST(Sha1, AgreesWithOpenSslOnRandomMessages) {
    std::mt19937 rng(3);
    // Lengths 0, 7, 14 and so on up to 294.
    for (std::size_t length = 0; length < 300; length += 7) {
        const Bytes m = RandomBytes(length, rng);
        std::uint8_t expected[20], out[20];
        SHA1(m.data(), m.size(), expected);
        Sha1Digest(m.data(), m.size(), out);
        EXPECT_EQ(ToHex(out, 20), ToHex(expected, 20)) << length;
    }
}

TEST(Sha1, DigestWithoutOutputUsesTheModuleBufferAndTheNextCallOverwritesIt) {
    // With a null output Sha1Digest returns a buffer of its own; the second call returns the same
    // pointer and overwrites the first digest with that of the empty message.
    std::uint8_t* first = Sha1Digest(reinterpret_cast<const std::uint8_t*>("abc"), 3, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ToHex(first, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    std::uint8_t* second = Sha1Digest(nullptr, 0, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(ToHex(first, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A finalised context keeps nothing of the message (it may be PIN material):
// every finalisation leaves all of it zero, whatever was pending.
TEST(HashFinal, WipesTheContext) {
    // Checks every byte of the object, not just its named fields.
    auto allZero = [](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            if (b[i] != 0) return false;
        }
        return true;
    };
    // 124 bytes: 3 leaves few bytes pending, 60 falls in the 56 to 63 range, and 124 is one block
    // plus 60 pending.
    const Bytes m(64 + 60, 0x5A);
    for (std::size_t length : {std::size_t{3}, std::size_t{60}, m.size()}) {
        SCOPED_TRACE(length);
        std::uint8_t out[20];
        for (bool truncatedTail : {false, true}) {
            Md5Context md5;
            Md5Init(md5);
            Md5Update(md5, m.data(), length);
            if (truncatedTail) {
                Md5FinalTruncatedTail(md5, out);
            } else {
                Md5Final(md5, out);
            }
            // Both MD5 finalisations must wipe the context.
            EXPECT_TRUE(allZero(&md5, sizeof md5)) << "truncated tail " << truncatedTail;
        }
        Sha1Context sha1;
        Sha1Init(sha1);
        Sha1Update(sha1, m.data(), length);
        Sha1Final(sha1, out);
        EXPECT_TRUE(allZero(&sha1, sizeof sha1));
    }
}

}  // namespace
}  // namespace tarvik
