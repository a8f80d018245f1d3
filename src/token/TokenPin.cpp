#include <cstring>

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

// A PIN in a zero-filled working buffer that is wiped when it goes out of use.
// Callers have checked the length against the buffer (at most 8 bytes).
struct PinBuffer {
    std::uint8_t bytes[10] = {};
    std::size_t length = 0;

    PinBuffer(const char* pin, std::size_t pinLength) : length(pinLength) {
        if (pinLength > 0) {
            std::memcpy(bytes, pin, pinLength);
        }
    }
    ~PinBuffer() { WipeSecret(bytes, sizeof(bytes)); }
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;
};

// The issuer format must hold before the card signature, which masks the PIN
// record, is read: 48 when the signature cannot be read.
ResultCode VerifyFormatAndReadSignature(TokenCard& card, std::uint8_t (&signature)[512],
                                        std::size_t& signatureLength) {
    const ResultCode code = card.VerifyCardFormat();
    if (code != 0) {
        return code;
    }
    if (card.ReadDataObject(kCardSignatureKind, signature, sizeof(signature), signatureLength) !=
        0) {
        return 48;
    }
    return 0;
}

// Lock, session, body, close: the close runs whatever the body gave. Its
// failure never hides the body's; after a change that went through it leaves
// the new PIN in effect on a token that was not cleared.
template <typename Body>
ResultCode RunInSession(TokenCard& card, Body body) {
    TokenModule::Guard guard(Module());
    const ResultCode opened = card.OpenSession();
    if (opened != 0) {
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

enum class HeldPin { Set, Previous, Unknown };

// Which user PIN the token holds after a C_SetPIN whose answer was lost, found
// without putting the holder's tries at risk. Logged out, the user logs in
// with the PIN that was set and, if the token refuses it, with the previous
// one, each time only while the flags leave a try to spare; a right PIN gives
// the tries back. The PINs go in exactly as C_SetPIN had them. Set and
// Previous leave the user logged in.
HeldPin ProbeUserPin(const PinBuffer& setPin, const PinBuffer& previousPin) {
    TokenModule& module = Module();
    const PinBuffer* candidates[] = {&setPin, &previousPin};
    for (const PinBuffer* pin : candidates) {
        if (!UserTriesToSpare()) {
            return HeldPin::Unknown;
        }
        const CK_RV rv =
            CallModule(module.Functions()->C_Login, module.session, CK_USER_TYPE{CKU_USER},
                       const_cast<std::uint8_t*>(pin->bytes), CK_ULONG{pin->length});
        module.lastResult = rv;
        if (rv == CKR_OK) {
            return pin == &setPin ? HeldPin::Set : HeldPin::Previous;
        }
        if (rv != CKR_PIN_INCORRECT) {
            return HeldPin::Unknown;
        }
    }
    return HeldPin::Unknown;
}

}  // namespace

ResultCode TokenCard::AnalyseLoginFailure(bool admin) {
    TokenModule& module = Module();
    CK_TOKEN_INFO info{};
    const CK_RV rv = CallModule(module.Functions()->C_GetTokenInfo, module.Slot(), &info);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return 7;
    }
    const bool countLow =
        (info.flags & (admin ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW)) != 0;
    const bool finalTry =
        (info.flags & (admin ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY)) != 0;
    const bool locked = (info.flags & (admin ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED)) != 0;
    if (countLow && finalTry) {
        return admin ? 121 : 61;
    }
    if (locked) {
        return admin ? 120 : 60;
    }
    if (countLow) {
        return admin ? 122 : 62;
    }
    return 7;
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
    return rv == CKR_OK ? 0 : AnalyseLoginFailure(false);
}

ResultCode TokenCard::LoginAdmin(const std::uint8_t* pin, std::size_t length) {
    TokenModule& module = Module();
    const CK_RV rv = CallModule(module.Functions()->C_Login, module.session, CK_USER_TYPE{CKU_SO},
                                const_cast<std::uint8_t*>(pin), CK_ULONG{length});
    module.lastResult = rv;
    return rv == CKR_OK ? 0 : AnalyseLoginFailure(true);
}

ResultCode TokenCard::SetPin(const std::uint8_t* oldPin, std::size_t oldLength,
                             const std::uint8_t* newPin, std::size_t newLength) {
    TokenModule& module = Module();
    const CK_RV rv =
        CallModule(module.Functions()->C_SetPIN, module.session, const_cast<std::uint8_t*>(oldPin),
                   CK_ULONG{oldLength}, const_cast<std::uint8_t*>(newPin), CK_ULONG{newLength});
    module.lastResult = rv;
    return rv == CKR_OK ? 0 : 68;
}

