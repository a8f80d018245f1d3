#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "secure/WipeMemory.h"

namespace tarvik {

// N bytes of a secret (a PIN, a mask, a PIN record, a card answer that carried
// one) in place, zero at the start and wiped however the scope is left. It is
// neither copied nor moved: a secret has one home, and a copy is made on
// purpose with the bytes in hand.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { Wipe(); }

    std::uint8_t* data() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_; }
    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept {
        return std::span<const std::uint8_t, N>(bytes_);
    }

    // Zero again, as at the start.
    void Wipe() noexcept { WipeMemory(bytes_, N); }

private:
    std::uint8_t bytes_[N] = {};
};

}  // namespace tarvik
