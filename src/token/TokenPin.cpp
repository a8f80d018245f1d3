#include <cstring>

#include "errors/CatalogueCodes.h"
#include "secure/SecretArray.h"
#include "settings/Settings.h"
#include "token/DataObjects.h"
#include "token/PinRecord.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace tarvik {

namespace {

TokenModule& Module() { return TokenModule::Instance(); }

bool IsNewPinLength(std::size_t length) { return length == 4 || length == 6 || length == 8; }

bool InRange(std::size_t length, std::size_t low, std::size_t high) {
    return length >= low && length <= high;
}

pinrecord::Credentials IssuerDefaultCredentials() {
    const Settings& settings = CurrentSettings();
    return pinrecord::Credentials::Of(settings.defaultLabel, settings.defaultPassword);
}

// A PIN in a zero-filled working buffer that is wiped when it goes out of use.
// Callers have checked the length against the buffer (at most 8 bytes).
struct PinBuffer {
    SecretArray<10> bytes;
    std::size_t length = 0;

    PinBuffer(const char* pin, std::size_t pinLength) : length(pinLength) {
        if (pinLength > 0) {
            std::memcpy(bytes.data(), pin, pinLength);
        }
    }
};

// The issuer format must hold before the card signature, which masks the PIN
// record, is read: 48 when the signature cannot be read.
ResultCode VerifyFormatAndReadSignature(TokenCard& card, std::uint8_t (&signature)[512],
                                        std::size_t& signatureLength) {
    const ResultCode code = card.VerifyCardFormat();
    if (code != kSuccess) {
        return code;
    }
    if (card.ReadDataObject(kCardSignatureKind, signature, sizeof(signature), signatureLength) !=
        0) {
        return kSignatureReadFailed;
    }
    return kSuccess;
}

// Lock, session, body, close: the close runs whatever the body gave. Its
// failure never hides the body's; after a change that went through it leaves
// the new PIN in effect on a token that was not cleared.
template <typename Body>
ResultCode RunInSession(TokenCard& card, Body body) {
    TokenModule::Guard guard(Module());
    const ResultCode opened = card.OpenSession();
    if (opened != kSuccess) {
        return opened;
    }
    ResultCode result = body();
    result = ResultAfterCleanup(result, card.CloseSession());
    Module().lastResult = result;
    return result;
}

// A return value that leaves open whether the module carried the call out:
// the token or its reader failed or went away midway, or the module cannot
// tell. An exception that escaped the module is no answer at all. Any other
// failure is a refusal: nothing was changed.
bool LeavesOutcomeOpen(CK_RV rv) {
    switch (rv) {
        case CKR_DEVICE_ERROR:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_FUNCTION_FAILED:
        case CKR_GENERAL_ERROR:
        case CKR_SESSION_CLOSED:
        case kModuleThrew:
            return true;
        default:
            return false;
    }
}

// The user PIN may be tried: the token's flags, read now, show neither the
// final try nor a locked PIN.
bool UserTriesToSpare() {
    TokenModule& module = Module();
    CK_TOKEN_INFO info{};
    const CK_RV rv = CallModule(module.Functions()->C_GetTokenInfo, module.Slot(), &info);
    module.lastResult = rv;
    return rv == CKR_OK && (info.flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) == 0;
}

// The token's "logged in" state within an operation's session, from a login
// that went through until a logout. Logout() logs out now and hands back its
// code; a guard left logged in logs out quietly on the way out, before the
// session closes.
class Login {
public:
    explicit Login(TokenCard& card) : card_(card) {}
    ~Login() {
        if (loggedIn_) {
            card_.Logout();
        }
    }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    ResultCode User(std::uint8_t* pin, std::size_t length) {
        return Track(card_.LoginUser(pin, length));
    }
    ResultCode Admin(const std::uint8_t* pin, std::size_t length) {
        return Track(card_.LoginAdmin(pin, length));
    }
    // A login of the user made outside (a probe) went through.
    void Held() { loggedIn_ = true; }
    ResultCode Logout() {
        loggedIn_ = false;
        return card_.Logout();
    }

private:
    ResultCode Track(ResultCode code) {
        loggedIn_ = code == kSuccess;
        return code;
    }

