#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/BigNum.h"

namespace tarvik {

// Public half of an RSA key: modulus n first, public exponent e second.
struct RsaPublicKey {
    BigNum n;
    BigNum e;
};

// Padding removed by RsaPublicDecrypt after the public-key operation.
enum RsaPaddingMode : int {
    kRsaPkcs1Type1 = 0,  // PKCS#1 v1.5 block type 1 (signatures)
    kRsaPkcs1Type2 = 1,  // PKCS#1 v1.5 block type 2 (encryption)
    kRsaOaepSha1 = 2,    // OAEP (PKCS#1 v2.0), SHA-1, MGF1-SHA-1, empty parameter string
};

// Modulus length k in bytes.
std::size_t RsaModulusBytes(const RsaPublicKey& key);

// Applies the public key to `input` and removes the padding of `mode`. Returns the number of
// message bytes written to `output` (which must hold k bytes), -1 on failure (input longer
// than k, even or zero modulus, unknown mode, padding that does not decode, OAEP size
// conditions, memory), or 0 for an OAEP block that decodes wrongly. The opened block is
// wiped before its buffer is released.
int RsaPublicDecrypt(std::size_t inputLength, const std::uint8_t* input, std::uint8_t* output,
                     const RsaPublicKey& key, int mode);

// Result codes of VerifySignedBlock.
inline constexpr int kSignatureValid = 1;
inline constexpr int kSignatureDigestMismatch = 0;
inline constexpr int kSignatureBadBlock = -1;
inline constexpr int kSignatureBadKey = -4;
inline constexpr int kSignatureNoMemory = -6;
inline constexpr int kSignatureBlockTooShort = -7;

// Checks the card-format signature: `block` is the signed content followed by a signature of
// exactly k bytes; the key is an RSA public key in DER (see ReadRsaPublicKeyDer). The
// signature must open as a PKCS#1 type 1 block carrying exactly 16 bytes, which must equal
// the truncated-tail MD5 of the content. Returns 1 valid, 0 digest differs, -1 the block does
// not open to 16 bytes, -4 no key in the DER, -6 memory ran out, -7 block not longer than k.
int VerifySignedBlock(const std::uint8_t* block, std::size_t blockLength,
                      const std::uint8_t* keyDer, std::size_t keyDerLength);

}  // namespace tarvik
