#include "card/CardFacade.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "applet/AppletCard.h"
#include "applet/AppletQuery.h"
#include "applet/AppletSession.h"
#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/ReaderAccess.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace tarvik {

namespace {

constexpr std::size_t kMaxSerialLength = 16;

using Text = std::span<const char>;

// A caller's byte string, given as a pointer and a signed length, as the span
// the backends take. A length below zero, or a length without the bytes, can
// only be a caller's mistake and makes no span: false.
bool TakeText(const char* data, std::int32_t length, Text& text) noexcept {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    text = Text(data, static_cast<std::size_t>(length));
    return true;
}

// The applet backend's view of the same bytes.
AppletCard::Bytes AsBytes(Text text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A backend step on strings that could not be taken is refused, once the
// kind is known, with the backends' own code for a wrong length.
template <typename Step>
ResultCode IfTaken(bool taken, Step&& step) {
    return taken ? step() : kBadLengths;
}

// The dispatch every card operation runs: detect the kind (its failure code
// ends the operation before any backend is called), then the step of that
// kind; an ATR outside the table gives 322.
template <typename TokenStep, typename AppletStep>
ResultCode Dispatch(TokenStep&& tokenStep, AppletStep&& appletStep) {
    CardKind kind = kNoCardKind;
    const ResultCode detected = DetectCardKind(kind);
    if (detected != kSuccess) return detected;
    if (kind == kTokenCard) return tokenStep();
    if (kind == kAppletCard) return appletStep();
    return kUnknownCardType;
}

// The dispatch of an operation on the caller's strings: the step of either
// kind is refused when the strings could not be taken (IfTaken).
template <typename TokenStep, typename AppletStep>
ResultCode DispatchOnTexts(bool taken, TokenStep&& tokenStep, AppletStep&& appletStep) {
    return Dispatch([&] { return IfTaken(taken, tokenStep); },
                    [&] { return IfTaken(taken, appletStep); });
}

ResultCode AppletHasNoSuchStep() { return kNotImplemented; }

// A copy of a facade copy-constructs each backend of the other object.
template <typename Backend>
std::unique_ptr<Backend> CopyOf(const std::unique_ptr<Backend>& other) {
    return std::make_unique<Backend>(*other);
}

// The token backend keeps the serial as the token reports it: 16 characters,
// blank padded. A shorter text is padded the same way so that it compares
// equal to the token's own report; the empty text forgets the card.
std::string TokenSerialText() {
    TokenModule& module = TokenModule::Instance();
    TokenModule::Guard guard(module);
    const auto& serial = module.CardSerial();
    return std::string(serial.data(), strnlen(serial.data(), serial.size()));
}

void StoreTokenSerialText(const std::string& text) {
    CK_UTF8CHAR serial[16];
    std::memset(serial, text.empty() ? 0 : ' ', sizeof serial);
    std::memcpy(serial, text.data(), std::min(text.size(), sizeof serial));
    TokenModule& module = TokenModule::Instance();
    TokenModule::Guard guard(module);
    module.StoreCardSerial(serial);
}

void ForgetTokenSerial() { StoreTokenSerialText(std::string()); }

PinTries CountFromCard(const std::optional<std::uint8_t>& count) {
    if (!count) return PinTries{};
    return PinTries{TriesKnown::Count, *count};
}

// PKCS#11 gives flags, not a count. A token that shows none of them tells
// nothing: before a failed login the flags are not to be relied on.
PinTries TriesFromFlags(CK_FLAGS flags, bool so) {
    const CK_FLAGS low = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    if ((flags & locked) != 0) return PinTries{TriesKnown::Locked, 0};
    if ((flags & finalTry) != 0) return PinTries{TriesKnown::FinalTry, 0};
    if ((flags & low) != 0) return PinTries{TriesKnown::Low, 0};
    return PinTries{};
}

// The token's serial as text: blank padding and zero bytes dropped, anything
// unprintable a module may put there shown as '?'.
std::string TokenSerialForDisplay(const CK_UTF8CHAR (&serial)[16]) {
    std::size_t length = sizeof serial;
    while (length > 0 && (serial[length - 1] == ' ' || serial[length - 1] == 0)) --length;
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += (serial[i] >= 0x20 && serial[i] <= 0x7E) ? static_cast<char>(serial[i]) : '?';
    return text;
}

// The issuer-format check exactly as the token operations make it, in a
// session of its own that is closed again.
ResultCode CheckTokenFormat(TokenCard& card) {
    TokenModule::Guard guard(TokenModule::Instance());
    const ResultCode opened = card.OpenSession();
    if (opened != kSuccess) return opened;
    const ResultCode checked = card.VerifyCardFormat();
    const ResultCode closed = card.CloseSession();
    return checked != kSuccess ? checked : closed;
}

}  // namespace

// --- CardFacade --------------------------------------------------------------

CardFacade::CardFacade()
    : applet_(std::make_unique<AppletCard>()), token_(std::make_unique<TokenCard>()) {}

CardFacade::CardFacade(const char* readerName) : CardFacade() { SetReaderName(readerName); }

CardFacade::CardFacade(const CardFacade& other) { CopyGeneration1From(other); }

CardFacade& CardFacade::operator=(const CardFacade& other) {
    if (this == &other) return *this;
    // Only this class's own pair is replaced here; a derived class's assignment
    // replaces its pairs itself. Releasing through the virtual DeleteBackends
    // would free backends of a derived object that this copy never recreates.
    DeleteGeneration1();
    CopyGeneration1From(other);
    return *this;
}

CardFacade::~CardFacade() { DeleteGeneration1(); }

void CardFacade::CopyGeneration1From(const CardFacade& other) {
    applet_ = CopyOf(other.applet_);
    token_ = CopyOf(other.token_);
    CopyBlockLengthWise(data_, other.data_);
}

void CardFacade::DeleteGeneration1() noexcept {
    applet_.reset();
    token_.reset();
}

void CardFacade::DeleteBackends() { DeleteGeneration1(); }

void CardFacade::ReleaseGeneration1() {
    const CardKind kind = ActiveCardKind();
    if (kind == kTokenCard) token_->ReleaseModule();
    if (kind == kAppletCard) applet_->ReleaseCard();
    ClearCardState();
}

void CardFacade::ReleaseCard() { ReleaseGeneration1(); }

ResultCode CardFacade::SetReaderName(const char* readerName) {
    SetReaderNameBuffer(readerName != nullptr ? readerName : "");
    const std::string stored = GetReaderName();
    token_->SetReaderName(stored);
    applet_->SetReaderName(stored);
    return kSuccess;
}

const char* CardFacade::GetReaderName() const { return ReaderNameBuffer(); }

void CardFacade::ForgetCard() {
    const CardKind kind = ActiveCardKind();
    if (kind == kTokenCard) ForgetTokenSerial();
    if (kind == kAppletCard) tarvik::SetRememberedSerial(std::string());
    ForgetActiveCardKind();
}

std::string CardFacade::GetRememberedSerial() const {
    switch (ActiveCardKind()) {
        case kTokenCard:
            return TokenSerialText();
        case kAppletCard:
            return RememberedSerial();
        default:
            return std::string();
    }
}

ResultCode CardFacade::SetRememberedSerial(const char* serial, std::int32_t length) {
    if (length < 0 || static_cast<std::size_t>(length) > kMaxSerialLength || serial == nullptr)
        return kUnknownCardType;
    const std::string text(serial, strnlen(serial, static_cast<std::size_t>(length)));
    switch (ActiveCardKind()) {
        case kTokenCard:
            StoreTokenSerialText(text);
            return kSuccess;
        case kAppletCard:
            return tarvik::SetRememberedSerial(text) ? kSuccess : kUnknownCardType;
        default:
            return kUnknownCardType;
    }
}

ResultCode CardFacade::GetReaderInfo(std::string& readerName, std::string& atrText) const {
    if (ActiveCardKind() != kTokenCard && ActiveCardKind() != kAppletCard) return kReaderInfoFailed;
    // A refused (too long) name leaves the buffer empty, which to the PC/SC
    // layer means any reader: the ATR of another card must not be reported.
    if (ReaderNameRefused()) return kReaderNotFound;
    readerName = GetReaderName();
    try {
        std::size_t length = 0;
        GetAtrText(readerName, atrText, length);
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return kSuccess;
}

ResultCode CardFacade::ChangeAdminPin(const char* newPin, std::int32_t newPinLength,
                                      const char* oldPin, std::int32_t oldPinLength) {
    Text fresh, old;
    const bool taken = TakeText(newPin, newPinLength, fresh) && TakeText(oldPin, oldPinLength, old);
    return DispatchOnTexts(
        taken, [&] { return token_->ChangeAdminPin(fresh, old); },
        [&] { return applet_->ChangeAdminPin(AsBytes(fresh), AsBytes(old)); });
}

ResultCode CardFacade::UnblockUserPin(const char* newPin, std::int32_t newPinLength,
                                      const char* userName, std::int32_t userNameLength,
                                      const char* password, std::int32_t passwordLength,
                                      const char* adminPin, std::int32_t adminPinLength) {
    Text fresh, user, word, admin;
    const bool taken =
        TakeText(newPin, newPinLength, fresh) && TakeText(userName, userNameLength, user) &&
        TakeText(password, passwordLength, word) && TakeText(adminPin, adminPinLength, admin);
    return DispatchOnTexts(
        taken, [&] { return token_->UnblockUserPin(fresh, user, word, admin); },
        [&] {
            return applet_->UnblockUserPin(AsBytes(fresh), AsBytes(user), AsBytes(word),
                                           AsBytes(admin));
        });
}

ResultCode CardFacade::NewCard() {
    return Dispatch([&] { return token_->NewCard(); }, AppletHasNoSuchStep);
}

ResultCode CardFacade::SameCard() {
    return Dispatch([&] { return token_->SameCard(); }, AppletHasNoSuchStep);
}

ResultCode CardFacade::PrepareCard() {
    return Dispatch([&] { return token_->ProbeModule(); }, AppletHasNoSuchStep);
}

ResultCode CardFacade::QueryPinTries(const char* readerName, CardTries& tries) {
    CardStatus status;
    const ResultCode code = QueryCard(readerName, false, status);
    tries = status.tries;
    return code;
}

ResultCode CardFacade::QueryCardStatus(const char* readerName, CardStatus& status) {
    return QueryCard(readerName, true, status);
}

ResultCode CardFacade::QueryCard(const char* readerName, bool withStatus, CardStatus& status) {
    status = CardStatus{};
    ReleaseCard();
    SetReaderName(readerName);
    ResultCode code = kSuccess;
    if (withStatus) {
        if (ReaderNameRefused()) {
            code = kReaderNotFound;
        } else {
            try {
                std::size_t length = 0;
                GetAtrText(GetReaderName(), status.atrText, length);
            } catch (const SecurityException& e) {
                code = e.GetCode();
            }
        }
    }
    CardKind kind = kNoCardKind;
    if (code == kSuccess) code = DetectCardKind(kind);
    if (code == kSuccess) {
        status.kind = kind;
        ResultCode reached = kSuccess;
        if (kind == kAppletCard) {
            AppletQueryResult applet;
            reached = QueryAppletCard(withStatus, applet);
            status.serial = applet.serial;
            status.format = reached != kSuccess ? reached : applet.format;
            status.tries.user = CountFromCard(applet.userTries);
            status.tries.admin = CountFromCard(applet.adminTries);
        } else if (kind == kTokenCard) {
            CK_TOKEN_INFO info{};
            reached = TokenModule::Instance().ReadTokenInfo(info);
            if (reached == kSuccess) {
                status.serial = TokenSerialForDisplay(info.serialNumber);
                status.tries.user = TriesFromFlags(info.flags, false);
                status.tries.admin = TriesFromFlags(info.flags, true);
                if (withStatus) status.format = CheckTokenFormat(*token_);
            } else {
                status.format = reached;
            }
        } else {
            reached = kUnknownCardType;
            status.format = kUnknownCardType;
        }
        // A status is a report: what could not be read is in the fields.
        if (!withStatus) code = reached;
    }
    ReleaseCard();
    return code;
}

// --- CardFacade2 -------------------------------------------------------------

CardFacade2::CardFacade2()
    : applet2_(std::make_unique<AppletCard2>()), token2_(std::make_unique<TokenCard2>()) {}

CardFacade2::CardFacade2(const char* readerName) : CardFacade2() { SetReaderName(readerName); }

CardFacade2::CardFacade2(const CardFacade2& other)
    : CardFacade(other), applet2_(CopyOf(other.applet2_)), token2_(CopyOf(other.token2_)) {}

CardFacade2& CardFacade2::operator=(const CardFacade2& other) {
    if (this == &other) return *this;
    DeleteGeneration2();
    CardFacade::operator=(other);
    applet2_ = CopyOf(other.applet2_);
    token2_ = CopyOf(other.token2_);
    return *this;
}

CardFacade2::~CardFacade2() { DeleteGeneration2(); }

void CardFacade2::DeleteGeneration2() noexcept {
    applet2_.reset();
    token2_.reset();
}

void CardFacade2::DeleteBackends() {
    DeleteGeneration1();
    DeleteGeneration2();
}

void CardFacade2::ReleaseCard() {
    const CardKind kind = ActiveCardKind();
    if (kind == kTokenCard) token2_->ReleaseModule();
    if (kind == kAppletCard) applet2_->ReleaseCard();
    ReleaseGeneration1();
}

// --- CardFacade3 -------------------------------------------------------------

CardFacade3::CardFacade3()
    : token3_(std::make_unique<TokenCard3>()), applet3_(std::make_unique<AppletCard3>()) {}

CardFacade3::~CardFacade3() { DeleteGeneration3(); }

void CardFacade3::DeleteGeneration3() noexcept {
    token3_.reset();
    applet3_.reset();
}

// Generation 3 deletes its own pair only.
void CardFacade3::DeleteBackends() { DeleteGeneration3(); }

ResultCode CardFacade3::ChangeUserPin(const char* oldPin, std::int32_t oldPinLength,
                                      const char* newPin, std::int32_t newPinLength,
                                      const char* userName, std::int32_t userNameLength,
                                      const char* password, std::int32_t passwordLength) {
    Text old, fresh, user, word;
    const bool taken =
        TakeText(oldPin, oldPinLength, old) && TakeText(newPin, newPinLength, fresh) &&
        TakeText(userName, userNameLength, user) && TakeText(password, passwordLength, word);
    return DispatchOnTexts(
        taken,
        [&] {
            const ResultCode code = token3_->ChangeUserPin(old, fresh, user, word);
            if (code == kSuccess) CopyBlockLengthWise(data_, token3_->cardData);
            return code;
        },
        [&] {
            const ResultCode code =
                applet3_->ChangeUserPin(AsBytes(old), AsBytes(fresh), AsBytes(user), AsBytes(word));
            if (code == kSuccess) CopyBlockLengthWise(data_, applet3_->DataBlock());
            return code;
        });
}

ResultCode CardFacade3::UnblockAndChangeAdminPin(const char* newPin, std::int32_t newPinLength,
                                                 const char* userName, std::int32_t userNameLength,
                                                 const char* password, std::int32_t passwordLength,
                                                 const char* adminPin, std::int32_t adminPinLength,
                                                 const char* newAdminPin,
                                                 std::int32_t newAdminPinLength) {
    Text fresh, user, word, admin, freshAdmin;
    const bool taken =
        TakeText(newPin, newPinLength, fresh) && TakeText(userName, userNameLength, user) &&
        TakeText(password, passwordLength, word) && TakeText(adminPin, adminPinLength, admin) &&
        TakeText(newAdminPin, newAdminPinLength, freshAdmin);
    // The applet kind has no such step, whatever the strings.
    return Dispatch(
        [&] {
            return IfTaken(taken, [&] {
                const ResultCode code =
                    token3_->UnblockAndChangeAdminPin(fresh, user, word, admin, freshAdmin);
                if (code == kSuccess) CopyBlockLengthWise(data_, token3_->cardData);
                return code;
            });
        },
        AppletHasNoSuchStep);
}

}  // namespace tarvik
