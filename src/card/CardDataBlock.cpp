/*
 * Copies the four fixed-size buffers of a CardDataBlock together with their lengths, either as
 * whole arrays or only up to each stored length. Both copies do nothing when the source is the
 * block itself.
 */
#include "card/CardDataBlock.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

namespace {

template <std::size_t N>
void CopyBuffer(std::array<std::uint8_t, N>& to, std::uint32_t& toLength,
                const std::array<std::uint8_t, N>& from, std::uint32_t fromLength) noexcept {
    // A stored length above the array size is clamped to N, so memcpy stays inside both arrays:
    // with N 256 and fromLength 300, 256 bytes are copied and 256 is stored.
    const std::uint32_t length = std::min<std::uint32_t>(fromLength, N);
    std::memcpy(to.data(), from.data(), length);
    toLength = length;
}

}  // namespace

void CardDataBlock::CopyWhole(const CardDataBlock& other) noexcept {
    if (this == &other) return;
    first = other.first;
    second = other.second;
    third = other.third;
    fourth = other.fourth;
    firstLength = other.firstLength;
    secondLength = other.secondLength;
    thirdLength = other.thirdLength;
    fourthLength = other.fourthLength;
}

// Bytes past each copied length keep what the destination held.
void CardDataBlock::CopyLengthWise(const CardDataBlock& other) noexcept {
    if (this == &other) return;
    CopyBuffer(first, firstLength, other.first, other.firstLength);
    CopyBuffer(second, secondLength, other.second, other.secondLength);
    CopyBuffer(third, thirdLength, other.third, other.thirdLength);
    CopyBuffer(fourth, fourthLength, other.fourth, other.fourthLength);
}

}  // namespace tarvik
