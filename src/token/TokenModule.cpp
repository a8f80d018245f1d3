/*
 * Holds the token backend's single shared state: the loaded vendor module, its slot, the open
 * session and the remembered card serial. To select a module, the card's ATR is read, the next
 * matching row of the module table is found, and that library is loaded. Loading initialises the
 * module, picks the reader's slot, reads the present token's serial and finalises again. A failed
 * row leads to the next matching row with a fresh ATR. Queries run under the recursive lock inside
 * a frame that initialises the module before the work and finalises it after. ReleaseModule drops
 * everything, so the next operation selects a module again.
 */
#include "token/TokenModule.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "errors/CatalogueCodes.h"
#include "errors/FailureCause.h"
#include "token/ModuleLoader.h"
#include "token/ModuleTable.h"

namespace tarvik {

namespace {

// A slot field (manufacturerID, slotDescription) without its blank padding and
// without one trailing zero byte, read as zero-terminated text. Never reads
// past the fixed size of the field.
std::string SlotField(const CK_UTF8CHAR* field, std::size_t size) {
    // Blank padding is trimmed first, then one trailing zero byte, and the text is cut at the
    // first zero left. For example, the 7-byte field "AB\0CD  " trims to "AB\0CD", keeps that
    // length, and is then cut to "AB".
    std::size_t length = size;
    while (length > 0 && field[length - 1] == ' ') {
        --length;
    }
    if (length > 0 && field[length - 1] == 0) {
        --length;
    }
    const void* zero = std::memchr(field, 0, length);
    if (zero != nullptr) {
        length = static_cast<std::size_t>(static_cast<const CK_UTF8CHAR*>(zero) - field);
    }
    return std::string(reinterpret_cast<const char*>(field), length);
}

// The parts are joined by one blank, and with none when either part is empty: "Maker" and "Desc"
// give "Maker Desc", while "" and "Desc" give "Desc".
std::string ComposedSlotName(const CK_SLOT_INFO& info) {
    const std::string maker = SlotField(info.manufacturerID, sizeof(info.manufacturerID));
    const std::string description = SlotField(info.slotDescription, sizeof(info.slotDescription));
    if (maker.empty() || description.empty()) {
        return maker + description;
    }
    return maker + " " + description;
}

// The comparison ignores case, so "ACME Reader 01" ends with "reader 01". An empty tail always
// matches.
bool EndsWithIgnoringCase(const std::string& text, const std::string& tail) {
    if (tail.size() > text.size()) {
        return false;
    }
    const std::size_t offset = text.size() - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[offset + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i]))) {
            return false;
        }
    }
    return true;
}

// A slot list longer than this no module could mean: refused rather than
// allocated.
constexpr CK_ULONG kMostSlots = 4096;

// The slot of the reader: the only slot with a token, or among several the one
// whose composed name ends with the reader name (any, for an empty name).
ResultCode ChooseSlot(CK_FUNCTION_LIST* list, const std::string& readerName, CK_SLOT_ID& chosen) {
    // The first count covers all slots, including empty ones, so that no reader (kNoReaders) can
    // be told apart from no card (kCardAbsent).
    CK_ULONG count = 0;
    if (CallModule(list->C_GetSlotList, CK_FALSE, nullptr, &count) != CKR_OK) {
        return kReaderInfoFailed;
    }
    if (count == 0) {
        return kNoReaders;
    }
    count = 0;
    if (CallModule(list->C_GetSlotList, CK_TRUE, nullptr, &count) != CKR_OK) {
        return kReaderInfoFailed;
    }
    if (count == 0) {
        return kCardAbsent;
    }
    // The count is capped before the vector is allocated.
    if (count > kMostSlots) {
        return kReaderInfoFailed;
    }
    std::vector<CK_SLOT_ID> slots(count);
    // A token removed between the calls can leave fewer slots filled, and the list is shrunk to
    // match; a module reporting more slots than it was given room for is refused.
    CK_ULONG filled = count;
    if (CallModule(list->C_GetSlotList, CK_TRUE, slots.data(), &filled) != CKR_OK ||
        filled > count) {
        return kReaderInfoFailed;
    }
    slots.resize(filled);
    if (slots.empty()) {
        return kCardAbsent;
    }
    // The first slot with a token is taken without any name matching when it is the only one or no
    // reader name is set.
    chosen = slots.front();
    if (slots.size() == 1 || readerName.empty()) {
        return kSuccess;
    }
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info{};
        // A slot whose information cannot be read is skipped, and the remaining slots are still
        // tried.
        if (CallModule(list->C_GetSlotInfo, slot, &info) != CKR_OK) {
            continue;
        }
        if (EndsWithIgnoringCase(ComposedSlotName(info), readerName)) {
            chosen = slot;
            return kSuccess;
        }
    }
    // This is reached only when several slots hold tokens and none of their names ends with the
    // reader name.
    return kReaderNotFound;
}

}  // namespace

