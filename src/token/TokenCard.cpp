/*
 * Connects the card operations to the process-wide TokenModule, so a TokenCard object holds no
 * token state of its own. OpenSession loads and initialises the module if needed, checks that the
 * token's serial matches the remembered card, and opens a read-write session. That session then
 * owns the module's initialised state until CloseSession closes it and finalises. Data objects are
 * found by a template of class, application, label, privacy and token flag. A read copies the
 * value through a fixed-size buffer; a write updates the value in place or, when the module
 * refuses, replaces the object. Each PKCS#11 call leaves its return value in lastResult.
 */
#include "token/TokenCard.h"

#include <cstring>

#include "errors/CatalogueCodes.h"
#include "secure/SecretArray.h"
#include "token/DataObjects.h"
#include "token/TokenModule.h"

namespace tarvik {

namespace {

// Every operation goes through this one shared instance, so which TokenCard object a call is made
// on changes nothing.
TokenModule& Module() { return TokenModule::Instance(); }

// The five attributes that identify a data object of one kind, and the value
// as a sixth when the object is created.
struct ObjectTemplate {
    // These fields are the values that attributes 0, 3 and 4 point at, so they must live as long
    // as the template.
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_BBOOL isPrivate = CK_FALSE;
    CK_BBOOL onToken = CK_TRUE;
    // Only the first five entries are passed for a search, so the value in entry 5 is ignored
    // there; creation passes all six.
    CK_ATTRIBUTE attributes[6];

    // Only pointers are stored, to application's characters, to the label and to value, so all
    // three must outlive the template. The label length comes from strlen, so it must be
    // zero-terminated.
    ObjectTemplate(const std::string& application, const DataObjectKind& kind,
                   const std::uint8_t* value, std::size_t valueLength) {
        isPrivate = kind.isPrivate ? CK_TRUE : CK_FALSE;
        attributes[0] = {CKA_CLASS, &objectClass, sizeof(objectClass)};
        attributes[1] = {CKA_APPLICATION, const_cast<char*>(application.data()),
                         application.size()};
        attributes[2] = {CKA_LABEL, const_cast<char*>(kind.label), std::strlen(kind.label)};
        attributes[3] = {CKA_PRIVATE, &isPrivate, sizeof(isPrivate)};
        attributes[4] = {CKA_TOKEN, &onToken, sizeof(onToken)};
        attributes[5] = {CKA_VALUE, const_cast<std::uint8_t*>(value), valueLength};
    }
    // A copy would still point at the original's fields, so copying is ruled out.
    ObjectTemplate(const ObjectTemplate&) = delete;
    ObjectTemplate& operator=(const ObjectTemplate&) = delete;
};

}  // namespace

// These six calls only forward; locking and module state are handled inside TokenModule.
ResultCode TokenCard::SetReaderName(const std::string& name) {
    return Module().SetReaderName(name);
}
ResultCode TokenCard::ReleaseModule() { return Module().ReleaseModule(); }
ResultCode TokenCard::TokenPresent() { return Module().TokenPresent(); }
ResultCode TokenCard::SameCard() { return Module().SameCard(); }
ResultCode TokenCard::NewCard() { return Module().NewCard(); }
ResultCode TokenCard::ProbeModule() { return Module().ProbeModule(); }

ResultCode TokenCard::OpenSession() {
    TokenModule& module = Module();
    // The first call loads the module for the reader and later calls reuse it; either way
    // C_Initialize runs before any token call.
    const ResultCode initialized = module.SelectAndInitialize();
    if (initialized != kSuccess) {
        return initialized;
    }
    CK_FUNCTION_LIST* f = module.Functions();
    // Until released, this guard calls C_Finalize on every early return below.
    ModuleInitialization initialization(f);
    CK_TOKEN_INFO info{};
    CK_RV rv = CallModule(f->C_GetTokenInfo, module.Slot(), &info);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return TokenInfoFailure(rv);
    }
    // The first card met is remembered here; a later token with a different serial ends with
    // kOtherCardSerial and no session.
    if (module.CardSerialEmpty()) {
        module.StoreCardSerial(info.serialNumber);
    }
    if (!module.SameSerial(info.serialNumber)) {
        return kOtherCardSerial;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = CallModule(f->C_OpenSession, module.Slot(), CK_FLAGS{CKF_SERIAL_SESSION | CKF_RW_SESSION},
                    nullptr, CK_NOTIFY{nullptr}, &session);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        // An absent or unrecognised token maps as the token information does, for example
        // CKR_TOKEN_NOT_PRESENT to kCardAbsent; any other failure becomes kSessionOpenFailed.
        if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) {
            return TokenInfoFailure(rv);
        }
        return kSessionOpenFailed;
    }
    // The object and PIN operations find the session here.
    module.session = session;
    // The session holds the module initialised now; CloseSession finalises.
    initialization.Release();
    return kSuccess;
}

ResultCode TokenCard::CloseSession() {
    TokenModule& module = Module();
    CK_FUNCTION_LIST* f = module.Functions();
    // The handle is cleared even when the close fails, so a stale handle is never used again.
    CK_RV rv = CallModule(f->C_CloseSession, module.session);
    module.lastResult = rv;
    module.session = CK_INVALID_HANDLE;
    if (rv != CKR_OK) {
        // The module stays initialised; the next session opening accepts that.
        return kSessionCloseFailed;
    }
    // This balances the C_Initialize from OpenSession, which the released guard did not finalise.
    rv = CallModule(f->C_Finalize, nullptr);
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : kFinalizeFailed;
}