ResultCode TokenCard::InitUserPin(std::uint8_t* pin, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (pin[i] == '|') {
            pin[i] = 'D';
        }
    }
    TokenModule& module = Module();
    const CK_RV rv =
        CallModule(module.Functions()->C_InitPIN, module.session, pin, CK_ULONG{length});
    module.lastResult = rv;
    return rv == CKR_OK ? 0 : 110;
}

ResultCode TokenCard::Logout() {
    TokenModule& module = Module();
    const CK_RV rv = CallModule(module.Functions()->C_Logout, module.session);
    module.lastResult = rv;
    return rv == CKR_OK ? 0 : 135;
}

ResultCode TokenCard3::ChangeUserPin(Text oldPin, Text newPin, Text userName, Text password) {
    if (!InRange(oldPin.size(), 1, 8) || !IsNewPinLength(newPin.size()) ||
        !InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16)) {
        return 67;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        ResultCode code = VerifyFormatAndReadSignature(*this, signature, signatureLength);
        if (code != 0) {
            return code;
        }
        // The token was personalised with zero bytes of the PIN as 0xAA; the
        // changed form serves the login and the PIN change alike.
        PinBuffer oldBuffer(oldPin.data(), oldPin.size());
        code = LoginUser(oldBuffer.bytes, oldBuffer.length);
        if (code != 0) {
            return code;
        }
        PinBuffer newBuffer(newPin.data(), newPin.size());
        if (SetPin(oldBuffer.bytes, oldBuffer.length, newBuffer.bytes, newBuffer.length) != 0) {
            const bool open = LeavesOutcomeOpen(Module().lastResult);
            Logout();
            if (!open) {
                return 68;
            }
            switch (ProbeUserPin(newBuffer, oldBuffer)) {
                case HeldPin::Set:
                    break;  // logged in with the new PIN: the record follows it
                case HeldPin::Previous:
                    Logout();
                    return 68;
                case HeldPin::Unknown:
                    return kOutcomeUnknown;
            }
        }
        std::uint8_t digest[16];
        CredentialDigest(userName.data(), userName.size(), password.data(), password.size(),
                         digest);
        std::uint8_t record[10];
        code = ComputePublicHash(newBuffer.bytes, newBuffer.length, digest, signature, record, 1);
        WipeSecret(digest, sizeof(digest));
        if (code == 0 && WriteDataObject(kPublicHashKind, record, kPinRecordLength) != 0) {
            code = 94;
        }
        WipeSecret(record, sizeof(record));
        if (code != 0) {
            // The record still describes the old PIN: put the old PIN back so
            // the card and its record agree with what the user is told. The
            // record's failure is right only when the token clearly took the
            // old PIN back; refused, the token keeps the new one.
            bool loggedIn = true;
            if (SetPin(newBuffer.bytes, newBuffer.length, oldBuffer.bytes, oldBuffer.length) != 0) {
                if (!LeavesOutcomeOpen(Module().lastResult)) {
                    code = kNewPinRecordNotUpdated;
                } else {
                    Logout();
                    switch (ProbeUserPin(oldBuffer, newBuffer)) {
                        case HeldPin::Set:
                            break;
                        case HeldPin::Previous:
                            code = kNewPinRecordNotUpdated;
                            break;
                        case HeldPin::Unknown:
                            code = kOutcomeUnknown;
                            loggedIn = false;
                            break;
                    }
                }
            }
            if (loggedIn) {
                Logout();
            }
            return code;
        }
        return ResultAfterCleanup(kSuccess, Logout());
    });
}

ResultCode TokenCard::ChangeAdminPin(Text newPin, Text oldAdminPin) {
    if (!IsNewPinLength(newPin.size())) {
        return 67;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        // Only proves that the card carries a signature; the value is not used.
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        const bool readable =
            ReadDataObject(kCardSignatureKind, signature, sizeof(signature), signatureLength) == 0;
        if (!readable) {
            return 48;
        }
        const auto* oldAdmin = reinterpret_cast<const std::uint8_t*>(oldAdminPin.data());
        const std::size_t oldAdminLength = oldAdminPin.size();
        ResultCode code = LoginAdmin(oldAdmin, oldAdminLength);
        if (code != 0) {
            return code;
        }
        PinBuffer newBuffer(newPin.data(), newPin.size());
        if (SetPin(oldAdmin, oldAdminLength, newBuffer.bytes, newBuffer.length) != 0) {
            // The administrator PIN is never probed: a try spent on it could
            // block the one PIN that unblocks the card. A lost answer stays open.
            const ResultCode failure =
                LeavesOutcomeOpen(Module().lastResult) ? kOutcomeUnknown : 71;
            Logout();
            return failure;
        }
        return ResultAfterCleanup(kSuccess, Logout());
    });
}

