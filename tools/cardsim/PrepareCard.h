#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cardsim/AppletCardState.h"

namespace tarvik::cardsim {

enum class RecordMode { None, User, Default };

// What a newly issued applet card carries. The PIN record is masked with
// `label` and `password`: the holder's user name and password for a record in
// user mode, the issuer's default label and password for one in default mode.
struct PrepareOptions {
    Bytes serial{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    std::string userPin = "1234";
    std::string adminPin = "12345678";
    RecordMode record = RecordMode::User;
    std::string label;
    std::string password;
    std::optional<std::string> recordPin;  // PIN kept in the record; default: userPin
    std::optional<Bytes> signedSerial;     // serial the issuer signed; default: serial
    bool withSignature = true;
    bool withCaKey = true;
    int keyBits = 1024;
};

// Makes a fresh card: an issuer RSA key pair (OpenSSL), the signature over the
// MD5 of the serial text, the public key as PKCS#1 DER, the PINs, the record.
// Empty optional and a message in `error` when OpenSSL fails.
std::optional<AppletCardState> PrepareAppletCard(const PrepareOptions& options, std::string& error);

// The first 8 bytes of MD5(upper-cased label, 01, password), as the card issuer
// computes it.
Bytes IssuerPinMask(const std::string& label, const std::string& password);

// The 9-byte PIN record for `pin` under the given mask and format signature.
Bytes MakePinRecord(const std::string& pin, const Bytes& mask, const Bytes& signature,
                    bool userMode);

// The PIN a record holds when opened with `label` and `password`; empty
// optional when the card has no record, no signature, or a malformed record.
std::optional<std::string> DecodePinRecord(const AppletCardState& state, const std::string& label,
                                           const std::string& password);

// `tarvik-cardsim prepare ...`: parses the command line, writes the state file.
int PrepareCommand(const std::vector<std::string>& arguments);

}  // namespace tarvik::cardsim
