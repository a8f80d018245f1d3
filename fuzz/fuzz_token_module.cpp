// A PKCS#11 module whose every return value, count, length, flag, handle and
// value comes from a buffer the token fuzz target fills (FuzzToken.h). It
// keeps no token of its own; it only watches that the backend never puts a
// PIN at risk while settling a lost answer:
//   - after a C_SetPIN, only user logins, at most two, each after a
//     C_GetTokenInfo whose flags showed neither final try nor locked, the
//     first with the PIN just set and the second with the one before;
//   - at most two C_InitPIN in one session (the set sent once more).
// A breach aborts, which the fuzzer reports with the input that did it.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzToken.h"

namespace {

// Holds all state shared by every entry point. In replay mode bytes come from data at position; in
// recording mode card is set and each honest answer is appended to recorded. The fields after it
// track what the backend has done since StartRun, for the breach checks.
struct Module {
    // Replay.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    // Record.
    const TarvikFuzzTokenCard* card = nullptr;
    std::vector<std::uint8_t> recorded;
    // Per-function call counts, kept only while recording, so that Rv can fail exactly the
    // faultOccurrence-th call of faultFunction; the count is incremented before the comparison, so
    // the first call is number 1.
    std::map<std::string, unsigned> calls;
    // Label from the last C_FindObjectsInit template; the search and attribute answers that follow
    // depend on it.
    std::string searchedLabel;
    // What the backend did so far in this run.
    bool pinSet = false;
    std::string setOldPin, setNewPin;
    // User logins since the last C_SetPIN: the first must carry the new PIN, the second the old
    // one, and a third aborts.
    int loginsSinceSet = 0;
    // Set only by a successful C_GetTokenInfo and cleared by each login and each C_SetPIN, so
    // every login after a change needs freshly shown flags.
    bool flagsShownSinceLogin = false;
    CK_FLAGS shownFlags = 0;
    // Reset by every C_OpenSession, so the limit of two C_InitPIN calls applies per session.
    int initPins = 0;
};

Module& M() {
    static Module module;
    return module;
}

// Resets everything except the byte source (card, data, size), which Feed and Record set just
// before calling this.
void StartRun() {
    Module& m = M();
    m.position = 0;
    m.recorded.clear();
    m.calls.clear();
    m.searchedLabel.clear();
    m.pinSet = false;
    m.setOldPin.clear();
    m.setNewPin.clear();
    m.loginsSinceSet = 0;
    m.flagsShownSinceLogin = false;
    m.shownFlags = 0;
    m.initPins = 0;
}

[[noreturn]] void Breach(const char* what) {
    std::fprintf(stderr, "fuzz token: %s\n", what);
    std::abort();
}

bool Recording() { return M().card != nullptr; }

// Recording never runs out; in replay, once the buffer is consumed, Rv answers CKR_DEVICE_REMOVED
// without reading further.
bool UsedUp() { return !Recording() && M().position >= M().size; }

// The next byte of the buffer; what an honest token answers when recording.
std::uint8_t Byte(std::uint8_t honest) {
    Module& m = M();
    if (Recording()) {
        m.recorded.push_back(honest);
        return honest;
    }
    // Past the end every byte reads as 0; in TextField, for example, that picks the honest text.
    return m.position < m.size ? m.data[m.position++] : 0;
}

// With honest null each recorded byte is 0; in replay the honest bytes are ignored and the buffer
// supplies every byte.
void Fill(std::uint8_t* out, std::size_t length, const std::uint8_t* honest) {
    for (std::size_t i = 0; i < length; ++i) out[i] = Byte(honest != nullptr ? honest[i] : 0);
}

// Marks in the table of return values: a C++ exception out of the C
// interface, and any value at all from the next eight bytes.
constexpr CK_RV kThrow = ~CK_RV{0};
// Both marks are built from all ones, so neither falls among the small CKR codes listed in the
// table.
constexpr CK_RV kAnyValue = ~CK_RV{0} - 1;
constexpr CK_RV kReturns[] = {
    CKR_OK,
    CKR_DEVICE_ERROR,
    CKR_DEVICE_REMOVED,
    CKR_TOKEN_NOT_PRESENT,
    CKR_FUNCTION_FAILED,
    CKR_GENERAL_ERROR,
    CKR_SESSION_CLOSED,
    CKR_PIN_INCORRECT,
    CKR_PIN_LOCKED,
    CKR_PIN_LEN_RANGE,
    CKR_USER_NOT_LOGGED_IN,
    CKR_USER_ALREADY_LOGGED_IN,
    CKR_CRYPTOKI_ALREADY_INITIALIZED,
    CKR_TOKEN_NOT_RECOGNIZED,
    CKR_ATTRIBUTE_READ_ONLY,
    CKR_BUFFER_TOO_SMALL,
    CKR_SESSION_HANDLE_INVALID,
    CKR_FUNCTION_NOT_SUPPORTED,
    kThrow,
    kAnyValue,
};
// Twenty entries, so a byte picks kReturns[byte % 20]: 38 gives index 18 (kThrow), 19 gives
// kAnyValue, and 20 wraps to CKR_OK.
constexpr std::uint8_t kReturnCount = sizeof kReturns / sizeof kReturns[0];
// Must stay the position of CKR_DEVICE_ERROR in kReturns, since Rv records this index as the lost
// answer.
constexpr std::uint8_t kDeviceErrorIndex = 1;

// The honest byte is index 0 (CKR_OK) except on the chosen faulty call, where it is 1; recording
// stores that index, so replaying the seed reproduces the same result.
CK_RV Rv(const char* function) {
    std::uint8_t honest = 0;
    if (Recording()) {
        const TarvikFuzzTokenCard& card = *M().card;
        const unsigned call = ++M().calls[function];
        if (card.faultFunction != nullptr && std::strcmp(card.faultFunction, function) == 0 &&
            call == card.faultOccurrence) {
            honest = kDeviceErrorIndex;
        }
    }
    // Checked before reading, so an exhausted buffer yields CKR_DEVICE_REMOVED rather than the
    // CKR_OK that a zero byte would give.
    if (UsedUp()) return CKR_DEVICE_REMOVED;
    const CK_RV rv = kReturns[Byte(honest) % kReturnCount];
    if (rv == kThrow) throw std::runtime_error("fuzz token");
    if (rv == kAnyValue) {
        CK_RV any = 0;
        // Eight bytes, high byte first: bytes 00 00 00 00 00 00 01 02 give 0x0102, and eight zeros
        // give CKR_OK.
        for (int i = 0; i < 8; ++i) any = any << 8 | Byte(0);
        return any;
    }
    return rv;
}

// A blank-padded text field: the honest text, or 16 bytes of the buffer.
void TextField(CK_UTF8CHAR* field, std::size_t size, const char* honest) {
    // Blank padding first, then one selector byte: 0 copies the honest text cut to the field size,
    // and any other value fills at most 16 bytes from the buffer, leaving the rest blank.
    std::memset(field, ' ', size);
    if (Byte(0) == 0) {
        std::memcpy(field, honest, std::min(size, std::strlen(honest)));
    } else {
        Fill(field, std::min<std::size_t>(size, 16), nullptr);
    }
}

// The honest value of the data object with this label, or null.
const std::uint8_t* HonestValue(const std::string& label, std::size_t& length) {
    // Only recording has honest values; in replay the length is 0 and the result is null, so the
    // answers come wholly from the buffer.
    const TarvikFuzzTokenCard* card = M().card;
    length = 0;
    if (card == nullptr) return nullptr;
    if (label == "dp") {
        length = card->signatureLength;
        return card->signature;
    }
    if (label == "jn") {
        length = card->keyLength;
        return card->key;
    }
    // The record object is optional; without it the "jh" label has no honest value.
    if (label == "jh" && card->record != nullptr) {
        length = card->recordLength;
        return card->record;
    }
    return nullptr;
}

// A null pointer gives an empty string, so a login check compares it like any other PIN.
std::string Pin(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return pin == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(pin), length);
}

}  // namespace

