/*
 * Describes every data object kind in one table, `kKinds`, indexed by kind number minus one.
 * `FindObjectKind` turns a kind number into its row. `CheckObjectSize` applies that row's size
 * rule to a length and picks the row's read or write code on failure. A caller looks the kind up
 * first, stopping on null, then checks sizes with the row it got.
 */
#include "token/DataObjects.h"

#include "errors/CatalogueCodes.h"

namespace tarvik {

namespace {

using Rule = DataObjectKind::Rule;

// Labels and limits are part of the stored card format shared with whoever
// prepares the cards. Kinds 12 and 15 name the same object ("pd").
// A kind without a size rule has no codes for breaking it (kSuccess).
// clang-format off
constexpr DataObjectKind kKinds[kLastObjectKind] = {
    {"jh", false, Rule::Exactly, 9, kHashObjectSizeWrong, kPublicHashSizeWrong},
    {"th", false, Rule::Exactly, 9, kHashObjectSizeWrong, kPrivateHashSizeWrong},
    {"jn", false, Rule::None, 0, kSuccess, kSuccess},
    {"dp", false, Rule::OneOfSignature, 0, kCardSignatureSizeWrong, kSignatureSizeWrong},
    {"kk", false, Rule::None, 0, kSuccess, kSuccess},
    {"nd", true, Rule::None, 0, kSuccess, kSuccess},
    {"na", true, Rule::None, 0, kSuccess, kSuccess},
    {"nl", true, Rule::None, 0, kSuccess, kSuccess},
    {"jk", false, Rule::None, 0, kSuccess, kSuccess},
    {"tk", true, Rule::None, 0, kSuccess, kSuccess},
    {"sk", true, Rule::None, 0, kSuccess, kSuccess},
    {"pd", false, Rule::AtMost, 1024, kShortPublicDataSizeWrong, kShortPublicDataSizeWrong},
    {"il", true, Rule::AtMost, 2048, kIlluminationDataSizeWrong, kIlluminationDataSizeWrong},
    {"ilp", false, Rule::AtMost, 2048, kIlluminationDataSizeWrong, kIlluminationDataSizeWrong},
    {"pd", false, Rule::AtMost, 2048, kPublicCardDataSizeWrong, kPublicCardDataSizeWrong},
    {"pv", true, Rule::AtMost, 1024, kPrivateCardDataSizeWrong, kPrivateCardDataSizeWrong},
    {"dc", false, Rule::AtMost, 2048, kCertificateSizeWrong, kCertificateSizeWrong},
    {"un", true, Rule::AtMost, 32, kUserNameSizeWrong, kUserNameSizeWrong},
    {"ps", true, Rule::AtMost, 16, kPasswordSizeWrong, kPasswordSizeWrong},
    {"fd", false, Rule::AtMost, 4096, kPhotoSizeWrong, kPhotoSizeWrong},
    {"dn", false, Rule::AtMost, 64, kDomainNameSizeWrong, kDomainNameSizeWrong},
    {"du", true, Rule::AtMost, 20, kDomainUserSizeWrong, kDomainUserSizeWrong},
    {"p3", true, Rule::AtMost, 14, kDomainPasswordSizeWrong, kDomainPasswordSizeWrong},
    {"dt", false, Rule::AtMost, 4, kDocumentTypeSizeWrong, kDocumentTypeSizeWrong},
    {"ap", false, Rule::AtMost, 8, kApObjectSizeWrong, kApObjectSizeWrong},
};
// clang-format on

}  // namespace

// Kind numbers start at 1 and the table at 0: kind 1 ("jh") is `kKinds[0]` and kind 25 ("ap") is
// `kKinds[24]`, while 0 or 26 give null.
const DataObjectKind* FindObjectKind(int kind) noexcept {
    if (kind < kFirstObjectKind || kind > kLastObjectKind) {
        return nullptr;
    }
    return &kKinds[kind - 1];
}

ResultCode CheckObjectSize(const DataObjectKind& kind, std::size_t length, bool forWrite) noexcept {
    bool ok = true;
    // There is no default case, so `Rule::None` leaves `ok` true and any length passes, zero
    // included.
    switch (kind.rule) {
        case Rule::None:
            break;
        // Example: "jh" requires exactly 9 bytes, so a length of 10 gives `kHashObjectSizeWrong`
        // on read and `kPublicHashSizeWrong` on write. A length of 0 also fails here and in the
        // signature case.
        case Rule::Exactly:
            ok = length == kind.size;
            break;
        case Rule::OneOfSignature:
            ok = length == 128 || length == 256 || length == 512;
            break;
        // The bound is inclusive: "ps" allows 16 bytes, so 16 passes and 17 fails. An empty value
        // always passes.
        case Rule::AtMost:
            ok = length <= kind.size;
            break;
    }
    if (ok) {
        return kSuccess;
    }
    return forWrite ? kind.writeCode : kind.readCode;
}

}  // namespace tarvik
