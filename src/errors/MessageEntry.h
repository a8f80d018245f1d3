#pragma once

#include "errors/ResultCode.h"

namespace tarvik::detail {

// One row of a message table as written in source: a code and its text.
struct MessageEntry {
    ResultCode code;
    const char* text;
};

}  // namespace tarvik::detail