extern "C" {

static CK_RV FT_Initialize(CK_VOID_PTR) { return Rv("C_Initialize"); }
static CK_RV FT_Finalize(CK_VOID_PTR) { return Rv("C_Finalize"); }

static CK_RV FT_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_RV rv = Rv("C_GetSlotList");
    // Read even when count is null, so the bytes consumed do not depend on the caller's pointers;
    // the honest answer is one slot with id 1.
    const CK_ULONG claimed = Byte(1);
    if (count == nullptr) return rv;
    if (list != nullptr) {
        // Writes at most *count entries, while *count then reports the claimed number, which may
        // be larger.
        for (CK_ULONG i = 0; i < claimed && i < *count; ++i) list[i] = Byte(1);
    }
    *count = claimed;
    return rv;
}

static CK_RV FT_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info) {
    const CK_RV rv = Rv("C_GetSlotInfo");
    if (info == nullptr) return rv;
    std::memset(info, 0, sizeof *info);
    // Bit 0 sets token present and bit 1 removable; the honest 1 means present and not removable.
    const std::uint8_t flags = Byte(1);
    info->flags = (flags & 1 ? CKF_TOKEN_PRESENT : 0) | (flags & 2 ? CKF_REMOVABLE_DEVICE : 0);
    TextField(info->manufacturerID, sizeof info->manufacturerID, "Tarvik");
    TextField(info->slotDescription, sizeof info->slotDescription, kFuzzTokenReader);
    return rv;
}

