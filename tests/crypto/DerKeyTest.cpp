/*
 * Tests ReadRsaPublicKeyDer, which reads modulus and exponent bytes from a DER text and returns 1
 * when it found them. Rows of a vector file give expected results, OpenSSL-made keys of three
 * sizes check the bytes and that every truncation returns 0, and the same key wrapped as
 * SubjectPublicKeyInfo or inside a certificate must return 0 too. A very deep nesting must be
 * refused without exhausting the stack, while a shallow one is still walked, and empty input
 * returns 0.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TestRsa.h"
#include "crypto/DerKey.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

TEST(DerKey, CasesFromTheTable) {
    // Each row holds the expected result, the DER hex, the expected n and e hex and a label used
    // as the trace; n and e are only compared when the result is 1.
    for (const auto& row : testing::ReadVectorFile("derkeys.txt")) {
        ASSERT_EQ(row.size(), 5u);
        SCOPED_TRACE(row[4]);
        const Bytes der = FromHex(row[1]);
        std::vector<std::uint8_t> n, e;
        const int result = ReadRsaPublicKeyDer(der.data(), der.size(), n, e);
        EXPECT_EQ(result, std::stoi(row[0]));
        if (result == 1) {
            EXPECT_EQ(ToHex(n), row[2]);
            EXPECT_EQ(ToHex(e), row[3]);
        }
    }
}

TEST(DerKey, OpenSslPublicKeysOfEverySizeAndTheirTruncations) {
    for (int bits : {1024, 2048, 4096}) {
        for (unsigned long exp : {3ul, 65537ul}) {
            RSA* rsa = testing::TestKey(bits, exp);
            const Bytes der = testing::PublicKeyDer(rsa);
            std::vector<std::uint8_t> n, e;
            ASSERT_EQ(ReadRsaPublicKeyDer(der.data(), der.size(), n, e), 1);
            // BN_bn2bin gives minimal bytes, so the reader must return n without the zero byte
            // that DER puts before a modulus whose top bit is set.
            Bytes expectedN(BN_num_bytes(RSA_get0_n(rsa)));
            BN_bn2bin(RSA_get0_n(rsa), expectedN.data());
            Bytes expectedE(BN_num_bytes(RSA_get0_e(rsa)));
            BN_bn2bin(RSA_get0_e(rsa), expectedE.data());
            EXPECT_EQ(n, expectedN);
            EXPECT_EQ(e, expectedE);

            // Every prefix lacks the exponent or cuts an element short. Copies, so that the
            // sanitizer sees any read past the end.
            for (std::size_t cut = 0; cut < der.size(); ++cut) {
                // The cast is for iterator arithmetic; cut 0 makes an empty prefix, which is also
                // expected to give 0.
                const Bytes prefix(der.begin(), der.begin() + static_cast<long>(cut));
                EXPECT_EQ(ReadRsaPublicKeyDer(prefix.data(), prefix.size(), n, e), 0) << cut;
            }
        }
    }
}

// Only the bare key form is read: the same key inside SubjectPublicKeyInfo or inside a certificate
// must give 0.
TEST(DerKey, SubjectPublicKeyInfoAndCertificatesAreRefused) {
    RSA* rsa = testing::TestKey(2048, 65537);
    const Bytes spki = testing::SubjectPublicKeyInfoDer(rsa);
    std::vector<std::uint8_t> n, e;
    EXPECT_EQ(ReadRsaPublicKeyDer(spki.data(), spki.size(), n, e), 0);

    for (long version : {0l, 2l}) {  // version 1 and version 3 certificates
        SCOPED_TRACE(version);
        EVP_PKEY* pkey = EVP_PKEY_new();
        // EVP_PKEY_assign_RSA takes over one reference and EVP_PKEY_free drops it, so the extra
        // reference keeps rsa alive for the next round.
        RSA_up_ref(rsa);
        EVP_PKEY_assign_RSA(pkey, rsa);
        X509* cert = X509_new();
        X509_set_version(cert, version);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Izdavalac"), -1, -1, 0);
        // Issuer equals subject, so the certificate is self-signed with pkey.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, pkey);
        ASSERT_GT(X509_sign(cert, pkey, EVP_sha256()), 0);
        unsigned char* der = nullptr;
        // With a null pointer i2d_X509 allocates the output; it is copied into certDer and then
        // released with OPENSSL_free.
        const int length = i2d_X509(cert, &der);
        ASSERT_GT(length, 0);
        const Bytes certDer(der, der + length);
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(pkey);
        EXPECT_EQ(ReadRsaPublicKeyDer(certDer.data(), certDer.size(), n, e), 0);
    }
}

TEST(DerKey, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // 100 000 nested indefinite-length SEQUENCEs around a valid key.
    Bytes der;
    // Each pair 0x30 0x80 opens a SEQUENCE of indefinite length, giving 200 000 header bytes
    // before the six key bytes.
    for (int i = 0; i < 100000; ++i) {
        der.push_back(0x30);
        der.push_back(0x80);
    }
    const Bytes key = FromHex("020105020103");
    der.insert(der.end(), key.begin(), key.end());
    std::vector<std::uint8_t> n, e;
    EXPECT_EQ(ReadRsaPublicKeyDer(der.data(), der.size(), n, e), 0);

    // A modest depth, as real texts never exceed, is walked.
    const Bytes shallow = FromHex("300a 3008 3006 020105020103");
    // Three definite-length SEQUENCE headers of 0x0a, 0x08 and 0x06 bytes each exactly wrap the
    // next, ending in the same key bytes as above.
    EXPECT_EQ(ReadRsaPublicKeyDer(shallow.data(), shallow.size(), n, e), 1);
    EXPECT_EQ(ToHex(n), "05");
}

TEST(DerKey, EmptyInputGivesZero) {
    std::vector<std::uint8_t> n, e;
    const std::uint8_t byte = 0x30;
    // A valid pointer with zero length and a null pointer with zero length must both return 0.
    EXPECT_EQ(ReadRsaPublicKeyDer(&byte, 0, n, e), 0);
    EXPECT_EQ(ReadRsaPublicKeyDer(nullptr, 0, n, e), 0);
}

}  // namespace
}  // namespace tarvik
