#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/CardDataBlock.h"
#include "errors/ResultCode.h"
#include "token/Pkcs11.h"

namespace tarvik {

// Base of the token backend classes: the card data the facade copies after a
// successful user-PIN change (the PIN operations never change it) and the
// application name under which the card's data objects are kept.
class TokenCardData {
public:
    TokenCardData() = default;
    TokenCardData(const TokenCardData&) = default;
    TokenCardData& operator=(const TokenCardData&) = default;
    virtual ~TokenCardData() = default;

    // The same block the facade copies from after a successful operation.
    using CardData = CardDataBlock;
    CardData cardData;

    const std::string& ApplicationName() const { return applicationName_; }

private:
    std::string applicationName_ = "KVR";
};

// The token operations. All state lives in the process-wide TokenModule; the
// objects carry only the application name, so the generation an operation is
// called on does not change what it does.
class TokenCard : public TokenCardData {
public:
    // Module state (see TokenModule).
    ResultCode SetReaderName(const std::string& name);
    ResultCode ReleaseModule();
    ResultCode TokenPresent();
    ResultCode SameCard();
    ResultCode NewCard();
    ResultCode ProbeModule();

    // Sessions and data objects. They take no lock: the caller holds it.
    ResultCode OpenSession();
    ResultCode CloseSession();
    // buffer must hold the kind's largest value (capacity bytes at most are written).
    ResultCode ReadDataObject(int kind, std::uint8_t* buffer, std::size_t capacity,
                              std::size_t& length);
    ResultCode WriteDataObject(int kind, const std::uint8_t* value, std::size_t length);
    ResultCode RefreshCardSerial();

    // Issuer format: the signature over the card serial with the key beside it.
    ResultCode VerifyCardFormat();

    // PIN operations on the caller's byte strings, as the card facade takes them
    // (no terminators needed).
    using Text = std::span<const char>;
    ResultCode ChangeAdminPin(Text newPin, Text oldAdminPin);
    // An empty newPin recovers the PIN from the stored record and sets it again.
    ResultCode UnblockUserPin(Text newPin, Text userName, Text password, Text adminPin);
    ResultCode UnblockAndChangeAdminPin(Text newPin, Text userName, Text password, Text adminPin,
                                        Text newAdminPin);

    // PIN steps inside an open session. The PIN buffers are the callers' own
    // working copies: LoginUser turns zero bytes into 0xAA and InitUserPin '|'
    // into 'D' in place, as the tokens were personalised with those forms.
    ResultCode LoginUser(std::uint8_t* pin, std::size_t length);
    ResultCode LoginAdmin(const std::uint8_t* pin, std::size_t length);
    ResultCode SetPin(const std::uint8_t* oldPin, std::size_t oldLength, const std::uint8_t* newPin,
                      std::size_t newLength);
    ResultCode InitUserPin(std::uint8_t* pin, std::size_t length);
    ResultCode Logout();

private:
    ResultCode AnalyseLoginFailure(bool admin);
    ResultCode FindObject(int kind, CK_OBJECT_HANDLE& object, CK_ULONG& count);
};

// Generation 2 adds nothing of its own.
using TokenCard2 = TokenCard;

class TokenCard3 : public TokenCard {
public:
    ResultCode ChangeUserPin(Text oldPin, Text newPin, Text userName, Text password);
};

}  // namespace tarvik
