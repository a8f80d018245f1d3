#pragma once

#include <memory>
#include <string>

#include "cardsim/CardFile.h"
#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

using CardMaker = std::unique_ptr<SimCard> (*)(const CardFile& file);

struct CardKindEntry {
    const char* name;  // the first line of a card file
    CardMaker make;
    const char* summary;  // one line for --help
};

// Every card model the simulator knows, in CardKinds.cpp.
const CardKindEntry* CardKindsBegin();
const CardKindEntry* CardKindsEnd();

// The card the file describes; throws std::runtime_error for an unknown kind.
std::unique_ptr<SimCard> MakeCard(const CardFile& file);

}  // namespace tarvik::cardsim
