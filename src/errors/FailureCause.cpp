#include "errors/FailureCause.h"

#include <utility>

namespace tarvik {

namespace {

// Per thread: two card operations on two threads never see each other's cause.
thread_local std::string t_cause;

}  // namespace

void NoteFailureCause(std::string line) {
    if (t_cause.empty()) t_cause = std::move(line);
}

void WithdrawFailureCause() noexcept { t_cause.clear(); }

std::string TakeFailureCause() { return std::exchange(t_cause, std::string()); }

}  // namespace tarvik
