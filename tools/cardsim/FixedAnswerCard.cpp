#include "cardsim/FixedAnswerCard.h"

#include <stdexcept>

namespace tarvik::cardsim {

std::unique_ptr<SimCard> FixedAnswerCard::FromFile(const CardFile& file) {
    if (!file.Has("atr")) throw std::runtime_error("card file without atr: " + file.Path());
    return std::make_unique<FixedAnswerCard>(file.GetHex("atr"), file.GetHex("answer", {0x90, 0x00}));
}

}  // namespace tarvik::cardsim
