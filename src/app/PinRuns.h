#pragma once

#include <optional>

#include "app/PinRequest.h"
#include "app/PinView.h"
#include "card/CardStatus.h"
#include "errors/ResultCode.h"

namespace tarvik {

// The operation for a radio-button identifier (1000 to 1002), or none.
std::optional<PinOperation> PinOperationFromId(int id) noexcept;

// Texts of the front ends for one operation: the progress line of its run, the
// three field labels (also the command line's prompts) and the window title.
struct OperationTexts {
    const char* progress;
    const char* labels[3];
    const char* title;
};
const OperationTexts& TextsFor(PinOperation operation) noexcept;

// What a confirmation came to. check != 0: a request check failed (its message
// was shown) and nothing reached the card. declined: the card had one try left
// and the holder (or the command line's rule) said no, so no PIN was sent.
// ran: a card operation ran and returned code. Neither ran nor declined with
// a code: the guard refused (no try left, its message shown), no PIN was sent.
struct ConfirmResult {
    int check = 0;
    bool declined = false;
    bool ran = false;
    ResultCode code = kSuccess;
};

// The request checks with the failure message shown through the view; returns
// the check number (0 = acceptable).
int CheckAndReport(PinView& view, PinOperation operation, const PinRequest& request);

// The three runs: progress text and wait cursor, a fresh facade released and
// pointed at the reader, the card operation, status cleared and cursor back,
// the outcome shown. They return the card's code so that the command line can
// pass it on; the dialog does not need it.
ResultCode RunChangeUserPin(PinView& view, const PinRequest& request);
ResultCode RunChangeAdminPin(PinView& view, const PinRequest& request);
ResultCode RunUnblock(PinView& view, const PinRequest& request);
ResultCode RunOperation(PinView& view, PinOperation operation, const PinRequest& request);

// --- tries left, and the guard before the last try ---------------------------

// The tries of the PIN the operation presents: the user PIN for a user-PIN
// change, the administrator PIN for the other two.
const PinTries& PresentedPinTries(PinOperation operation, const CardTries& tries);
// "User Pin" or "Admin Pin", the name the labels give that PIN.
const char* PresentedPinName(PinOperation operation);

// The tries line for the presented PIN, short enough for the dialog's place
// beside the PIN field and starting in lower case ("preostalo pokusaja: 3");
// empty when the card tells nothing.
std::string TriesText(PinOperation operation, const CardTries& tries);

// Both PINs' tries of the card in the reader: the facade's read-only query, a
// short card session of its own. A failure reads as nothing known.
CardTries QueryTries(const std::string& readerName);

// What stands before a run. Go: the card allows more than one try, or tells
// nothing. Ask: one try left (or a token's locked flag, which some modules set
// while still taking the right PIN): the warning, then kGoOnQuestion, default
// no. Refuse: the card's count is 0; the refusal code is shown and nothing is
// sent.
struct GuardDecision {
    enum class Step { Go, Ask, Refuse };
    Step step = Step::Go;
    const char* warning = nullptr;
    ResultCode refusal = kSuccess;
};
GuardDecision DecideGuard(PinOperation operation, const CardTries& tries);
inline constexpr const char* kGoOnQuestion = "Da li da nastavim?";

// After the request checks passed: the tries query, the guard, then the run.
// The query is over before the run begins, so the run's card conversation is
// the one it always was; a failed query changes nothing about the run.
ConfirmResult GuardAndRun(PinView& view, PinOperation operation, const PinRequest& request);

// The confirm handler: the checks, then GuardAndRun.
ConfirmResult OnConfirm(PinView& view, PinOperation operation, const PinRequest& request);

// Which PIN fields a front end empties after a confirmation. After success, or
// when the new PIN is (or may be) in effect, all three: the old PIN can only
// spend a try now. After the card refused a PIN, the field that held it: the
// first field, or for an unblock's user-PIN codes (from verifying the new user
// PIN) the two new-PIN fields. Anything else keeps the fields.
struct FieldsToEmpty {
    bool first = false;
    bool newPin = false;
    bool repeatedPin = false;
};
FieldsToEmpty FieldsToEmptyAfter(PinOperation operation, const ConfirmResult& result);

}  // namespace tarvik
