/*
 * Reads card files into a kind and a key/value map, and converts between hex text and bytes. Load
 * reads the whole file and hands the text to Parse, which takes the first non-blank, non-comment
 * line as the kind. Parse then splits each later line at its first '='. Get and GetHex look keys
 * up and return a fallback when a key is absent.
 */
#include "cardsim/CardFile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvik::cardsim {
namespace {

std::string Trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Pairs digits high nibble first while skipping blanks, tabs and colons. So "3B 68:00" gives 3B 68
// 00, while "3b:68 0" fails with an odd count.
Bytes ParseHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') continue;
        const int d = HexDigit(c);
        if (d < 0) throw std::runtime_error("not a hex digit in \"" + text + "\"");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) throw std::runtime_error("odd number of hex digits in \"" + text + "\"");
    return out;
}

std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Each byte gives two digits, e.g. 0x0A gives "0A".
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

CardFile CardFile::Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read card file " + path);
    std::stringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path);
}

CardFile CardFile::Parse(const std::string& text, const std::string& path) {
    CardFile file;
    file.path_ = path;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (file.kind_.empty()) {
            file.kind_ = line;
            continue;
        }
        // Only the first '=' splits, so a value may itself contain '='. A repeated key keeps its
        // last value.
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("no '=' in card file line: " + line);
        file.values_[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    if (file.kind_.empty()) throw std::runtime_error("card file names no card kind: " + path);
    return file;
}

std::string CardFile::Get(const std::string& key, const std::string& fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

Bytes CardFile::GetHex(const std::string& key, const Bytes& fallback) const {
    const auto it = values_.find(key);
    // A present key is parsed and may throw; the fallback is returned as it stands.
    return it == values_.end() ? fallback : ParseHex(it->second);
}

}  // namespace tarvik::cardsim
