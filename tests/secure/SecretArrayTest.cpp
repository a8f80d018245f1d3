/*
 * Checks the two secret-buffer types at compile time and at run time. SecretArray<N> may be
 * neither copied nor moved and reports N as its size; it starts all zero, keeps what is written
 * through data(), and is all zero again after Wipe. SecretBytes writes through MutableBytes into
 * the same storage that bytes() reads back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "secure/SecretArray.h"
#include "secure/SecretBytes.h"

namespace tarvik {
namespace {

// A secret has one home: neither buffer type is copied or moved by accident.
static_assert(!std::is_copy_constructible_v<SecretArray<8>>);
static_assert(!std::is_copy_assignable_v<SecretArray<8>>);
static_assert(!std::is_move_constructible_v<SecretArray<8>>);
static_assert(SecretArray<9>::size() == 9);

TEST(SecretArray, StartsZeroAndIsZeroAgainAfterAWipe) {
    SecretArray<16> mask;
    for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i], 0) << i;
    std::memset(mask.data(), 0xA5, mask.size());
    EXPECT_EQ(mask.span().size(), 16u);
    EXPECT_EQ(mask.span()[15], 0xA5);
    mask.Wipe();
    for (std::uint8_t b : mask.span()) EXPECT_EQ(b, 0);
}

TEST(SecretBytes, MutableBytesAreTheStoredBytes) {
    SecretBytes block = SecretBytes::Zeros(4);
    ASSERT_NE(block.MutableBytes(), nullptr);
    block.MutableBytes()[3] = 0x7F;
    EXPECT_EQ(block.bytes()[3], 0x7F);
    // Reading data()[size()] requires a zero byte kept just past the four stored bytes.
    EXPECT_EQ(block.data()[block.size()], '\0');
    EXPECT_EQ(SecretBytes().MutableBytes(), nullptr);  // nothing stored yet
}

}  // namespace
}  // namespace tarvik
