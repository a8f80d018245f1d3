/*
 * Maps a card's ATR text to the vendor module name that serves it. `FindModuleRow` scans forward
 * from a given row, so a caller whose module failed to load can resume at the next row and reach a
 * later row with the same ATR.
 */
#include "token/ModuleTable.h"

#include <cctype>

namespace tarvik {

// Rows 3 and 4 carry the same ATR: cards of that make work with either module,
// and the second is tried when the first cannot be loaded.
const ModuleTableRow kModuleTable[kModuleTableRows] = {
    {"3B A7 00 40 18 80 65 A2 09 01 03 52", "gclib.dll"},
    {"3B A7 00 40 18 80 65 A2 09 01 02 52", "gclib.dll"},
    {"3B A7 00 40 10 80 65 A2 09 01 00 52", "gclib.dll"},
    {"3B A7 00 40 18 80 65 A2 08 01 01 52", "gclib.dll"},
    {"3B A7 00 40 18 80 65 A2 08 01 01 52", "pk2priv.dll"},
    {"3B 27 00 80 65 A2 0C 01 01 37", "w32pk2pg.dll"},
    {"3B B7 94 00 81 31 FE 65 53 50 4B 32 33 90 00 D1", "aetpkss1.dll"},
    {"3B B7 18 00 81 31 FE 65 53 50 4B 32 34 90 00 5A", "aetpkss1.dll"},
    {"3B B7 18 00 C0 3E 31 FE 65 53 50 4B 32 34 90 00 25", "aetpkss1.dll"},
    {"3B FF 13 00 FF 80 31 FE 45 53 46 53 45 2D 43 58 33 32 32 2D 56 18 02 08 76", "aetpkss1.dll"},
    {"3B 6F 00 FF 53 46 53 45 2D 43 58 33 32 32 2D 56 18 02 02", "aetpkss1.dll"},
    {"3B 7B 94 00 00 80 65 B0 83 01 01 74 83 00 90 00", "aetpkss1.dll"},
    {"3B 7B 94 00 00 80 65 B0 83 01 03 74 83 00 90 00", "aetpkss1.dll"},
};

namespace {

// True only when both strings have the same length and the same letters, case ignored. A shorter
// `b` stops at its zero byte, and a shorter `a` leaves `b[i]` nonzero. The cast to unsigned char
// keeps `toupper` defined for bytes above 127.
bool EqualIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0') {
            return false;
        }
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return b[i] == '\0';
}

}  // namespace

int FindModuleRow(const std::string& atrText, int startRow) {
    // A negative `startRow` is treated as 0. A `startRow` of 13 or more compares nothing and
    // returns -1.
    for (int row = startRow < 0 ? 0 : startRow; row < kModuleTableRows; ++row) {
        if (EqualIgnoringCase(atrText, kModuleTable[row].atr)) {
            return row;
        }
    }
    return -1;
}

}  // namespace tarvik