    TokenCard& card_;
    bool loggedIn_ = false;
};

enum class HeldPin { Set, Previous, Unknown };

// Which user PIN the token holds after a C_SetPIN whose answer was lost, found
// without putting the holder's tries at risk. Logged out, the user logs in
// with the PIN that was set and, if the token refuses it, with the previous
// one, each time only while the flags leave a try to spare; a right PIN gives
// the tries back. The PINs go in exactly as C_SetPIN had them. Set and
// Previous leave the user logged in.
HeldPin ProbeUserPin(Login& login, const PinBuffer& setPin, const PinBuffer& previousPin) {
    TokenModule& module = Module();
    const PinBuffer* candidates[] = {&setPin, &previousPin};
    for (const PinBuffer* pin : candidates) {
        if (!UserTriesToSpare()) {
            return HeldPin::Unknown;
        }
        const CK_RV rv =
            CallModule(module.Functions()->C_Login, module.session, CK_USER_TYPE{CKU_USER},
                       const_cast<std::uint8_t*>(pin->bytes.data()), CK_ULONG{pin->length});
        module.lastResult = rv;
        if (rv == CKR_OK) {
            login.Held();
            return pin == &setPin ? HeldPin::Set : HeldPin::Previous;
        }
        if (rv != CKR_PIN_INCORRECT) {
            return HeldPin::Unknown;
        }
    }
    return HeldPin::Unknown;
}

// The user PIN's C_SetPIN failed, the user logged in with the old PIN. A
// refusal changed nothing; a lost answer is settled by a probe, logged out.
// Success: the token holds the new PIN, and the user is logged in with it.
ResultCode SettleFailedUserPinSet(Login& login, const PinBuffer& newPin, const PinBuffer& oldPin) {
    const bool open = LeavesOutcomeOpen(Module().lastResult);
    login.Logout();
    if (!open) {
        return kUserPinSetFailed;
    }
    switch (ProbeUserPin(login, newPin, oldPin)) {
        case HeldPin::Set:
            return kSuccess;
        case HeldPin::Previous:
            return kUserPinSetFailed;
        case HeldPin::Unknown:
            break;
    }
    return kOutcomeUnknown;
}

// The record of the PIN as given, masked with mask in the mode, written over
// the old one: the record's own code when it cannot be made (140), 94 when it
// cannot be written.
ResultCode WriteRecord(TokenCard& card, const PinBuffer& pin, const std::uint8_t* mask,
                       const std::uint8_t* signature, pinrecord::Mode mode) {
    SecretArray<10> record;
    const ResultCode code = ComputePublicHash(pin.bytes.data(), pin.length, mask, signature,
                                              record.data(), mode == pinrecord::Mode::User ? 1 : 0);
    if (code != kSuccess) {
        return code;
    }
    if (card.WriteDataObject(kPublicHashKind, record.data(), kPinRecordLength) != kSuccess) {
        return kPinRecordWriteFailed;
    }
    return kSuccess;
}

// The record could not follow the new user PIN: the old PIN goes back, so the
// token and its record agree with what the holder is told. The record's
// failure is right only when the token clearly took the old PIN back;
// refused, the token keeps the new one. A lost answer is settled by a probe,
// logged out.
ResultCode PutOldUserPinBack(TokenCard& card, Login& login, ResultCode failure,
                             const PinBuffer& newPin, const PinBuffer& oldPin) {
    if (card.SetPin(newPin.bytes.data(), newPin.length, oldPin.bytes.data(), oldPin.length) ==
        kSuccess) {
        return failure;
    }
    if (!LeavesOutcomeOpen(Module().lastResult)) {
        return kNewPinRecordNotUpdated;
    }
    login.Logout();
    switch (ProbeUserPin(login, oldPin, newPin)) {
        case HeldPin::Set:
            return failure;
        case HeldPin::Previous:
            return kNewPinRecordNotUpdated;
        case HeldPin::Unknown:
            break;
    }
    return kOutcomeUnknown;
}

// Sets the user PIN with the administrator logged in. A lost answer is
// settled by setting the same PIN once more while the administrator is still
// logged in; setting it twice changes nothing.
ResultCode InitUserPinUnderAdmin(TokenCard& card, PinBuffer& pin) {
    if (card.InitUserPin(pin.bytes.data(), pin.length) == kSuccess) {
        return kSuccess;
    }
    if (!LeavesOutcomeOpen(Module().lastResult)) {
        return kUserPinInitFailed;
    }
    return card.InitUserPin(pin.bytes.data(), pin.length) == kSuccess ? kSuccess : kOutcomeUnknown;
}

}  // namespace

