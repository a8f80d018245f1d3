#pragma once

#include <cstdint>
#include <string>

#include "card/CardKind.h"
#include "errors/ResultCode.h"

namespace tarvik {

// What a card says about the tries left for one PIN, read without a PIN.
// An applet card gives the count itself; a token gives only the PKCS#11
// flags, and those only mean something after a failed login: a token that
// shows none of them tells nothing.
enum class TriesKnown : std::uint8_t {
    Nothing,   // the card told nothing (or could not be asked)
    Count,     // the card's own count, in count (0: no try left)
    Low,       // token: fewer tries than full, how many is not said
    FinalTry,  // token: one try left
    Locked,    // token: locked (some modules still take the right PIN)
};

struct PinTries {
    TriesKnown known = TriesKnown::Nothing;
    unsigned count = 0;  // only with TriesKnown::Count
};

struct CardTries {
    PinTries user;
    PinTries admin;
};

// The read-only look at a card that `tarvik-cli status` prints. Each field
// the card could not give keeps its default; format is the code of the issuer-
// format check the PIN operations make (0: the format holds).
struct CardStatus {
    std::string atrText;  // as the PC/SC layer reads it (lower case)
    CardKind kind = kNoCardKind;
    std::string serial;  // empty when it could not be read
    ResultCode format = kSuccess;
    CardTries tries;
};

}  // namespace tarvik
