#include "app/PinRuns.h"

#include <cstdint>

#include "card/CardFacade.h"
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
    view.SetStatusText(TextsFor(operation).progress);
    view.SetBusy(true);
    FailureCauseScope causes;  // only what this run's card work notes
    const ResultCode code = call();
    view.SetStatusText("");
    view.SetBusy(false);
    UserMessage message = OutcomeMessage(operation, code);
    if (code != kSuccess) message.cause = causes.Take();
    view.ShowMessage(message);
    return code;
}

}  // namespace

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

int CheckAndReport(PinView& view, PinOperation operation, const PinRequest& request) {
    const CheckResult check = CheckInput(request, operation);
    if (!check.Accepted()) {
        view.ShowMessage(CheckFailureMessage(check));
    }
    return check.number;
}

ResultCode RunChangeUserPin(PinView& view, const PinRequest& request) {
    return Run(view, PinOperation::ChangeUserPin, [&] {
        const Credentials credentials = BuildCredentials(request.newPin);
        CardFacade3 facade;
        facade.ReleaseCard();
        facade.SetReaderName(request.readerName.c_str());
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

ConfirmResult OnConfirm(PinView& view, PinOperation operation, const PinRequest& request) {
    ConfirmResult result;
    result.check = CheckAndReport(view, operation, request);
    if (result.check != 0) return result;
    result.code = RunOperation(view, operation, request);
    result.ran = true;
    return result;
}

}  // namespace tarvik
