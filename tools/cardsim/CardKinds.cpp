#include "cardsim/CardKinds.h"

#include <stdexcept>

#include "cardsim/AppletSimCard.h"
#include "cardsim/FixedAnswerCard.h"

namespace tarvik::cardsim {
namespace {

// One row per card model: add a row here when a new model is written.
const CardKindEntry kCardKinds[] = {
    {"fixed", &FixedAnswerCard::FromFile,
     "ATR from `atr`, every APDU answered with `answer` (default 90 00)"},
    {"applet", &AppletSimCard::FromFile,
     "applet card with card manager; state kept in the card file (made by `prepare`)"},
};

}  // namespace

const CardKindEntry* CardKindsBegin() { return std::begin(kCardKinds); }
const CardKindEntry* CardKindsEnd() { return std::end(kCardKinds); }

std::unique_ptr<SimCard> MakeCard(const CardFile& file) {
    for (auto it = CardKindsBegin(); it != CardKindsEnd(); ++it) {
        if (file.Kind() == it->name) return it->make(file);
    }
    throw std::runtime_error("unknown card kind \"" + file.Kind() + "\" in " + file.Path());
}

}  // namespace tarvik::cardsim
