#pragma once

#include <map>
#include <string>

#include "cardsim/SimCard.h"

namespace tarvik::cardsim {

// A card file: the first line names the card kind (a row of CardKinds.cpp),
// the rest are `key = value` lines; blank lines and `#` comments are skipped.
//   fixed
//   atr = 3B 68 00 00 00 73 C8 40 13 00 90 00
//   answer = 90 00
class CardFile {
public:
    // Throws std::runtime_error when the file cannot be read or has no kind.
    static CardFile Load(const std::string& path);
    static CardFile Parse(const std::string& text, const std::string& path = "");

    const std::string& Path() const { return path_; }
    const std::string& Kind() const { return kind_; }
    bool Has(const std::string& key) const { return values_.count(key) != 0; }
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    // A hex value ("3B 68 00", "3b6800"); throws std::runtime_error on bad digits.
    Bytes GetHex(const std::string& key, const Bytes& fallback = {}) const;

private:
    std::string path_;
    std::string kind_;
    std::map<std::string, std::string> values_;
};

// Hex digits with optional blanks to bytes; throws std::runtime_error on an odd
// count or a non-hex character.
Bytes ParseHex(const std::string& text);
// Upper-case hex without blanks, as the APDU log writes it.
std::string ToHex(const Bytes& bytes);

}  // namespace tarvik::cardsim