static CK_RV FT_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    const CK_RV rv = Rv("C_GetTokenInfo");
    if (info == nullptr) return rv;
    std::memset(info, 0, sizeof *info);
    // The low six bits each add one PIN flag: 0x02 adds CKF_USER_PIN_FINAL_TRY. The honest 0 adds
    // none.
    const std::uint8_t bits = Byte(0);
    constexpr CK_FLAGS kPinFlags[] = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                                      CKF_USER_PIN_LOCKED,    CKF_SO_PIN_COUNT_LOW,
                                      CKF_SO_PIN_FINAL_TRY,   CKF_SO_PIN_LOCKED};
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    for (int i = 0; i < 6; ++i) {
        if (bits & (1u << i)) info->flags |= kPinFlags[i];
    }
    Fill(info->serialNumber, sizeof info->serialNumber,
         Recording() ? reinterpret_cast<const std::uint8_t*>(M().card->serial) : nullptr);
    // Only a successful call counts as showing flags to the next login check.
    if (rv == CKR_OK) {
        M().shownFlags = info->flags;
        M().flagsShownSinceLogin = true;
    }
    return rv;
}

static CK_RV FT_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                            CK_SESSION_HANDLE_PTR session) {
    const CK_RV rv = Rv("C_OpenSession");
    // The handle byte is read even when session is null, keeping the byte consumption fixed; the
    // honest handle is 1.
    const CK_SESSION_HANDLE handle = Byte(1);
    if (session != nullptr) *session = handle;
    M().initPins = 0;
    return rv;
}

static CK_RV FT_CloseSession(CK_SESSION_HANDLE) { return Rv("C_CloseSession"); }

static CK_RV FT_Login(CK_SESSION_HANDLE, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    Module& m = M();
    // Before any C_SetPIN in this run logins are unchecked; afterwards each must meet all of the
    // rules below.
    if (m.pinSet) {
        if (type != CKU_USER) Breach("a login other than the user's after a PIN change");
        if (++m.loginsSinceSet > 2) Breach("a third login after a PIN change");
        if (!m.flagsShownSinceLogin ||
            (m.shownFlags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) != 0) {
            Breach("a login without flags that leave a try to spare");
        }
        // The first login after the change must use the new PIN and the second the old one.
        const std::string& expected = m.loginsSinceSet == 1 ? m.setNewPin : m.setOldPin;
        if (Pin(pin, length) != expected) Breach("a login with a PIN the change did not have");
    }
    m.flagsShownSinceLogin = false;
    // The checks come before the result is drawn, so a breach aborts whatever the buffer would
    // answer.
    return Rv("C_Login");
}

static CK_RV FT_Logout(CK_SESSION_HANDLE) { return Rv("C_Logout"); }

static CK_RV FT_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                       CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    Module& m = M();
    // Recorded before the result is drawn, so even a failed or lost C_SetPIN arms the login rules.
    m.pinSet = true;
    m.setOldPin = Pin(oldPin, oldLength);
    m.setNewPin = Pin(newPin, newLength);
    m.loginsSinceSet = 0;
    m.flagsShownSinceLogin = false;
    return Rv("C_SetPIN");
}

static CK_RV FT_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
    if (++M().initPins > 2) Breach("the user PIN set a third time");
    return Rv("C_InitPIN");
}

static CK_RV FT_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    // Cleared first, so a template without CKA_LABEL leaves no label and hence no honest value.
    M().searchedLabel.clear();
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        if (tmpl[i].type == CKA_LABEL && tmpl[i].pValue != nullptr) {
            M().searchedLabel.assign(static_cast<const char*>(tmpl[i].pValue), tmpl[i].ulValueLen);
        }
    }
    return Rv("C_FindObjectsInit");
}

