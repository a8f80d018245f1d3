#include "cardsim/FixedAnswerCard.h"

#include <stdexcept>

namespace tarvik::cardsim {

std::unique_ptr<SimCard> FixedAnswerCard::FromFile(const CardFile& file) {
    if (!file.Has("atr")) throw std::runtime_error("card file without atr: " + file.Path());
    Bytes answer = file.GetHex("answer", {0x90, 0x00});
    // vpcd waits forever for an answer it never gets: an empty one is refused.
    if (answer.empty()) throw std::runtime_error("empty answer in card file: " + file.Path());
    return std::make_unique<FixedAnswerCard>(file.GetHex("atr"), std::move(answer));
}

}  // namespace tarvik::cardsim
