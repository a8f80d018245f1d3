/*
 * Checks the ATR table's form and its exact lookup, and the process-wide card state: the kind lock
 * and the reader-name buffer. LockCode turns the SecurityException that LockCardKind throws into
 * its code, and gives 0 when the call returns normally. The state tests clear the shared state
 * first and last, so their order against other tests does not matter.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik {
namespace {

TEST(AtrTable, TwentyFiveDistinctUpperCaseRowsInTheirKinds) {
    ASSERT_EQ(AtrTable.count, 25u);
    std::set<std::string> seen;
    int applets = 0;
    for (std::size_t i = 0; i < AtrTable.count; ++i) {
        const std::string atr = AtrTable.rows[i].atr;
        EXPECT_TRUE(seen.insert(atr).second) << "row " << i + 1;
        // Hex pairs, single blanks, no blank at either end, upper case.
        ASSERT_EQ(atr.size() % 3, 2u) << atr;
        for (std::size_t j = 0; j < atr.size(); ++j) {
            // The separators fall at positions 2, 5, 8 and so on, between hex pairs.
            if (j % 3 == 2) {
                EXPECT_EQ(atr[j], ' ') << atr;
            } else {
                // The cast keeps bytes above 0x7F out of the negative range that isxdigit does not
                // accept.
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(atr[j])) &&
                            !std::islower(atr[j]))
                    << atr;
            }
        }
        if (AtrTable.rows[i].kind == kAppletCard) ++applets;
    }
    EXPECT_EQ(applets, 17);  // rows 1 to 17; rows 18 to 25 are token cards
    // Indices 16 and 17 are rows 17 and 18, the border between the two kinds.
    EXPECT_EQ(AtrTable.rows[16].kind, kAppletCard);
    EXPECT_EQ(AtrTable.rows[17].kind, kTokenCard);
}

TEST(AtrTable, LookUpComparesTheWholeTextWithCase) {
    const std::string row3 = "3B 68 00 00 00 73 C8 40 13 00 90 00";
    struct Case {
        std::string text;
        CardKind kind;
    };
    // The lookup matches the whole text exactly, so a longer, shorter or lower-case ATR all give
    // kUnsupportedCard.
    const Case cases[] = {
        {row3, kAppletCard},
        {"3B 27 00 80 65 A2 0C 01 01 37", kTokenCard},
        {row3 + " 01", kUnsupportedCard},                           // one more byte
        {row3.substr(0, row3.size() - 3), kUnsupportedCard},        // one byte less
        {"3b 68 00 00 00 73 c8 40 13 00 90 00", kUnsupportedCard},  // callers upper-case first
        {"", kUnsupportedCard},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookUpAtr(c.text.data(), c.text.size()), c.kind) << c.text;
}

ResultCode LockCode(CardKind kind) {
    try {
        LockCardKind(kind);
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return 0;
}

TEST(CardState, LockKeepsTheFirstKindUntilCleared) {
    ClearCardState();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(LockCode(kTokenCard), kSuccess);
    EXPECT_EQ(LockCode(kTokenCard), kSuccess);
    // A second, different kind is refused with kOtherCardSerial, and the first kind stays active.
    EXPECT_EQ(LockCode(kAppletCard), kOtherCardSerial);
    EXPECT_EQ(ActiveCardKind(), kTokenCard);
    // Forgetting drops only the kind; the next lock may then take the other kind.
    ForgetActiveCardKind();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    EXPECT_EQ(LockCode(kAppletCard), kSuccess);
    ClearCardState();
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
}

TEST(CardState, ReaderNameOfAtMost255CharactersIsKept) {
    const std::string name255(255, 'r');
    // 255 characters is the longest name the buffer keeps.
    EXPECT_TRUE(SetReaderNameBuffer(name255.c_str()));
    EXPECT_EQ(std::string(ReaderNameBuffer()), name255);
    // Forgetting the kind leaves the reader name in place; only ClearCardState empties it.
    ForgetActiveCardKind();
    EXPECT_EQ(std::string(ReaderNameBuffer()), name255);
    ClearCardState();
    EXPECT_STREQ(ReaderNameBuffer(), "");
}

TEST(CardState, LongerReaderNameIsRefusedAndDetectionGives255) {
    ASSERT_TRUE(SetReaderNameBuffer("Some Reader"));
    const std::string name256(256, 'r');
    // At 256 characters the name is refused and the buffer is emptied.
    EXPECT_FALSE(SetReaderNameBuffer(name256.c_str()));
    // Neither cut to another reader's name nor left as the old one.
    EXPECT_STREQ(ReaderNameBuffer(), "");
    CardKind kind = 77;
    // Refused before any PC/SC call: an empty name would mean "any reader".
    EXPECT_EQ(DetectCardKind(kind), kReaderNotFound);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);
    // A shorter name is accepted again after the refusal.
    ASSERT_TRUE(SetReaderNameBuffer("Some Reader"));
    EXPECT_STREQ(ReaderNameBuffer(), "Some Reader");
    ClearCardState();
}

}  // namespace
}  // namespace tarvik
