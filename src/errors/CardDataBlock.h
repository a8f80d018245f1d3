#pragma once

#include <array>
#include <cstdint>

namespace tarvik {

// Four byte buffers with their lengths that a backend operation fills and the
// facade copies after success. The PIN operations leave them as constructed.
struct CardDataBlock {
    std::array<std::uint8_t, 1024> first{};
    std::array<std::uint8_t, 1024> second{};
    std::array<std::uint8_t, 1024> third{};
    std::array<std::uint8_t, 2048> fourth{};
    std::uint32_t firstLength = 1024;
    std::uint32_t secondLength = 1024;
    std::uint32_t thirdLength = 1024;
    std::uint32_t fourthLength = 2048;
};

}  // namespace tarvik
