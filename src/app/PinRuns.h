#pragma once

#include <optional>

#include "app/PinRequest.h"
#include "app/PinView.h"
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
// was shown) and nothing reached the card. ran: a card operation ran and
// returned code.
struct ConfirmResult {
    int check = 0;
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

// The confirm handler: the checks, then the run of the operation.
ConfirmResult OnConfirm(PinView& view, PinOperation operation, const PinRequest& request);

}  // namespace tarvik
