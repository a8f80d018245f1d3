#pragma once

#include <cstdint>

namespace tarvik {

// Outcome of every card operation: 0 is success, anything else a failure whose
// text comes from the message catalogue. A plain number, no bit fields.
using ResultCode = std::uint32_t;

inline constexpr ResultCode kSuccess = 0;

// Codes of our own. They lie above the catalogue's last code (1262) and below
// 0x6000, the lowest status word that a card's refusal carries up as a code,
// so none of them can be taken for either.
inline constexpr ResultCode kFirstOwnCode = 1263;
inline constexpr ResultCode kLastOwnCode = 0x5FFF;

// A wrong PIN on a card that still allows further tries (three or more; one
// and two have catalogue codes of their own).
inline constexpr ResultCode kUserPinWrongTriesLeft = 1300;
inline constexpr ResultCode kAdminPinWrongTriesLeft = 1301;
// The card took the new PIN, but a step after it did not finish: the holder
// must use the new PIN from now on.
inline constexpr ResultCode kNewPinRecordNotUpdated = 1310;
inline constexpr ResultCode kNewPinCardNotCleared = 1311;
// The card's answer to setting the PIN was lost and could not be settled
// without risking a try: the new PIN is the likelier one.
inline constexpr ResultCode kOutcomeUnknown = 1312;

// The card's count for the PIN to be presented is 0: nothing was sent (a
// wrong PIN could not be the reason, so the catalogue's "wrong entry" texts
// do not fit). For the administrator PIN the card cannot be unblocked here.
inline constexpr ResultCode kUserPinNoTriesLeft = 1320;
inline constexpr ResultCode kAdminPinNoTriesLeft = 1321;

// The new PIN is in effect although the operation reports a problem.
constexpr bool NewPinInEffect(ResultCode code) noexcept {
    return code == kNewPinRecordNotUpdated || code == kNewPinCardNotCleared;
}

// The holder must not read the outcome as a plain failure: the card may hold,
// or does hold, the new PIN.
constexpr bool NewPinMayBeInEffect(ResultCode code) noexcept {
    return NewPinInEffect(code) || code == kOutcomeUnknown;
}

// What an operation reports once its cleanup (clearing the card's PIN
// verification, logging out, closing the session) has run: the first failure
// always travels, a failing cleanup never replaces it. A cleanup that fails
// after the change went through leaves the new PIN in effect on a card that
// was not cleared.
constexpr ResultCode ResultAfterCleanup(ResultCode result, ResultCode cleanup) noexcept {
    if (result != kSuccess || cleanup == kSuccess) return result;
    return kNewPinCardNotCleared;
}

// ---- Catalogue codes that the card facade, the front ends and their tests use
// by name (one name a code; the catalogue's text beside it).
// clang-format off
inline constexpr ResultCode kCardAbsent = 1;              // Kartica nije prisutna
inline constexpr ResultCode kTokenInfoFailed = 7;         // Greska u ocitavanju informacija o kartici
inline constexpr ResultCode kOtherCardSerial = 9;         // Serijski broj kartice nije isti
inline constexpr ResultCode kCardSignatureInvalid = 44;   // Neispravan potpis kartice
inline constexpr ResultCode kUserPinBlocked = 60;         // Pogresan unos, pin kod korisnika je blokiran
inline constexpr ResultCode kUserPinOneTryLeft = 61;      // ... ostao je jos 1 pokusaj unosa korisnika
inline constexpr ResultCode kUserPinTwoTriesLeft = 62;    // ... ostala su jos 2 pokusaja unosa korisnika
inline constexpr ResultCode kBadLengths = 67;             // Svi potrebni podaci nisu ispravno uneti. ...
inline constexpr ResultCode kAdminPinBlocked = 120;       // Greska, Admin pin je blokiran
inline constexpr ResultCode kAdminPinOneTryLeft = 121;    // Greska, ostao jos 1 pokusaj za Admin pin
inline constexpr ResultCode kAdminPinTwoTriesLeft = 122;  // Greska, ostala su jos 2 pokusaja za Admin pin
inline constexpr ResultCode kNoModuleForCard = 151;       // Nema odgovarajuce biblioteke DLL-a
inline constexpr ResultCode kReaderNotFound = 255;        // Selektovni citac nije pronadjen.
inline constexpr ResultCode kPcscFailed = 263;            // Greska u radu sa PCSC funkcijama
inline constexpr ResultCode kUnknownCardType = 322;       // Tip kartice je nepoznat
inline constexpr ResultCode kNotImplemented = 370;        // Funkcija nije implementirana
inline constexpr ResultCode kReaderInfoFailed = 606;      // Greska u ocitavanju informacija o citacu kartica
// clang-format on

}  // namespace tarvik