PcscStatus PcscAtrSource::ReadAtrText(std::string& text, const std::string& readerName) {
    return access_.ReadAtrText(text, readerName);
}

void PcscAtrSource::NoteModuleName(const std::string& moduleName) {
    access_.moduleName = moduleName;
}

// CKR_TOKEN_NOT_PRESENT becomes kCardAbsent, CKR_TOKEN_NOT_RECOGNIZED becomes kTokenNotRecognized,
// and any other value becomes kTokenInfoFailed.
ResultCode TokenInfoFailure(CK_RV rv) noexcept {
    if (rv == CKR_TOKEN_NOT_PRESENT) {
        return kCardAbsent;
    }
    if (rv == CKR_TOKEN_NOT_RECOGNIZED) {
        return kTokenNotRecognized;
    }
    return kTokenInfoFailed;
}

// The instance is built on the first call and shared by every TokenCard.
TokenModule& TokenModule::Instance() {
    static TokenModule instance;
    return instance;
}

// A source set through SetAtrSource takes precedence. The PC/SC source is created once, on first
// need, and kept even while a test source is set.
AtrSource& TokenModule::Source() {
    if (atrSource_ != nullptr) {
        return *atrSource_;
    }
    if (pcscSource_ == nullptr) {
        pcscSource_ = new PcscAtrSource();  // lives as long as the process
    }
    return *pcscSource_;
}

// Exactly 16 bytes are copied with their blank padding, and index 16 is set to zero so that
// CardSerial reads as text.
void TokenModule::StoreCardSerial(const CK_UTF8CHAR (&serial)[16]) {
    std::memcpy(cardSerial_.data(), serial, 16);
    cardSerial_[16] = '\0';
}

// All 16 bytes are compared, padding included.
bool TokenModule::SameSerial(const CK_UTF8CHAR (&serial)[16]) const {
    return std::memcmp(cardSerial_.data(), serial, 16) == 0;
}

ResultCode TokenModule::SetReaderName(const std::string& name) {
    // The name is cut to kReaderNameMax characters: a 300-character name keeps its first 255.
    readerName_ = name.substr(0, kReaderNameMax);
    return kSuccess;
}

ResultCode TokenModule::MapPcscStatus(PcscStatus status) noexcept {
    // The rows of the module choice; every other status maps as it does for
    // every PC/SC operation.
    switch (status) {
        case kPcscOk:
            return kSuccess;
        case kNoModuleForAtr:
            return kNoModuleForCard;
        case kPcscOrdinalOutOfRange:
        case kPcscOrdinalPastEnd:
            return kReaderOrdinalWrong;
        default:
            return PcscStatusToResult(status);
    }
}

ResultCode TokenModule::SelectModule() {
    // The row search starts at row 0, and startRow is raised past each row whose module fails to
    // load.
    const std::string reader = readerName_;
    int startRow = 0;
    for (;;) {
        std::string atr;
        const PcscStatus status = Source().ReadAtrText(atr, reader);
        if (status != kPcscOk) {
            return MapPcscStatus(status);
        }
        // The row is searched from startRow on; a negative result means no further row matches
        // this ATR.
        const int row = FindModuleRow(atr, startRow);
        if (row < 0) {
            return MapPcscStatus(kNoModuleForAtr);
        }
        // The module name is passed to the source before loading, so the source learns it even
        // when the load fails.
        Source().NoteModuleName(kModuleTable[row].moduleName);
        const ResultCode code = LoadModule(kModuleTable[row].moduleName, reader);
        if (code == kSuccess) {
            // A module refused on an earlier row explains nothing that may fail later.
            WithdrawFailureCause();
            readerName_ = reader;
            return kSuccess;
        }
        // A failure on the table's last row returns that load's own code instead of
        // kNoModuleForCard.
        if (row == kModuleTableRows - 1) {
            return code;
        }
        // The ATR is read again: a fallback row is tried for the card present now.
        startRow = row + 1;
    }
}