static CK_RV FT_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR found, CK_ULONG max,
                            CK_ULONG_PTR count) {
    const CK_RV rv = Rv("C_FindObjects");
    std::size_t length = 0;
    // Honest count is 1 when the label has an honest value, else 0; each found handle's honest
    // value is 1.
    const CK_ULONG claimed = Byte(HonestValue(M().searchedLabel, length) != nullptr ? 1 : 0);
    for (CK_ULONG i = 0; found != nullptr && i < claimed && i < max; ++i) found[i] = Byte(1);
    if (count != nullptr) *count = claimed;
    return rv;
}

static CK_RV FT_FindObjectsFinal(CK_SESSION_HANDLE) { return Rv("C_FindObjectsFinal"); }

static CK_RV FT_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR tmpl,
                                  CK_ULONG count) {
    const CK_RV rv = Rv("C_GetAttributeValue");
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        std::size_t honestLength = 0;
        const std::uint8_t* honest = HonestValue(M().searchedLabel, honestLength);
        // The length it claims may be anything; it writes no more than the
        // caller's buffer holds.
        CK_ULONG claimed = Byte(static_cast<std::uint8_t>(honestLength >> 8));
        claimed = claimed << 8 | Byte(static_cast<std::uint8_t>(honestLength));
        if (tmpl[i].pValue != nullptr) {
            // Copies no more than the smaller of the claim and ulValueLen, yet reports the full
            // claim; a null pValue only receives the length.
            Fill(static_cast<std::uint8_t*>(tmpl[i].pValue), std::min(claimed, tmpl[i].ulValueLen),
                 honest);
        }
        tmpl[i].ulValueLen = claimed;
    }
    return rv;
}

static CK_RV FT_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    // Stores nothing; while recording a fault here makes the record-update answer the lost one.
    return Rv("C_SetAttributeValue");
}

static CK_RV FT_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR object) {
    const CK_RV rv = Rv("C_CreateObject");
    // Honest handle 2, read even when object is null.
    const CK_OBJECT_HANDLE handle = Byte(2);
    if (object != nullptr) *object = handle;
    return rv;
}

static CK_RV FT_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Rv("C_DestroyObject"); }

// Only these eighteen entries are set; every other function pointer stays null.
static CK_FUNCTION_LIST gFunctions = [] {
    CK_FUNCTION_LIST list;
    std::memset(&list, 0, sizeof list);
    list.version = {2, 40};
    list.C_Initialize = FT_Initialize;
    list.C_Finalize = FT_Finalize;
    list.C_GetSlotList = FT_GetSlotList;
    list.C_GetSlotInfo = FT_GetSlotInfo;
    list.C_GetTokenInfo = FT_GetTokenInfo;
    list.C_OpenSession = FT_OpenSession;
    list.C_CloseSession = FT_CloseSession;
    list.C_Login = FT_Login;
    list.C_Logout = FT_Logout;
    list.C_SetPIN = FT_SetPIN;
    list.C_InitPIN = FT_InitPIN;
    list.C_FindObjectsInit = FT_FindObjectsInit;
    list.C_FindObjects = FT_FindObjects;
    list.C_FindObjectsFinal = FT_FindObjectsFinal;
    list.C_GetAttributeValue = FT_GetAttributeValue;
    list.C_SetAttributeValue = FT_SetAttributeValue;
    list.C_CreateObject = FT_CreateObject;
    list.C_DestroyObject = FT_DestroyObject;
    return list;
}();

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    const CK_RV rv = Rv("C_GetFunctionList");
    // The selector byte 0 gives the table, any other value a null list, whatever rv says.
    if (list != nullptr) *list = Byte(0) == 0 ? &gFunctions : nullptr;
    return rv;
}

__attribute__((visibility("default"))) void TarvikFuzzTokenFeed(const std::uint8_t* data,
                                                                std::size_t size) {
    // Switches to replay; the bytes are not copied, so data must stay valid while the run lasts.
    M().card = nullptr;
    M().data = data;
    M().size = size;
    StartRun();
}

// Switches to recording; the card pointer is kept, so the card must outlive the run.
__attribute__((visibility("default"))) void TarvikFuzzTokenRecord(const TarvikFuzzTokenCard* card) {
    M().card = card;
    M().data = nullptr;
    M().size = 0;
    StartRun();
}

// Points into the recorded vector, which stays valid only until the next Feed or Record.
__attribute__((visibility("default"))) std::size_t TarvikFuzzTokenRecorded(
    const std::uint8_t** data) {
    *data = M().recorded.data();
    return M().recorded.size();
}

}  // extern "C"
