#pragma once

#include <memory>

#include "cardsim/CardFile.h"
#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

// The simplest card: an ATR and one fixed answer to every APDU. Token-kind
// ATRs are presented with it (the token backend never sends APDUs itself), and
// tests use odd answers (one byte, empty) to probe the connection.
// Card file keys: atr (required), answer (default 90 00).
class FixedAnswerCard : public SimCard {
public:
    FixedAnswerCard(Bytes atr, Bytes answer) : atr_(std::move(atr)), answer_(std::move(answer)) {}
    static std::unique_ptr<SimCard> FromFile(const CardFile& file);

    Bytes Atr() const override { return atr_; }
    void Reset() override {}
    Bytes Process(const Bytes&) override { return answer_; }

private:
    Bytes atr_;
    Bytes answer_;
};

}  // namespace tarvik::cardsim
