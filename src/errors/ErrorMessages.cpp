#include "errors/ErrorMessages.h"

#include <array>
#include <cstddef>

#include "errors/EnglishMessageTable.h"
#include "errors/OwnMessageTable.h"
#include "errors/SerbianMessageTable.h"

namespace tarvik {
namespace {

using detail::MessageEntry;

// Every code with a message lies in 0..1262, so a lookup is one bounds check and
// one array read; a slot without a message holds the default text.
constexpr std::size_t kSlotCount = 1263;
using MessageIndex = std::array<const char*, kSlotCount>;

constexpr const char* kSerbianDefault = "Nedokumentovana greska";
constexpr const char* kEnglishDefault = "Undocumented error";

template <std::size_t N>
constexpr bool AscendingAndInRange(const MessageEntry (&entries)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (entries[i].code >= kSlotCount || entries[i].text == nullptr) return false;
        if (i > 0 && entries[i - 1].code >= entries[i].code) return false;
    }
    return true;
}

template <std::size_t N>
constexpr bool HasCode(const MessageEntry (&entries)[N], ResultCode code) {
    for (const MessageEntry& e : entries) {
        if (e.code == code) return true;
    }
    return false;
}

template <std::size_t N, std::size_t M>
constexpr bool CoversAll(const MessageEntry (&table)[N], const MessageEntry (&required)[M]) {
    for (const MessageEntry& e : required) {
        if (!HasCode(table, e.code)) return false;
    }
    return true;
}

template <std::size_t N>
constexpr MessageIndex BuildIndex(const MessageEntry (&entries)[N], const char* fallback) {
    MessageIndex index{};
    for (const char*& slot : index) slot = fallback;
    for (const MessageEntry& e : entries) index[e.code] = e.text;
    return index;
}

// A duplicated or out-of-range code would silently shadow or drop a message;
// catch it when the tables are compiled rather than when a user meets it.
static_assert(std::size(detail::kSerbianMessages) == 370);
static_assert(AscendingAndInRange(detail::kSerbianMessages));
static_assert(AscendingAndInRange(detail::kEnglishMessages));
static_assert(CoversAll(detail::kEnglishMessages, detail::kSerbianMessages));

// Our own codes stay clear of the catalogue and of the status words passed on
// as codes, and every one has both texts.
template <std::size_t N>
constexpr bool OwnCodesInRange(const MessageEntry (&entries)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (entries[i].code < kFirstOwnCode || entries[i].code > kLastOwnCode) return false;
        if (entries[i].text == nullptr) return false;
        if (i > 0 && entries[i - 1].code >= entries[i].code) return false;
    }
    return true;
}
static_assert(OwnCodesInRange(detail::kOwnSerbianMessages));
static_assert(OwnCodesInRange(detail::kOwnEnglishMessages));
static_assert(std::size(detail::kOwnSerbianMessages) == std::size(detail::kOwnEnglishMessages));
static_assert(CoversAll(detail::kOwnEnglishMessages, detail::kOwnSerbianMessages));

template <std::size_t N>
const char* FindOwn(const MessageEntry (&entries)[N], ResultCode code, const char* fallback) {
    for (const MessageEntry& e : entries) {
        if (e.code == code) return e.text;
    }
    return fallback;
}

constexpr MessageIndex kSerbianIndex = BuildIndex(detail::kSerbianMessages, kSerbianDefault);
constexpr MessageIndex kEnglishIndex = BuildIndex(detail::kEnglishMessages, kEnglishDefault);

}  // namespace

const char* GetErrorMessage(ResultCode code) noexcept {
    if (code < kSlotCount) return kSerbianIndex[code];
    return FindOwn(detail::kOwnSerbianMessages, code, kSerbianDefault);
}

const char* GetErrorMessageEnglish(ResultCode code) noexcept {
    if (code < kSlotCount) return kEnglishIndex[code];
    return FindOwn(detail::kOwnEnglishMessages, code, kEnglishDefault);
}

ResultCode LibraryErrorToResult(int error) noexcept {
    // Library numbers run from -99 to 0. -52 has no counterpart of its own and
    // shares 1099 ("Not defined error") with every number outside that range;
    // the numbers above it close up so that 0 lands on 1098.
    constexpr ResultCode kNotDefined = 1099;
    if (error >= -99 && error <= -53) return static_cast<ResultCode>(1000 + (error + 99));
    if (error >= -51 && error <= 0) return static_cast<ResultCode>(1000 + (error + 98));
    return kNotDefined;
}

}  // namespace tarvik
