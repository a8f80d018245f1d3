#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>

namespace tarvik {

// Overwrites memory that held a secret in a way the compiler may not drop as a
// dead store. Every wipe of the program goes through here, mostly by way of
// SecretBytes and SecretArray; a plain memset is never a wipe.
inline void WipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

}  // namespace tarvik
