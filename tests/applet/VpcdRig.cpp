#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CardRig.h"
#include "cardsim/CardFile.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {

namespace {

// tarvik-cardsim in reader slot 0 of the private stack. The card file is the
// card's state: the simulator rewrites it after every change. The card stays
// in the reader from one case to the next (CardInReader): each case's card
// takes the place of the last one, which the reader never sees go; only a
// card that was pulled goes in again for real.
class VpcdRig : public CardRig {
public:
    void Insert(const AppletCardState& state, Pull pull) override {
        path_ = WriteCardFile("");
        if (!cardsim::SaveAppletCardState(state, path_))
            throw std::runtime_error("cannot write " + path_);
        std::string pullOption;
        if (pull.command != 0) {
            pullOption = std::string(pull.carriedOut ? "pull-after " : "pull-at ") +
                         std::to_string(pull.command);
        }
        card_ = &CardInReader(path_, 0, pullOption);
    }
    void Remove() override {
        EmptyReader(0);
        card_ = nullptr;
    }
    AppletCardState State() override {
        std::string error;
        auto state = cardsim::LoadAppletCardState(path_, error);
        if (!state) throw std::runtime_error(error);
        return *state;
    }
    std::vector<Bytes> Log() override {
        std::vector<Bytes> log;
        if (card_) {
            for (const auto& line : card_->ApduLog()) log.push_back(cardsim::ParseHex(line));
        }
        return log;
    }
    std::string ReaderName() const override { return PcscStack::ReaderName(0); }

private:
    std::string path_;
    SimulatedCard* card_ = nullptr;  // the kept card of slot 0
};

}  // namespace

std::unique_ptr<CardRig> MakeVpcdRig() {
    if (!PcscStack::Available()) return nullptr;
    return std::make_unique<VpcdRig>();
}

void EndVpcdRigCard() { EmptyReader(0); }

}  // namespace tarvik::test
