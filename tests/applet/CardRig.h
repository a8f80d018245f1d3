#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardsim/AppletCardState.h"

namespace tarvik::test {

using cardsim::AppletCardState;
using cardsim::Bytes;

// Where a card is pulled in the middle of an operation: at its command-th
// command APDU (counted from 1; 0 = never), before carrying it out or, with
// carriedOut, once it has carried it out but before its answer is back.
struct Pull {
    unsigned command = 0;
    bool carriedOut = false;
};

// Where the simulated applet card sits: in process behind a CardConnection,
// or in tarvik-cardsim behind a private pcscd and the virtual reader.
class CardRig {
public:
    virtual ~CardRig() = default;
    // Puts a card with this state in the reader, to be pulled as `pull` says.
    virtual void Insert(const AppletCardState& state, Pull pull = {}) = 0;
    virtual void Remove() = 0;
    // What the card holds now.
    virtual AppletCardState State() = 0;
    // Command APDUs the card received since Insert.
    virtual std::vector<Bytes> Log() = 0;
    // Name to give the applet backend.
    virtual std::string ReaderName() const = 0;
};

std::unique_ptr<CardRig> MakeInProcessRig();
// Null when the PC/SC test stack cannot be started here. Every such rig puts
// its cards into the same simulator, whose card stays in the reader after the
// rig is gone, until EndVpcdRigCard (a suite's end) stops it.
std::unique_ptr<CardRig> MakeVpcdRig();
void EndVpcdRigCard();

}  // namespace tarvik::test
