/*
 * Reads and writes a simulated applet card's state as a text file. The file holds a kind line,
 * then "key = value" lines for the ATR, serial, PINs, try counters, objects keyed by an
 * instruction byte, and faults. LoadAppletCardState parses it line by line through Trim, FromHex
 * and ParseUnsigned, and stops at the first bad line with an error that names the file and line
 * number. SaveAppletCardState writes the same keys in a form the loader reads back.
 * AppletObjectInstructions supplies a fixed byte-to-byte table.
 */
#include "cardsim/AppletCardState.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvik::cardsim {

namespace {

// An all-blank line trims to an empty string, which the loader then skips.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The empty check is needed because strtoul on "" leaves end at the terminator and would pass as
// 0. Trailing junk is refused, as are values above 32 bits.
std::optional<unsigned> ParseUnsigned(const std::string& text, int base) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (*end != '\0' || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<unsigned>(value);
}

}  // namespace

// Spaces and colons are dropped first, so "3B A7" and "3b:a7" both give two bytes. "0A 1" leaves
// three digits and fails, and any pair that is not hex fails the whole text. Empty text gives an
// empty vector.
std::optional<Bytes> FromHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != ':') digits += c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto value = ParseUnsigned(digits.substr(i, 2), 16);
        if (!value) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*value));
    }
    return bytes;
}

std::string AppletCardState::SerialText() const { return ToHex(serial); }

// As a function-local static, the map is built once, on the first call.
const std::map<std::uint8_t, std::uint8_t>& AppletObjectInstructions() {
    static const std::map<std::uint8_t, std::uint8_t> table{
        {0x56, 0x5A}, {0x58, 0x5C}, {0x0E, 0x1E}, {0x0C, 0x1C}, {0x10, 0x20},
        {0x0A, 0x1A}, {0x08, 0x18}, {0x02, 0x12}, {0x4C, 0x4E}, {0x04, 0x14},
        {0x06, 0x16}, {0x42, 0x44}, {0x6E, 0x72}};
    return table;
}

std::optional<AppletCardState> LoadAppletCardState(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    AppletCardState state;
    std::string line;
    int number = 0;
    bool kindSeen = false;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        // Blank and '#' lines are skipped before the kind check, so comments may come before the
        // kind line.
        if (line.empty() || line[0] == '#') continue;
        if (!kindSeen) {
            kindSeen = true;
            if (line == kAppletCardKind) continue;
            error = path + ": not an applet card file";
            return std::nullopt;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": no '='";
            return std::nullopt;
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        bool ok = true;
        // The hex and count helpers only clear ok on a parse error, so one check at the end
        // reports the line.
        auto hex = [&](Bytes& target) {
            auto bytes = FromHex(value);
            if (bytes)
                target = *bytes;
            else
                ok = false;
        };
        auto count = [&](unsigned& target) {
            auto v = ParseUnsigned(value, 10);
            if (v)
                target = *v;
            else
                ok = false;
        };
        if (key == "atr")
            hex(state.atr);
        else if (key == "serial") {
            hex(state.serial);
            // A serial that parses as hex is still refused unless it is exactly 8 bytes.
            ok = ok && state.serial.size() == 8;
        } else if (key == "user_pin")
            hex(state.userPin);
        else if (key == "admin_pin")
            hex(state.adminPin);
        else if (key == "max_tries")
            count(state.maxTries);
        else if (key == "user_tries")
            count(state.userTries);
        else if (key == "admin_tries")
            count(state.adminTries);
        else if (key.rfind("object.", 0) == 0) {
            // For "object.0e", the hex after the 7-character prefix gives instruction 0x0E. A
            // later line with the same instruction overwrites the earlier one.
            const auto ins = ParseUnsigned(key.substr(7), 16);
            ok = ins && *ins <= 0xFF;
            if (ok) hex(state.objects[static_cast<std::uint8_t>(*ins)]);
        } else if (key == "fault") {
            // The format is "target sw [occurrence] [after|short...]". For example, "X 6983 2
            // after" gives status word 0x6983, occurrence 2 and carriedOut. The third word is
            // always read as the count, so flags need an occurrence before them.
            std::istringstream words(value);
            CardFault fault;
            std::string sw, occurrence;
            words >> fault.target >> sw >> occurrence;
            const auto swValue = ParseUnsigned(sw, 16);
            ok = !fault.target.empty() && swValue && *swValue <= 0xFFFF;
            if (ok) fault.statusWord = static_cast<std::uint16_t>(*swValue);
            if (ok && !occurrence.empty()) {
                const auto n = ParseUnsigned(occurrence, 10);
                ok = n.has_value();
                if (ok) fault.occurrence = *n;
            }
            for (std::string flag; ok && words >> flag;) {
                if (flag == "after")
                    fault.carriedOut = true;
                else if (flag == "short")
                    fault.shortAnswer = true;
                else
                    ok = false;
            }
            if (ok) state.faults.push_back(fault);
        } else {
            ok = false;
        }
        if (!ok) {
            error = path + ":" + std::to_string(number) + ": bad line '" + line + "'";
            return std::nullopt;
        }
    }
    return state;
}

bool SaveAppletCardState(const AppletCardState& state, const std::string& path) {
    // The file is written to path.tmp and renamed over path, so a reader sees either the old file
    // or the complete new one.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << kAppletCardKind << "\n# simulated applet card\n";
        out << "atr = " << ToHex(state.atr) << "\n";
        out << "serial = " << ToHex(state.serial) << "\n";
        out << "user_pin = " << ToHex(state.userPin) << "\n";
        out << "admin_pin = " << ToHex(state.adminPin) << "\n";
        out << "max_tries = " << state.maxTries << "\n";
        out << "user_tries = " << state.userTries << "\n";
        out << "admin_tries = " << state.adminTries << "\n";
        for (const auto& [ins, data] : state.objects) {
            out << "object." << ToHex(Bytes{ins}) << " = " << ToHex(data) << "\n";
        }
        for (const auto& fault : state.faults) {
            char sw[5];
            // Four hex digits plus the terminator fill the 5-byte buffer, since statusWord is 16
            // bits.
            std::snprintf(sw, sizeof sw, "%04X", fault.statusWord);
            // The occurrence is always written, so any flags after it load back in the third-word
            // position the loader expects.
            out << "fault = " << fault.target << " " << sw << " " << fault.occurrence
                << (fault.carriedOut ? " after" : "") << (fault.shortAnswer ? " short" : "")
                << "\n";
        }
        out.flush();
        // The stream is checked after flush to catch a failed write before the rename. The inner
        // scope closes the file first.
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace tarvik::cardsim