ResultCode TokenModule::LoadModule(const std::string& moduleFile, const std::string& readerName) {
    // The file name is cut to kModuleFileNameMax characters before the library is opened.
    moduleFileName_ = moduleFile.substr(0, kModuleFileNameMax);
    // The handle closes the library on every early return below; only UseModule takes it over.
    LibraryHandle library(OpenModuleLibrary(moduleFileName_));
    if (library.Get() == nullptr) {
        return kModuleNotLoaded;
    }
    CK_FUNCTION_LIST* list = nullptr;
    ResultCode code = ReadFunctionList(library.Get(), list);
    if (code != kSuccess) {
        return code;
    }
    code = Initialize(list);
    if (code != kSuccess) {
        return code;
    }
    // The guard exists only after C_Initialize succeeded, so the failures below it finalise and
    // the failures above it do not.
    ModuleInitialization initialization(list);
    CK_SLOT_ID chosen = 0;
    code = ChooseSlot(list, readerName, chosen);
    if (code != kSuccess) {
        return code;
    }
    CK_TOKEN_INFO tokenInfo{};
    code = ReadPresentToken(list, chosen, tokenInfo);
    if (code != kSuccess) {
        return code;
    }
    // Loading overwrites the remembered serial with the card found now.
    StoreCardSerial(tokenInfo.serialNumber);
    // The module is left finalised between operations; the result of C_Finalize is not checked
    // here.
    initialization.Finish();
    UseModule(library, list, chosen);
    return kSuccess;
}

ResultCode TokenModule::ReadFunctionList(void* library, CK_FUNCTION_LIST*& list) {
    CK_C_GetFunctionList getFunctionList = FindGetFunctionList(library);
    if (getFunctionList == nullptr) {
        return kModuleEntryMissing;
    }
    const CK_RV rv = CallModule(getFunctionList, &list);
    lastResult = rv;
    if (rv != CKR_OK || list == nullptr) {
        return kFunctionListFailed;
    }
    return kSuccess;
}

ResultCode TokenModule::Initialize(CK_FUNCTION_LIST* list) {
    const CK_RV rv = CallModule(list->C_Initialize, nullptr);
    lastResult = rv;
    // A module call that threw is reported as kExceptionOccurred rather than kCardInitFailed.
    if (rv == kModuleThrew) {
        return kExceptionOccurred;
    }
    // A module that is still initialised, as after a failed session close, counts as initialised.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return kCardInitFailed;
    }
    return kSuccess;
}

ResultCode TokenModule::ReadPresentToken(CK_FUNCTION_LIST* list, CK_SLOT_ID slot,
                                         CK_TOKEN_INFO& info) {
    CK_SLOT_INFO slotInfo{};
    if (CallModule(list->C_GetSlotInfo, slot, &slotInfo) != CKR_OK) {
        return kReaderInfoFailed;
    }
    // A slot without a token gives kCardAbsent before any token information is asked for.
    if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0) {
        return kCardAbsent;
    }
    info = CK_TOKEN_INFO{};
    const CK_RV rv = CallModule(list->C_GetTokenInfo, slot, &info);
    lastResult = rv;
    if (rv != CKR_OK) {
        return TokenInfoFailure(rv);
    }
    return kSuccess;
}

void TokenModule::UseModule(LibraryHandle& library, CK_FUNCTION_LIST* list, CK_SLOT_ID slot) {
    // When the handles match, functions_ stays as it is and only the slot is updated.
    if (library.Get() == library_) {
        // dlopen counted a second reference to the module already in use.
        library.Reset();
    } else {
        // The old handle is held here and released at the end of this block, after the new library
        // has taken its place.
        LibraryHandle previous(library_);
        library_ = library.Release();
        functions_ = list;
    }
    slot_ = slot;
}

