#include "crypto/DerKey.h"

#include <new>

namespace tarvik {
namespace {

// Nesting deeper than any key text needs is refused rather than followed: every level costs
// a stack frame, and a card could otherwise hand us thousands of nested headers.
constexpr int kMaxDepth = 32;

struct Header {
    bool constructed;
    bool universal;
    std::uint32_t tag;  // saturates for absurdly long tag numbers
    bool indefinite;
    std::uint32_t length;  // content length when definite
    std::size_t headerLength;
};

// Reads identifier and length octets from p[0..available). False when they do not fit.
bool ReadHeader(const std::uint8_t* p, std::size_t available, Header& h) {
    std::size_t pos = 0;
    if (available == 0) return false;
    const std::uint8_t first = p[pos++];
    h.universal = (first & 0xC0) == 0;
    h.constructed = (first & 0x20) != 0;
    h.tag = first & 0x1F;
    if (h.tag == 0x1F) {
        std::uint32_t tag = 0;
        for (;;) {
            if (pos >= available) return false;
            const std::uint8_t b = p[pos++];
            tag = tag > (0xFFFFFFFFu >> 7) ? 0xFFFFFFFFu : (tag << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        h.tag = tag;
    }
    if (pos >= available) return false;
    const std::uint8_t lengthByte = p[pos++];
    h.indefinite = false;
    if (lengthByte < 0x80) {
        h.length = lengthByte;
    } else if (lengthByte == 0x80) {
        h.indefinite = true;
        h.length = 0;
    } else {
        const std::size_t count = lengthByte & 0x7F;
        // A long-form length that ends on the last byte of the range counts as running out.
        if (count >= available - pos) return false;
        // More than four length bytes cannot describe anything that fits a 32-bit length.
        if (count > 4) return false;
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | p[pos++];
        h.length = length;
    }
    h.headerLength = pos;
    return true;
}

struct Walk {
    std::vector<std::uint8_t>& modulus;
    std::vector<std::uint8_t>& exponent;
    int integersTaken = 0;
};

int WalkLevel(Walk& walk, const std::uint8_t* p, std::size_t length, int depth,
              std::size_t& consumed);

// Walks p[0..length) as consecutive levels until it is used up. False as soon as one level
// gives 0; each level that gives 1 sets `result` to 1.
bool WalkLevels(Walk& walk, const std::uint8_t* p, std::size_t length, int depth, int& result) {
    std::size_t pos = 0;
    while (pos < length) {
        std::size_t used = 0;
        if (WalkLevel(walk, p + pos, length - pos, depth, used) == 0) return false;
        result = 1;
        if (used == 0) break;
        pos += used;
    }
    return true;
}

int WalkLevel(Walk& walk, const std::uint8_t* p, std::size_t length, int depth,
              std::size_t& consumed) {
    int result = 0;
    std::size_t pos = 0;
    consumed = 0;
    if (depth > kMaxDepth) return 0;
    while (pos < length) {
        const std::size_t left = length - pos;
        Header h;
        if (!ReadHeader(p + pos, left, h)) return 0;
        const std::size_t afterHeader = left - h.headerLength;
        const std::uint8_t* content = p + pos + h.headerLength;

        if (h.constructed) {
            if (h.indefinite) {
                // Ended by an end-of-contents element somewhere inside; the walk runs on to
                // the end of the enclosing range.
                if (!WalkLevels(walk, content, afterHeader, depth + 1, result)) return 0;
                pos = length;
            } else {
                if (h.length > afterHeader) return 0;
                if (!WalkLevels(walk, content, h.length, depth + 1, result)) return 0;
                pos += h.headerLength + h.length;
            }
            consumed = pos;
            continue;
        }

        // Primitive content is never read past the input, whatever its stated length.
        if (h.indefinite || h.length > afterHeader) return 0;
        if (h.universal && h.tag == 0) {
            pos += h.headerLength + h.length;
            consumed = pos;
            return result;
        }
        if (h.universal && h.tag == 2 && walk.integersTaken < 2) {
            const std::uint8_t* value = content;
            std::size_t valueLength = h.length;
            if (valueLength != 0 && value[0] == 0) {
                ++value;
                --valueLength;
            }
            std::vector<std::uint8_t>& target =
                walk.integersTaken == 0 ? walk.modulus : walk.exponent;
            target.assign(value, value + valueLength);
            if (walk.integersTaken == 1) result = 1;
            ++walk.integersTaken;
        }
        pos += h.headerLength + h.length;
        consumed = pos;
    }
    consumed = pos;
    return result;
}

}  // namespace

int ReadRsaPublicKeyDer(const std::uint8_t* der, std::size_t length,
                        std::vector<std::uint8_t>& modulus, std::vector<std::uint8_t>& exponent) {
    modulus.clear();
    exponent.clear();
    if (der == nullptr || length < 1) return 0;
    Walk walk{modulus, exponent};
    try {
        std::size_t consumed = 0;
        return WalkLevel(walk, der, length, 0, consumed);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace tarvik
