#include "token/DataObjects.h"

namespace tarvik {

namespace {

using Rule = DataObjectKind::Rule;

// Labels and limits are part of the stored card format shared with whoever
// prepares the cards. Kinds 12 and 15 name the same object ("pd").
constexpr DataObjectKind kKinds[kLastObjectKind] = {
    {"jh", false, Rule::Exactly, 9, 20, 25},     {"th", false, Rule::Exactly, 9, 20, 26},
    {"jn", false, Rule::None, 0, 0, 0},          {"dp", false, Rule::OneOfSignature, 0, 21, 27},
    {"kk", false, Rule::None, 0, 0, 0},          {"nd", true, Rule::None, 0, 0, 0},
    {"na", true, Rule::None, 0, 0, 0},           {"nl", true, Rule::None, 0, 0, 0},
    {"jk", false, Rule::None, 0, 0, 0},          {"tk", true, Rule::None, 0, 0, 0},
    {"sk", true, Rule::None, 0, 0, 0},           {"pd", false, Rule::AtMost, 1024, 28, 28},
    {"il", true, Rule::AtMost, 2048, 244, 244},  {"ilp", false, Rule::AtMost, 2048, 244, 244},
    {"pd", false, Rule::AtMost, 2048, 247, 247}, {"pv", true, Rule::AtMost, 1024, 265, 265},
    {"dc", false, Rule::AtMost, 2048, 190, 190}, {"un", true, Rule::AtMost, 32, 292, 292},
    {"ps", true, Rule::AtMost, 16, 293, 293},    {"fd", false, Rule::AtMost, 4096, 298, 298},
    {"dn", false, Rule::AtMost, 64, 305, 305},   {"du", true, Rule::AtMost, 20, 306, 306},
    {"p3", true, Rule::AtMost, 14, 307, 307},    {"dt", false, Rule::AtMost, 4, 308, 308},
    {"ap", false, Rule::AtMost, 8, 543, 543},
};

}  // namespace

const DataObjectKind* FindObjectKind(int kind) noexcept {
    if (kind < kFirstObjectKind || kind > kLastObjectKind) {
        return nullptr;
    }
    return &kKinds[kind - 1];
}

ResultCode CheckObjectSize(const DataObjectKind& kind, std::size_t length, bool forWrite) noexcept {
    bool ok = true;
    switch (kind.rule) {
        case Rule::None:
            break;
        case Rule::Exactly:
            ok = length == kind.size;
            break;
        case Rule::OneOfSignature:
            ok = length == 128 || length == 256 || length == 512;
            break;
        case Rule::AtMost:
            ok = length <= kind.size;
            break;
    }
    if (ok) {
        return 0;
    }
    return forWrite ? kind.writeCode : kind.readCode;
}

}  // namespace tarvik
