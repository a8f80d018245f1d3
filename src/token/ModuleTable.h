#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

// One row of the table that tells which vendor PKCS#11 module serves a token
// card: the ATR as upper-case hex pairs separated by blanks, and the module's
// name as the card makers ship it.
struct ModuleTableRow {
    const char* atr;
    const char* moduleName;
};

inline constexpr int kModuleTableRows = 13;
extern const ModuleTableRow kModuleTable[kModuleTableRows];

// First row at or after startRow whose ATR equals atrText (compared as whole
// strings, letter case ignored); -1 when none does.
int FindModuleRow(const std::string& atrText, int startRow);

}  // namespace tarvik
