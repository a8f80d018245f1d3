#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik {

// Reads an RSA public key from BER/DER text: the first two INTEGER elements met in document
// order are the modulus and the public exponent (unsigned big-endian, one leading zero byte
// dropped). Constructed elements are walked, primitive ones stepped over without looking
// inside, so a PKCS#1 RSAPublicKey (or two bare INTEGERs) is accepted while a
// SubjectPublicKeyInfo or a certificate is refused. Returns 1 with both values, 0 otherwise
// (the values are then meaningless). The input is untrusted card data and is only read.
int ReadRsaPublicKeyDer(const std::uint8_t* der, std::size_t length,
                        std::vector<std::uint8_t>& modulus, std::vector<std::uint8_t>& exponent);

}  // namespace tarvik
