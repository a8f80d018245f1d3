// What stands before a run (the guard on the card's tries) and which PIN
// fields a front end empties after one. The same rules on the real stack are
// in tests/e2e and tests/gui_stack.
#include <gtest/gtest.h>

#include "app/PinRuns.h"
#include "errors/CatalogueCodes.h"

namespace tarvik {
namespace {

constexpr auto kUser = PinOperation::ChangeUserPin;
constexpr auto kAdmin = PinOperation::ChangeAdminPin;
constexpr auto kUnblock = PinOperation::Unblock;
using Step = GuardDecision::Step;

// Tries known as an exact number n, where Count(0) means none are left.
PinTries Count(unsigned n) { return PinTries{TriesKnown::Count, n}; }
// Tries known only through one of the token's flags (low, final try or locked), with the count
// left at 0.
PinTries Flag(TriesKnown known) { return PinTries{known, 0}; }

// Each row gives tries for both PINs, but only one decides: a user change looks at the user PIN,
// and an admin change or an unblock looks at the admin PIN. On that PIN a count of 2 or more goes,
// 1 asks, and 0 refuses with that PIN's no-tries-left code. For example, the unblock row with user
// 0 and admin 5 goes. Default-built tries go, with an empty tries line.
TEST(Guard, DecidesOnThePinTheOperationPresents) {
    const struct {
        const char* name;
        PinOperation operation;
        PinTries user;
        PinTries admin;
        Step step;
        // 0 unless the step is Refuse, in which case it is the no-tries-left code of the PIN that
        // decides.
        ResultCode refusal;
        const char* text;  // the tries line
    } cases[] = {
        {"nothing known, nothing asked", kUser, {}, {}, Step::Go, 0, ""},
        {"three left", kUser, Count(3), Count(1), Step::Go, 0, "preostalo pokusaja: 3"},
        {"two left", kUser, Count(2), Count(0), Step::Go, 0, "preostalo pokusaja: 2"},
        {"one left asks", kUser, Count(1), Count(3), Step::Ask, 0, "jos samo 1 pokusaj"},
        {"none left refuses", kUser, Count(0), Count(3), Step::Refuse, kUserPinNoTriesLeft,
         "nema vise pokusaja"},
        {"admin change looks at the admin PIN", kAdmin, Count(0), Count(1), Step::Ask, 0,
         "jos samo 1 pokusaj"},
        {"unblock presents the admin PIN", kUnblock, Count(0), Count(5), Step::Go, 0,
         "preostalo pokusaja: 5"},
        {"blocked admin PIN refuses an unblock", kUnblock, Count(3), Count(0), Step::Refuse,
         kAdminPinNoTriesLeft, "nema vise pokusaja"},
        {"token: count low only",
         kUser,
         Flag(TriesKnown::Low),
         {},
         Step::Go,
         0,
         "preostalo malo pokusaja"},
        {"token: final try asks",
         kAdmin,
         {},
         Flag(TriesKnown::FinalTry),
         Step::Ask,
         0,
         "jos samo 1 pokusaj"},
        // Some modules still take the right PIN while the flag is set.
        {"token: locked asks, never refuses",
         kUser,
         Flag(TriesKnown::Locked),
         {},
         Step::Ask,
         0,
         "kartica javlja: blokiran"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CardTries tries{c.user, c.admin};
        // Both tries go in together, and the operation alone picks which one decides.
        const GuardDecision decision = DecideGuard(c.operation, tries);
        EXPECT_EQ(decision.step, c.step);
        EXPECT_EQ(decision.refusal, c.refusal);
        // A warning text comes with Ask and with no other step.
        EXPECT_EQ(decision.warning != nullptr, c.step == Step::Ask);
        // The tries line follows the same PIN as the decision, so admin Count(5) under an unblock
        // gives the count 5.
        EXPECT_EQ(TriesText(c.operation, tries), c.text);
    }
    // The warning names the PIN at stake.
    EXPECT_NE(std::string(DecideGuard(kUser, {Count(1), {}}).warning).find("User Pin"),
              std::string::npos);
    // Under an unblock the warning is about the Admin Pin, the PIN the run presents, even though
    // the user tries are unknown here.
    EXPECT_NE(std::string(DecideGuard(kUnblock, {{}, Count(1)}).warning).find("Admin Pin"),
              std::string::npos);
}

// After success, a new PIN in effect or an unknown outcome, all three fields are emptied. After a
// wrong first PIN only the first is emptied, and after the unblock's new user PIN is refused only
// the two new-PIN fields are. Other failures, and runs stopped before sending, keep every field.
TEST(FieldsAfterARun, EmptiedWhereSendingAgainCouldOnlySpendATry) {
    struct Fields {
        // fresh is compared with newPin and repeated with repeatedPin.
        bool first, fresh, repeated;
    };
    const struct {
        const char* name;
        PinOperation operation;
        // Rows that reached the card are built as {0, false, true, code}. The "request check" row
        // sets the first member, "last try declined" sets the first flag, and both leave the last
        // flag false.
        ConfirmResult result;
        Fields emptied;
    } cases[] = {
        {"success", kUser, {0, false, true, kSuccess}, {true, true, true}},
        {"new PIN in effect", kAdmin, {0, false, true, kNewPinCardNotCleared}, {true, true, true}},
        {"outcome unknown", kUnblock, {0, false, true, kOutcomeUnknown}, {true, true, true}},
        {"wrong old user PIN", kUser, {0, false, true, kUserPinOneTryLeft}, {true, false, false}},
        {"wrong user PIN, tries left",
         kUser,
         {0, false, true, kUserPinWrongTriesLeft},
         {true, false, false}},
        {"wrong admin PIN", kAdmin, {0, false, true, kAdminPinTwoTriesLeft}, {true, false, false}},
        {"wrong admin PIN of an unblock",
         kUnblock,
         {0, false, true, kAdminPinWrongTriesLeft},
         {true, false, false}},
        // An unblock presents a user PIN only when it verifies the new one.
        {"unblock: new user PIN refused",
         kUnblock,
         {0, false, true, kUserPinBlocked},
         {false, true, true}},
        {"no card", kUser, {0, false, true, kCardAbsent}, {false, false, false}},
        {"token without flags", kUser, {0, false, true, kTokenInfoFailed}, {false, false, false}},
        {"format", kUnblock, {0, false, true, kCardSignatureInvalid}, {false, false, false}},
        {"request check", kUser, {3, false, false, 0}, {false, false, false}},
        {"last try declined", kUser, {0, true, false, 0}, {false, false, false}},
        {"no try left, nothing sent",
         kUser,
         {0, false, false, kUserPinNoTriesLeft},
         {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the operation and the result decide; the typed values play no part.
        const FieldsToEmpty f = FieldsToEmptyAfter(c.operation, c.result);
        EXPECT_EQ(f.first, c.emptied.first);
        EXPECT_EQ(f.newPin, c.emptied.fresh);
        EXPECT_EQ(f.repeatedPin, c.emptied.repeated);
    }
}

}  // namespace
}  // namespace tarvik
