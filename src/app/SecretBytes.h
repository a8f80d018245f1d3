#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tarvik {

// A PIN, a password or anything else the user typed that must not linger in
// memory: a byte string (no terminator needed by anyone, though one zero byte
// always follows the last byte for callers that want it) whose storage is wiped
// whenever it is released, grown, cleared or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const void* data, std::size_t size);
    explicit SecretBytes(std::string_view text) : SecretBytes(text.data(), text.size()) {}
    // `size` zero bytes, to be filled through MutableData().
    static SecretBytes Zeros(std::size_t size);
    SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { Clear(); }

    void Append(const void* data, std::size_t size);
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    // Overwrites `size` bytes from `offset`; the range must lie inside the string.
    void Overwrite(std::size_t offset, const void* data, std::size_t size);
    // Wipes and frees the storage; the string is empty afterwards.
    void Clear() noexcept;

    char* MutableData() noexcept { return storage_ ? storage_.get() : nullptr; }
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
    void Reserve(std::size_t capacity);

    std::unique_ptr<char[]> storage_;  // capacity_ + 1 bytes, zero after the last
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Overwrites memory in a way the compiler may not drop as a dead store.
void WipeMemory(void* data, std::size_t size) noexcept;

}  // namespace tarvik