ResultCode TokenCard::AnalyseLoginFailure(bool admin) {
    TokenModule& module = Module();
    CK_TOKEN_INFO info{};
    const CK_RV rv = CallModule(module.Functions()->C_GetTokenInfo, module.Slot(), &info);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return kTokenInfoFailed;
    }
    const bool countLow =
        (info.flags & (admin ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW)) != 0;
    const bool finalTry =
        (info.flags & (admin ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY)) != 0;
    const bool locked = (info.flags & (admin ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED)) != 0;
    if (countLow && finalTry) {
        return admin ? kAdminPinOneTryLeft : kUserPinOneTryLeft;
    }
    if (locked) {
        return admin ? kAdminPinBlocked : kUserPinBlocked;
    }
    if (countLow) {
        return admin ? kAdminPinTwoTriesLeft : kUserPinTwoTriesLeft;
    }
    return kTokenInfoFailed;
}

ResultCode TokenCard::LoginUser(std::uint8_t* pin, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (pin[i] == 0) {
            pin[i] = 0xAA;
        }
    }
    TokenModule& module = Module();
    const CK_RV rv = CallModule(module.Functions()->C_Login, module.session, CK_USER_TYPE{CKU_USER},
                                pin, CK_ULONG{length});
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : AnalyseLoginFailure(false);
}

ResultCode TokenCard::LoginAdmin(const std::uint8_t* pin, std::size_t length) {
    TokenModule& module = Module();
    const CK_RV rv = CallModule(module.Functions()->C_Login, module.session, CK_USER_TYPE{CKU_SO},
                                const_cast<std::uint8_t*>(pin), CK_ULONG{length});
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : AnalyseLoginFailure(true);
}

ResultCode TokenCard::SetPin(const std::uint8_t* oldPin, std::size_t oldLength,
                             const std::uint8_t* newPin, std::size_t newLength) {
    TokenModule& module = Module();
    const CK_RV rv =
        CallModule(module.Functions()->C_SetPIN, module.session, const_cast<std::uint8_t*>(oldPin),
                   CK_ULONG{oldLength}, const_cast<std::uint8_t*>(newPin), CK_ULONG{newLength});
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : kUserPinSetFailed;
}

ResultCode TokenCard::InitUserPin(std::uint8_t* pin, std::size_t length) {
    pinrecord::PipeAsD({pin, length});
    TokenModule& module = Module();
    const CK_RV rv =
        CallModule(module.Functions()->C_InitPIN, module.session, pin, CK_ULONG{length});
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : kUserPinInitFailed;
}

ResultCode TokenCard::Logout() {
    TokenModule& module = Module();
    const CK_RV rv = CallModule(module.Functions()->C_Logout, module.session);
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : kLogoutFailed;
}

ResultCode TokenCard3::ChangeUserPin(Text oldPin, Text newPin, Text userName, Text password) {
    if (!InRange(oldPin.size(), 1, 8) || !IsNewPinLength(newPin.size()) ||
        !InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16)) {
        return kBadLengths;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        ResultCode code = VerifyFormatAndReadSignature(*this, signature, signatureLength);
        if (code != kSuccess) {
            return code;
        }
        // The token was personalised with zero bytes of the PIN as 0xAA; the
        // changed form serves the login and the PIN change alike.
        PinBuffer oldBuffer(oldPin.data(), oldPin.size());
        Login login(*this);
        code = login.User(oldBuffer.bytes.data(), oldBuffer.length);
        if (code != kSuccess) {
            return code;
        }
        PinBuffer newBuffer(newPin.data(), newPin.size());
        if (SetPin(oldBuffer.bytes.data(), oldBuffer.length, newBuffer.bytes.data(),
                   newBuffer.length) != kSuccess) {
            code = SettleFailedUserPinSet(login, newBuffer, oldBuffer);
            if (code != kSuccess) {
                return code;
            }
        }
        SecretArray<kPinMaskLength> mask;
        CredentialDigest(userName.data(), userName.size(), password.data(), password.size(),
                         mask.data());
        code = WriteRecord(*this, newBuffer, mask.data(), signature, pinrecord::Mode::User);
        if (code != kSuccess) {
            return PutOldUserPinBack(*this, login, code, newBuffer, oldBuffer);
        }
        return ResultAfterCleanup(kSuccess, login.Logout());
    });
}

