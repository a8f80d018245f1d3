#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/ResultCode.h"

namespace tarvik {

// A read-only look at an applet card: no PIN is presented and nothing is
// written. Each value the card would not give stays empty.
struct AppletQueryResult {
    std::string serial;
    ResultCode format = kSuccess;  // only when the format check was asked for
    std::optional<std::uint8_t> userTries;
    std::optional<std::uint8_t> adminTries;
};

// Reaches the applet as every PIN operation does (serial, SELECT), optionally
// runs the issuer-format check the operations make, reads the try counters of
// the user PIN and of the administrator PIN, and disconnects leaving the card
// powered. 0, or the code of a failure to reach the applet (nothing else is
// read then). Like an operation it remembers the card's serial: the caller
// releases the card afterwards (the facade does).
ResultCode QueryAppletCard(bool withFormat, AppletQueryResult& result);

}  // namespace tarvik
