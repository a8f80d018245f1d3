#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cardsim/CardFile.h"
#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

// A fault the card is told to commit: the n-th command matching `target`
// (counted from the simulator's start, 1-based; 0 = every one) is answered
// with `statusWord` alone and has no effect. With carriedOut the card first
// carries the command out and then gives that answer instead of its own (the
// answer is lost or garbled on its way back); with shortAnswer only the first
// byte of the status word comes back.
// target: "CM" (SELECT of the card manager), "APPLET" (SELECT of the applet)
// or four hex digits CLA INS ("D022", "80CA").
struct CardFault {
    std::string target;
    std::uint16_t statusWord = 0x6F00;
    unsigned occurrence = 0;
    bool carriedOut = false;
    bool shortAnswer = false;
};

// Everything an applet card keeps between power cycles, plus the faults it was
// told to commit. Tests write it to a file before the simulator starts and read
// it back afterwards; the simulator rewrites the file after every change.
struct AppletCardState {
    Bytes atr{0x3B, 0x68, 0x00, 0x00, 0x00, 0x73, 0xC8, 0x40, 0x13, 0x00, 0x90, 0x00};
    Bytes serial{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};  // CPLC bytes 10..17
    Bytes userPin;
    Bytes adminPin;
    unsigned maxTries = 3;
    unsigned userTries = 3;
    unsigned adminTries = 3;
    // Objects by their read INS; an absent object reads as length 0.
    std::map<std::uint8_t, Bytes> objects;
    std::vector<CardFault> faults;

    // The card serial as the product writes it: 16 upper-case hex digits.
    std::string SerialText() const;
};

// A card file of kind "applet" (first line), then `key = value` lines and `#`
// comments. Keys: atr, serial, user_pin,
// admin_pin (hex), max_tries, user_tries, admin_tries, object.<INS hex> (hex),
// fault = <target> <SW hex> [<occurrence>] [after] [short] (repeatable; "after":
// carried out, "short": one byte).
std::optional<AppletCardState> LoadAppletCardState(const std::string& path, std::string& error);
// Written to a temporary file and renamed, so a reader never sees half a state.
bool SaveAppletCardState(const AppletCardState& state, const std::string& path);

std::optional<Bytes> FromHex(const std::string& text);

// Read INS -> write INS of every object the applet stores.
const std::map<std::uint8_t, std::uint8_t>& AppletObjectInstructions();

inline constexpr const char* kAppletCardKind = "applet";

// Read INS of the objects the PIN operations use.
inline constexpr std::uint8_t kPinRecordObject = 0x0E;
inline constexpr std::uint8_t kCaPublicKeyObject = 0x10;
inline constexpr std::uint8_t kFormatSignatureObject = 0x0A;

}  // namespace tarvik::cardsim
