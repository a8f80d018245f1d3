#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "secure/WipeMemory.h"

namespace tarvik {

// A PIN, a password or anything else that must not linger in memory, of any
// length: a byte string (no terminator needed by anyone, though one zero byte
// always follows the last byte for callers that want it) whose storage is wiped
// whenever it is released, grown, cleared or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const void* data, std::size_t size) { Append(data, size); }
    explicit SecretBytes(std::string_view text) : SecretBytes(text.data(), text.size()) {}
    // `size` zero bytes, to be filled through MutableData().
    static SecretBytes Zeros(std::size_t size) {
        SecretBytes zeros;
        zeros.Reserve(size);
        zeros.size_ = size;
        return zeros;
    }
    SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
    SecretBytes(SecretBytes&& other) noexcept
        : storage_(std::move(other.storage_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            SecretBytes copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            Clear();
            storage_ = std::move(other.storage_);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~SecretBytes() { Clear(); }

    void Append(const void* data, std::size_t size) {
        if (size == 0) return;
        if (size > capacity_ - size_ || !storage_) {
            std::size_t wanted = size_ + size;
            if (wanted < size_) throw std::length_error("SecretBytes too long");
            Reserve(wanted < 2 * capacity_ ? 2 * capacity_ : wanted);
        }
        std::memcpy(storage_.get() + size_, data, size);
        size_ += size;
        storage_[size_] = '\0';
    }
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    // Overwrites `size` bytes from `offset`; the range must lie inside the string.
    void Overwrite(std::size_t offset, const void* data, std::size_t size) {
        if (offset > size_ || size > size_ - offset)
            throw std::out_of_range("SecretBytes::Overwrite");
        if (size > 0) std::memcpy(storage_.get() + offset, data, size);
    }
    // Wipes and frees the storage; the string is empty afterwards.
    void Clear() noexcept {
        if (storage_) WipeMemory(storage_.get(), capacity_ + 1);
        storage_.reset();
        size_ = 0;
        capacity_ = 0;
    }

    char* MutableData() noexcept { return storage_ ? storage_.get() : nullptr; }
    std::uint8_t* MutableBytes() noexcept { return reinterpret_cast<std::uint8_t*>(MutableData()); }
    const char* data() const noexcept { return storage_ ? storage_.get() : ""; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data(), size_}; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(data()), size_};
    }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return a.view() == b.view();
    }

private:
    // Grows by copying into fresh storage and wiping the old, never by realloc,
    // which could leave a copy of the secret behind in freed memory.
    void Reserve(std::size_t capacity) {
        if (capacity <= capacity_ && storage_) return;
        auto fresh = std::make_unique<char[]>(capacity + 1);  // value-initialised: zeros
        if (size_ > 0) std::memcpy(fresh.get(), storage_.get(), size_);
        const std::size_t size = size_;
        Clear();
        storage_ = std::move(fresh);
        size_ = size;
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> storage_;  // capacity_ + 1 bytes, zero after the last
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tarvik
