/*
 * Implements SecretBytes, a byte string whose heap storage is wiped before it is freed or
 * replaced. Growing, clearing, move assignment and destruction all pass through Reserve and Clear,
 * so each released buffer goes through WipeMemory first. The extra byte after capacity_ holds the
 * zero terminator that Append writes.
 */
#include "app/SecretBytes.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarvik {

void WipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

SecretBytes::SecretBytes(const void* data, std::size_t size) { Append(data, size); }

// Reserve's fresh storage is value-initialised, so setting size_ exposes zeros; Zeros(0) still
// gets a one-byte buffer, so MutableData is not null.
SecretBytes SecretBytes::Zeros(std::size_t size) {
    SecretBytes zeros;
    zeros.Reserve(size);
    zeros.size_ = size;
    return zeros;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : storage_(std::move(other.storage_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The object copies first, then move-assigns, so the move assignment's Clear wipes the old storage
// before the copy's buffer takes its place.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        SecretBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        Clear();
        storage_ = std::move(other.storage_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBytes::Clear() noexcept {
    // The wipe covers capacity_ + 1 bytes, the terminator slot included.
    if (storage_) WipeMemory(storage_.get(), capacity_ + 1);
    storage_.reset();
    size_ = 0;
    capacity_ = 0;
}

// Grows by copying into fresh storage and wiping the old, never by realloc,
// which could leave a copy of the secret behind in freed memory.
void SecretBytes::Reserve(std::size_t capacity) {
    // Reserve never shrinks. A call while storage_ is null still allocates, which Zeros relies on
    // for size 0.
    if (capacity <= capacity_ && storage_) return;
    auto fresh = std::make_unique<char[]>(capacity + 1);  // value-initialised: zeros
    if (size_ > 0) std::memcpy(fresh.get(), storage_.get(), size_);
    const std::size_t size = size_;
    Clear();
    storage_ = std::move(fresh);
    size_ = size;
    capacity_ = capacity;
}

void SecretBytes::Append(const void* data, std::size_t size) {
    if (size == 0) return;
    // Example: with capacity 8 holding 8 bytes, appending 1 gives wanted 9, which is below 16, so
    // the capacity doubles to 16. A first append of 5 bytes to an empty string reserves exactly 5.
    if (size > capacity_ - size_ || !storage_) {
        std::size_t wanted = size_ + size;
        // wanted wraps below size_ only when the sum overflows size_t.
        if (wanted < size_) throw std::length_error("SecretBytes too long");
        Reserve(wanted < 2 * capacity_ ? 2 * capacity_ : wanted);
    }
    std::memcpy(storage_.get() + size_, data, size);
    size_ += size;
    storage_[size_] = '\0';
}

void SecretBytes::Overwrite(std::size_t offset, const void* data, std::size_t size) {
    // offset is tested first so that size_ - offset cannot wrap. Example: with size 8, offset 6
    // and size 3, the call throws because 3 > 2.
    if (offset > size_ || size > size_ - offset) throw std::out_of_range("SecretBytes::Overwrite");
    if (size > 0) std::memcpy(storage_.get() + offset, data, size);
}

}  // namespace tarvik
