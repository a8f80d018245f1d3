// DER key texts straight from the fuzzer: nothing may be read outside the input, and an
// accepted text yields values that lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/DerKey.h"

namespace {

bool Within(const std::vector<std::uint8_t>& value, const std::uint8_t* data, std::size_t size) {
    if (value.empty()) return true;
    for (std::size_t i = 0; i + value.size() <= size; ++i) {
        if (std::memcmp(data + i, value.data(), value.size()) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> modulus, exponent;
    const int result = tarvik::ReadRsaPublicKeyDer(data, size, modulus, exponent);
    if (result != 0 && result != 1) std::abort();
    if (result == 1 && (!Within(modulus, data, size) || !Within(exponent, data, size))) {
        std::abort();
    }
    return 0;
}
