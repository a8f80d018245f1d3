// A PKCS#11 module for tests. Its slots, PINs and data objects live in the
// state file named by TARVIK_TESTTOKEN_STATE, read at C_Initialize and written
// back after every change; fault lines make a chosen call fail, throw or crash.
// When TARVIK_TESTTOKEN_LOG is set, every call appends its name to that file.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "TokenState.h"

using tarvik::testtoken::FaultState;
using tarvik::testtoken::kMaxTries;
using tarvik::testtoken::ObjectState;
using tarvik::testtoken::PinState;
using tarvik::testtoken::SlotState;
using tarvik::testtoken::TokenState;

namespace {

// Slot identifiers are not indices, so a caller that mixes the two is caught.
constexpr CK_SLOT_ID kFirstSlotId = 10;

// State of one open session: `slot` is an index into state.slots, not a slot ID. `found` is the
// handle list taken at C_FindObjectsInit, and `foundAt` is how far C_FindObjects has read it.
struct Session {
    std::size_t slot = 0;
    bool readWrite = false;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t foundAt = 0;
};

// One per process. Every entry point holds `mutex` for its whole call. `loggedIn` is keyed by slot
// index, so one login covers all of a slot's sessions, and session handles count up from 1 and are
// never reused.
struct Module {
    std::mutex mutex;
    bool initialized = false;
    std::string statePath;
    TokenState state;
    std::map<std::string, int> callCounts;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<std::size_t, CK_USER_TYPE> loggedIn;  // per slot
};

Module& M() {
    static Module module;
    return module;
}

// Reads the variable on each call and opens and closes the file per line, so the log is complete
// even after a crash fault. A call is logged even when it later fails.
void LogCall(const char* name) {
    const char* path = std::getenv("TARVIK_TESTTOKEN_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
}

// None: the call goes on normally. Return: the call answers with the fault's value without doing
// its work. Lie: the call does its work, and the calls that check for it report sizes they did not
// write.
enum class Outcome { None, Return, Lie };

// An "after" fault lets the call do its work and then replaces its answer:
// CheckFault notes the value, the call's wrapper (Answer below) hands it back.
thread_local bool t_answerLost = false;
// thread_local, so a lost answer noted on one thread is never handed out by a call on another.
thread_local CK_RV t_lostAnswer = CKR_OK;

// Applies a fault line for this call, if any. Counts calls since C_Initialize.
Outcome CheckFault(const char* name, CK_RV& rv) {
    Module& m = M();
    // Counts per function name. A fault hits calls skip+1 through skip+times, or every call after
    // skip when times is 0. With skip 2 and times 1, calls 1 and 2 pass, call 3 faults and call 4
    // passes. The first matching fault line decides.
    const int call = ++m.callCounts[name];
    for (const FaultState& fault : m.state.faults) {
        if (fault.function != name || call <= fault.skip) continue;
        if (fault.times > 0 && call > fault.skip + fault.times) continue;
        switch (fault.kind) {
            case FaultState::Kind::Throw:
                throw std::runtime_error(std::string("test token fault in ") + name);
            case FaultState::Kind::Crash:
                // abort follows in case a SIGSEGV handler returns.
                std::raise(SIGSEGV);
                std::abort();
            case FaultState::Kind::Lie:
                return Outcome::Lie;
            case FaultState::Kind::Sleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return Outcome::None;
            case FaultState::Kind::Return:
                // A carried-out Return fault lets the call run and only notes the value; the
                // Answer wrapper returns it in place of the call's own result.
                if (fault.carriedOut) {
                    t_answerLost = true;
                    t_lostAnswer = fault.rv;
                    return Outcome::None;
                }
                rv = fault.rv;
                return Outcome::Return;
        }
    }
    return Outcome::None;
}

// Logs, then locks for the rest of the call, then counts and checks faults before NEED_INIT, so a
// Return fault answers even when the module is not initialised. It also declares `outcome` for the
// calls that can lie.
#define ENTER(name)                                     \
    LogCall(#name);                                     \
    std::lock_guard<std::mutex> guard(M().mutex);       \
    CK_RV faultRv = CKR_OK;                             \
    const Outcome outcome = CheckFault(#name, faultRv); \
    if (outcome == Outcome::Return) return faultRv;     \
    (void)outcome

#define NEED_INIT() \
    if (!M().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// Declares `session` for the handle; an unknown handle ends the call.
#define NEED_SESSION(handle)              \
    Session* session = SessionOf(handle); \
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID

// Writes the whole state back to its file. Most changing calls turn false into CKR_DEVICE_ERROR;
// CheckPin ignores the result.
bool Save() { return tarvik::testtoken::SaveTokenState(M().state, M().statePath); }

SlotState* SlotOf(CK_SLOT_ID id) {
    auto& slots = M().state.slots;
    // IDs start at kFirstSlotId: with three slots, 10 to 12 are valid, and 9 and 13 give null.
    // Checking the lower bound first keeps the unsigned subtraction from wrapping.
    if (id < kFirstSlotId || id - kFirstSlotId >= slots.size()) return nullptr;
    return &slots[id - kFirstSlotId];
}

// The slot of a call that needs its token there and recognised.
CK_RV TokenSlotOf(CK_SLOT_ID id, SlotState*& slot) {
    // Checked in this order: unknown ID, no token in the slot, token not recognised.
    slot = SlotOf(id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    if (!slot->recognized) return CKR_TOKEN_NOT_RECOGNIZED;
    return CKR_OK;
}

Session* SessionOf(CK_SESSION_HANDLE handle) {
    auto it = M().sessions.find(handle);
    return it == M().sessions.end() ? nullptr : &it->second;
}

void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    // PKCS#11 text fields are padded with spaces, not NUL-terminated; a longer text is cut to the
    // field size.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_FLAGS PinFlags(const PinState& pin, bool so) {
    CK_FLAGS flags = 0;
    // Flags compare triesLeft with kMaxTries: below it sets COUNT_LOW, exactly 1 adds FINAL_TRY,
    // and 0 or less sets LOCKED. The SO or user variant is chosen by `so`.
    if (pin.triesLeft < kMaxTries) flags |= so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    if (pin.triesLeft == 1) flags |= so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    if (pin.triesLeft <= 0) flags |= so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    return flags;
}

// Checks a PIN the way a card does: a locked PIN refuses everything, a wrong
// one costs a try, a right one restores them all.
CK_RV CheckPin(PinState& pin, CK_UTF8CHAR_PTR given, CK_ULONG length) {
    // A locked PIN is refused before any comparison, so even the right PIN gets CKR_PIN_LOCKED.
    if (pin.triesLeft <= 0) return CKR_PIN_LOCKED;
    const bool right = given != nullptr && length == pin.pin.size() &&
                       std::memcmp(given, pin.pin.data(), length) == 0;
    // A null or wrong PIN costs a try, saved at once, so the count carries over to later runs.
    // From 2 tries left, a wrong PIN leaves 1 and gives CKR_PIN_INCORRECT, and the next wrong one
    // leaves 0 and gives CKR_PIN_LOCKED.
    if (!right) {
        --pin.triesLeft;
        Save();
        return pin.triesLeft <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    // Saved only when the count actually changes.
    if (pin.triesLeft != kMaxTries) {
        pin.triesLeft = kMaxTries;
        Save();
    }
    return CKR_OK;
}

// Every template attribute must agree, so an empty template matches every object, and an attribute
// type not handled below matches none.
bool Matches(const ObjectState& object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        const auto* bytes = static_cast<const std::uint8_t*>(a.pValue);
        auto equals = [&](const void* data, std::size_t size) {
            return a.ulValueLen == size && (size == 0 || std::memcmp(bytes, data, size) == 0);
        };
        switch (a.type) {
            case CKA_CLASS: {
                // Every object is a data object, so CKA_CLASS matches only CKO_DATA.
                const CK_OBJECT_CLASS data = CKO_DATA;
                if (!equals(&data, sizeof(data))) return false;
                break;
            }
            case CKA_TOKEN: {
                if (a.ulValueLen != 1 || bytes[0] != CK_TRUE) return false;
                break;
            }
            case CKA_PRIVATE: {
                // Any nonzero byte means private.
                if (a.ulValueLen != 1 || (bytes[0] != 0) != object.isPrivate) return false;
                break;
            }
            case CKA_APPLICATION:
                if (!equals(object.application.data(), object.application.size())) return false;
                break;
            case CKA_LABEL:
                if (!equals(object.label.data(), object.label.size())) return false;
                break;
            case CKA_VALUE:
                if (!equals(object.value.data(), object.value.size())) return false;
                break;
            default:
                return false;
        }
    }
    return true;
}

// Handles stay valid while other objects come and go.
CK_OBJECT_HANDLE NewHandle() {
    // Static and never reset by C_Initialize, so handles handed out in an earlier run are not
    // reused for other objects.
    static CK_OBJECT_HANDLE next = 100;
    return next++;
}

// Searches only the session's own slot, one object at a time.
ObjectState* ObjectOf(const Session& session, CK_OBJECT_HANDLE handle) {
    for (auto& object : M().state.slots[session.slot].objects) {
        if (object.handle == handle) return &object;
    }
    return nullptr;
}

bool LoggedInAs(std::size_t slot, CK_USER_TYPE type) {
    auto it = M().loggedIn.find(slot);
    return it != M().loggedIn.end() && it->second == type;
}

bool UserLoggedIn(std::size_t slot) { return LoggedInAs(slot, CKU_USER); }

}  // namespace

extern "C" {

// ENTER is not used here, because the call counts have to be cleared first.
static CK_RV TT_Initialize(CK_VOID_PTR) {
    // Faults are those of the state read here, not of the previous run.
    LogCall("C_Initialize");
    std::lock_guard<std::mutex> guard(M().mutex);
    Module& m = M();
    if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    const char* path = std::getenv("TARVIK_TESTTOKEN_STATE");
    // The module cannot start without a state file.
    if (path == nullptr) return CKR_GENERAL_ERROR;
    auto state = tarvik::testtoken::LoadTokenState(path);
    if (!state) return CKR_GENERAL_ERROR;
    m.statePath = path;
    m.state = std::move(*state);
    // Handles are assigned afresh at each load; handles from an earlier run do not carry over.
    for (auto& slot : m.state.slots) {
        for (auto& object : slot.objects) object.handle = NewHandle();
    }
    // The counts restart so that "skip n" means the same in every operation;
    // this call is the first of the new run.
    m.callCounts.clear();
    m.callCounts["C_Initialize"] = 1;
    CK_RV rv = CKR_OK;
    // A Return fault stops initialisation here; Sleep only delays it, Lie has no effect, and Throw
    // and Crash behave as in any other call.
    const bool faulted = CheckFault("C_Initialize", rv) == Outcome::Return;
    // "Already initialised" from a module that works all the same, as some do.
    if (faulted && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    // No session or login survives into a new run.
    m.sessions.clear();
    m.loggedIn.clear();
    m.initialized = true;
    return rv;
}

static CK_RV TT_Finalize(CK_VOID_PTR) {
    ENTER(C_Finalize);
    NEED_INIT();
    // The state file is already up to date from each change, so nothing is written here.
    M().sessions.clear();
    M().loggedIn.clear();
    M().initialized = false;
    return CKR_OK;
}

static CK_RV TT_GetInfo(CK_INFO_PTR info) {
    ENTER(C_GetInfo);
    NEED_INIT();
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof(*info));
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof(info->manufacturerID), "Tarvik tests");
    Pad(info->libraryDescription, sizeof(info->libraryDescription), "Test token");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

static CK_RV TT_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    ENTER(C_GetSlotList);
    NEED_INIT();
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (std::size_t i = 0; i < M().state.slots.size(); ++i) {
        // Slot IDs are kFirstSlotId plus the slot's index; with tokenPresent set, empty slots are
        // left out.
        if (!tokenPresent || M().state.slots[i].present) ids.push_back(kFirstSlotId + i);
    }
    // A null list only asks for the count; a list that is too small gets the needed count and
    // CKR_BUFFER_TOO_SMALL.
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size() + (outcome == Outcome::Lie ? 1000 : 0);
    return CKR_OK;
}

static CK_RV TT_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    ENTER(C_GetSlotInfo);
    NEED_INIT();
    // Uses SlotOf, not TokenSlotOf, so slot info is also given for an empty slot.
    SlotState* slot = SlotOf(id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof(*info));
    Pad(info->manufacturerID, sizeof(info->manufacturerID), slot->manufacturer);
    Pad(info->slotDescription, sizeof(info->slotDescription), slot->description);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

static CK_RV TT_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    ENTER(C_GetTokenInfo);
    NEED_INIT();
    SlotState* slot = nullptr;
    if (const CK_RV rv = TokenSlotOf(id, slot); rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof(*info));
    Pad(info->label, sizeof(info->label), "Tarvik test token");
    Pad(info->manufacturerID, sizeof(info->manufacturerID), "Tarvik tests");
    Pad(info->model, sizeof(info->model), "testtoken");
    Pad(info->serialNumber, sizeof(info->serialNumber), slot->serial);
    // A pinFlags value from the state file replaces the computed PIN flags entirely.
    const CK_FLAGS pinFlags = slot->pinFlags
                                  ? static_cast<CK_FLAGS>(*slot->pinFlags)
                                  : PinFlags(slot->userPin, false) | PinFlags(slot->soPin, true);
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | pinFlags;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    // 16 matches the upper limit that C_SetPIN and C_InitPIN enforce.
    info->ulMaxPinLen = 16;
    info->ulMinPinLen = 1;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

static CK_RV TT_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                            CK_SESSION_HANDLE_PTR handle) {
    ENTER(C_OpenSession);
    NEED_INIT();
    SlotState* slot = nullptr;
    if (const CK_RV rv = TokenSlotOf(id, slot); rv != CKR_OK) return rv;
    // A session without CKF_SERIAL_SESSION is refused, as PKCS#11 demands.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    Session session;
    session.slot = id - kFirstSlotId;
    session.readWrite = (flags & CKF_RW_SESSION) != 0;
    *handle = M().nextSession++;
    M().sessions[*handle] = session;
    return CKR_OK;
}

static CK_RV TT_CloseSession(CK_SESSION_HANDLE handle) {
    ENTER(C_CloseSession);
    NEED_INIT();
    auto it = M().sessions.find(handle);
    if (it == M().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    const std::size_t slot = it->second.slot;
    M().sessions.erase(it);
    // The slot's login ends only when the last session on that slot closes.
    const bool others = std::any_of(M().sessions.begin(), M().sessions.end(),
                                    [slot](const auto& s) { return s.second.slot == slot; });
    if (!others) M().loggedIn.erase(slot);
    return CKR_OK;
}

static CK_RV TT_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    ENTER(C_GetSessionInfo);
    NEED_INIT();
    NEED_SESSION(handle);
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->slotID = kFirstSlotId + session->slot;
    const bool user = LoggedInAs(session->slot, CKU_USER);
    const bool so = LoggedInAs(session->slot, CKU_SO);
    // An SO login gives the RW SO state even in a read-only session; otherwise the user login and
    // the session's RW flag decide.
    info->state = so     ? CKS_RW_SO_FUNCTIONS
                  : user ? (session->readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                         : (session->readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    info->flags = CKF_SERIAL_SESSION | (session->readWrite ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    return CKR_OK;
}

static CK_RV TT_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin,
                      CK_ULONG length) {
    ENTER(C_Login);
    NEED_INIT();
    NEED_SESSION(handle);
    if (type != CKU_USER && type != CKU_SO) return CKR_USER_TYPE_INVALID;
    // Any login on the slot, of either type, blocks another one.
    if (M().loggedIn.count(session->slot) != 0) return CKR_USER_ALREADY_LOGGED_IN;
    SlotState& slot = M().state.slots[session->slot];
    const CK_RV rv = CheckPin(type == CKU_SO ? slot.soPin : slot.userPin, pin, length);
    if (rv == CKR_OK) M().loggedIn[session->slot] = type;
    return rv;
}

static CK_RV TT_Logout(CK_SESSION_HANDLE handle) {
    ENTER(C_Logout);
    NEED_INIT();
    NEED_SESSION(handle);
    if (M().loggedIn.erase(session->slot) == 0) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

static CK_RV TT_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                       CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    ENTER(C_SetPIN);
    NEED_INIT();
    NEED_SESSION(handle);
    // The length of the new PIN is checked before the old PIN, so a bad length costs no try.
    if (!session->readWrite) return CKR_SESSION_READ_ONLY;
    if (newLength < 1 || newLength > 16 || newPin == nullptr) return CKR_PIN_LEN_RANGE;
    const bool so = LoggedInAs(session->slot, CKU_SO);
    SlotState& slot = M().state.slots[session->slot];
    // With SO logged in the SO PIN changes; otherwise the user PIN changes, even when nobody is
    // logged in.
    PinState& pin = so ? slot.soPin : slot.userPin;
    const CK_RV rv = CheckPin(pin, oldPin, oldLength);
    if (rv != CKR_OK) return rv;
    pin.pin.assign(reinterpret_cast<const char*>(newPin), newLength);
    return Save() ? CKR_OK : CKR_DEVICE_ERROR;
}

static CK_RV TT_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    ENTER(C_InitPIN);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!LoggedInAs(session->slot, CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
    if (!session->readWrite) return CKR_SESSION_READ_ONLY;
    if (length < 1 || length > 16 || pin == nullptr) return CKR_PIN_LEN_RANGE;
    PinState& user = M().state.slots[session->slot].userPin;
    user.pin.assign(reinterpret_cast<const char*>(pin), length);
    // Setting the user PIN also unlocks it by restoring every try.
    user.triesLeft = kMaxTries;
    return Save() ? CKR_OK : CKR_DEVICE_ERROR;
}

static CK_RV TT_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    ENTER(C_FindObjectsInit);
    NEED_INIT();
    NEED_SESSION(handle);
    // One search at a time per session. The matching handles are fixed here, so objects created
    // later do not show up in this search.
    if (session->findActive) return CKR_OPERATION_ACTIVE;
    if (count > 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    session->found.clear();
    session->foundAt = 0;
    const auto& objects = M().state.slots[session->slot].objects;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Private objects show only under a user login; an SO login does not reveal them.
        if (objects[i].isPrivate && !UserLoggedIn(session->slot)) continue;
        if (Matches(objects[i], tmpl, count)) session->found.push_back(objects[i].handle);
    }
    session->findActive = true;
    return CKR_OK;
}

static CK_RV TT_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                            CK_ULONG_PTR count) {
    ENTER(C_FindObjects);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (count == nullptr || (max > 0 && out == nullptr)) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    // With 3 handles found and max 2, successive calls return 2, then 1, then 0.
    while (n < max && session->foundAt < session->found.size())
        out[n++] = session->found[session->foundAt++];
    *count = n;
    return CKR_OK;
}

static CK_RV TT_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    ENTER(C_FindObjectsFinal);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    session->findActive = false;
    return CKR_OK;
}

static CK_RV TT_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    ENTER(C_GetAttributeValue);
    NEED_INIT();
    NEED_SESSION(handle);
    ObjectState* data = ObjectOf(*session, object);
    if (data == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (count > 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        // With Lie, each attribute claims 1 MiB, nothing is written and the call returns CKR_OK.
        if (outcome == Outcome::Lie) {
            a.ulValueLen = 1u << 20;  // claims far more than it writes
            continue;
        }
        std::vector<std::uint8_t> bytes;
        switch (a.type) {
            case CKA_VALUE:
                bytes = data->value;
                break;
            case CKA_LABEL:
                bytes.assign(data->label.begin(), data->label.end());
                break;
            case CKA_APPLICATION:
                bytes.assign(data->application.begin(), data->application.end());
                break;
            case CKA_PRIVATE:
                bytes.push_back(data->isPrivate ? CK_TRUE : CK_FALSE);
                break;
            case CKA_TOKEN:
                bytes.push_back(CK_TRUE);
                break;
            case CKA_CLASS: {
                const CK_OBJECT_CLASS c = CKO_DATA;
                const auto* p = reinterpret_cast<const std::uint8_t*>(&c);
                bytes.assign(p, p + sizeof(c));
                break;
            }
            default:
                // An unknown type does not stop the loop; later attributes are still filled in.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
        }
        // A null pValue only asks for the size. A buffer that is too small gets
        // CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL. When several attributes fail, the
        // last error is the one returned.
        if (a.pValue == nullptr) {
            a.ulValueLen = bytes.size();
        } else if (a.ulValueLen < bytes.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(a.pValue, bytes.data(), bytes.size());
            a.ulValueLen = bytes.size();
        }
    }
    return rv;
}

static CK_RV TT_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    ENTER(C_SetAttributeValue);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!session->readWrite) return CKR_SESSION_READ_ONLY;
    ObjectState* data = ObjectOf(*session, object);
    if (data == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        // Only CKA_VALUE can be changed; any other type answers CKR_ATTRIBUTE_READ_ONLY.
        if (a.type != CKA_VALUE) return CKR_ATTRIBUTE_READ_ONLY;
        const auto* p = static_cast<const std::uint8_t*>(a.pValue);
        data->value.assign(p, p + a.ulValueLen);
    }
    return Save() ? CKR_OK : CKR_DEVICE_ERROR;
}

