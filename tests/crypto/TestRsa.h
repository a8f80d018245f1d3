#pragma once

// OpenSSL as the independent side: it makes the keys' DER texts and the signatures that our
// code has to accept. The low-level RSA calls give raw private operations on crafted blocks.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "TestData.h"

namespace tarvik::testing {

struct RsaDeleter {
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// Test key pairs kept in tests/data/crypto (made once with `openssl genpkey`).
inline RSA* TestKey(int bits, unsigned long e) {
    static std::map<std::pair<int, unsigned long>, RsaPtr> cache;
    auto& slot = cache[{bits, e}];
    if (!slot) {
        const std::string pem =
            ReadFile("rsa" + std::to_string(bits) + "_e" + std::to_string(e) + ".pem");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        slot.reset(PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        if (!slot) throw std::runtime_error("cannot read test key");
    }
    return slot.get();
}

// PKCS#1 RSAPublicKey DER, as stored on the cards.
inline Bytes PublicKeyDer(RSA* rsa) {
    unsigned char* der = nullptr;
    const int n = i2d_RSAPublicKey(rsa, &der);
    if (n <= 0) throw std::runtime_error("i2d_RSAPublicKey");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// X.509 SubjectPublicKeyInfo DER of the same key.
inline Bytes SubjectPublicKeyInfoDer(RSA* rsa) {
    unsigned char* der = nullptr;
    const int n = i2d_RSA_PUBKEY(rsa, &der);
    if (n <= 0) throw std::runtime_error("i2d_RSA_PUBKEY");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// PKCS#1 type 1 signature over raw data (no DigestInfo), k bytes.
inline Bytes SignRawType1(RSA* rsa, const Bytes& data) {
    Bytes sig(RSA_size(rsa));
    const int n = RSA_private_encrypt(static_cast<int>(data.size()), data.data(), sig.data(), rsa,
                                      RSA_PKCS1_PADDING);
    if (n != static_cast<int>(sig.size())) throw std::runtime_error("RSA_private_encrypt");
    return sig;
}

// Private operation on a block of exactly k bytes, for hand-made paddings.
inline Bytes PrivateRaw(RSA* rsa, const Bytes& block) {
    Bytes out(RSA_size(rsa));
    const int n = RSA_private_encrypt(static_cast<int>(block.size()), block.data(), out.data(), rsa,
                                      RSA_NO_PADDING);
    if (n != static_cast<int>(out.size())) throw std::runtime_error("raw private op");
    return out;
}

inline Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace tarvik::testing
