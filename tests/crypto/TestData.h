/*
 * Test helpers that turn hex text into bytes and back, decode the message notation of the vector
 * files, and read those files from the TARVIK_CRYPTO_DATA directory. ReadVectorFile splits each
 * line into fields; ParseMessage and FromHex then turn the message and hex fields into bytes.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& text) {
    Bytes out;
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::runtime_error("bad hex: " + text);
        // pending holds the high nibble of an unfinished byte, or -1 when there is none; "4f"
        // gives 4*16+15 = 79.
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    // A lone trailing digit, as in "0af", is an error, not a silent drop.
    if (pending >= 0) throw std::runtime_error("odd hex: " + text);
    return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, lowercase: byte 0x3c gives "3c".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Message notation of the vector files: text, "repeat:<char>:<count>" or "hex:<bytes>".
inline Bytes ParseMessage(const std::string& field) {
    if (field.rfind("repeat:", 0) == 0) {
        // The character at index 8 is skipped unchecked, so "repeat:a:3" gives "aaa"; an empty
        // character throws std::out_of_range.
        const char c = field.at(7);
        const std::size_t count = std::stoul(field.substr(9));
        return Bytes(count, static_cast<std::uint8_t>(c));
    }
    if (field.rfind("hex:", 0) == 0) return FromHex(field.substr(4));
    return Bytes(field.begin(), field.end());
}

// Lines of '|'-separated fields; '#' lines and blank lines are skipped.
inline std::vector<std::vector<std::string>> ReadVectorFile(const std::string& name) {
    std::ifstream in(std::string(TARVIK_CRYPTO_DATA) + "/" + name);
    if (!in) throw std::runtime_error("cannot open " + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '|')) fields.push_back(field);
        // getline yields no field after a final '|', so "a|b|" would lose its empty last field
        // without this.
        if (!line.empty() && line.back() == '|') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(std::string(TARVIK_CRYPTO_DATA) + "/" + name);
    if (!in) throw std::runtime_error("cannot open " + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tarvik::testing
