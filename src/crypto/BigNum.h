#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik {

// Unsigned integer of arbitrary size: 32-bit words, least significant first, no zero words at
// the top (zero has none). The vector's size is the number of words in use, its capacity the
// allocation that grows on demand. The words are wiped when the number is released, since
// numbers carry opened RSA blocks.
struct BigNum {
    std::vector<std::uint32_t> words;

    BigNum() = default;
    BigNum(const BigNum&) = default;
    BigNum& operator=(const BigNum&) = default;
    ~BigNum();
};

// Loads big-endian bytes (leading zeros allowed, length 0 gives zero). False only when
// memory runs out.
bool BigNumFromBytes(const std::uint8_t* bytes, std::size_t length, BigNum& target);
// Writes big-endian bytes without leading zeros; returns how many (zero writes none).
// `out` must hold BigNumByteLength(number) bytes.
std::size_t BigNumToBytes(const BigNum& number, std::uint8_t* out);
// Position of the highest set bit counted from 1; 0 for zero.
std::size_t BigNumBitLength(const BigNum& number);
std::size_t BigNumByteLength(const BigNum& number);
// result = base^exponent mod modulus, Montgomery form with a left-to-right sliding window.
// Fails for an even (or zero) modulus and when memory runs out. A base not below the modulus
// is reduced first. `result` may be the same object as an argument.
bool BigNumModExp(BigNum& result, const BigNum& base, const BigNum& exponent,
                  const BigNum& modulus);

namespace detail {
// As BigNumModExp, but an allocation failure escapes as std::bad_alloc so that callers can
// tell it apart from a refused modulus.
bool BigNumModExpOrThrow(BigNum& result, const BigNum& base, const BigNum& exponent,
                         const BigNum& modulus);
void BigNumFromBytesOrThrow(const std::uint8_t* bytes, std::size_t length, BigNum& target);
// Window width used for an exponent of the given bit length.
int ModExpWindowWidth(std::size_t exponentBits);
}  // namespace detail

}  // namespace tarvik
