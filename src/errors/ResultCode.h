#pragma once

#include <cstdint>

namespace tarvik {

// Outcome of every card operation: 0 is success, anything else a failure whose
// text comes from the message catalogue. A plain number, no bit fields.
using ResultCode = std::uint32_t;

inline constexpr ResultCode kSuccess = 0;

}  // namespace tarvik
