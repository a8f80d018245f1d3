// Signed blocks and RSA public operations on fuzzed input.
//   first byte even: a fuzzed key DER (its length in the second byte) and a fuzzed block for
//     VerifySignedBlock, and RsaPublicDecrypt in every mode with the key it holds;
//   first byte odd: a fixed 512-bit test key whose private half OpenSSL holds, so the fuzzer
//     controls the opened block itself and reaches every padding decoder.
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/DerKey.h"
#include "crypto/Rsa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const char* text) {
    Bytes out;
    for (std::size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::strtoul(std::string(text + i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// A throwaway key made for this fuzzer only.
const char kModulus[] =
    "d3dc8a6521790fc15820ab4d5854e02084f47b730cfbba3daec06ff746a642350fd622567e37622a26dfd01b"
    "0b25549ae6e6e40987ec68adfed36823505a1087";
const char kPrivateKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBUwIBADANBgkqhkiG9w0BAQEFAASCAT0wggE5AgEAAkEA09yKZSF5D8FYIKtN\n"
    "WFTgIIT0e3MM+7o9rsBv90amQjUP1iJWfjdiKibf0BsLJVSa5ubkCYfsaK3+02gj\n"
    "UFoQhwIDAQABAkAISDzYy0AyT3qkfE3fwCGq48ey88J0LMmwhTFbV1W0jNA5Iv5V\n"
    "DP67Gl+K11HS/uHWpjbCPu4MbVm5YZ55ciDxAiEA+w0CmsFbRQO5yrOl9t81dHso\n"
    "0wItBOxc7X6iHazgMPMCIQDYCcB1/OCIQbHDp0NAaGybLS+jEZQHuYdo/U66ymKn\n"
    "HQIgX0+cKoa4EOaONc+odaZeU/+iCyIrV1ApI51NDPkiEFMCIHS5KBxXibT00afl\n"
    "akeVZACfdFqFt9ZInmnSWsQ/bvfdAiBP03mT/ix4gvI10htYrJBytyluIrd4Y/Vj\n"
    "XQ8oLNHLmA==\n"
    "-----END PRIVATE KEY-----\n";

// OpenSSL makes the signature value from the fuzzed block: raw private operation.
Bytes PrivateRaw(const Bytes& block) {
    static RSA* rsa = [] {
        BIO* bio = BIO_new_mem_buf(kPrivateKeyPem, -1);
        RSA* r = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (r == nullptr) std::abort();
        return r;
    }();
    Bytes out(block.size());
    if (RSA_private_encrypt(static_cast<int>(block.size()), block.data(), out.data(), rsa,
                            RSA_NO_PADDING) != static_cast<int>(block.size())) {
        std::abort();
    }
    return out;
}

// Runs every mode; the result is -1, 0 or a message length of at most k, written inside a
// buffer of exactly k bytes.
void DecryptEveryMode(const Bytes& input, const tarvik::RsaPublicKey& key, const Bytes* opened) {
    const std::size_t k = tarvik::RsaModulusBytes(key);
    for (int mode = 0; mode <= 3; ++mode) {
        Bytes out(k == 0 ? 1 : k);
        const int n = tarvik::RsaPublicDecrypt(input.size(), input.data(), out.data(), key, mode);
        if (n < -1 || (n > 0 && static_cast<std::size_t>(n) > k)) std::abort();
        if (mode == 3 && n != -1) std::abort();
        // PKCS#1 v1.5 messages are the tail of the opened block.
        if (opened != nullptr && n > 0 && mode <= 1 &&
            std::memcmp(out.data(), opened->data() + opened->size() - static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n)) != 0) {
            std::abort();
        }
    }
}

void FuzzedKey(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::size_t keyLength = std::min<std::size_t>(data[0] * 4u, size - 1);
    // Exact-size copies, so that the sanitizer sees any read past either part.
    const Bytes keyDer(data + 1, data + 1 + keyLength);
    const Bytes block(data + 1 + keyLength, data + size);

    Bytes n, e;
    if (tarvik::ReadRsaPublicKeyDer(keyDer.data(), keyDer.size(), n, e) == 1 &&
        (n.size() > 256 || e.size() > 16)) {
        return;  // sound but slow; keeps the fuzzer's pace
    }
    const int result =
        tarvik::VerifySignedBlock(block.data(), block.size(), keyDer.data(), keyDer.size());
    if (result != 1 && result != 0 && result != -1 && result != -4 && result != -7) std::abort();

    if (n.empty() && e.empty()) return;
    tarvik::RsaPublicKey key;
    tarvik::BigNumFromBytes(n.data(), n.size(), key.n);
    tarvik::BigNumFromBytes(e.data(), e.size(), key.e);
    DecryptEveryMode(block, key, nullptr);
}

void KnownKey(const std::uint8_t* data, std::size_t size) {
    static const Bytes modulus = Hex(kModulus);
    const std::size_t k = modulus.size();

    // The opened block: the fuzzed bytes, right-aligned in k bytes and kept below n.
    Bytes eb(k, 0);
    const std::size_t take = std::min(size, k - 1);
    std::memcpy(eb.data() + (k - take), data + (size - take), take);

    tarvik::RsaPublicKey key;
    tarvik::BigNumFromBytes(modulus.data(), modulus.size(), key.n);
    const std::uint8_t e[] = {1, 0, 1};
    tarvik::BigNumFromBytes(e, sizeof e, key.e);
    const Bytes sig = PrivateRaw(eb);

    // The opened block as the number gives it back: without leading zero bytes.
    std::size_t lead = 0;
    while (lead < k && eb[lead] == 0) ++lead;
    const Bytes opened(eb.begin() + static_cast<long>(lead), eb.end());
    DecryptEveryMode(sig, key, &opened);

    // The same signature under a content made of the fuzzed bytes before the block.
    const std::uint8_t derPrefix[] = {0x30, 0x48, 0x02, 0x41, 0x00};
    Bytes der(derPrefix, derPrefix + sizeof derPrefix);
    der.insert(der.end(), modulus.begin(), modulus.end());
    der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    Bytes block(data, data + (size - take));
    block.insert(block.end(), sig.begin(), sig.end());
    const int result =
        tarvik::VerifySignedBlock(block.data(), block.size(), der.data(), der.size());
    const bool noContent = size == take;
    if (result != 1 && result != 0 && result != -1 && !(noContent && result == -7)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        KnownKey(data + 1, size - 1);
    } else {
        FuzzedKey(data + 1, size - 1);
    }
    return 0;
}
