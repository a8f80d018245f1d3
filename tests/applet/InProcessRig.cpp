/*
 * Simulated reader that runs the card model inside the test process. The rig installs a connection
 * factory so that every connection the backend opens shares the rig's Slot. Insert swaps in a new
 * card model and resets the pull state, and each Transmit counts commands to emulate removal at
 * the Pull point. Destroying the rig sets the factory to null.
 */
#include <memory>

#include "CardRig.h"
#include "applet/AppletChannel.h"
#include "cardsim/AppletSimCard.h"
#include "errors/SecurityException.h"

namespace tarvik::test {

namespace {

// Shared by the rig and every connection it hands out: the card in the reader
// and whether it has been pulled.
struct Slot {
    std::unique_ptr<cardsim::AppletSimCard> card;
    Pull pull;
    // Advances only while a pull point is set, and is compared with pull.command.
    unsigned received = 0;
    // Once set, Connect and Transmit fail with code 1 until the next Insert; Remove leaves it as
    // is.
    bool pulled = false;
};

// A connection with the contract of the PC/SC one (connect, transmit only when
// connected, code 1 once the card is gone) talking to the card model directly.
class InProcessConnection : public CardConnection {
public:
    InProcessConnection(std::shared_ptr<Slot> slot, std::string reader)
        : slot_(std::move(slot)), reader_(std::move(reader)) {}
    void Connect() override {
        if (!slot_->card || slot_->pulled) throw CardException(1, nullptr);
        connected_ = true;
    }
    void Disconnect(std::uint32_t) override { connected_ = false; }
    void Transmit(const std::uint8_t* command, std::size_t offset, std::size_t length, std::size_t,
                  std::uint8_t* response, std::size_t responseCapacity,
                  std::size_t& responseLength) override {
        if (!connected_) throw CardException(4, nullptr);
        if (!slot_->card || slot_->pulled) throw CardException(1, nullptr);
        // With pull {3, false}, the third command is refused before the card sees it. With {3,
        // true}, the card carries it out and keeps its state change, but the answer is dropped.
        const bool pullNow = slot_->pull.command != 0 && ++slot_->received == slot_->pull.command;
        if (pullNow && !slot_->pull.carriedOut) {
            slot_->pulled = true;
            throw CardException(1, nullptr);
        }
        const Bytes answer =
            slot_->card->Process(Bytes(command + offset, command + offset + length));
        if (pullNow) {
            slot_->pulled = true;
            throw CardException(1, nullptr);
        }
        // An answer larger than the caller's buffer throws and copies nothing.
        if (answer.size() > responseCapacity) throw CardException(0x80100008, nullptr);
        std::copy(answer.begin(), answer.end(), response);
        responseLength = answer.size();
    }
    std::uint32_t CardState() override { return slot_->card && !slot_->pulled ? 2 : 8; }
    std::string ReaderName() const override { return reader_; }
    void ClearReaderName() override { reader_.clear(); }

private:
    std::shared_ptr<Slot> slot_;
    std::string reader_;
    bool connected_ = false;
};

class InProcessRig : public CardRig {
public:
    InProcessRig() : slot_(std::make_shared<Slot>()) {
        // Each connection holds its own shared_ptr, so the Slot lives as long as any connection
        // does.
        auto slot = slot_;
        SetAppletConnectionFactory(
            [slot](const std::string& reader) -> std::unique_ptr<CardConnection> {
                return std::make_unique<InProcessConnection>(slot, reader);
            });
    }
    ~InProcessRig() override { SetAppletConnectionFactory(nullptr); }

    void Insert(const AppletCardState& state, Pull pull) override {
        slot_->card = std::make_unique<cardsim::AppletSimCard>(state);
        slot_->pull = pull;
        slot_->received = 0;
        slot_->pulled = false;
    }
    void Remove() override { slot_->card.reset(); }
    AppletCardState State() override { return slot_->card->State(); }
    std::vector<Bytes> Log() override {
        return slot_->card ? slot_->card->Log() : std::vector<Bytes>{};
    }
    std::string ReaderName() const override { return "In-process reader 00 00"; }

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace

std::unique_ptr<CardRig> MakeInProcessRig() { return std::make_unique<InProcessRig>(); }

}  // namespace tarvik::test
