#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/AppletCardState.h"
#include "cardsim/CardFile.h"
#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

// The applet card as the PIN operations meet it: a card manager that answers
// SELECT and GET DATA of the CPLC, and the applet with its class D0 commands,
// its objects and its two PINs with try counters.
//
// When given a state path the card rewrites that file after every change, so a
// test can read back what the card holds even while the simulator still runs.
class AppletSimCard : public SimCard {
public:
    explicit AppletSimCard(AppletCardState state, std::string statePath = {});
    // The card described by an "applet" card file, which it keeps up to date.
    static std::unique_ptr<SimCard> FromFile(const CardFile& file);

    Bytes Atr() const override;
    void Reset() override;
    Bytes Process(const Bytes& apdu) override;

    const AppletCardState& State() const { return state_; }
    // Every command APDU received, in order (the in-process transport's log).
    const std::vector<Bytes>& Log() const { return log_; }

private:
    enum class Selected { None, CardManager, Applet };

    Bytes ProcessCommand(const Bytes& apdu);
    Bytes Execute(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  const Bytes& data, bool hasLe, std::size_t le);
    Bytes Applet(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data, bool hasLe,
                 std::size_t le);
    Bytes Verify(Bytes& pin, unsigned& tries, bool& verified, const Bytes& data);
    // The fault to commit for this command, or null.
    const CardFault* Faulted(const std::string& target);
    void Save();

    AppletCardState state_;
    std::string statePath_;
    std::vector<Bytes> log_;
    std::map<std::string, unsigned> seen_;
    Selected selected_ = Selected::None;
    bool userVerified_ = false;
    bool adminVerified_ = false;
    Bytes pendingResponse_;
};

// The CPLC data the card manager answers (tag 9F 7F, length 2A, 42 bytes) with
// the serial at bytes 10..17 of the value.
Bytes CplcData(const Bytes& serial);

inline const Bytes kAppletAid{0xF3, 0x81, 0x00, 0x00, 0x01, 'M', 'I',
                              'R',  'O',  'D',  'L',  'A',  'N', 0x01};
inline const Bytes kCardManagerAid{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

}  // namespace tarvik::cardsim
