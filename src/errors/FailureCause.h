#pragma once

#include <string>

namespace tarvik {

// One line of our own that names the cause of a failure, handed from the layer
// that knows it up to the front ends past every layer in between.
//
// A result code says what failed ("Greska u ucitavanju PKCS#11 biblioteke");
// often only the layer where it happened knows why (the module file may be
// changed by other users; the PC/SC service is not running and how to start
// it). Such a layer notes one line here; the code it returns stays exactly
// what the rules of the operation say, and no layer in between has to carry
// the line. After a failed card operation the front ends show it last:
//   tarvik-cli:  "Greska - ...", "kod: N", then this line (standard error);
//   the dialog:  a line under the failure text in the same message box.
// A success shows no line, whatever was noted on the way.
//
// Rules for a layer that notes a cause:
//   - Note it where the failure is decided, just before returning the code,
//     in Serbian as the catalogue writes (Latin letters, no diacritics, ASCII),
//     as one sentence without a line break. Never put a secret in it.
//   - The first line noted wins: the first failure is the one the holder is
//     told about, and a cleanup that fails after it must not replace its cause.
//   - A layer that recovers from a failure whose cause it noted (a fallback
//     that then works) withdraws it, so that the line never explains a later,
//     different failure.
//
// Lines are kept per thread. Card work runs from start to end on one thread
// (the dialog's worker thread, the command line's main thread), and the run
// that shows the outcome takes the line on that same thread.

// Notes the cause of the failure being returned, unless one is noted already.
void NoteFailureCause(std::string line);

// Forgets the noted cause: the failure it explained was recovered from.
void WithdrawFailureCause() noexcept;

// The noted cause, or an empty text; nothing is noted afterwards.
std::string TakeFailureCause();

// The span of one front-end operation: starts with no cause noted (nothing
// left by an earlier operation on this thread can leak into this one) and
// forgets whatever was not taken when it ends.
class FailureCauseScope {
public:
    FailureCauseScope() noexcept { WithdrawFailureCause(); }
    ~FailureCauseScope() { WithdrawFailureCause(); }
    FailureCauseScope(const FailureCauseScope&) = delete;
    FailureCauseScope& operator=(const FailureCauseScope&) = delete;

    // The cause noted within this scope, or an empty text.
    std::string Take() { return TakeFailureCause(); }
};

}  // namespace tarvik
