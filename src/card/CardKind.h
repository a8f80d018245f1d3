#pragma once

#include <cstddef>
#include <cstdint>

#include "errors/ResultCode.h"

namespace tarvik {

// Which backend serves a card.
using CardKind = std::uint32_t;
inline constexpr CardKind kTokenCard = 0;        // PKCS#11 module
inline constexpr CardKind kAppletCard = 1;       // APDUs of our own
inline constexpr CardKind kUnsupportedCard = 3;  // ATR not in the table (a lookup result only)
inline constexpr CardKind kNoCardKind = 4;       // no kind active

struct AtrRow {
    const char* atr;  // upper-case hex pairs, single blanks
    CardKind kind;
};

struct AtrTableType {
    const AtrRow* rows;
    std::size_t count;  // the search runs over exactly this many rows
};

// The 25 known ATRs in search order.
extern const AtrTableType AtrTable;

// The kind the table gives for an ATR text (compared whole and case-sensitive,
// so callers upper-case first); kUnsupportedCard when no row matches.
CardKind LookUpAtr(const char* atrText, std::size_t length) noexcept;

// Reads the ATR of the card in the reader named by the reader-name buffer,
// upper-cases it and looks it up; a match becomes the active kind through
// LockCardKind. 0 with the kind written (3 when no row matched, active kind
// unchanged), or the code of the failure: 1, 210, 255, 260, 261, 263 from
// reading the ATR, 9 for a card of the other kind. Never throws.
ResultCode DetectCardKind(CardKind& kind) noexcept;

// Makes kind the active kind when none is active or it is already active;
// otherwise throws CardException 9 and leaves the active kind unchanged.
void LockCardKind(CardKind kind);

// Copies a reader name of at most 255 characters into the process-wide
// 256-byte reader-name buffer and returns true. A longer name is never cut
// into another reader's name nor stored as empty (which means "any reader"):
// it is refused, returns false, and DetectCardKind then gives 255 until the
// next SetReaderNameBuffer or ClearCardState.
bool SetReaderNameBuffer(const char* name) noexcept;
// Active kind back to 4 and an empty reader name.
void ClearCardState() noexcept;
// The card-forgetting operation of the facade: active kind back to 4, reader
// name kept.
void ForgetActiveCardKind() noexcept;

CardKind ActiveCardKind() noexcept;
// The zero-terminated reader-name buffer (empty when none or refused).
const char* ReaderNameBuffer() noexcept;

}  // namespace tarvik
