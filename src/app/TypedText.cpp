/*
 * Converts typed text into the UTF-8 bytes sent to the card, holding intermediate copies in
 * SecretBytes or wiping them. Dialog text arrives as UTF-16 and is encoded one code point at a
 * time through AppendCodePoint. Terminal text is taken as it is when the locale's set counts as
 * UTF-8; otherwise iconv converts it into a zeroed SecretBytes buffer. Both terminal paths end
 * with IsValidUtf8, so malformed input yields nullopt rather than guessed bytes.
 */
#include "app/TypedText.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace tarvik {

namespace {

// Encodes by range. Example: U+00E9 is below 0x800 and becomes C3 A9. The stack buffer is wiped
// afterwards because it held a typed character.
void AppendCodePoint(SecretBytes& out, char32_t cp) {
    unsigned char buf[4];
    std::size_t n = 0;
    if (cp < 0x80) {
        buf[n++] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
        buf[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        buf[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        buf[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
        buf[n++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    out.Append(buf, n);
    WipeMemory(buf, sizeof buf);
}

// ASCII names count as UTF-8 too, so the C locale takes the direct path.
bool IsUtf8Codeset(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0 ||
           strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0 ||
           strcasecmp(codeset, "US-ASCII") == 0;
}

struct IconvCloser {
    void operator()(void* cd) const noexcept { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

bool IsValidUtf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
        } else {
            return false;  // continuation byte, C0/C1 overlong lead, or above F4
        }
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Example: E0 80 80 decodes to 0 and is rejected as overlong; F4 90 80 80 decodes to
        // 0x110000 and fails the range test two lines below.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

SecretBytes TypedUtf16ToUtf8(std::u16string_view typed) {
    SecretBytes out;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        char32_t cp = typed[i];
        // Example: D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low
        // unit is skipped.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < typed.size() && typed[i + 1] >= 0xDC00 &&
            typed[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (typed[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendCodePoint(out, cp);
    }
    return out;
}

std::optional<SecretBytes> TypedToUtf8(std::string_view typed, const char* codeset) {
    // A null codeset also takes the direct path, where the bytes are only checked, never changed.
    if (codeset == nullptr || IsUtf8Codeset(codeset)) {
        if (!IsValidUtf8(typed)) return std::nullopt;
        return SecretBytes(typed);
    }
    iconv_t raw = iconv_open("UTF-8", codeset);
    if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;  // a set we cannot read
    std::unique_ptr<void, IconvCloser> cd(raw);

    // One input byte never yields more than four UTF-8 bytes, and stateful sets
    // need a few more for the final reset.
    SecretBytes out;
    // Example: 6 typed bytes give 40 bytes of room.
    const std::size_t room = typed.size() * 4 + 16;
    {
        SecretBytes buffer = SecretBytes::Zeros(room);
        char* in = const_cast<char*>(typed.data());  // iconv's signature; it does not write
        std::size_t inLeft = typed.size();
        char* outPtr = buffer.MutableData();
        std::size_t outLeft = room;
        // The second call, with null input, flushes any shift state. If either call fails the
        // whole result is dropped, and buffer is wiped as it leaves scope.
        if (iconv(raw, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
            iconv(raw, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
            return std::nullopt;  // EILSEQ, EINVAL (cut-off sequence), or no room
        }
        // room - outLeft is the number of bytes iconv wrote.
        out.Append(buffer.data(), room - outLeft);
    }
    // The converted bytes are checked again, so they must meet the same rule as the direct path.
    if (!IsValidUtf8(out.view())) return std::nullopt;
    return out;
}

std::optional<SecretBytes> TypedLocaleToUtf8(std::string_view typed) {
    // nl_langinfo reports the set chosen by the last setlocale for LC_CTYPE; before any call it
    // reports the C locale's ASCII, which is read as UTF-8.
    return TypedToUtf8(typed, nl_langinfo(CODESET));
}

}  // namespace tarvik
