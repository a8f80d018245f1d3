/*
 * Reads and writes the test token's text state file described in TokenState.h, along with the hex
 * helpers that its PIN and object fields use. LoadTokenState walks the file line by line. A "slot"
 * line appends an empty SlotState, later slot keys fill in the last slot, and "fault" lines go to
 * a separate list wherever they appear. SaveTokenState writes all slots first and all faults last,
 * in a form LoadTokenState reads back, except for object handles, which are never written.
 */
#include "TokenState.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarvik::testtoken {

namespace {

// Gives the value of one hex digit in either case, or -1 so that FromHex can stop at the first
// non-digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the rest of the line after the key with one separating space removed, so text fields may
// contain spaces; any further leading spaces are kept.
std::string RestOfLine(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
    }
    return rest;
}

}  // namespace

// Each byte becomes two digits, high nibble first: byte 0xA5 gives "a5".
std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    // Empty input gives "-" so the field is still one word and the space-separated fields after it
    // line up when read back.
    return out.empty() ? "-" : out;
}

std::string ToHex(const std::string& bytes) {
    return ToHex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Reads pairs of digits and stops at the first pair with a non-hex character. An odd last digit is
// ignored, so "-" decodes to nothing and "abc" to {0xab}.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Returns a pointer into the slot's object vector, which stays valid only until that vector
// reallocates. A slot index out of range gives null rather than throwing.
ObjectState* TokenState::FindObject(std::size_t slot, const std::string& application,
                                    const std::string& label) {
    if (slot >= slots.size()) return nullptr;
    for (auto& object : slots[slot].objects) {
        if (object.application == application && object.label == label) return &object;
    }
    return nullptr;
}

std::optional<TokenState> LoadTokenState(const std::string& path) {
    std::ifstream file(path);
    // A missing or unreadable file yields nullopt, not an empty state.
    if (!file) return std::nullopt;
    TokenState state;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "slot") {
            state.slots.emplace_back();
            continue;
        }
        if (key == "fault") {
            FaultState fault;
            std::string what;
            in >> fault.function >> what;
            if (what == "throw") {
                fault.kind = FaultState::Kind::Throw;
            } else if (what == "crash") {
                fault.kind = FaultState::Kind::Crash;
            } else if (what == "lie") {
                fault.kind = FaultState::Kind::Lie;
            } else if (what == "sleep") {
                fault.kind = FaultState::Kind::Sleep;
            } else {
                // Any word other than the four kinds is read as a hex return value, with kind left
                // at Return; std::stoull throws if the word does not start with a hex digit.
                fault.rv = std::stoull(what, nullptr, 16);
            }
            // Options may come in any order and unknown words are skipped, so "after" written
            // before "skip" and "times" reads back the same.
            for (std::string word; in >> word;) {
                if (word == "skip")
                    in >> fault.skip;
                else if (word == "times")
                    in >> fault.times;
                else if (word == "after")
                    fault.carriedOut = true;
            }
            state.faults.push_back(fault);
            continue;
        }
        // A slot field before the first "slot" line makes the whole file invalid.
        if (state.slots.empty()) return std::nullopt;
        SlotState& slot = state.slots.back();
        if (key == "manufacturer") {
            slot.manufacturer = RestOfLine(in);
        } else if (key == "description") {
            slot.description = RestOfLine(in);
        } else if (key == "present") {
            // When no number follows the key, the extraction fails and v keeps 1, so a bare
            // "present" means true.
            int v = 1;
            in >> v;
            slot.present = v != 0;
        } else if (key == "recognized") {
            int v = 1;
            in >> v;
            slot.recognized = v != 0;
        } else if (key == "serial") {
            slot.serial = RestOfLine(in);
        } else if (key == "userpin" || key == "sopin") {
            // Both PIN keys share this parsing; if the tries count is missing, triesLeft keeps its
            // earlier value.
            PinState& pin = key == "userpin" ? slot.userPin : slot.soPin;
            std::string hex;
            in >> hex >> pin.triesLeft;
            const auto bytes = FromHex(hex);
            pin.pin.assign(bytes.begin(), bytes.end());
        } else if (key == "pinflags") {
            std::string hex;
            in >> hex;
            slot.pinFlags = std::stoull(hex, nullptr, 16);
        } else if (key == "object") {
            ObjectState object;
            int isPrivate = 0;
            std::string hex;
            in >> object.application >> object.label >> isPrivate >> hex;
            object.isPrivate = isPrivate != 0;
            object.value = FromHex(hex);
            slot.objects.push_back(object);
        } else {
            // An unknown key rejects the whole file rather than being skipped.
            return std::nullopt;
        }
    }
    return state;
}

bool SaveTokenState(const TokenState& state, const std::string& path) {
    std::ostringstream out;
    for (const auto& slot : state.slots) {
        out << "slot\n";
        out << "manufacturer " << slot.manufacturer << "\n";
        out << "description " << slot.description << "\n";
        out << "present " << (slot.present ? 1 : 0) << "\n";
        out << "recognized " << (slot.recognized ? 1 : 0) << "\n";
        out << "serial " << slot.serial << "\n";
        out << "userpin " << ToHex(slot.userPin.pin) << " " << slot.userPin.triesLeft << "\n";
        out << "sopin " << ToHex(slot.soPin.pin) << " " << slot.soPin.triesLeft << "\n";
        // Written only when set, so after a reload pinFlags stays empty and the tries decide the
        // flags.
        if (slot.pinFlags) {
            char hex[32];
            std::snprintf(hex, sizeof(hex), "%llx",
                          static_cast<unsigned long long>(*slot.pinFlags));
            out << "pinflags " << hex << "\n";
        }
        for (const auto& object : slot.objects) {
            out << "object " << object.application << " " << object.label << " "
                << (object.isPrivate ? 1 : 0) << " " << ToHex(object.value) << "\n";
        }
    }
    for (const auto& fault : state.faults) {
        out << "fault " << fault.function << " ";
        switch (fault.kind) {
            case FaultState::Kind::Throw:
                out << "throw";
                break;
            case FaultState::Kind::Crash:
                out << "crash";
                break;
            case FaultState::Kind::Lie:
                out << "lie";
                break;
            case FaultState::Kind::Sleep:
                out << "sleep";
                break;
            case FaultState::Kind::Return: {
                char hex[32];
                std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(fault.rv));
                out << hex;
                break;
            }
        }
        if (fault.carriedOut) {
            out << " after";
        }
        // Skip and times are always written, even when zero, where zero times means every call.
        out << " skip " << fault.skip << " times " << fault.times << "\n";
    }
    // Written beside the target and renamed, so a reader never sees half a file.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        // If the temporary file cannot be opened or written, path is left as it was.
        if (!file) return false;
        file << out.str();
        if (!file) return false;
    }
    // Returns true only when the temporary file has been renamed to path.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace tarvik::testtoken