static CK_RV TT_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                             CK_OBJECT_HANDLE_PTR object) {
    ENTER(C_CreateObject);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!session->readWrite) return CKR_SESSION_READ_ONLY;
    if (object == nullptr || (count > 0 && tmpl == nullptr)) return CKR_ARGUMENTS_BAD;
    ObjectState created;
    // CKA_CLASS must be present and equal CKO_DATA, otherwise the object is refused as incomplete.
    bool isData = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        const auto* p = static_cast<const std::uint8_t*>(a.pValue);
        switch (a.type) {
            case CKA_CLASS: {
                CK_OBJECT_CLASS c = 0;
                if (a.ulValueLen != sizeof(c)) return CKR_ATTRIBUTE_VALUE_INVALID;
                std::memcpy(&c, p, sizeof(c));
                isData = c == CKO_DATA;
                break;
            }
            case CKA_APPLICATION:
                created.application.assign(reinterpret_cast<const char*>(p), a.ulValueLen);
                break;
            case CKA_LABEL:
                created.label.assign(reinterpret_cast<const char*>(p), a.ulValueLen);
                break;
            case CKA_PRIVATE:
                created.isPrivate = a.ulValueLen == 1 && p[0] != 0;
                break;
            case CKA_TOKEN:
                // Only token objects exist here; session objects are refused.
                if (a.ulValueLen != 1 || p[0] != CK_TRUE) return CKR_TEMPLATE_INCONSISTENT;
                break;
            case CKA_VALUE:
                created.value.assign(p, p + a.ulValueLen);
                break;
            default:
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    if (!isData) return CKR_TEMPLATE_INCOMPLETE;
    // A private object needs a user login, as in C_FindObjectsInit.
    if (created.isPrivate && !UserLoggedIn(session->slot)) return CKR_USER_NOT_LOGGED_IN;
    auto& objects = M().state.slots[session->slot].objects;
    created.handle = NewHandle();
    objects.push_back(created);
    *object = created.handle;
    return Save() ? CKR_OK : CKR_DEVICE_ERROR;
}

