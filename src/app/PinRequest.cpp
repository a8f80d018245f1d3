#include "app/PinRequest.h"

#include <algorithm>

#include "errors/ErrorMessages.h"
#include "settings/Settings.h"

namespace tarvik {

namespace {

// Only the ASCII letters fold: the PIN bytes are UTF-8, and folding anything
// else would depend on a locale the card knows nothing of.
char FoldAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(const SecretBytes& a, const SecretBytes& b) noexcept {
    return std::equal(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(),
                      [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

CheckResult Fail(int number, const char* message) { return CheckResult{number, message}; }

}  // namespace

CheckResult CheckInput(const PinRequest& request, PinOperation operation) {
    if (request.readerName.empty()) return Fail(1, "Citac kartica nije izabran");
    if (request.firstPin.empty()) {
        return Fail(1, operation == PinOperation::ChangeUserPin ? "User Pin kod nije unet"
                                                                : "Admin Pin kod nije unet");
    }
    if (request.newPin.empty()) {
        return Fail(2, operation == PinOperation::ChangeAdminPin ? "Novi Admin Pin kod nije unet"
                                                                 : "Novi User Pin kod nije unet");
    }
    if (request.repeatedPin.empty()) return Fail(3, "Novi Pin kod nije unet");
    if (request.newPin.size() != request.repeatedPin.size()) {
        return Fail(4, "Novi Pin kod nije identicno unet");
    }
    const std::size_t length = request.newPin.size();
    if (length != 4 && length != 6 && length != 8) {
        return Fail(5, "Novi Pin kod moze biti duzine 4, 6 ili 8 znakova");
    }
    if (!EqualIgnoringAsciiCase(request.newPin, request.repeatedPin)) {
        return Fail(6, "Novi Pin kod nije identicno unet");
    }
    // The card stores bytes. A character outside printable ASCII becomes other
    // bytes under another keyboard layout or system, so the holder could not
    // type the PIN set here anywhere else, and the card would count the tries.
    // The old PIN is sent as typed: it is what the card holds now.
    const bool printable = std::all_of(request.newPin.data(), request.newPin.data() + length,
                                       [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) {
        return Fail(
            7, "Novi Pin kod moze sadrzati samo cifre, slova bez kvacica i obicne znake (ASCII)");
    }
    return CheckResult{};
}

Credentials BuildCredentials(const SecretBytes& newPin) {
    const Settings& settings = CurrentSettings();
    Credentials credentials;
    credentials.userName = settings.dialogUserName;
    credentials.password = SecretBytes(settings.dialogPasswordBase);
    if (newPin.size() < credentials.password.size()) {
        credentials.password.Overwrite(0, newPin.data(), newPin.size());
    }
    return credentials;
}

std::string FailureText(ResultCode code) {
    return std::string("Greska - ") + GetErrorMessage(code);
}

const char* SuccessText(PinOperation operation) {
    switch (operation) {
        case PinOperation::ChangeUserPin:
            return "User Pin kod je uspesno promenjen";
        case PinOperation::ChangeAdminPin:
            return "Admin Pin kod je uspesno promenjen";
        case PinOperation::Unblock:
            return "Kartica je uspesno deblokirana";
    }
    return "";
}

UserMessage CheckFailureMessage(const CheckResult& check) {
    return UserMessage{check.message != nullptr ? check.message : "", MessageIcon::None};
}

UserMessage OutcomeMessage(PinOperation operation, ResultCode code) {
    if (code == kSuccess) return UserMessage{SuccessText(operation), MessageIcon::Information};
    if (NewPinInEffect(code)) {
        return UserMessage{std::string(SuccessText(operation)) + "\n" + GetErrorMessage(code),
                           MessageIcon::Warning};
    }
    if (code == kOutcomeUnknown) return UserMessage{GetErrorMessage(code), MessageIcon::Warning};
    return UserMessage{FailureText(code), MessageIcon::None};
}

}  // namespace tarvik
