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

// Lock, session, body, close: the close runs whatever the body gave, and its
// failure replaces the result, success included.
template <typename Body>
ResultCode RunInSession(TokenCard& card, Body body) {
    TokenModule::Guard guard(Module());
    const ResultCode opened = card.OpenSession();
    if (opened != 0) {
        return opened;
    }
    ResultCode result = body();
    const ResultCode closed = card.CloseSession();
    if (closed != 0) {
        result = closed;
    }
    Module().lastResult = result;
    return result;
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

ResultCode TokenCard3::ChangeUserPin(const char* oldPin, std::size_t oldLength, const char* newPin,
                                     std::size_t newLength, const char* userName,
                                     std::size_t userNameLength, const char* password,
                                     std::size_t passwordLength) {
    return ChangeUserPinImpl(oldPin, oldLength, newPin, newLength, userName, userNameLength,
                             password, passwordLength);
}

ResultCode TokenCard::ChangeUserPinImpl(const char* oldPin, std::size_t oldLength,
                                        const char* newPin, std::size_t newLength,
                                        const char* userName, std::size_t userNameLength,
                                        const char* password, std::size_t passwordLength) {
    if (!InRange(oldLength, 1, 8) || !IsNewPinLength(newLength) ||
        !InRange(userNameLength, 5, 32) || !InRange(passwordLength, 5, 16)) {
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
        PinBuffer oldBuffer(oldPin, oldLength);
        code = LoginUser(oldBuffer.bytes, oldBuffer.length);
        if (code != 0) {
            return code;
        }
        PinBuffer newBuffer(newPin, newLength);
        if (SetPin(oldBuffer.bytes, oldBuffer.length, newBuffer.bytes, newBuffer.length) != 0) {
            Logout();
            return 68;
        }
        std::uint8_t digest[16];
        CredentialDigest(userName, userNameLength, password, passwordLength, digest);
        std::uint8_t record[10];
        code = ComputePublicHash(newBuffer.bytes, newBuffer.length, digest, signature, record, 1);
        WipeSecret(digest, sizeof(digest));
        if (code == 0 && WriteDataObject(kPublicHashKind, record, kPinRecordLength) != 0) {
            code = 94;
        }
        WipeSecret(record, sizeof(record));
        if (code != 0) {
            // The record still describes the old PIN: put the old PIN back so
            // the card and its record agree with what the user is told.
            SetPin(newBuffer.bytes, newBuffer.length, oldBuffer.bytes, oldBuffer.length);
            return Logout() != 0 ? 135 : code;
        }
        return Logout();
    });
}

ResultCode TokenCard::ChangeAdminPin(const char* newPin, std::size_t newLength,
                                     const char* oldAdminPin, std::size_t oldAdminLength) {
    if (!IsNewPinLength(newLength)) {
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
        const auto* oldAdmin = reinterpret_cast<const std::uint8_t*>(oldAdminPin);
        ResultCode code = LoginAdmin(oldAdmin, oldAdminLength);
        if (code != 0) {
            return code;
        }
        PinBuffer newBuffer(newPin, newLength);
        if (SetPin(oldAdmin, oldAdminLength, newBuffer.bytes, newBuffer.length) != 0) {
            Logout();
            return 71;
        }
        return Logout();
    });
}

ResultCode TokenCard::UnblockUserPin(const char* newPin, std::size_t newLength,
                                     const char* userName, std::size_t userNameLength,
                                     const char* password, std::size_t passwordLength,
                                     const char* adminPin, std::size_t adminLength) {
    if (!IsNewPinLength(adminLength) || (newLength != 0 && !IsNewPinLength(newLength)) ||
        !InRange(userNameLength, 5, 32) || !InRange(passwordLength, 5, 16)) {
        return 67;
    }
    return RunInSession(*this, [&]() -> ResultCode {
        std::uint8_t signature[512];
        std::size_t signatureLength = 0;
        ResultCode code = VerifyFormatAndReadSignature(*this, signature, signatureLength);
        if (code != 0) {
            return code;
        }
        code = LoginAdmin(reinterpret_cast<const std::uint8_t*>(adminPin), adminLength);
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
                CredentialDigest(userName, userNameLength, password, passwordLength, digest);
            } else {
                CredentialDigest(settings.defaultLabel.data(), settings.defaultLabel.size(),
                                 settings.defaultPassword.data(), settings.defaultPassword.size(),
                                 digest);
            }
        };

        PinBuffer pinToSet("", 0);
        if (newLength > 0) {
            std::memcpy(pinToSet.bytes, newPin, newLength);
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
            return Logout() != 0 ? 135 : 110;
        }
        if (newLength == 0) {
            return Logout();
        }

        std::uint8_t digest[16];
        digestFor(digest);
        // The record keeps the PIN as the caller typed it ('|' included).
        PinBuffer typed(newPin, newLength);
        std::uint8_t newRecord[10];
        code = ComputePublicHash(typed.bytes, typed.length, digest, signature, newRecord,
                                 personalised ? 1 : 0);
        WipeSecret(digest, sizeof(digest));
        if (code != 0) {
            return Logout() != 0 ? 135 : code;
        }
        code = WriteDataObject(kPublicHashKind, newRecord, kPinRecordLength);
        WipeSecret(newRecord, sizeof(newRecord));
        if (code != 0) {
            Logout();
            return 94;
        }
        return Logout();
    });
}

ResultCode TokenCard::UnblockAndChangeAdminPin(const char* newPin, std::size_t newLength,
                                               const char* userName, std::size_t userNameLength,
                                               const char* password, std::size_t passwordLength,
                                               const char* adminPin, std::size_t adminLength,
                                               const char* newAdminPin,
                                               std::size_t newAdminLength) {
    const ResultCode code = UnblockUserPin(newPin, newLength, userName, userNameLength, password,
                                           passwordLength, adminPin, adminLength);
    if (code != 0) {
        return code;
    }
    return ChangeAdminPin(newAdminPin, newAdminLength, adminPin, adminLength);
}

}  // namespace tarvik
