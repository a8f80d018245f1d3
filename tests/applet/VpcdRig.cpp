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
// card's state: the simulator rewrites it after every change.
class VpcdRig : public CardRig {
public:
    void Insert(const AppletCardState& state, Pull pull) override {
        Remove();
        path_ = WriteCardFile("");
        if (!cardsim::SaveAppletCardState(state, path_))
            throw std::runtime_error("cannot write " + path_);
        std::vector<std::string> args;
        if (pull.command != 0) {
            args = {pull.carriedOut ? "--pull-after" : "--pull-at", std::to_string(pull.command)};
        }
        card_ = std::make_unique<SimulatedCard>(path_, 0, 0, args);
    }
    void Remove() override { card_.reset(); }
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
    std::unique_ptr<SimulatedCard> card_;
};

}  // namespace

std::unique_ptr<CardRig> MakeVpcdRig() {
    if (!PcscStack::Available()) return nullptr;
    return std::make_unique<VpcdRig>();
}

}  // namespace tarvik::test