static CK_RV TT_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    ENTER(C_DestroyObject);
    NEED_INIT();
    NEED_SESSION(handle);
    if (!session->readWrite) return CKR_SESSION_READ_ONLY;
    ObjectState* data = ObjectOf(*session, object);
    if (data == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    auto& objects = M().state.slots[session->slot].objects;
    // The object's index is found from its address within the vector.
    objects.erase(objects.begin() + (data - objects.data()));
    return Save() ? CKR_OK : CKR_DEVICE_ERROR;
}

// Every entry of the function list: the call, then a lost answer's value in
// place of its own when an "after" fault said so.
extern "C++" {
// Answer<Fn>::Call has the same signature as Fn, deduced by the partial specialisation below, so
// it fits the function list slot that Fn would fill.
template <auto Fn>
struct Answer;
template <typename... Args, CK_RV (*Fn)(Args...)>
struct Answer<Fn> {
    static CK_RV Call(Args... args) {
        const CK_RV rv = Fn(args...);
        // The flag is cleared after use, so a lost answer replaces the result of exactly one call.
        if (!t_answerLost) return rv;
        t_answerLost = false;
        return t_lostAnswer;
    }
};
}

static CK_FUNCTION_LIST gFunctions = [] {
    CK_FUNCTION_LIST list;
    // Zeroed first, so every function that is not assigned below is a null pointer.
    std::memset(&list, 0, sizeof(list));
    list.version = {2, 40};
    list.C_Initialize = Answer<TT_Initialize>::Call;
    list.C_Finalize = Answer<TT_Finalize>::Call;
    list.C_GetInfo = Answer<TT_GetInfo>::Call;
    list.C_GetSlotList = Answer<TT_GetSlotList>::Call;
    list.C_GetSlotInfo = Answer<TT_GetSlotInfo>::Call;
    list.C_GetTokenInfo = Answer<TT_GetTokenInfo>::Call;
    list.C_OpenSession = Answer<TT_OpenSession>::Call;
    list.C_CloseSession = Answer<TT_CloseSession>::Call;
    list.C_GetSessionInfo = Answer<TT_GetSessionInfo>::Call;
    list.C_Login = Answer<TT_Login>::Call;
    list.C_Logout = Answer<TT_Logout>::Call;
    list.C_SetPIN = Answer<TT_SetPIN>::Call;
    list.C_InitPIN = Answer<TT_InitPIN>::Call;
    list.C_FindObjectsInit = Answer<TT_FindObjectsInit>::Call;
    list.C_FindObjects = Answer<TT_FindObjects>::Call;
    list.C_FindObjectsFinal = Answer<TT_FindObjectsFinal>::Call;
    list.C_GetAttributeValue = Answer<TT_GetAttributeValue>::Call;
    list.C_SetAttributeValue = Answer<TT_SetAttributeValue>::Call;
    list.C_CreateObject = Answer<TT_CreateObject>::Call;
    list.C_DestroyObject = Answer<TT_DestroyObject>::Call;
    return list;
}();

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    LogCall("C_GetFunctionList");
    const char* fault = std::getenv("TARVIK_TESTTOKEN_GETLIST_RV");
    // The variable is read as hex and returned with no function list, so "30" gives 0x30.
    if (fault != nullptr) return std::strtoull(fault, nullptr, 16);
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &gFunctions;
    return CKR_OK;
}

}  // extern "C"
