#pragma once

#include <array>
#include <cstdint>

namespace tarvik {

// The facade's copy of what a backend operation read from the card: four
// buffers with their lengths in use. Their meaning belongs to the backend
// operation that filled them; here only capacities, lengths and copying.
struct CardDataBlock {
    static constexpr std::uint32_t kCapacities[4] = {1024, 1024, 1024, 2048};

    std::array<std::uint8_t, 1024> first{};
    std::array<std::uint8_t, 1024> second{};
    std::array<std::uint8_t, 1024> third{};
    std::array<std::uint8_t, 2048> fourth{};
    std::uint32_t firstLength = 1024;
    std::uint32_t secondLength = 1024;
    std::uint32_t thirdLength = 1024;
    std::uint32_t fourthLength = 2048;

    // Every byte of all four buffers and the four lengths as they stand.
    void CopyWhole(const CardDataBlock& other) noexcept;
    // For each buffer the source's length and then that many bytes. A length
    // above the capacity (only a broken backend could leave one) copies the
    // capacity and keeps that as the length, never more.
    void CopyLengthWise(const CardDataBlock& other) noexcept;
};

}  // namespace tarvik
