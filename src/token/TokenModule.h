#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "errors/ResultCode.h"
#include "pcsc/ReaderAccess.h"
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

}  // namespace tarvik
