#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "card/CardDataBlock.h"
#include "card/CardStatus.h"
#include "errors/ResultCode.h"

namespace tarvik {

class AppletCard;
class AppletCard3;
class TokenCard;
class TokenCard3;

// The one entry to the card library. Each operation finds the card kind from
// the ATR (process-wide, see CardKind.h) and hands its arguments unchanged to
// the backend object of that kind and of the operation's generation. The
// objects own their backends outright: a copy copy-constructs them, and a
// generation's DeleteBackends deletes them. Everything that outlives an object
// (active kind, reader name, remembered serials, loaded module) is
// process-wide and cleared only by ReleaseCard or ForgetCard.
// Not thread-safe: one operation at a time, as the whole card library.
class CardFacade {
public:
    CardFacade();
    explicit CardFacade(const char* readerName);
    CardFacade(const CardFacade& other);
    CardFacade& operator=(const CardFacade& other);
    virtual ~CardFacade();

    // Releases the card state of the active kind's backend, then no kind is
    // active and the reader name is empty.
    virtual void ReleaseCard();
    virtual void DeleteBackends();

    // Stores the reader name process-wide and hands it to both backends. Does
    // not touch the card. Always 0.
    ResultCode SetReaderName(const char* readerName);
    const char* GetReaderName() const;
    // Forgets the active kind's remembered card serial; no kind is active after.
    void ForgetCard();
    std::string GetRememberedSerial() const;
    // 322 for more than 16 characters or with no kind active.
    ResultCode SetRememberedSerial(const char* serial, std::int32_t length);
    // The reader name and the card's ATR text; 606 with no kind active, 255
    // when the last reader name was refused as too long.
    ResultCode GetReaderInfo(std::string& readerName, std::string& atrText) const;

    // Card operations of generation 1 (ResultCode, never throw). Each byte
    // string comes as a pointer and a signed length and goes to the backend as
    // a span; a length below zero, or a null pointer with a length, gives 67
    // (as a length the backend refuses) once the card's kind is known.
    ResultCode ChangeAdminPin(const char* newPin, std::int32_t newPinLength, const char* oldPin,
                              std::int32_t oldPinLength);
    ResultCode UnblockUserPin(const char* newPin, std::int32_t newPinLength, const char* userName,
                              std::int32_t userNameLength, const char* password,
                              std::int32_t passwordLength, const char* adminPin,
                              std::int32_t adminPinLength);
    // Token-only steps: remember the present card's serial, compare with it,
    // load the PKCS#11 module for the card. 370 on an applet card.
    ResultCode NewCard();
    ResultCode SameCard();
    ResultCode PrepareCard();

    // Read-only queries: no PIN is sent and nothing on the card changes. Each
    // is a short card session of its own, begun as a run begins (ReleaseCard,
    // SetReaderName) and ended with ReleaseCard, so it leaves no remembered
    // serial, no active kind and no reader name behind. Never call one inside
    // an operation: the operations' card conversations stay as they are.
    //
    // The tries left of both PINs: 0, or the code of the failure that kept
    // the card from answering (the tries then read as nothing known).
    ResultCode QueryPinTries(const char* readerName, CardTries& tries);
    // ATR, kind, serial, the issuer-format check and the tries: 0 whenever the
    // ATR could be read (what else failed shows in the fields), else the code.
    ResultCode QueryCardStatus(const char* readerName, CardStatus& status);

    const CardDataBlock& Data() const { return data_; }

protected:
    // The detection step every dispatched operation starts with: 0 and the
    // kind, or the failure code (the caller must not look at the kind then).
    static ResultCode Detect(std::uint32_t& kind);
    void ReleaseGeneration1();
    void CopyGeneration1From(const CardFacade& other);
    void DeleteGeneration1() noexcept;
    ResultCode QueryCard(const char* readerName, bool withStatus, CardStatus& status);

    CardDataBlock data_;
    std::unique_ptr<AppletCard> applet_;
    std::unique_ptr<TokenCard> token_;
};

class CardFacade2 : public CardFacade {
public:
    CardFacade2();
    explicit CardFacade2(const char* readerName);
    CardFacade2(const CardFacade2& other);
    CardFacade2& operator=(const CardFacade2& other);
    ~CardFacade2() override;

    void ReleaseCard() override;
    void DeleteBackends() override;

protected:
    void DeleteGeneration2() noexcept;

    // The generation-2 pair (AppletCard2 and TokenCard2 are the generation-1
    // classes under their own names).
    std::unique_ptr<AppletCard> applet2_;
    std::unique_ptr<TokenCard> token2_;
};

class CardFacade3 : public CardFacade2 {
public:
    CardFacade3();
    CardFacade3(const CardFacade3&) = delete;
    CardFacade3& operator=(const CardFacade3&) = delete;
    ~CardFacade3() override;

    void DeleteBackends() override;

    // After success the backend's card data is copied length-wise into Data().
    ResultCode ChangeUserPin(const char* oldPin, std::int32_t oldPinLength, const char* newPin,
                             std::int32_t newPinLength, const char* userName,
                             std::int32_t userNameLength, const char* password,
                             std::int32_t passwordLength);
    // Token only (370 on an applet card); card data copied length-wise after success.
    ResultCode UnblockAndChangeAdminPin(const char* newPin, std::int32_t newPinLength,
                                        const char* userName, std::int32_t userNameLength,
                                        const char* password, std::int32_t passwordLength,
                                        const char* adminPin, std::int32_t adminPinLength,
                                        const char* newAdminPin, std::int32_t newAdminPinLength);

protected:
    void DeleteGeneration3() noexcept;

    std::unique_ptr<TokenCard3> token3_;
    std::unique_ptr<AppletCard3> applet3_;
};

}  // namespace tarvik
