#pragma once

#include <string>

#include "app/PinView.h"
#include "errors/ResultCode.h"
#include "secure/SecretBytes.h"

namespace tarvik {

// The three PIN operations; the values are the identifiers the dialog's radio
// buttons carry, used for the operation everywhere in the front ends.
enum class PinOperation : int {
    ChangeUserPin = 1000,
    ChangeAdminPin = 1001,
    Unblock = 1002,
};

// What the user typed, as the front end read it from its fields. The PINs are
// the UTF-8 bytes of the typed characters (app/TypedText.h): every length below
// counts bytes.
struct PinRequest {
    std::string readerName;
    SecretBytes firstPin;     // old user PIN, old admin PIN, or admin PIN (unblock)
    SecretBytes newPin;       // new user PIN, or new admin PIN
    SecretBytes repeatedPin;  // the new PIN typed a second time
};

// Outcome of the request checks: number 0 when the request may go to the card,
// else the number of the failed check (1 to 7) and the text to show, in a plain
// message box (OK button, no icon).
struct CheckResult {
    int number = 0;
    const char* message = nullptr;  // static text; null when accepted

    bool Accepted() const noexcept { return number == 0; }
};

// The checks in their fixed order; the first one that fails decides. Nothing
// here looks at the card, and the first PIN gets no length test (the card does it).
// The last check (7) is our own: a new PIN only of printable ASCII.
CheckResult CheckInput(const PinRequest& request, PinOperation operation);

// The fixed user name and the password that a user-PIN change and an unblock
// pass with the new PIN, for the PIN record on the card.
struct Credentials {
    std::string userName;  // the user_name setting
    SecretBytes password;  // as long as the password_base setting (8 bytes)
};

// User name from the settings; password = the password_base setting with its
// first bytes replaced by the new PIN when the PIN is shorter than the base (an
// 8-byte PIN leaves the base as it is). The cards' PIN records depend on this rule.
Credentials BuildCredentials(const SecretBytes& newPin);

// "Greska - " followed by the catalogue message for `code`.
std::string FailureText(ResultCode code);

// Text shown after a successful run of `operation`.
const char* SuccessText(PinOperation operation);

// A failed check: its message, no icon.
UserMessage CheckFailureMessage(const CheckResult& check);

// The outcome of a card operation: on 0 the success text with the information
// icon; when the card took the new PIN but a later step failed, the success
// text and the warning line of the code, with the warning icon; when the
// outcome is unknown, the code's text with the warning icon; else FailureText
// without an icon.
UserMessage OutcomeMessage(PinOperation operation, ResultCode code);

}  // namespace tarvik