ResultCode TokenCard::FindObject(int kind, CK_OBJECT_HANDLE& object, CK_ULONG& count) {
    TokenModule& module = Module();
    CK_FUNCTION_LIST* f = module.Functions();
    // The kind is looked up without a null check, so callers pass only kinds that exist, as
    // ReadDataObject and WriteDataObject do by checking first.
    ObjectTemplate search(ApplicationName(), *FindObjectKind(kind), nullptr, 0);
    CK_RV rv = CallModule(f->C_FindObjectsInit, module.session, search.attributes, CK_ULONG{5});
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return kFindInitFailed;
    }
    // Only one handle is asked for, so count ends as 0 or 1 even when several objects match;
    // callers read 0 as "no object".
    CK_OBJECT_HANDLE found[1] = {CK_INVALID_HANDLE};
    count = 0;
    rv = CallModule(f->C_FindObjects, module.session, found, CK_ULONG{1}, &count);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return kFindFailed;
    }
    // The search must be ended before the session can run another operation, and a failure here is
    // reported even when an object was found.
    rv = CallModule(f->C_FindObjectsFinal, module.session);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return kFindFinalFailed;
    }
    // object is set only after all three steps succeed.
    object = found[0];
    return kSuccess;
}

ResultCode TokenCard::ReadDataObject(int kind, std::uint8_t* buffer, std::size_t capacity,
                                     std::size_t& length) {
    // An unknown kind is refused here, before FindObject would use its description.
    const DataObjectKind* description = FindObjectKind(kind);
    if (description == nullptr) {
        return kUnknownObject;
    }
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    const ResultCode found = FindObject(kind, object, count);
    if (found != kSuccess) {
        return found;
    }
    if (count != 1) {
        return kObjectNotFound;
    }
    TokenModule& module = Module();
    // The record and private kinds pass here.
    SecretArray<kObjectReadBuffer> value;
    // The module writes at most the buffer's size and reports the value's length in ulValueLen.
    CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), value.size()};
    const CK_RV rv = CallModule(module.Functions()->C_GetAttributeValue, module.session, object,
                                &attribute, CK_ULONG{1});
    module.lastResult = rv;
    // A length beyond the buffer can only come from a broken module; nothing of
    // it is trusted.
    if (rv != CKR_OK || attribute.ulValueLen > value.size()) {
        return kObjectReadFailed;
    }
    const std::size_t valueLength = attribute.ulValueLen;
    // The false argument marks a read. After the size check, a value larger than the caller's
    // capacity is refused. buffer and length are written only on success.
    ResultCode code = CheckObjectSize(*description, valueLength, false);
    if (code == kSuccess && valueLength > capacity) {
        code = kObjectReadFailed;
    }
    if (code == kSuccess) {
        std::memcpy(buffer, value.data(), valueLength);
        length = valueLength;
    }
    return code;
}

ResultCode TokenCard::WriteDataObject(int kind, const std::uint8_t* value, std::size_t length) {
    const DataObjectKind* description = FindObjectKind(kind);
    if (description == nullptr) {
        return kUnknownObject;
    }
    // The size is checked before the card is touched, so a value of the wrong size costs no
    // search.
    const ResultCode sizeCode = CheckObjectSize(*description, length, true);
    if (sizeCode != kSuccess) {
        return sizeCode;
    }
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    const ResultCode found = FindObject(kind, object, count);
    if (found != kSuccess) {
        return found;
    }
    TokenModule& module = Module();
    CK_FUNCTION_LIST* f = module.Functions();
    // The template is built before the branch because both the replacement path and the creation
    // path create from it.
    ObjectTemplate create(ApplicationName(), *description, value, length);
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    // An existing object is updated in place first.
    if (count == 1) {
        CK_ATTRIBUTE attribute = {CKA_VALUE, const_cast<std::uint8_t*>(value), length};
        CK_RV rv =
            CallModule(f->C_SetAttributeValue, module.session, object, &attribute, CK_ULONG{1});
        module.lastResult = rv;
        if (rv == CKR_OK) {
            return kSuccess;
        }
        if (rv != CKR_ATTRIBUTE_READ_ONLY) {
            return kObjectWriteFailed;
        }
        // Some modules (SoftHSM2 among them) never let a data object's value
        // change, reading the standard strictly. The object is replaced
        // instead: the new one is made first and the old one removed, and when
        // the old one cannot be removed the new one goes again, so the card
        // ends up with exactly one of them either way.
        rv =
            CallModule(f->C_CreateObject, module.session, create.attributes, CK_ULONG{6}, &created);
        module.lastResult = rv;
        if (rv != CKR_OK) {
            return kObjectWriteFailed;
        }
        rv = CallModule(f->C_DestroyObject, module.session, object);
        module.lastResult = rv;
        if (rv != CKR_OK) {
            // The new object is removed again so that only the old one stays; the result of this
            // removal is not checked.
            CallModule(f->C_DestroyObject, module.session, created);
            return kObjectWriteFailed;
        }
        return kSuccess;
    }
    // With no existing object, the value is created, and a failure reports kObjectCreateFailed
    // rather than kObjectWriteFailed.
    const CK_RV rv =
        CallModule(f->C_CreateObject, module.session, create.attributes, CK_ULONG{6}, &created);
    module.lastResult = rv;
    return rv == CKR_OK ? kSuccess : kObjectCreateFailed;
}

ResultCode TokenCard::RefreshCardSerial() {
    TokenModule& module = Module();
    CK_TOKEN_INFO info{};
    // Unlike OpenSession, this overwrites the remembered serial unconditionally. It does not
    // initialise the module itself, so it runs while the module is initialised, such as inside an
    // open session.
    const CK_RV rv = CallModule(module.Functions()->C_GetTokenInfo, module.Slot(), &info);
    module.lastResult = rv;
    if (rv != CKR_OK) {
        return TokenInfoFailure(rv);
    }
    module.StoreCardSerial(info.serialNumber);
    return kSuccess;
}

}  // namespace tarvik
