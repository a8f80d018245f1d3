#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "errors/ResultCode.h"
#include "pcsc/ReaderAccess.h"
#include "token/ModuleLoader.h"
#include "token/Pkcs11.h"

namespace tarvik {

// Where the module choice gets the ATR of the card in a reader. Production asks
// PC/SC (ReaderAccess); tests may put in a source of their own.
class AtrSource {
public:
    virtual ~AtrSource() = default;
    // ATR as hex pairs separated by single blanks (any letter case).
    virtual PcscStatus ReadAtrText(std::string& text, const std::string& readerName) = 0;
    // Told which module file the ATR led to.
    virtual void NoteModuleName(const std::string& /*moduleName*/) {}
};

// The ATR source that asks the PC/SC service through a ReaderAccess.
class PcscAtrSource : public AtrSource {
public:
    PcscStatus ReadAtrText(std::string& text, const std::string& readerName) override;
    void NoteModuleName(const std::string& moduleName) override;

private:
    ReaderAccess access_;
};

// Status of the module table lookup when no row carries the ATR.
inline constexpr PcscStatus kNoModuleForAtr = 21;

// The token backend's process-wide state: the vendor module in use, its slot,
// the session of the operation in progress, the serial of the card met first,
// the reader name, and the lock that keeps token operations from overlapping.
class TokenModule {
public:
    static TokenModule& Instance();

    TokenModule(const TokenModule&) = delete;
    TokenModule& operator=(const TokenModule&) = delete;

    // Recursive: an operation that holds it may call others that take it again.
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }
    class Guard {
    public:
        explicit Guard(TokenModule& module) : module_(module) { module_.Lock(); }
        ~Guard() { module_.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        TokenModule& module_;
    };

    ResultCode SetReaderName(const std::string& name);
    ResultCode SelectModule();
    ResultCode LoadModule(const std::string& moduleFile, const std::string& readerName);
    ResultCode ReleaseModule();
    static ResultCode MapPcscStatus(PcscStatus status) noexcept;

    ResultCode TokenPresent();
    ResultCode SameCard();
    ResultCode NewCard();
    ResultCode ProbeModule();
    // Read-only: the token information of the slot (serial, PIN flags) through
    // module, C_Initialize, slot, C_GetTokenInfo and C_Finalize; no session and
    // no login. Like the module selection it notes the card's serial.
    ResultCode ReadTokenInfo(CK_TOKEN_INFO& info);

    // C_Initialize with a null argument on the module in use. 0 also when the
    // module was still initialised; 205 when it threw, 5 for any other failure.
    ResultCode InitializeModule();
    // Selects the module for the reader when none is loaded yet, then
    // initialises it: the first failure's code, else 0.
    ResultCode SelectAndInitialize();

    // State shared with the session, object and PIN operations.
    bool HasModule() const { return library_ != nullptr; }
    CK_FUNCTION_LIST* Functions() const { return functions_; }
    CK_SLOT_ID Slot() const { return slot_; }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    std::uint64_t lastResult = 0;

    // 16 bytes as the token reports them (blank padded), plus a terminator;
    // empty (first byte zero) while no card is remembered.
    const std::array<char, 17>& CardSerial() const { return cardSerial_; }
    bool CardSerialEmpty() const { return cardSerial_[0] == '\0'; }
    void StoreCardSerial(const CK_UTF8CHAR (&serial)[16]);
    bool SameSerial(const CK_UTF8CHAR (&serial)[16]) const;

    const std::string& ReaderName() const { return readerName_; }
    const std::string& ModuleFileName() const { return moduleFileName_; }

    // nullptr restores the PC/SC source.
    void SetAtrSource(AtrSource* source) { atrSource_ = source; }

    // Upper bounds of the fixed buffers the names are kept in.
    static constexpr std::size_t kReaderNameMax = 255;
    static constexpr std::size_t kModuleFileNameMax = 31;

private:
    TokenModule() = default;
    ~TokenModule() = default;

    AtrSource& Source();
    ResultCode ReadTokenSerial(CK_UTF8CHAR (&serial)[16]);
    // Steps of LoadModule: the module's function list (3 when the library has
    // no entry for it, 4 when it gives none), C_Initialize (as
    // InitializeModule), the token of a slot that holds one (606, 1, or
    // TokenInfoFailure), and the module and slot taken into use.
    ResultCode ReadFunctionList(void* library, CK_FUNCTION_LIST*& list);
    ResultCode Initialize(CK_FUNCTION_LIST* list);
    ResultCode ReadPresentToken(CK_FUNCTION_LIST* list, CK_SLOT_ID slot, CK_TOKEN_INFO& info);
    void UseModule(LibraryHandle& library, CK_FUNCTION_LIST* list, CK_SLOT_ID slot);

    std::recursive_mutex lock_;
    std::string moduleFileName_;
    void* library_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    std::array<char, 17> cardSerial_{};
    std::string readerName_;
    AtrSource* atrSource_ = nullptr;
    PcscAtrSource* pcscSource_ = nullptr;
};

// PKCS#11 return values that several steps tell apart.
ResultCode TokenInfoFailure(CK_RV rv) noexcept;  // 0xE0 -> 1, 0xE1 -> 152, else 7

// The module's "initialised" state, from a C_Initialize that went through:
// Finish() ends it with C_Finalize now and hands back what that returned; a
// guard left unfinished finalises quietly on the way out. Release() hands the
// state on (an open session, whose close finalises).
class ModuleInitialization {
public:
    explicit ModuleInitialization(CK_FUNCTION_LIST* functions) : functions_(functions) {}
    ~ModuleInitialization() {
        if (functions_ != nullptr) {
            CallModule(functions_->C_Finalize, nullptr);
        }
    }
    ModuleInitialization(const ModuleInitialization&) = delete;
    ModuleInitialization& operator=(const ModuleInitialization&) = delete;

    CK_RV Finish() noexcept {
        CK_FUNCTION_LIST* functions = functions_;
        functions_ = nullptr;
        return CallModule(functions->C_Finalize, nullptr);
    }
    void Release() noexcept { functions_ = nullptr; }

private:
    CK_FUNCTION_LIST* functions_;
};

}  // namespace tarvik
