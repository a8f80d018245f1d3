/*
 * Checks the PIN record helpers against hand-built values: the credential digest against an
 * independent MD5, a record built and decoded back, and the length guard of recovery.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "errors/CatalogueCodes.h"
#include "token/PinRecord.h"

namespace tarvik::test {
namespace {

// Computes MD5 through OpenSSL's one-shot EVP_Digest, so the expected value does not come from the
// code under test.
std::array<std::uint8_t, 16> ReferenceDigest(const std::string& text) {
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

TEST(PinRecordTest, CredentialDigestUpperCasesOnlyAsciiLettersOfTheName) {
    std::uint8_t d[16];
    CredentialDigest("user_name9", 10, "Secret", 6, d);
    // Only the letters change, the underscore and digit stay, and a 0x01 byte separates name from
    // password.
    const auto expected = ReferenceDigest(std::string("USER_NAME9") + '\x01' + "Secret");
    EXPECT_EQ(0, std::memcmp(d, expected.data(), 16));
    std::uint8_t upper[16];
    CredentialDigest("USER_NAME9", 10, "Secret", 6, upper);
    EXPECT_EQ(0, std::memcmp(d, upper, 16));
}

TEST(PinRecordTest, RecordRoundTripsAndMarksTheMode) {
    const std::uint8_t d[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::uint8_t s[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    const std::uint8_t pin[] = {'1', '2', '|', '4', '5', '6'};
    std::uint8_t record[10];
    // With mode 1 the length byte gets the high bit, 6 | 0x80 = 0x86, and the tenth byte is
    // expected to be zero.
    ASSERT_EQ(ComputePublicHash(pin, 6, d, s, record, 1), kSuccess);
    EXPECT_EQ(record[8], 6 | 0x80);
    EXPECT_EQ(record[9], 0);
    EXPECT_EQ(record[7], d[7] ^ s[7]);  // beyond the PIN: D xor S
    EXPECT_EQ(record[0], '1' ^ d[0] ^ s[0]);
    std::uint8_t recovered[9];
    std::size_t length = 0;
    // The string built below relies on RecoverPin ending the six bytes with a terminator inside
    // the nine-byte buffer.
    ASSERT_EQ(RecoverPin(d, record, s, recovered, length), 0u);
    ASSERT_EQ(length, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recovered)),
              "12D456");  // '|' as the token holds it

    for (int mode : {0, 2}) {
        ASSERT_EQ(ComputePublicHash(pin, 6, d, s, record, mode), kSuccess);
        EXPECT_EQ(record[8], 6);
    }
    EXPECT_EQ(ComputePublicHash(pin, 6, d, s, record, 3), kPinRecordBadParameter);
}

TEST(PinRecordTest, RecoveryRefusesALengthFieldBeyondEight) {
    const std::uint8_t d[16] = {};
    const std::uint8_t s[8] = {};
    std::uint8_t record[9] = {'1', '2', '3', '4', '5', '6', '7', '8', 9};
    std::uint8_t guard[12];
    std::memset(guard, 0x77, sizeof(guard));
    std::size_t length = 99;
    // With D and S all zero the record holds the PIN bytes as they are, so only the length byte 9
    // is refused; neither the length nor the output is touched.
    EXPECT_EQ(RecoverPin(d, record, s, guard, length), 215u);
    EXPECT_EQ(length, 99u);
    for (std::uint8_t b : guard) EXPECT_EQ(b, 0x77);
    // The high bit is dropped before the check: 0xFF leaves 0x7F, still refused, while 0x88 leaves
    // 8, which is accepted.
    record[8] = 0x80 | 0x7F;
    EXPECT_EQ(RecoverPin(d, record, s, guard, length), 215u);
    record[8] = 0x88;
    EXPECT_EQ(RecoverPin(d, record, s, guard, length), 0u);
    EXPECT_EQ(length, 8u);
}

}  // namespace
}  // namespace tarvik::test
