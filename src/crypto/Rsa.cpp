/*
 * Opens RSA blocks with a public key and checks card-format signatures. PublicDecrypt turns the
 * input into a number and raises it to e mod n. It writes the result back as big-endian bytes
 * without leading zeros and hands them to one of three decoders chosen by mode. VerifySignedBlock
 * parses a DER key and treats the last k bytes of a block as a signature over the bytes before it.
 * It opens that signature as PKCS#1 type 1 and compares the 16-byte result with the truncated-tail
 * MD5 of the content.
 */
#include "crypto/Rsa.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/DerKey.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "secure/SecretArray.h"
#include "secure/SecretBytes.h"

namespace tarvik {
namespace {

// Returned for a malformed block or a refused key or mode; on success the decoders return the
// message length, which is 0 or more.
constexpr int kFail = -1;
constexpr std::size_t kSha1Length = 20;
// At least eight padding bytes must sit between the block type and the zero separator.
constexpr std::size_t kMinPaddingBytes = 8;

// `eb` holds the opened number without its leading zero byte, so the block type is at eb[0].
// Example: 01, eight FF bytes, 00, then 16 message bytes gives j = 26, the separator at i = 9, and
// a result of 26 - 9 - 1 = 16.
int DecodeType1(const std::uint8_t* eb, std::size_t j, std::uint8_t* output) {
    if (j < 1 || eb[0] != 0x01) return kFail;
    std::size_t i = 1;
    while (i < j && eb[i] == 0xFF) ++i;
    if (i == j || eb[i] != 0x00) return kFail;
    if (i - 1 < kMinPaddingBytes) return kFail;
    const std::size_t messageLength = j - i - 1;
    if (messageLength != 0) std::memcpy(output, eb + i + 1, messageLength);
    return static_cast<int>(messageLength);
}

// Same layout as type 1, but the padding bytes may be any nonzero value and the first zero byte
// ends them.
int DecodeType2(const std::uint8_t* eb, std::size_t j, std::uint8_t* output) {
    if (j < 1 || eb[0] != 0x02) return kFail;
    std::size_t i = 1;
    while (i < j && eb[i] != 0x00) ++i;
    if (i == j) return kFail;
    if (i - 1 < kMinPaddingBytes) return kFail;
    const std::size_t messageLength = j - i - 1;
    if (messageLength != 0) std::memcpy(output, eb + i + 1, messageLength);
    return static_cast<int>(messageLength);
}

// out[0..length) ^= MGF1-SHA-1(seed)
void XorMgf1(const std::uint8_t* seed, std::size_t seedLength, std::uint8_t* out,
             std::size_t length) {
    // Seed followed by a 4-byte big-endian counter; only the counter bytes change between rounds.
    SecretBytes input = SecretBytes::Zeros(seedLength + 4);
    if (seedLength != 0) std::memcpy(input.MutableBytes(), seed, seedLength);
    std::uint8_t* counterBytes = input.MutableBytes() + seedLength;
    SecretArray<kSha1Length> digest;
    std::uint32_t counter = 0;
    // Each round hashes seed||counter and XORs up to 20 bytes. For 107 output bytes that is six
    // rounds with counters 0..5, and 7 bytes are taken from the last digest.
    for (std::size_t done = 0; done < length; done += kSha1Length, ++counter) {
        counterBytes[0] = static_cast<std::uint8_t>(counter >> 24);
        counterBytes[1] = static_cast<std::uint8_t>(counter >> 16);
        counterBytes[2] = static_cast<std::uint8_t>(counter >> 8);
        counterBytes[3] = static_cast<std::uint8_t>(counter);
        Sha1Digest(input.bytes().data(), input.size(), digest.data());
        const std::size_t take = std::min(kSha1Length, length - done);
        for (std::size_t i = 0; i < take; ++i) out[done + i] ^= digest[i];
    }
}

// Requires k - 1 >= 41, so the 20-byte seed, the 20-byte label hash and the 0x01 separator fit.
// Also requires j <= k - 1, which holds only when the block's first byte was zero. With k = 128,
// the 127-byte block splits into a 20-byte masked seed and a 107-byte masked data block. The seed
// is unmasked with MGF1 of the data block, then the data block with MGF1 of the seed.
int DecodeOaep(const std::uint8_t* eb, std::size_t j, std::size_t k, std::uint8_t* output) {
    if (k < 1 || k - 1 < 2 * kSha1Length + 1 || j > k - 1) return kFail;
    // The number came out without its leading zero bytes; put them back.
    const std::size_t blockLength = k - 1;
    SecretBytes block = SecretBytes::Zeros(blockLength);
    if (j != 0) std::memcpy(block.MutableBytes() + (blockLength - j), eb, j);
    std::uint8_t* seed = block.MutableBytes();
    std::uint8_t* db = block.MutableBytes() + kSha1Length;
    const std::size_t dbLength = blockLength - kSha1Length;
    XorMgf1(db, dbLength, seed, kSha1Length);
    XorMgf1(seed, kSha1Length, db, dbLength);

    // The first 20 bytes of the unmasked data block must equal SHA-1 of an empty input.
    std::uint8_t emptyHash[kSha1Length];
    Sha1Digest(nullptr, 0, emptyHash);
    if (std::memcmp(db, emptyHash, kSha1Length) != 0) return 0;
    std::size_t i = kSha1Length;
    while (i < dbLength && db[i] == 0x00) ++i;
    if (i == dbLength || db[i] != 0x01) return 0;
    const std::size_t messageLength = dbLength - i - 1;
    if (messageLength > k) return kFail;
    if (messageLength != 0) std::memcpy(output, db + i + 1, messageLength);
    return static_cast<int>(messageLength);
}

// RsaPublicDecrypt with allocation failures left as std::bad_alloc.
int PublicDecrypt(std::size_t inputLength, const std::uint8_t* input, std::uint8_t* output,
                  const RsaPublicKey& key, int mode) {
    if (mode != kRsaPkcs1Type1 && mode != kRsaPkcs1Type2 && mode != kRsaOaepSha1) return kFail;
    const std::size_t k = RsaModulusBytes(key);
    if (inputLength > k) return kFail;
    // Results are returned as int; no RSA modulus comes anywhere near that.
    if (k > 0x7FFFFFF) return kFail;

    BigNum x;
    detail::BigNumFromBytesOrThrow(input, inputLength, x);
    BigNum y;  // holds the opened block; wiped by its destructor
    if (!detail::BigNumModExpOrThrow(y, x, key.e, key.n)) return kFail;

    // Since y is below n, BigNumToBytes writes at most k bytes into this k-byte buffer. The
    // block's leading zero bytes are not written, and each decoder allows for that.
    SecretBytes eb = SecretBytes::Zeros(k);
    const std::size_t j = BigNumToBytes(y, eb.MutableBytes());
    switch (mode) {
        case kRsaPkcs1Type1:
            return DecodeType1(eb.bytes().data(), j, output);
        case kRsaPkcs1Type2:
            return DecodeType2(eb.bytes().data(), j, output);
        default:
            return DecodeOaep(eb.bytes().data(), j, k, output);
    }
}

}  // namespace

std::size_t RsaModulusBytes(const RsaPublicKey& key) { return BigNumByteLength(key.n); }

// Allocation failure is reported as kFail, like any other refusal.
int RsaPublicDecrypt(std::size_t inputLength, const std::uint8_t* input, std::uint8_t* output,
                     const RsaPublicKey& key, int mode) {
    try {
        return PublicDecrypt(inputLength, input, output, key, mode);
    } catch (const std::bad_alloc&) {
        return kFail;
    }
}

// The block is content followed by a k-byte signature. Example: k = 128 and blockLength = 300 give
// 172 content bytes, with the signature in bytes 172..299. A block of k bytes or fewer has no
// content and is refused.
int VerifySignedBlock(const std::uint8_t* block, std::size_t blockLength,
                      const std::uint8_t* keyDer, std::size_t keyDerLength) {
    try {
        RsaPublicKey key;
        {
            // The parsed byte vectors are scoped to this block so they are released once the key
            // numbers are built.
            std::vector<std::uint8_t> modulus;
            std::vector<std::uint8_t> exponent;
            if (ReadRsaPublicKeyDer(keyDer, keyDerLength, modulus, exponent) != 1) {
                return kSignatureBadKey;
            }
            if (!BigNumFromBytes(modulus.data(), modulus.size(), key.n) ||
                !BigNumFromBytes(exponent.data(), exponent.size(), key.e)) {
                return kSignatureBadKey;
            }
        }
        const std::size_t k = RsaModulusBytes(key);
        if (block == nullptr || blockLength <= k) return kSignatureBlockTooShort;

        const std::size_t contentLength = blockLength - k;
        // One byte larger than k, so any type 1 message, which is at most j - 10 bytes long, fits.
        SecretBytes opened = SecretBytes::Zeros(k + 1);
        const int messageLength =
            PublicDecrypt(k, block + contentLength, opened.MutableBytes(), key, kRsaPkcs1Type1);
        // The signed value is the bare digest: anything else, a DigestInfo included, fails.
        if (messageLength != 16) return kSignatureBadBlock;

        std::uint8_t digest[16];
        // The content is hashed with the truncated-tail finalisation, the one these signatures are
        // made with.
        Md5DigestTruncatedTail(block, contentLength, digest);
        const bool equal = std::memcmp(digest, opened.bytes().data(), 16) == 0;
        return equal ? kSignatureValid : kSignatureDigestMismatch;
    } catch (const std::bad_alloc&) {
        // An allocation failure thrown from the parser, the decryption or the buffers is reported
        // as kSignatureNoMemory.
        return kSignatureNoMemory;
    }
}

}  // namespace tarvik