ResultCode TokenCard::UnblockUserPin(Text newPin, Text userName, Text password, Text adminPin) {
    const std::size_t newLength = newPin.size();
    if (!IsNewPinLength(adminPin.size()) || (newLength != 0 && !IsNewPinLength(newLength)) ||
        !InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16)) {
        return 67;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        ResultCode code = VerifyFormatAndReadSignature(*this, signature, signatureLength);
        if (code != 0) {
            return code;
        }
        code = LoginAdmin(reinterpret_cast<const std::uint8_t*>(adminPin.data()), adminPin.size());
        if (code != 0) {
            return code;
        }
        std::uint8_t record[kPinRecordLength];
        std::size_t recordLength = 0;
        if (ReadDataObject(kPublicHashKind, record, sizeof(record), recordLength) != 0) {
            Logout();
            return 47;
        }
        const bool personalised = (record[8] & kPersonalisedFlag) != 0;
        const Settings& settings = CurrentSettings();
        // The record says whose credentials masked it: the caller's when the
        // flag is set, the default ones otherwise. Recovery and rewrite both
        // follow it, so a record in default mode stays readable.
        auto digestFor = [&](std::uint8_t digest[16]) {
            if (personalised) {
                CredentialDigest(userName.data(), userName.size(), password.data(), password.size(),
                                 digest);
            } else {
                CredentialDigest(settings.defaultLabel.data(), settings.defaultLabel.size(),
                                 settings.defaultPassword.data(), settings.defaultPassword.size(),
                                 digest);
            }
        };

        PinBuffer pinToSet("", 0);
        if (newLength > 0) {
            std::memcpy(pinToSet.bytes, newPin.data(), newLength);
            pinToSet.length = newLength;
        } else {
            std::uint8_t digest[16];
            digestFor(digest);
            std::uint8_t recovered[kMaxRecordedPin + 1] = {};
            std::size_t recoveredLength = 0;
            code = RecoverPin(digest, record, signature, recovered, recoveredLength);
            WipeSecret(digest, sizeof(digest));
            if (code != 0) {
                Logout();
                return code;
            }
            std::memcpy(pinToSet.bytes, recovered, recoveredLength);
            pinToSet.length = recoveredLength;
            WipeSecret(recovered, sizeof(recovered));
        }
        if (InitUserPin(pinToSet.bytes, pinToSet.length) != 0) {
            // A lost answer is settled by setting the same PIN once more while
            // the administrator is still logged in; setting it twice changes
            // nothing.
            ResultCode failure = 110;
            if (LeavesOutcomeOpen(Module().lastResult)) {
                failure = InitUserPin(pinToSet.bytes, pinToSet.length) == 0 ? 0 : kOutcomeUnknown;
            }
            if (failure != 0) {
                Logout();
                return failure;
            }
        }
        // From here on the token holds the new PIN and is unblocked, whatever
        // fails after it.
        if (newLength == 0) {
            return ResultAfterCleanup(kSuccess, Logout());
        }

        std::uint8_t digest[16];
        digestFor(digest);
        // The record keeps the PIN as the caller typed it ('|' included).
        PinBuffer typed(newPin.data(), newLength);
        std::uint8_t newRecord[10];
        code = ComputePublicHash(typed.bytes, typed.length, digest, signature, newRecord,
                                 personalised ? 1 : 0);
        WipeSecret(digest, sizeof(digest));
        if (code == 0) {
            code = WriteDataObject(kPublicHashKind, newRecord, kPinRecordLength);
        }
        WipeSecret(newRecord, sizeof(newRecord));
        if (code != 0) {
            Logout();
            return kNewPinRecordNotUpdated;
        }
        return ResultAfterCleanup(kSuccess, Logout());
    });
}

ResultCode TokenCard::UnblockAndChangeAdminPin(Text newPin, Text userName, Text password,
                                               Text adminPin, Text newAdminPin) {
    const ResultCode code = UnblockUserPin(newPin, userName, password, adminPin);
    if (code != 0) {
        return code;
    }
    return ChangeAdminPin(newAdminPin, adminPin);
}

}  // namespace tarvik
