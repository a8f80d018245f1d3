#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CardRig.h"
#include "cardsim/CardFile.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {

namespace {

// The one tarvik-cardsim of reader slot 0, shared by every rig of a test
// suite: a card stays in the reader from one case to the next.
std::unique_ptr<SimulatedCard>& SharedCard() {
    static std::unique_ptr<SimulatedCard> card;
    return card;
}

// tarvik-cardsim in reader slot 0 of the private stack. The card file is the
// card's state: the simulator rewrites it after every change. A new card takes
// the place of the one in the reader (the simulator's "load"), which the
// reader never sees go, so no case waits for the reader to notice a card come
// and go; only a card that was pulled goes in again for real.
class VpcdRig : public CardRig {
public:
    void Insert(const AppletCardState& state, Pull pull) override {
        path_ = WriteCardFile("");
        if (!cardsim::SaveAppletCardState(state, path_))
            throw std::runtime_error("cannot write " + path_);
        const char* pullWhen = pull.carriedOut ? "pull-after" : "pull-at";
        const std::string pullAt = std::to_string(pull.command);
        auto& card = SharedCard();
        if (!card) {
            std::vector<std::string> args;
            if (pull.command != 0) args = {std::string("--") + pullWhen, pullAt};
            card = std::make_unique<SimulatedCard>(path_, 0, 0, args);
            return;
        }
        std::string load = "load " + path_;
        if (pull.command != 0) load += std::string(" ") + pullWhen + " " + pullAt;
        const std::string answer = card->Control(load);
        if (answer == "ok present") return;
        if (answer != "ok absent") throw std::runtime_error("load: " + answer);
        // The last card was pulled (by a case or by Remove): the reader must
        // have seen it go before this one goes in.
        if (!WaitForCard(ReaderName(), false))
            throw std::runtime_error("the card did not leave " + ReaderName());
        if (card->Control("insert") != "ok present" || !WaitForCard(ReaderName(), true))
            throw std::runtime_error("the card did not go into " + ReaderName());
    }
    // Pulls the card; the simulator stays for the next Insert.
    void Remove() override {
        auto& card = SharedCard();
        if (!card) return;
        card->Control("pull");
        if (!WaitForCard(ReaderName(), false))
            throw std::runtime_error("the card did not leave " + ReaderName());
    }
    AppletCardState State() override {
        std::string error;
        auto state = cardsim::LoadAppletCardState(path_, error);
        if (!state) throw std::runtime_error(error);
        return *state;
    }
    std::vector<Bytes> Log() override {
        std::vector<Bytes> log;
        if (const auto& card = SharedCard()) {
            for (const auto& line : card->ApduLog()) log.push_back(cardsim::ParseHex(line));
        }
        return log;
    }
    std::string ReaderName() const override { return PcscStack::ReaderName(0); }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<CardRig> MakeVpcdRig() {
    if (!PcscStack::Available()) return nullptr;
    return std::make_unique<VpcdRig>();
}

void EndVpcdRigCard() { SharedCard().reset(); }

}  // namespace tarvik::test