ResultCode TokenCard::ChangeAdminPin(Text newPin, Text oldAdminPin) {
    if (!IsNewPinLength(newPin.size())) {
        return kBadLengths;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        // Only proves that the card carries a signature; the value is not used.
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        const bool readable = ReadDataObject(kCardSignatureKind, signature, sizeof(signature),
                                             signatureLength) == kSuccess;
        if (!readable) {
            return kSignatureReadFailed;
        }
        const auto* oldAdmin = reinterpret_cast<const std::uint8_t*>(oldAdminPin.data());
        const std::size_t oldAdminLength = oldAdminPin.size();
        Login login(*this);
        const ResultCode code = login.Admin(oldAdmin, oldAdminLength);
        if (code != kSuccess) {
            return code;
        }
        PinBuffer newBuffer(newPin.data(), newPin.size());
        if (SetPin(oldAdmin, oldAdminLength, newBuffer.bytes.data(), newBuffer.length) !=
            kSuccess) {
            // The administrator PIN is never probed: a try spent on it could
            // block the one PIN that unblocks the card. A lost answer stays open.
            return LeavesOutcomeOpen(Module().lastResult) ? kOutcomeUnknown : kAdminPinSetFailed;
        }
        return ResultAfterCleanup(kSuccess, login.Logout());
    });
}

ResultCode TokenCard::UnblockUserPin(Text newPin, Text userName, Text password, Text adminPin) {
    const std::size_t newLength = newPin.size();
    if (!IsNewPinLength(adminPin.size()) || (newLength != 0 && !IsNewPinLength(newLength)) ||
        !InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16)) {
        return kBadLengths;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        ResultCode code = VerifyFormatAndReadSignature(*this, signature, signatureLength);
        if (code != kSuccess) {
            return code;
        }
        Login login(*this);
        code = login.Admin(reinterpret_cast<const std::uint8_t*>(adminPin.data()), adminPin.size());
        if (code != kSuccess) {
            return code;
        }
        SecretArray<kPinRecordLength> record;
        std::size_t recordLength = 0;
        if (ReadDataObject(kPublicHashKind, record.data(), record.size(), recordLength) !=
            kSuccess) {
            return kPinRecordReadFailed;
        }
        // The record says whose credentials masked it; recovery and rewrite
        // both follow it.
        const pinrecord::Mode mode = pinrecord::ModeOf(record.span());
        SecretArray<kPinMaskLength> mask;
        pinrecord::DeriveMask(pinrecord::CredentialsFor(
                                  mode,
                                  pinrecord::Credentials::Of({userName.data(), userName.size()},
                                                             {password.data(), password.size()}),
                                  IssuerDefaultCredentials()),
                              mask.span());

        PinBuffer pinToSet(newPin.data(), newLength);
        if (newLength == 0) {
            code = RecoverPin(mask.data(), record.data(), signature, pinToSet.bytes.data(),
                              pinToSet.length);
            if (code != kSuccess) {
                return code;
            }
        }
        code = InitUserPinUnderAdmin(*this, pinToSet);
        if (code != kSuccess) {
            return code;
        }
        // From here on the token holds the new PIN and is unblocked, whatever
        // fails after it. The record keeps the PIN as the caller typed it ('|'
        // included).
        if (newLength > 0 && WriteRecord(*this, PinBuffer(newPin.data(), newLength), mask.data(),
                                         signature, mode) != kSuccess) {
            return kNewPinRecordNotUpdated;
        }
        return ResultAfterCleanup(kSuccess, login.Logout());
    });
}

ResultCode TokenCard::UnblockAndChangeAdminPin(Text newPin, Text userName, Text password,
                                               Text adminPin, Text newAdminPin) {
    const ResultCode code = UnblockUserPin(newPin, userName, password, adminPin);
    if (code != kSuccess) {
        return code;
    }
    return ChangeAdminPin(newAdminPin, adminPin);
}

}  // namespace tarvik
