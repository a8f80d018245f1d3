#pragma once

#include <optional>
#include <string_view>

#include "secure/SecretBytes.h"

namespace tarvik {

// PINs, user names and passwords travel to the card as bytes. Whatever the front
// end, the bytes are the UTF-8 encoding of the characters the user typed, so the
// dialog and the command line send the same bytes for the same keys (and a PIN
// set with one is accepted by the other). No normalisation is applied: both
// front ends receive the precomposed characters that keyboards produce.

// Text from the dialog's fields, which hold UTF-16 code units. A lone surrogate
// cannot come from a keyboard; it becomes U+FFFD, as it would in the toolkit.
SecretBytes TypedUtf16ToUtf8(std::u16string_view typed);

// Text read from a terminal or standard input, in the character set `codeset`
// (an iconv name such as "UTF-8" or "ISO-8859-2"). nullopt when the bytes are
// not valid text in that set: guessing would set a PIN the user cannot type again.
// The C locale's ASCII is read as UTF-8: it says nothing about the terminal, and
// ASCII text is the same in both.
std::optional<SecretBytes> TypedToUtf8(std::string_view typed, const char* codeset);

// The same with the character set of the current LC_CTYPE locale (the command
// line calls setlocale(LC_CTYPE, "") at start).
std::optional<SecretBytes> TypedLocaleToUtf8(std::string_view typed);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsValidUtf8(std::string_view bytes) noexcept;

}  // namespace tarvik
