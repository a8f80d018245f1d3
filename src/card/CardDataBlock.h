#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "errors/CardDataBlock.h"

namespace tarvik {

namespace detail {
template <typename To, typename From>
void CopyPart(To& to, std::uint32_t& toLength, const From& from,
              std::uint32_t fromLength) noexcept {
    // A length above the capacity could only come from a broken backend: copy
    // what fits and keep that as the length, never more.
    const std::uint32_t length =
        std::min<std::uint32_t>(fromLength, static_cast<std::uint32_t>(to.size()));
    std::memcpy(to.data(), from.data(), length);
    toLength = length;
}
}  // namespace detail

// How the facade takes a backend's card data into its own block: for each
// buffer the source's length and then that many bytes; copying a block onto
// itself does nothing.
template <typename Block>
void CopyBlockLengthWise(CardDataBlock& to, const Block& from) noexcept {
    if (static_cast<const void*>(&to) == static_cast<const void*>(&from)) return;
    detail::CopyPart(to.first, to.firstLength, from.first, from.firstLength);
    detail::CopyPart(to.second, to.secondLength, from.second, from.secondLength);
    detail::CopyPart(to.third, to.thirdLength, from.third, from.thirdLength);
    detail::CopyPart(to.fourth, to.fourthLength, from.fourth, from.fourthLength);
}

}  // namespace tarvik
