/*
 * Turns a confirmed PIN request into card work and messages through a PinView, so every front end
 * shares one flow. OnConfirm runs the request checks. GuardAndRun then reads both PINs' tries in a
 * short session of their own, DecideGuard turns the presented PIN's tries into go, ask or refuse,
 * and RunOperation picks one of the three runs. Each run goes through the Run template, which
 * wraps the card call in progress text, wait cursor and a failure-cause scope, and shows
 * OutcomeMessage at the end. FieldsToEmptyAfter reads the resulting ConfirmResult to tell the
 * front end which PIN fields to empty.
 */
#include "app/PinRuns.h"

#include <cstdint>
#include <string>

#include "card/CardFacade.h"
#include "errors/CatalogueCodes.h"
#include "errors/FailureCause.h"

namespace tarvik {

namespace {

constexpr OperationTexts kChangeUserPin = {
    "Promena User Pin koda u toku ...",
    {"Stari User Pin:", "Novi User Pin:", "Ponovi novi Pin:"},
    "Promena User Pin koda"};
constexpr OperationTexts kChangeAdminPin = {
    "Promena Admin Pin koda u toku ...",
    {"Stari Admin Pin:", "Novi Admin Pin:", "Ponovi novi Pin:"},
    "Promena Admin Pin koda"};
constexpr OperationTexts kUnblock = {"Deblokiranje kartice u toku ...",
                                     {"Admin Pin:", "Novi User Pin:", "Ponovi novi Pin:"},
                                     "Deblokiranje kartice"};

std::int32_t Length(const SecretBytes& s) noexcept { return static_cast<std::int32_t>(s.size()); }
std::int32_t Length(const std::string& s) noexcept { return static_cast<std::int32_t>(s.size()); }

// Steps shared by the three runs: progress line and wait cursor on entry, both
// taken back before the outcome is shown. The card call creates, uses and
// destroys its facade; what it leaves behind is process-wide state only.
template <typename CardCall>
ResultCode Run(PinView& view, PinOperation operation, CardCall&& call) {
    // Status and cursor are set before the card call and taken back before the message box is
    // shown, so the box does not appear under the wait cursor or beside a stale progress line.
    view.SetStatusText(TextsFor(operation).progress);
    view.SetBusy(true);
    FailureCauseScope causes;  // only what this run's card work notes
    const ResultCode code = call();
    view.SetStatusText("");
    view.SetBusy(false);
    UserMessage message = OutcomeMessage(operation, code);
    // A cause is attached only on failure; on success anything noted is dropped together with the
    // scope.
    if (code != kSuccess) message.cause = causes.Take();
    view.ShowMessage(message);
    return code;
}

}  // namespace

// Example: 1001 gives ChangeAdminPin, while 999 or 1003 gives nullopt, so a front end can ignore
// an unknown button.
std::optional<PinOperation> PinOperationFromId(int id) noexcept {
    switch (id) {
        case static_cast<int>(PinOperation::ChangeUserPin):
            return PinOperation::ChangeUserPin;
        case static_cast<int>(PinOperation::ChangeAdminPin):
            return PinOperation::ChangeAdminPin;
        case static_cast<int>(PinOperation::Unblock):
            return PinOperation::Unblock;
        default:
            return std::nullopt;
    }
}

// Any value outside the three, such as an unchecked cast from an id, falls to the user-PIN texts.
const OperationTexts& TextsFor(PinOperation operation) noexcept {
    switch (operation) {
        case PinOperation::ChangeAdminPin:
            return kChangeAdminPin;
        case PinOperation::Unblock:
            return kUnblock;
        case PinOperation::ChangeUserPin:
        default:
            return kChangeUserPin;
    }
}

// The message is shown only for a failed check; the returned number (0 when accepted) lets
// OnConfirm stop before any card contact.
int CheckAndReport(PinView& view, PinOperation operation, const PinRequest& request) {
    const CheckResult check = CheckInput(request, operation);
    if (!check.Accepted()) {
        view.ShowMessage(CheckFailureMessage(check));
    }
    return check.number;
}

ResultCode RunChangeUserPin(PinView& view, const PinRequest& request) {
    return Run(view, PinOperation::ChangeUserPin, [&] {
        // Built from the new PIN by the BuildCredentials rule, so a user-PIN change and an unblock
        // write the same record for the same new PIN.
        const Credentials credentials = BuildCredentials(request.newPin);
        CardFacade3 facade;
        // In all three runs the card is released first and the reader named second, both before
        // the operation.
        facade.ReleaseCard();
        facade.SetReaderName(request.readerName.c_str());
        // Argument order: old PIN, new PIN, user name, password, each followed by its byte length.
        return facade.ChangeUserPin(request.firstPin.data(), Length(request.firstPin),
                                    request.newPin.data(), Length(request.newPin),
                                    credentials.userName.data(), Length(credentials.userName),
                                    credentials.password.data(), Length(credentials.password));
    });
}

ResultCode RunChangeAdminPin(PinView& view, const PinRequest& request) {
    return Run(view, PinOperation::ChangeAdminPin, [&] {
        // No user name or password: the administrator PIN has no PIN record.
        // The new PIN goes first in this call.
        CardFacade facade;
        facade.ReleaseCard();
        facade.SetReaderName(request.readerName.c_str());
        return facade.ChangeAdminPin(request.newPin.data(), Length(request.newPin),
                                     request.firstPin.data(), Length(request.firstPin));
    });
}

ResultCode RunUnblock(PinView& view, const PinRequest& request) {
    return Run(view, PinOperation::Unblock, [&] {
        // New user PIN first, the administrator PIN last.
        const Credentials credentials = BuildCredentials(request.newPin);
        // The user name and password come from the new user PIN, by the same rule as a user-PIN
        // change.
        CardFacade facade;
        facade.ReleaseCard();
        facade.SetReaderName(request.readerName.c_str());
        return facade.UnblockUserPin(request.newPin.data(), Length(request.newPin),
                                     credentials.userName.data(), Length(credentials.userName),
                                     credentials.password.data(), Length(credentials.password),
                                     request.firstPin.data(), Length(request.firstPin));
    });
}

ResultCode RunOperation(PinView& view, PinOperation operation, const PinRequest& request) {
    switch (operation) {
        case PinOperation::ChangeAdminPin:
            return RunChangeAdminPin(view, request);
        case PinOperation::Unblock:
            return RunUnblock(view, request);
        case PinOperation::ChangeUserPin:
        default:
            return RunChangeUserPin(view, request);
    }
}

// An unblock reads the administrator PIN's tries, because its first field holds the administrator
// PIN.
const PinTries& PresentedPinTries(PinOperation operation, const CardTries& tries) {
    return operation == PinOperation::ChangeUserPin ? tries.user : tries.admin;
}

const char* PresentedPinName(PinOperation operation) {
    return operation == PinOperation::ChangeUserPin ? "User Pin" : "Admin Pin";
}

// Example: a count of 3 gives "preostalo pokusaja: 3", a count of 1 gives the same text as
// FinalTry, and a count of 0 gives the no-tries text; Low and Locked have fixed lines.
std::string TriesText(PinOperation operation, const CardTries& tries) {
    const PinTries& pin = PresentedPinTries(operation, tries);
    switch (pin.known) {
        case TriesKnown::Count:
            if (pin.count == 0) return "nema vise pokusaja";
            if (pin.count == 1) return "jos samo 1 pokusaj";
            return "preostalo pokusaja: " + std::to_string(pin.count);
        case TriesKnown::FinalTry:
            return "jos samo 1 pokusaj";
        case TriesKnown::Locked:
            return "kartica javlja: blokiran";
        case TriesKnown::Low:
            return "preostalo malo pokusaja";
        case TriesKnown::Nothing:
        default:
            return "";
    }
}

// The facade is local and destroyed on return, so this session is over before any run makes its
// own facade.
CardTries QueryTries(const std::string& readerName) {
    CardTries tries;
    CardFacade facade;
    // Whatever went wrong, the tries stay "nothing known" and the run that
    // follows reports the card's failure itself.
    (void)facade.QueryPinTries(readerName.c_str(), tries);
    return tries;
}

// Checked in order: a count of 0 refuses, a count of 1 or FinalTry asks with the last-try warning,
// and Locked asks with the blocked warning; Low, Nothing and counts of 2 or more keep the default
// Go. Example: an unblock with the administrator count at 1 asks, and its warning adds that the
// card could not be unblocked afterwards.
GuardDecision DecideGuard(PinOperation operation, const CardTries& tries) {
    const bool user = operation == PinOperation::ChangeUserPin;
    const PinTries& pin = PresentedPinTries(operation, tries);
    GuardDecision decision;
    const bool lastTry =
        (pin.known == TriesKnown::Count && pin.count == 1) || pin.known == TriesKnown::FinalTry;
    if (pin.known == TriesKnown::Count && pin.count == 0) {
        decision.step = GuardDecision::Step::Refuse;
        decision.refusal = user ? kUserPinNoTriesLeft : kAdminPinNoTriesLeft;
    } else if (lastTry) {
        decision.step = GuardDecision::Step::Ask;
        decision.warning =
            user ? "Za User Pin je ostao jos samo 1 pokusaj: pogresan PIN kod ce ga blokirati."
                 : "Za Admin Pin je ostao jos samo 1 pokusaj: pogresan PIN kod ce ga blokirati, "
                   "a karticu tada nije moguce deblokirati.";
    } else if (pin.known == TriesKnown::Locked) {
        decision.step = GuardDecision::Step::Ask;
        decision.warning = user ? "Kartica javlja da je User Pin blokiran; neke kartice ipak "
                                  "primaju ispravan PIN kod."
                                : "Kartica javlja da je Admin Pin blokiran; neke kartice ipak "
                                  "primaju ispravan PIN kod.";
    }
    return decision;
}

ConfirmResult GuardAndRun(PinView& view, PinOperation operation, const PinRequest& request) {
    ConfirmResult result;
    const GuardDecision guard = DecideGuard(operation, QueryTries(request.readerName));
    // The refusal code is recorded and shown like a card outcome, but ran stays false, so
    // FieldsToEmptyAfter empties no field.
    if (guard.step == GuardDecision::Step::Refuse) {
        result.code = guard.refusal;
        view.ShowMessage(OutcomeMessage(operation, guard.refusal));
        return result;
    }
    // A decline leaves code at its default kSuccess, so only declined tells this case apart from a
    // success.
    if (guard.step == GuardDecision::Step::Ask && !view.AskToGoOn(guard.warning)) {
        result.declined = true;
        return result;
    }
    result.code = RunOperation(view, operation, request);
    result.ran = true;
    return result;
}

// A failed check returns before the tries query, so a rejected request never reaches the card.
ConfirmResult OnConfirm(PinView& view, PinOperation operation, const PinRequest& request) {
    ConfirmResult result;
    result.check = CheckAndReport(view, operation, request);
    if (result.check != 0) return result;
    return GuardAndRun(view, operation, request);
}

// Example: a user-PIN change ending in kUserPinOneTryLeft empties only the first field, where the
// refused old PIN was. An unblock ending in a user-PIN code empties the two new-PIN fields.
// kAdminPinBlocked from either other operation empties the first field.
FieldsToEmpty FieldsToEmptyAfter(PinOperation operation, const ConfirmResult& result) {
    FieldsToEmpty fields;
    if (!result.ran) return fields;  // no PIN reached the card
    const ResultCode code = result.code;
    if (code == kSuccess || NewPinMayBeInEffect(code)) {
        fields.first = fields.newPin = fields.repeatedPin = true;
        return fields;
    }
    const bool userRefused = code == kUserPinBlocked || code == kUserPinOneTryLeft ||
                             code == kUserPinTwoTriesLeft || code == kUserPinWrongTriesLeft;
    const bool adminRefused = code == kAdminPinBlocked || code == kAdminPinOneTryLeft ||
                              code == kAdminPinTwoTriesLeft || code == kAdminPinWrongTriesLeft;
    if (userRefused && operation == PinOperation::Unblock) {
        // An unblock presents the user PIN only when it verifies the new one.
        fields.newPin = fields.repeatedPin = true;
    } else if (userRefused || adminRefused) {
        fields.first = true;
    }
    return fields;
}

}  // namespace tarvik
