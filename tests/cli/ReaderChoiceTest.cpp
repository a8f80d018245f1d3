// The rule by which every command finds its reader, over lists a real pcscd
// with the virtual reader does not give (more than two readers, names that
// hold each other or digits). The commands on real readers are in
// tests/cli_stack.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/ReaderChoice.h"

namespace tarvik::cli {
namespace {

using How = ReaderMatch::How;

TEST(ReaderChoice, MatchesInTheirOrderAndRefusesWithTheCandidates) {
    // In the service's order; the numbers of "readers --numbered" are 1 to 4.
    const std::vector<ListedReader> readers = {
        {"Gemalto PC Twin Reader 00 00", false},
        {"SCR 3310 [CCID] 00 00", true},
        {"SCR 3310 [CCID] 00 01", false},
        {"2", false},
    };
    const struct {
        std::optional<std::string> value;
        How how;
        std::size_t index;                    // when found
        std::vector<std::size_t> candidates;  // when refused
    } cases[] = {
        {std::nullopt, How::OnlyCard, 1, {}},
        {"SCR 3310 [CCID] 00 01", How::Exact, 2, {}},
        {"2", How::Exact, 3, {}},  // a whole name before a number
        {"1", How::Number, 0, {}},
        {"4", How::Number, 3, {}},
        {"5", How::Unknown, 0, {0, 1, 2, 3}},     // no such number: never a part
        {"3310", How::Unknown, 0, {0, 1, 2, 3}},  // a number, not a part of "SCR 3310"
        {"0", How::Ambiguous, 0, {0, 1, 2}},      // no number starts with 0
        {"01", How::Part, 2, {}},                 // a leading zero: a part
        {"twin", How::Part, 0, {}},               // letter case aside
        {"scr 3310 [ccid] 00 00", How::Part, 1, {}},
        {"scr", How::Ambiguous, 0, {1, 2}},
        {"00", How::Ambiguous, 0, {0, 1, 2}},
        {"Omnikey", How::Unknown, 0, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        const ReaderMatch match = MatchReader(readers, c.value);
        EXPECT_EQ(match.how, c.how);
        EXPECT_EQ(match.Found(), c.candidates.empty());
        if (match.Found()) {
            EXPECT_EQ(match.index, c.index);
        }
        EXPECT_EQ(match.candidates, c.candidates);
    }
}

// Without a value only a lone card decides; no card, or cards in several
// readers, are refused with the readers to choose from.
TEST(ReaderChoice, WithoutAValueOnlyALoneCardDecides) {
    std::vector<ListedReader> readers = {{"A 00 00", false}, {"B 00 00", false}, {"C", false}};
    ReaderMatch match = MatchReader(readers, std::nullopt);
    EXPECT_EQ(match.how, How::NoCard);
    EXPECT_EQ(match.candidates, (std::vector<std::size_t>{0, 1, 2}));

    readers[0].hasCard = readers[2].hasCard = true;
    match = MatchReader(readers, std::nullopt);
    EXPECT_EQ(match.how, How::SeveralCards);
    EXPECT_EQ(match.candidates, (std::vector<std::size_t>{0, 2}));

    readers[0].hasCard = false;
    match = MatchReader(readers, std::nullopt);
    EXPECT_EQ(match.how, How::OnlyCard);
    EXPECT_EQ(match.index, 2u);
}

TEST(ReaderChoice, NumberedLinesAlignTheirNames) {
    std::vector<ListedReader> readers;
    for (int i = 0; i < 10; ++i) readers.push_back({"R" + std::to_string(i), false});
    EXPECT_EQ(NumberedLine(readers, 0), " 1  R0");
    EXPECT_EQ(NumberedLine(readers, 9), "10  R9");
    readers.resize(2);
    EXPECT_EQ(NumberedLine(readers, 1), "2  R1");
}

}  // namespace
}  // namespace tarvik::cli
