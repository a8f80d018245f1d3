/*
 * Tests VerifySignedBlock, which takes content followed by a k-byte signature, k being the modulus
 * length, and a DER key, and RsaPublicDecrypt in three padding modes. Signatures come from
 * SignRawType1 over a bare 16-byte digest, or from PrivateRaw over blocks built byte by byte, so
 * padding edge cases sit exactly where wanted. The compared digest is MD5 of the content, in its
 * truncated-tail form when the content length modulo 64 is 56 to 63. The DER helpers build keys by
 * hand to test leading zeros, a missing exponent and broken moduli, and each result is a distinct
 * code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "TestRsa.h"
#include "crypto/Md5.h"
#include "crypto/Rsa.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::Concat;

Bytes Md5Of(const Bytes& m) {
    Bytes d(16);
    Md5Digest(m.data(), m.size(), d.data());
    return d;
}
Bytes TruncatedTailMd5Of(const Bytes& m) {
    Bytes d(16);
    Md5DigestTruncatedTail(m.data(), m.size(), d.data());
    return d;
}

Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Short form below 0x80, then 0x81 with one length byte or 0x82 with two, which covers contents up
// to 0xFFFF bytes; for example 129 bytes encode as 0x81 0x81.
Bytes DerLength(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    if (n < 0x100) return {0x81, static_cast<std::uint8_t>(n)};
    return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Bytes DerElement(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const Bytes length = DerLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Writes n and e as given, with no leading zero added, so a modulus whose top bit is set goes in
// without its sign byte.
Bytes DerKey(const Bytes& n, const Bytes& e) {
    return DerElement(0x30, Concat(DerElement(0x02, n), DerElement(0x02, e)));
}
Bytes Modulus(RSA* rsa) {
    Bytes n(BN_num_bytes(RSA_get0_n(rsa)));
    BN_bn2bin(RSA_get0_n(rsa), n.data());
    return n;
}

int Verify(const Bytes& content, const Bytes& signature, const Bytes& keyDer) {
    // The content and signature go in as one block; the last k bytes are the signature.
    const Bytes block = Concat(content, signature);
    return VerifySignedBlock(block.data(), block.size(), keyDer.data(), keyDer.size());
}

// Signatures made by OpenSSL over the bare 16-byte digest, for every key size and exponent.
TEST(VerifySignedBlock, AcceptsOpenSslSignaturesAndRejectsTampering) {
    std::mt19937 rng(7);
    for (int bits : {1024, 2048, 4096}) {
        for (unsigned long exp : {3ul, 65537ul}) {
            SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(exp));
            RSA* rsa = testing::TestKey(bits, exp);
            const Bytes key = testing::PublicKeyDer(rsa);
            // The serial digest that the cards carry: 16 bytes of content.
            const Bytes serialDigest = RandomBytes(16, rng);
            // The signed value is the raw digest, with no DigestInfo around it.
            const Bytes sig = testing::SignRawType1(rsa, Md5Of(serialDigest));
            EXPECT_EQ(Verify(serialDigest, sig, key), kSignatureValid);

            Bytes otherContent = serialDigest;
            // A changed content bit only changes the digest, so the result is a mismatch; a
            // changed signature byte garbles the whole recovered block, so it is a bad block.
            otherContent[3] ^= 1;
            EXPECT_EQ(Verify(otherContent, sig, key), kSignatureDigestMismatch);
            Bytes otherSig = sig;
            otherSig[otherSig.size() / 2] ^= 0x40;
            EXPECT_EQ(Verify(serialDigest, otherSig, key), kSignatureBadBlock);
        }
    }
}

// From 56 to 63 bytes modulo 64 the compared digest is the truncated-tail one.
TEST(VerifySignedBlock, ComparesTheTruncatedTailDigest) {
    std::mt19937 rng(8);
    RSA* rsa = testing::TestKey(1024, 65537);
    const Bytes key = testing::PublicKeyDer(rsa);
    // Remainders modulo 64: 56, 60, 63, 120 and 127 fall in 56 to 63; the rest, including 64 at
    // remainder 0 and 119 at 55, do not.
    for (std::size_t length : {1u, 16u, 55u, 56u, 60u, 63u, 64u, 119u, 120u, 127u, 200u}) {
        SCOPED_TRACE(length);
        const Bytes content = RandomBytes(length, rng);
        const bool differs = length % 64 >= 56;
        // A signature over the truncated-tail digest verifies at every length; one over the plain
        // digest only where both digests agree.
        EXPECT_EQ(Verify(content, testing::SignRawType1(rsa, TruncatedTailMd5Of(content)), key),
                  kSignatureValid);
        EXPECT_EQ(Verify(content, testing::SignRawType1(rsa, Md5Of(content)), key),
                  differs ? kSignatureDigestMismatch : kSignatureValid);
    }
}

TEST(VerifySignedBlock, BlockLengthAgainstTheModulusLength) {
    RSA* rsa = testing::TestKey(1024, 65537);
    const Bytes key = testing::PublicKeyDer(rsa);
    const Bytes content{0x42};
    const Bytes sig = testing::SignRawType1(rsa, Md5Of(content));
    // A 1024-bit key gives k = 128.
    ASSERT_EQ(sig.size(), 128u);
    // One byte more than k: a content of one byte.
    EXPECT_EQ(Verify(content, sig, key), kSignatureValid);
    // The signature alone (k bytes), or less, has no content.
    EXPECT_EQ(Verify({}, sig, key), kSignatureBlockTooShort);
    const Bytes shorter(sig.begin() + 1, sig.end());
    EXPECT_EQ(Verify({}, shorter, key), kSignatureBlockTooShort);
    // A null block of length zero is also too short, not an error of another kind.
    EXPECT_EQ(VerifySignedBlock(nullptr, 0, key.data(), key.size()), kSignatureBlockTooShort);
}

// A type 1 block needs at least eight 0xFF bytes. A block that starts with zero bytes comes
// out of the number shorter, and its length is not compared with k - 1.
TEST(VerifySignedBlock, PaddingRunOfSevenAndEightBytes) {
    RSA* rsa = testing::TestKey(1024, 65537);
    const Bytes key = testing::PublicKeyDer(rsa);
    const Bytes content{'s', 'e', 'r', 'i', 'j', 'a'};
    const Bytes digest = Md5Of(content);
    for (int run : {7, 8}) {
        Bytes eb(128, 0);
        // Laid out from the end: 16 digest bytes, a zero separator, the run of 0xFF and the 0x01
        // type byte. For a run of 8, pos is 102, the run takes bytes 103 to 110, the zero is byte
        // 111 and the digest bytes 112 to 127.
        std::size_t pos = 128 - 16 - 1 - static_cast<std::size_t>(run) - 1;
        eb[pos++] = 0x01;
        for (int i = 0; i < run; ++i) eb[pos++] = 0xFF;
        eb[pos++] = 0x00;
        std::memcpy(eb.data() + pos, digest.data(), 16);
        EXPECT_EQ(Verify(content, testing::PrivateRaw(rsa, eb), key),
                  run == 7 ? kSignatureBadBlock : kSignatureValid)
            << run;
    }
}

TEST(VerifySignedBlock, DigestInfoPayloadIsRefused) {
    RSA* rsa = testing::TestKey(2048, 65537);
    const Bytes key = testing::PublicKeyDer(rsa);
    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // DigestInfo { md5, digest }: 34 message bytes.
    Bytes digestInfo = testing::FromHex("3020300c06082a864886f70d020505000410");
    const Bytes digest = Md5Of(content);
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
    ASSERT_EQ(digestInfo.size(), 34u);
    // The recovered message is 34 bytes instead of the bare digest, and the result is
    // kSignatureBadBlock rather than a digest mismatch.
    EXPECT_EQ(Verify(content, testing::SignRawType1(rsa, digestInfo), key), kSignatureBadBlock);
}

// A signature value s + n that still fits in k bytes is reduced modulo n and verifies like s.
TEST(VerifySignedBlock, SignaturePlusModulusIsReduced) {
    RSA* rsa = testing::TestKey(1024, 65537);
    const Bytes key = testing::PublicKeyDer(rsa);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* limit = BN_new();
    // limit is 2 to the power 1024; values below it fit in k = 128 bytes.
    BN_set_bit(limit, 1024);
    bool tried = false;
    // s + n fits only when s is below 2^1024 - n, so up to 200 contents are tried to find such a
    // signature.
    for (std::uint8_t i = 0; i < 200 && !tried; ++i) {
        const Bytes content{'k', 'a', 'r', 't', 'i', 'c', 'a', i};
        const Bytes sig = testing::SignRawType1(rsa, Md5Of(content));
        BIGNUM* s = BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr);
        BN_add(s, s, RSA_get0_n(rsa));
        if (BN_cmp(s, limit) < 0) {
            Bytes bigger(128);
            // Padded to exactly 128 bytes so the block length still matches k.
            BN_bn2binpad(s, bigger.data(), 128);
            EXPECT_EQ(Verify(content, bigger, key), kSignatureValid);
            tried = true;
        }
        BN_free(s);
    }
    EXPECT_TRUE(tried) << "no signature small enough to add n";
    BN_free(limit);
    BN_CTX_free(ctx);
}

TEST(VerifySignedBlock, KeyProblems) {
    RSA* rsa = testing::TestKey(1024, 65537);
    const Bytes content{7, 7, 7};
    const Bytes sig = testing::SignRawType1(rsa, Md5Of(content));
    Bytes evenModulus = Modulus(rsa);
    evenModulus.back() &= 0xFE;
    // Clearing the low bit makes the modulus even; the key still parses, and the result is a bad
    // block rather than a bad key.
    EXPECT_EQ(Verify(content, sig, DerKey(evenModulus, {1, 0, 1})), kSignatureBadBlock);
    EXPECT_EQ(Verify(content, sig, DerKey({0}, {1, 0, 1})), kSignatureBadBlock);  // n = 0
    // Only the modulus in the text.
    EXPECT_EQ(Verify(content, sig, DerElement(0x30, DerElement(0x02, Modulus(rsa)))),
              kSignatureBadKey);
    EXPECT_EQ(Verify(content, sig, testing::SubjectPublicKeyInfoDer(rsa)), kSignatureBadKey);
    EXPECT_EQ(Verify(content, sig, {}), kSignatureBadKey);
    // The same key hand-encoded, with and without the DER leading zero, is accepted.
    EXPECT_EQ(Verify(content, sig, DerKey(Modulus(rsa), {1, 0, 1})), kSignatureValid);
    EXPECT_EQ(Verify(content, sig, DerKey(Concat({0}, Modulus(rsa)), {1, 0, 1})), kSignatureValid);
}

// Converts OpenSSL's minimal big-endian n and e into the BigNum fields of an RsaPublicKey.
RsaPublicKey PublicKeyOf(RSA* rsa) {
    RsaPublicKey key;
    const Bytes n = Modulus(rsa);
    Bytes e(BN_num_bytes(RSA_get0_e(rsa)));
    BN_bn2bin(RSA_get0_e(rsa), e.data());
    EXPECT_TRUE(BigNumFromBytes(n.data(), n.size(), key.n));
    EXPECT_TRUE(BigNumFromBytes(e.data(), e.size(), key.e));
    return key;
}

int Decrypt(const Bytes& input, const RsaPublicKey& key, int mode, Bytes& message) {
    // The buffer is k bytes of 0xEE before the call; it is then cut to the returned count, and a
    // negative return leaves it empty.
    message.assign(RsaModulusBytes(key), 0xEE);
    const int n = RsaPublicDecrypt(input.size(), input.data(), message.data(), key, mode);
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

// Type 1 blocks made by hand, opened with mode 0.
TEST(RsaPublicDecrypt, BlockTypeOneDecoding) {
    RSA* rsa = testing::TestKey(1024, 3);
    const RsaPublicKey key = PublicKeyOf(rsa);
    struct Case {
        const char* what;
        Bytes eb;  // the block below the leading zero, padded on the left to k bytes
        int expected;
    };
    // Builds the type byte, ff bytes of 0xFF, a separator and msg bytes of 0x5A; the well-formed
    // case is 1 + 109 + 1 + 16 = 127 bytes, k - 1.
    auto block = [](std::uint8_t type, std::size_t ff, std::uint8_t sep, std::size_t msg) {
        Bytes b{type};
        b.insert(b.end(), ff, 0xFF);
        b.push_back(sep);
        b.insert(b.end(), msg, 0x5A);
        return b;
    };
    Bytes nonFfInRun = block(1, 20, 0, 16);
    // One byte inside the run of 0xFF becomes 0xFE.
    nonFfInRun[5] = 0xFE;
    const Case cases[] = {
        {"well formed", block(1, 109, 0, 16), 16},
        {"empty message", block(1, 125, 0, 0), 0},
        {"eight bytes of padding", block(1, 8, 0, 3), 3},
        {"seven bytes of padding", block(1, 7, 0, 3), -1},
        {"no zero after the run", block(1, 126, 0xFF, 0), -1},
        {"other byte inside the run", nonFfInRun, -1},
        {"block type 2", block(2, 109, 0, 16), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Left-pads with zeros to 128 bytes before the block is raised to the private exponent.
        Bytes eb(128 - c.eb.size(), 0);
        eb.insert(eb.end(), c.eb.begin(), c.eb.end());
        Bytes message;
        EXPECT_EQ(Decrypt(testing::PrivateRaw(rsa, eb), key, kRsaPkcs1Type1, message), c.expected);
        // The message bytes are only compared when some were returned.
        if (c.expected > 0) {
            EXPECT_EQ(message, Bytes(static_cast<std::size_t>(c.expected), 0x5A));
        }
    }
}

TEST(RsaPublicDecrypt, BlockTypeTwoAndOaepAgainstOpenSslPadding) {
    std::mt19937 rng(9);
    for (int bits : {1024, 2048}) {
        RSA* rsa = testing::TestKey(bits, 65537);
        const RsaPublicKey key = PublicKeyOf(rsa);
        const int k = RSA_size(rsa);
        for (std::size_t length : {0u, 1u, 16u, 50u}) {
            SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(length));
            const Bytes m = RandomBytes(length, rng);
            Bytes eb(static_cast<std::size_t>(k));
            // OpenSSL builds random type-2 padding, and mode kRsaPkcs1Type2 must recover m
            // exactly, the empty message included.
            ASSERT_EQ(
                RSA_padding_add_PKCS1_type_2(eb.data(), k, m.data(), static_cast<int>(m.size())),
                1);
            Bytes out;
            EXPECT_EQ(Decrypt(testing::PrivateRaw(rsa, eb), key, kRsaPkcs1Type2, out),
                      static_cast<int>(length));
            EXPECT_EQ(out, m);

            // OAEP with an empty label; this OpenSSL function hashes with SHA-1, matching the mode
            // kRsaOaepSha1.
            ASSERT_EQ(RSA_padding_add_PKCS1_OAEP(eb.data(), k, m.data(), static_cast<int>(m.size()),
                                                 nullptr, 0),
                      1);
            EXPECT_EQ(Decrypt(testing::PrivateRaw(rsa, eb), key, kRsaOaepSha1, out),
                      static_cast<int>(length));
            EXPECT_EQ(out, m);
            // A damaged masked block decodes wrongly: no message bytes.
            eb[k - 1] ^= 0x01;
            // A failed OAEP decoding returns 0, not -1 as the malformed type-1 and type-2 blocks
            // do.
            EXPECT_EQ(Decrypt(testing::PrivateRaw(rsa, eb), key, kRsaOaepSha1, out), 0);
            // So does a well-formed block made with a parameter string other than the empty one.
            const std::uint8_t label[] = {'x'};
            ASSERT_EQ(RSA_padding_add_PKCS1_OAEP(eb.data(), k, m.data(), static_cast<int>(m.size()),
                                                 label, 1),
                      1);
            EXPECT_EQ(Decrypt(testing::PrivateRaw(rsa, eb), key, kRsaOaepSha1, out), 0);
        }
    }
}

TEST(RsaPublicDecrypt, RefusedInputs) {
    RSA* rsa = testing::TestKey(1024, 65537);
    const RsaPublicKey key = PublicKeyOf(rsa);
    const Bytes sig = testing::SignRawType1(rsa, Bytes(16, 1));
    Bytes out;
    EXPECT_EQ(Decrypt(sig, key, 3, out), -1);                            // unknown mode
    // One zero byte in front makes the input k + 1 bytes.
    EXPECT_EQ(Decrypt(Concat({0}, sig), key, kRsaPkcs1Type1, out), -1);  // longer than k
    // A type 1 block is no OAEP block and no type 2 block.
    EXPECT_EQ(Decrypt(sig, key, kRsaPkcs1Type2, out), -1);
    // The same type 1 block gives -1 in type 2 mode but 0 in OAEP mode.
    EXPECT_EQ(Decrypt(sig, key, kRsaOaepSha1, out), 0);

    // OAEP needs k - 1 >= 41.
    RsaPublicKey small;
    // A 41-byte modulus gives k - 1 = 40, one byte below what OAEP with SHA-1 needs, two 20-byte
    // hashes and one more byte.
    const Bytes n41(41, 0xFF);
    ASSERT_TRUE(BigNumFromBytes(n41.data(), n41.size(), small.n));
    // The exponent is 3; the all-0xFF modulus is odd, so it is not refused for evenness.
    ASSERT_TRUE(BigNumFromBytes(Bytes{3}.data(), 1, small.e));
    EXPECT_EQ(Decrypt(Bytes(41, 0x11), small, kRsaOaepSha1, out), -1);
}

}  // namespace
}  // namespace tarvik
