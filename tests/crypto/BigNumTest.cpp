/*
 * Checks the BigNum routines: loading big-endian bytes into 32-bit words stored least significant
 * first, storing them back, bit length, the window width picked for modular exponentiation, and
 * BigNumModExp itself. Load and Store move values through byte vectors, and BnBytes gives an
 * OpenSSL BIGNUM the same byte form, so results from both libraries can be compared as hex. The
 * exponentiation is checked against BN_mod_exp on random odd moduli, and for zero operands,
 * refused even or zero moduli, and a result that is also an argument.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "TestData.h"
#include "crypto/BigNum.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// Lets unique_ptr free each BIGNUM with BN_free on every exit from a test round, including an
// ASSERT that returns early.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Minimal big-endian bytes with no leading zero; zero gives an empty vector because BN_num_bytes
// is 0.
Bytes BnBytes(const BIGNUM* b) {
    Bytes out(BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    return out;
}

// A failed conversion is recorded as a test failure, but n is still returned so the caller goes
// on.
BigNum Load(const Bytes& bytes) {
    BigNum n;
    EXPECT_TRUE(BigNumFromBytes(bytes.data(), bytes.size(), n));
    return n;
}

// Sizes the buffer with BigNumByteLength and checks that BigNumToBytes wrote exactly that many
// bytes.
Bytes Store(const BigNum& n) {
    Bytes out(BigNumByteLength(n));
    EXPECT_EQ(BigNumToBytes(n, out.data()), out.size());
    return out;
}

TEST(BigNum, BytesWordsAndBitLength) {
    struct Case {
        const char* hex;
        std::vector<std::uint32_t> words;
        std::size_t bits;
        const char* back;
    };
    // Leading zero bytes vanish: "000000" gives no words and an empty hex string back, and
    // "0001ff" gives the single word 0x1ff of 9 bits. The eight-byte case splits into 0x05060708
    // then 0x01020304, and its top byte 0x01 sits at bit 56, so the length is 57 bits.
    const Case cases[] = {
        {"", {}, 0, ""},
        {"000000", {}, 0, ""},
        {"01", {1}, 1, "01"},
        {"0001ff", {0x1ff}, 9, "01ff"},
        {"80000000", {0x80000000u}, 32, "80000000"},
        {"0100000000", {0, 1}, 33, "0100000000"},
        {"00000102030405060708", {0x05060708, 0x01020304}, 57, "0102030405060708"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const BigNum n = Load(FromHex(c.hex));
        EXPECT_EQ(n.words, c.words);  // no zero words at the top
        EXPECT_EQ(BigNumBitLength(n), c.bits);
        EXPECT_EQ(ToHex(Store(n)), c.back);
    }
}

// Pins each boundary from both sides: width 1 up to 20 bits, 3 from 21, 4 from 120, 5 from 251 and
// still 5 at 2048.
TEST(BigNum, WindowWidthFollowsTheExponentLength) {
    const std::pair<std::size_t, int> cases[] = {{1, 1},   {17, 1},  {20, 1},  {21, 3},  {119, 3},
                                                 {120, 4}, {250, 4}, {251, 5}, {2048, 5}};
    for (auto [bits, width] : cases) EXPECT_EQ(detail::ModExpWindowWidth(bits), width) << bits;
}

// Against OpenSSL for moduli of many sizes and exponents that use every window width, with
// bases both below and above the modulus.
TEST(BigNum, ModExpAgreesWithOpenSsl) {
    BN_CTX* ctx = BN_CTX_new();
    const int modulusBits[] = {1,   2,   3,   31,  32,  33,   63,   64,   65,  127,
                               128, 129, 192, 255, 521, 1024, 1025, 2048, 4096};
    // These lengths straddle the window-width boundaries tested above, so every width takes part.
    const int exponentBits[] = {1, 2, 3, 17, 20, 21, 64, 119, 120, 250, 251, 700};
    for (int mb : modulusBits) {
        for (int eb : exponentBits) {
            if (mb >= 2048 && eb > 251) continue;  // keeps the sanitizer run short
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(std::to_string(mb) + "/" + std::to_string(eb) + "/" +
                             std::to_string(round));
                BnPtr m(BN_new()), e(BN_new()), x(BN_new()), r(BN_new());
                // BN_RAND_TOP_ONE fixes the exact bit length and BN_RAND_BOTTOM_ODD makes the
                // modulus odd, since an even modulus is refused.
                ASSERT_TRUE(BN_rand(m.get(), mb, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
                ASSERT_TRUE(BN_rand(e.get(), eb, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
                // Round 0: base below the modulus; 1: up to twice its length; 2: base = m.
                if (round == 2) {
                    ASSERT_TRUE(BN_copy(x.get(), m.get()));
                } else {
                    // Round 1 draws a base of up to 2 * mb + 5 bits, so it is usually larger than
                    // the modulus and has to be reduced inside BigNumModExp; round 0 reduces it
                    // first with BN_nnmod.
                    ASSERT_TRUE(BN_rand(x.get(), round == 0 ? mb : 2 * mb + 5, BN_RAND_TOP_ANY,
                                        BN_RAND_BOTTOM_ANY));
                    if (round == 0) {
                        ASSERT_TRUE(BN_nnmod(x.get(), x.get(), m.get(), ctx));
                    }
                }
                // OpenSSL's result is the reference; the same three values reach BigNumModExp only
                // through their byte form.
                ASSERT_TRUE(BN_mod_exp(r.get(), x.get(), e.get(), m.get(), ctx));

                BigNum ours;
                ASSERT_TRUE(BigNumModExp(ours, Load(BnBytes(x.get())), Load(BnBytes(e.get())),
                                         Load(BnBytes(m.get()))));
                EXPECT_EQ(ToHex(Store(ours)), ToHex(BnBytes(r.get())));
            }
        }
    }
    BN_CTX_free(ctx);
}

TEST(BigNum, ModExpSpecialValues) {
    const BigNum modulus = Load(FromHex("c5"));  // 197
    BigNum r;
    // Exponent zero gives 1; base zero gives 0; a base of n + 2 is reduced to 2 first.
    ASSERT_TRUE(BigNumModExp(r, Load(FromHex("1234")), BigNum{}, modulus));
    EXPECT_EQ(ToHex(Store(r)), "01");
    ASSERT_TRUE(BigNumModExp(r, BigNum{}, Load(FromHex("03")), modulus));
    // A zero result stores as no bytes, hence the empty hex string.
    EXPECT_EQ(ToHex(Store(r)), "");
    // 0xc7 is 199, which reduces to 2 modulo 197; 2 to the power 0x0a is 1024, and 1024 - 5 * 197
    // = 39.
    ASSERT_TRUE(BigNumModExp(r, Load(FromHex("c7")), Load(FromHex("0a")), modulus));
    EXPECT_EQ(r.words, std::vector<std::uint32_t>{39});  // 1024 mod 197
}

TEST(BigNum, ModExpRefusesEvenAndZeroModuli) {
    BigNum r;
    const BigNum base = Load(FromHex("05"));
    const BigNum exponent = Load(FromHex("03"));
    // 0x0100 is 256, even; BigNum{} is zero; the modulus 2 is refused even with a zero exponent,
    // which would otherwise give 1.
    EXPECT_FALSE(BigNumModExp(r, base, exponent, Load(FromHex("0100"))));
    EXPECT_FALSE(BigNumModExp(r, base, exponent, BigNum{}));
    EXPECT_FALSE(BigNumModExp(r, base, BigNum{}, Load(FromHex("02"))));
}

TEST(BigNum, ModExpResultMayShareStorageWithItsArguments) {
    BigNum x = Load(FromHex("0102030405060708090a"));
    const BigNum e = Load(FromHex("010001"));
    const BigNum m = Load(FromHex("ffffffffffffffffffffffffffffff61"));
    BigNum separate;
    ASSERT_TRUE(BigNumModExp(separate, x, e, m));
    // x is both the result and the base here, and must end equal to the result written into a
    // separate object.
    ASSERT_TRUE(BigNumModExp(x, x, e, m));
    EXPECT_EQ(x.words, separate.words);
}

}  // namespace
}  // namespace tarvik