ResultCode TokenModule::ReleaseModule() {
    // The session handle is forgotten without C_CloseSession, and the cleared serial means the
    // next card met is remembered afresh.
    Guard guard(*this);
    cardSerial_.fill('\0');
    if (library_ != nullptr) {
        LibraryHandle previous(library_);
        library_ = nullptr;
    }
    functions_ = nullptr;
    session = CK_INVALID_HANDLE;
    readerName_.clear();
    return kSuccess;
}

ResultCode TokenModule::InitializeModule() { return Initialize(functions_); }

ResultCode TokenModule::SelectAndInitialize() {
    // A module is selected only while none is loaded. After ReleaseModule, HasModule is false and
    // the next call selects one again.
    if (!HasModule()) {
        const ResultCode code = SelectModule();
        if (code != kSuccess) {
            return code;
        }
    }
    return InitializeModule();
}

ResultCode TokenModule::ReadTokenSerial(CK_UTF8CHAR (&serial)[16]) {
    CK_TOKEN_INFO tokenInfo{};
    // The module and slot already in use are read, so the module must be initialised first, as it
    // is inside RunQuery.
    const ResultCode code = ReadPresentToken(functions_, slot_, tokenInfo);
    if (code != kSuccess) {
        return code;
    }
    std::memcpy(serial, tokenInfo.serialNumber, sizeof(serial));
    return kSuccess;
}

namespace {

// The frame every query shares: lock, module, initialise, work, finalise.
template <typename Work>
ResultCode RunQuery(TokenModule& module, Work work) {
    // The lock is recursive, so the work may call functions that take it again.
    TokenModule::Guard guard(module);
    const ResultCode initialized = module.SelectAndInitialize();
    if (initialized != kSuccess) {
        return initialized;
    }
    // The module is finalised after the work, whatever the work returns.
    ModuleInitialization initialization(module.Functions());
    return work();
}

}  // namespace

ResultCode TokenModule::TokenPresent() {
    // The slot flag answers this without asking for token information, so an unrecognised token
    // still counts as present.
    return RunQuery(*this, [this]() -> ResultCode {
        CK_SLOT_INFO info{};
        if (CallModule(functions_->C_GetSlotInfo, slot_, &info) != CKR_OK) {
            return kReaderInfoFailed;
        }
        return (info.flags & CKF_TOKEN_PRESENT) != 0 ? kSuccess : kCardAbsent;
    });
}

ResultCode TokenModule::SameCard() {
    // With no serial remembered, the card read now is remembered, and the check then passes.
    return RunQuery(*this, [this]() -> ResultCode {
        CK_UTF8CHAR serial[16];
        const ResultCode code = ReadTokenSerial(serial);
        if (code != kSuccess) {
            return code;
        }
        if (CardSerialEmpty()) {
            StoreCardSerial(serial);
        }
        return SameSerial(serial) ? kSuccess : kOtherCardSerial;
    });
}

ResultCode TokenModule::NewCard() {
    // The remembered serial is replaced with the present card's serial, whatever was stored
    // before.
    return RunQuery(*this, [this]() -> ResultCode {
        CK_UTF8CHAR serial[16];
        const ResultCode code = ReadTokenSerial(serial);
        if (code != kSuccess) {
            return code;
        }
        StoreCardSerial(serial);
        return kSuccess;
    });
}

ResultCode TokenModule::ReadTokenInfo(CK_TOKEN_INFO& info) {
    return RunQuery(*this, [this, &info]() -> ResultCode {
        info = CK_TOKEN_INFO{};
        const CK_RV rv = CallModule(functions_->C_GetTokenInfo, slot_, &info);
        lastResult = rv;
        return rv == CKR_OK ? kSuccess : TokenInfoFailure(rv);
    });
}

// This takes no lock. It selects and initialises the module, then finalises it at once and reports
// only the result of C_Finalize.
ResultCode TokenModule::ProbeModule() {
    const ResultCode code = SelectAndInitialize();
    if (code != kSuccess) {
        return code;
    }
    ModuleInitialization initialization(functions_);
    return initialization.Finish() == CKR_OK ? kSuccess : kFinalizeFailed;
}

}  // namespace tarvik
