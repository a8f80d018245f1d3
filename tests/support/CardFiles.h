#pragma once

// Card files for tests that run whole PIN operations: a freshly issued applet
// card written by the simulator's own prepare command, and reading its state
// file back. Header only; include "support/CardFiles.h".
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvik::test {

// The password kept in the PIN record: the PIN over the start of a fixed base.
inline std::string AppletPassword(const std::string& pin) {
    std::string base = "58203716";
    if (pin.size() < base.size()) base.replace(0, pin.size(), pin);
    return base;
}

// Runs `<cardsim> prepare` for an issued applet card (issuer format, PINs, PIN
// record in user mode) at path; false when the command failed.
inline bool PrepareAppletCard(const std::string& cardsim, const std::string& path,
                              const std::string& userPin, const std::string& adminPin,
                              const std::string& label, const std::string& password) {
    const std::string command = cardsim + " prepare --state '" + path + "' --user-pin " + userPin +
                                " --admin-pin " + adminPin + " --record user --label " + label +
                                " --password " + password + " > /dev/null";
    return std::system(command.c_str()) == 0;
}

// A value of the card's state file (key = value lines).
inline std::string CardValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        auto trim = [](std::string& s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
        };
        trim(k);
        trim(v);
        if (k == key) return v;
    }
    return {};
}

// Upper-case hex without blanks, as the state file keeps PINs.
inline std::string Hex(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tarvik::test
