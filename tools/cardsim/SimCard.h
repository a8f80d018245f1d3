#pragma once

#include <cstdint>
#include <vector>

namespace tarvik::cardsim {

using Bytes = std::vector<std::uint8_t>;

// What a simulated card does, apart from the virtual reader's wire protocol.
// The simulator's main loop owns one and calls it for every message from vpcd.
class SimCard {
public:
    virtual ~SimCard() = default;
    // The ATR the card answers with.
    virtual Bytes Atr() const = 0;
    // Power off, power on and reset all bring the card back to its start state
    // (selected applet, verified PINs), never its stored data.
    virtual void Reset() = 0;
    // One command APDU in, one response APDU (data + SW1 SW2) out. Must always
    // answer: a card that stays silent hangs the reader driver.
    virtual Bytes Process(const Bytes& apdu) = 0;
};

}  // namespace tarvik::cardsim
