/*
 * Maps a card's ATR text to the backend kind that serves it and keeps the process-wide card state:
 * the active kind, the reader-name buffer and its refused flag. SetReaderNameBuffer fills the
 * buffer. DetectCardKind then reads that reader's ATR, upper-cases it, looks it up in the table
 * and locks the match in through LockCardKind. The active kind stays until ClearCardState or
 * ForgetActiveCardKind resets it to kNoCardKind.
 */
#include "card/CardKind.h"

#include <cctype>
#include <cstring>
#include <string>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik {
namespace {

const AtrRow kAtrRows[] = {
    {"3B 6F 00 FF 53 46 53 45 2D 43 58 31 36 35 2D 56 18 02 02", kAppletCard},
    {"3B FF 18 00 FF 80 31 FE 45 53 46 53 45 2D 43 58 33 32 32 2D 56 18 03 08 7C", kAppletCard},
    {"3B 68 00 00 00 73 C8 40 13 00 90 00", kAppletCard},
    {"3B E9 00 00 81 31 FE 45 4A 43 4F 50 32 31 56 32 32 A1", kAppletCard},
    {"3B E9 00 00 81 31 FE 45 4A 43 4F 50 33 31 56 32 32 A0", kAppletCard},
    {"3B EA 00 00 81 31 FE 45 4A 43 4F 50 34 31 56 32 32 31 95", kAppletCard},
    {"3B E9 00 00 81 31 FE 45 4A 43 4F 50 34 31 56 32 32 A7", kAppletCard},
    {"3B FF 13 00 FF 80 31 FE 45 53 46 53 45 2D 43 58 33 32 32 2D 56 18 03 08 77", kAppletCard},
    {"3B E6 00 FF 81 31 FE 45 4A 43 4F 50 32 30 06", kAppletCard},
    {"3B FF 13 00 FF 80 31 FE 45 53 46 53 45 2D 43 58 33 32 32 2D 56 18 02 08 76", kAppletCard},
    {"3B 6F 00 FF 53 46 53 45 2D 43 58 33 32 32 2D 56 18 02 02", kAppletCard},
    {"3B F8 18 00 00 80 31 FE 45 00 73 C8 40 10 00 90 00 91", kAppletCard},
    {"3B 7B 94 00 00 80 65 B0 83 01 01 74 83 00 90 00", kAppletCard},
    {"3B 7B 94 00 00 80 65 B0 83 01 03 74 83 00 90 00", kAppletCard},
    {"3B 7D 94 00 00 80 31 80 65 B0 83 11 C0 A9 83 00 90 00", kAppletCard},
    {"3B E9 00 00 81 31 FE 45 4A 43 4F 50 32 31 2F 33 36 DD", kAppletCard},
    {"3B 69 00 FF 4A 43 4F 50 32 31 2F 33 36", kAppletCard},
    {"3B B7 18 00 C0 3E 31 FE 65 53 50 4B 32 34 90 00 25", kTokenCard},
    {"3B A7 00 40 18 80 65 A2 09 01 03 52", kTokenCard},
    {"3B A7 00 40 18 80 65 A2 09 01 02 52", kTokenCard},
    {"3B A7 00 40 10 80 65 A2 09 01 00 52", kTokenCard},
    {"3B A7 00 40 18 80 65 A2 08 01 01 52", kTokenCard},
    {"3B 27 00 80 65 A2 0C 01 01 37", kTokenCard},
    {"3B B7 94 00 81 31 FE 65 53 50 4B 32 33 90 00 D1", kTokenCard},
    {"3B B7 18 00 81 31 FE 65 53 50 4B 32 34 90 00 5A", kTokenCard},
};
// The count must match the 25 rows the header promises, so adding or removing a row means updating
// both.
static_assert(sizeof kAtrRows / sizeof kAtrRows[0] == 25);

// Process-wide card state; the facade is used from one thread at a time.
CardKind g_activeKind = kNoCardKind;
char g_readerName[256] = {};
// Set only when a name too long for the buffer was refused; it makes detection fail instead of
// reading with an empty name.
bool g_readerNameRefused = false;

}  // namespace

const AtrTableType AtrTable = {kAtrRows, sizeof kAtrRows / sizeof kAtrRows[0]};

CardKind LookUpAtr(const char* atrText, std::size_t length) noexcept {
    for (std::size_t i = 0; i < AtrTable.count; ++i) {
        const AtrRow& row = AtrTable.rows[i];
        // The length is compared first, so an ATR that is only a prefix of a row never matches: a
        // text of 11 characters cannot match a row of 12.
        if (std::strlen(row.atr) == length && std::memcmp(row.atr, atrText, length) == 0)
            return row.kind;
    }
    return kUnsupportedCard;
}

ResultCode DetectCardKind(CardKind& kind) noexcept {
    ResultCode result = kSuccess;
    try {
        // A refused name leaves the buffer empty, and reading with it would report some other
        // reader's card.
        if (g_readerNameRefused) throw CardException(kReaderNotFound, nullptr);
        std::string text;
        std::size_t length = 0;
        GetAtrText(g_readerName, text, length);
        // Table rows are upper-case and the lookup is case-sensitive, so "3b a7" must become "3B
        // A7" before it is compared.
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        kind = LookUpAtr(text.data(), text.size());
        // An unknown ATR locks nothing, so the active kind stays as it was.
        if (kind != kUnsupportedCard) LockCardKind(kind);
    } catch (const SecurityException& e) {
        result = e.GetCode();
    } catch (...) {
        // Nothing else is expected below (allocation aside); report it as a
        // PC/SC failure rather than let it escape the facade.
        result = kPcscFailed;
    }
    return result;
}

void LockCardKind(CardKind kind) {
    // With a token card active (0), detecting an applet card (1) throws 9, which DetectCardKind
    // returns as its code.
    if (g_activeKind != kNoCardKind && g_activeKind != kind)
        throw CardException(kOtherCardSerial, nullptr);
    g_activeKind = kind;
}

bool SetReaderNameBuffer(const char* name) noexcept {
    // strnlen stops at 256, so any name of 256 or more characters gives 256 and is refused, while
    // 255 characters leave room for the terminator.
    const std::size_t length = name == nullptr ? 0 : strnlen(name, sizeof g_readerName);
    if (length >= sizeof g_readerName) {
        g_readerName[0] = '\0';
        g_readerNameRefused = true;
        return false;
    }
    std::memcpy(g_readerName, name == nullptr ? "" : name, length);
    g_readerName[length] = '\0';
    g_readerNameRefused = false;
    return true;
}

void ClearCardState() noexcept {
    g_activeKind = kNoCardKind;
    g_readerName[0] = '\0';
    g_readerNameRefused = false;
}

// Unlike ClearCardState, this keeps the reader name and the refused flag.
void ForgetActiveCardKind() noexcept { g_activeKind = kNoCardKind; }

CardKind ActiveCardKind() noexcept { return g_activeKind; }

const char* ReaderNameBuffer() noexcept { return g_readerName; }

bool ReaderNameRefused() noexcept { return g_readerNameRefused; }

}  // namespace tarvik
