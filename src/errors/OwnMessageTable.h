#pragma once

// Texts of the codes of our own (errors/ResultCode.h), Serbian and English,
// in ascending order. Written in the catalogue's style: Latin letters without
// diacritics, short. Internal to the catalogue: callers go through
// GetErrorMessage() and GetErrorMessageEnglish().

#include "errors/MessageEntry.h"
#include "errors/ResultCode.h"

namespace tarvik::detail {

// clang-format off
inline constexpr MessageEntry kOwnSerbianMessages[] = {
    {kUserPinWrongTriesLeft, "Pogresan unos, preostalo je jos pokusaja unosa korisnika"},
    {kAdminPinWrongTriesLeft, "Greska, preostalo je jos pokusaja za Admin pin"},
    {kNewPinRecordNotUpdated, "Upozorenje: novi PIN kod vazi, ali zapis PIN koda na kartici nije azuriran"},
    {kNewPinCardNotCleared, "Upozorenje: novi PIN kod vazi, ali kartica nije zatvorena - izvadite je iz citaca"},
    {kOutcomeUnknown, "Ishod promene PIN koda nije poznat: prvo probajte novi PIN kod"},
    {kUserPinNoTriesLeft, "Pin kod korisnika je blokiran, nema vise pokusaja - PIN kod nije poslat kartici"},
    {kAdminPinNoTriesLeft, "Admin pin je blokiran, nema vise pokusaja - karticu nije moguce ovde deblokirati"},
};

inline constexpr MessageEntry kOwnEnglishMessages[] = {
    {kUserPinWrongTriesLeft, "Wrong entry, the user PIN has further tries left"},
    {kAdminPinWrongTriesLeft, "Error, the Admin PIN has further tries left"},
    {kNewPinRecordNotUpdated, "Warning: the new PIN is in effect, but the PIN record on the card was not updated"},
    {kNewPinCardNotCleared, "Warning: the new PIN is in effect, but the card was not cleared - take it out of the reader"},
    {kOutcomeUnknown, "The outcome of the PIN change is not known: try the new PIN first"},
    {kUserPinNoTriesLeft, "The user PIN is blocked, no tries left - the PIN was not sent to the card"},
    {kAdminPinNoTriesLeft, "The Admin PIN is blocked, no tries left - the card cannot be unblocked here"},
};
// clang-format on

}  // namespace tarvik::detail
