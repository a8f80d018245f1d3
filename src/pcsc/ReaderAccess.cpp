#include "pcsc/ReaderAccess.h"

#include <cstdio>
#include <cstring>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/PcscCause.h"

namespace tarvik {

ResultCode PcscStatusToResult(PcscStatus status) noexcept {
    switch (status) {
        case kPcscNoReaderNames:
            return kNoReaders;
        case kPcscNoCard:
            return kCardAbsent;
        case kPcscReaderNotListed:
            return kReaderNotFound;
        case kPcscCardTypeUnknown:
            return kCardNotFound;
        case kPcscChoiceCancelled:
            return kChoiceCancelled;
        default:
            return kPcscFailed;
    }
}

namespace {

constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// pcsc-lite has no SCardLocateCards; its documented fallback, a status query
// with this time-out, is the whole location step here.
constexpr DWORD kLocateFallbackMs = 100;
// The ATR buffer of the status query; a longer ATR makes the query fail.
constexpr DWORD kAtrBufferSize = 32;

// One established context and, once listed, the reader list: freed and released
// exactly once on every path. A failure there is a secondary status that only
// replaces success, so it never hides the step that failed first.
//
// Where a step fails because the service cannot be reached or has no reader,
// the cause is noted for the front ends (pcsc/PcscCause.h); the code stays the
// step's own. Clean-up failures note nothing: they never decide the outcome.
class ListedReaders {
public:
    explicit ListedReaders(PcscApi& api) : api_(api) {}
    ListedReaders(const ListedReaders&) = delete;
    ListedReaders& operator=(const ListedReaders&) = delete;
    ~ListedReaders() { Finish(kPcscOk); }

    // 0, 1 (no context) or 2 (listing failed; the context stays to be released).
    PcscStatus Open() {
        LONG rv = api_.EstablishContext(SCARD_SCOPE_USER, &context_);
        if (rv != SCARD_S_SUCCESS) {
            NotePcscCause(rv);
            return kPcscEstablishFailed;
        }
        hasContext_ = true;
        DWORD length = 0;
        rv = api_.ListReaders(context_, &list_, &length);
        if (rv != SCARD_S_SUCCESS) {
            list_ = nullptr;
            NotePcscCause(rv);
            return kPcscListReadersFailed;
        }
        length_ = (list_ != nullptr) ? length : 0;
        return kPcscOk;
    }

    // The first names of the multi-string, at most kMaxReaders, never reading
    // past the length the service reported.
    std::vector<const char*> Names() const {
        std::vector<const char*> names;
        std::size_t pos = 0;
        while (list_ != nullptr && names.size() < kMaxReaders && pos < length_ &&
               list_[pos] != '\0') {
            const void* end = std::memchr(list_ + pos, '\0', length_ - pos);
            if (end == nullptr) break;  // unterminated name: take nothing of it
            names.push_back(list_ + pos);
            pos = static_cast<std::size_t>(static_cast<const char*>(end) - list_) + 1;
        }
        return names;
    }

    SCARDCONTEXT Context() const { return context_; }

    // Frees the list and releases the context (once); returns primary unless
    // that is 0 and a clean-up step failed.
    PcscStatus Finish(PcscStatus primary) {
        PcscStatus secondary = kPcscOk;
        if (list_ != nullptr) {
            if (api_.FreeMemory(context_, list_) != SCARD_S_SUCCESS) secondary = kPcscFreeFailed;
            list_ = nullptr;
        }
        if (hasContext_) {
            if (api_.ReleaseContext(context_) != SCARD_S_SUCCESS) secondary = kPcscReleaseFailed;
            hasContext_ = false;
        }
        return primary != kPcscOk ? primary : secondary;
    }

private:
    PcscApi& api_;
    SCARDCONTEXT context_ = 0;
    bool hasContext_ = false;
    char* list_ = nullptr;
    std::size_t length_ = 0;
};

// Status 3: the service listed no name, which means it has no reader.
PcscStatus NoReaderNames() {
    NotePcscCause(PcscCause::kNoReader);
    return kPcscNoReaderNames;
}

// Up to kMaxReaders reader-state entries, narrowed to readerName when it is
// not empty. 0, 3 (no reader) or 9 (named reader not listed).
PcscStatus FillStates(const ListedReaders& readers, const std::string& readerName,
                      std::vector<SCARD_READERSTATE>& states) {
    const auto names = readers.Names();
    if (names.empty()) return NoReaderNames();
    for (const char* name : names) {
        if (!readerName.empty() && readerName != name) continue;
        SCARD_READERSTATE state{};
        state.szReader = name;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        states.push_back(state);
        if (!readerName.empty()) break;
    }
    if (states.empty()) return kPcscReaderNotListed;
    return kPcscOk;
}

// Opens the reader list and fills the states from it: Open's code, else FillStates'.
PcscStatus OpenStates(ListedReaders& readers, const std::string& readerName,
                      std::vector<SCARD_READERSTATE>& states) {
    const PcscStatus status = readers.Open();
    if (status != kPcscOk) return status;
    return FillStates(readers, readerName, states);
}

bool Succeeded(LONG rv) { return rv == SCARD_S_SUCCESS; }

std::string AtrToText(const BYTE* atr, DWORD length) {
    std::string text;
    text.reserve(length * 3);
    char pair[3];
    for (DWORD i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%2.2x", atr[i]);
        if (i != 0) text.push_back(' ');
        text.append(pair, 2);
    }
    return text;
}

}  // namespace

ReaderAccess::ReaderAccess() : ReaderAccess(RealPcscApi()) {}

ReaderAccess::ReaderAccess(PcscApi& api) : api_(&api) {}

ReaderAccess::~ReaderAccess() {
    if (cardOpen_) CloseCard();
}

PcscStatus ReaderAccess::ListReaders(std::vector<std::string>& names) {
    names.clear();
    ListedReaders readers(*api_);
    const PcscStatus status = readers.Open();
    if (status != kPcscOk) return readers.Finish(status);
    for (const char* name : readers.Names()) names.emplace_back(name);
    return readers.Finish(names.empty() ? NoReaderNames() : kPcscOk);
}

PcscStatus ReaderAccess::ListReaders(char* multiString, std::size_t capacity) {
    ListedReaders readers(*api_);
    const PcscStatus status = readers.Open();
    if (status != kPcscOk) return readers.Finish(status);
    const auto names = readers.Names();
    if (multiString != nullptr && capacity > 0) {
        std::size_t used = 0;
        for (const char* name : names) {
            const std::size_t size = std::strlen(name) + 1;
            if (used + size + 1 > capacity) break;  // keep room for the final NUL
            std::memcpy(multiString + used, name, size);
            used += size;
        }
        multiString[used] = '\0';
    }
    return readers.Finish(names.empty() ? NoReaderNames() : kPcscOk);
}

PcscStatus ReaderAccess::ListReaderStates(std::vector<ListedReader>& listed) {
    listed.clear();
    ListedReaders readers(*api_);
    std::vector<SCARD_READERSTATE> states;
    const PcscStatus status = OpenStates(readers, std::string(), states);
    if (status != kPcscOk) return readers.Finish(status);
    for (const auto& s : states) listed.push_back(ListedReader{s.szReader, false});
    // Unaware of any state, the query answers at once with the present one.
    const LONG rv = api_->GetStatusChange(readers.Context(), 0, states.data(),
                                          static_cast<DWORD>(states.size()));
    if (!Succeeded(rv) && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        NotePcscCause(rv);
        return readers.Finish(kPcscLocateFailed);
    }
    for (std::size_t i = 0; i < states.size(); ++i)
        listed[i].hasCard = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
    return readers.Finish(kPcscOk);
}

PcscStatus ReaderAccess::LocateCard(std::uint32_t& presence, std::string& readerName,
                                    std::uint32_t timeoutMs) {
    ListedReaders readers(*api_);
    std::vector<SCARD_READERSTATE> states;
    const PcscStatus status = OpenStates(readers, readerName, states);
    if (status != kPcscOk) return readers.Finish(status);
    // The registered card types: pcsc-lite keeps none, so there is nothing to
    // list and the location below is the status query alone.
    presence = kPresenceUndecided;
    const DWORD count = static_cast<DWORD>(states.size());
    LONG rv = api_->GetStatusChange(readers.Context(), kLocateFallbackMs, states.data(), count);
    if (!Succeeded(rv) && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        NotePcscCause(rv);
        return readers.Finish(kPcscLocateFailed);
    }
    for (auto& s : states) s.dwCurrentState = s.dwEventState;
    rv = api_->GetStatusChange(readers.Context(), timeoutMs, states.data(), count);
    if (!Succeeded(rv) && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        NotePcscCause(rv);
        return readers.Finish(kPcscStatusChangeFailed);
    }
    for (const auto& s : states) {
        if (s.dwEventState & SCARD_STATE_PRESENT) {
            presence = kPresenceCard;
            readerName = s.szReader;
            break;
        }
        if (s.dwEventState & SCARD_STATE_EMPTY) presence = kPresenceEmpty;
    }
    return readers.Finish(kPcscOk);
}

PcscStatus ReaderAccess::FindCardByName(const std::string& readerName, const std::string& cardName,
                                        std::string& reader, std::string& cardTypeName) {
    ListedReaders readers(*api_);
    std::vector<SCARD_READERSTATE> states;
    const PcscStatus status = OpenStates(readers, readerName, states);
    if (status != kPcscOk) return readers.Finish(status);
    // No card type is registered with pcsc-lite, so no name can match one.
    if (!cardName.empty()) return readers.Finish(kPcscCardTypeUnknown);
    const LONG rv = api_->GetStatusChange(readers.Context(), kLocateFallbackMs, states.data(),
                                          static_cast<DWORD>(states.size()));
    if (!Succeeded(rv) && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        NotePcscCause(rv);
        return readers.Finish(kPcscLocateFailed);
    }
    for (const auto& s : states) {
        if (s.dwEventState & SCARD_STATE_PRESENT) {
            reader = s.szReader;
            // No registered type means no ATR match: the type stays unnamed.
            cardTypeName = "U?";
            return readers.Finish(kPcscOk);
        }
    }
    return readers.Finish(kPcscNoCard);
}

PcscStatus ReaderAccess::FindReaderByOrdinal(std::uint32_t selector, std::uint16_t& low,
                                             std::int16_t& ordinal, std::string& name) {
    low = static_cast<std::uint16_t>(selector & 0xFFFFu);
    ordinal = static_cast<std::int16_t>(static_cast<std::uint16_t>(selector >> 16));
    if (ordinal < 0 || ordinal > 11) return kPcscOrdinalOutOfRange;
    ListedReaders readers(*api_);
    const PcscStatus status = readers.Open();
    if (status != kPcscOk) return readers.Finish(status);
    if (ordinal == 11) {
        name.clear();
        return readers.Finish(kPcscOk);
    }
    const auto names = readers.Names();
    // An empty name would mean "any reader" to the caller and could reach
    // another card: an ordinal past the list is reported instead.
    if (static_cast<std::size_t>(ordinal) >= names.size())
        return readers.Finish(kPcscOrdinalPastEnd);
    name = names[static_cast<std::size_t>(ordinal)];
    return readers.Finish(kPcscOk);
}

PcscStatus ReaderAccess::OpenCard(const std::string& readerName) {
    std::string name = readerName;
    std::uint32_t presence = kPresenceUndecided;
    const PcscStatus status = LocateCard(presence, name, 0);
    if (status != kPcscOk) return status;
    if (presence != kPresenceCard) return kPcscNoCard;
    if (cardOpen_) CloseCard();
    SCARDCONTEXT context = 0;
    LONG rv = api_->EstablishContext(SCARD_SCOPE_USER, &context);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        return kPcscEstablishFailed;
    }
    context_ = context;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = api_->Connect(context, name.c_str(), SCARD_SHARE_SHARED, kBothProtocols, &card, &protocol);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        const bool released = Succeeded(api_->ReleaseContext(context));
        context_ = 0;
        return released ? kPcscConnectFailed : kPcscReleaseFailed;
    }
    card_ = card;
    cardOpen_ = true;
    readerName_ = name;
    return kPcscOk;
}

PcscStatus ReaderAccess::CloseCard() {
    if (!cardOpen_) return kPcscOk;
    if (!Succeeded(api_->Disconnect(card_, SCARD_LEAVE_CARD))) return kPcscDisconnectFailed;
    cardOpen_ = false;
    card_ = 0;
    const LONG rv = api_->ReleaseContext(context_);
    context_ = 0;
    return Succeeded(rv) ? kPcscOk : kPcscReleaseFailed;
}

PcscStatus ReaderAccess::ReadAtrText(std::string& text, const std::string& readerName) {
    PcscStatus status = OpenCard(readerName);
    if (status != kPcscOk) return status;
    BYTE atr[kAtrBufferSize];
    DWORD atrLength = kAtrBufferSize;
    DWORD state = 0;
    DWORD protocol = 0;
    LONG rv = api_->Status(card_, nullptr, nullptr, &state, &protocol, atr, &atrLength);
    if (rv == static_cast<LONG>(SCARD_W_RESET_CARD)) {
        // Another application reset the card: reconnect once, leaving it as it is.
        if (Succeeded(api_->Reconnect(card_, SCARD_SHARE_SHARED, kBothProtocols, SCARD_LEAVE_CARD,
                                      &protocol))) {
            atrLength = kAtrBufferSize;
            rv = api_->Status(card_, nullptr, nullptr, &state, &protocol, atr, &atrLength);
        }
    }
    if (!Succeeded(rv) || atrLength > kAtrBufferSize) {
        NotePcscCause(rv);
        CloseCard();
        return kPcscStatusFailed;
    }
    // An empty ATR gives a defined empty text, never what the buffer held before.
    text = AtrToText(atr, atrLength);
    status = CloseCard();
    if (status != kPcscOk) {
        // A stuck handle must not outlive the object either; the status says what failed.
        return status;
    }
    atrText_ = text;
    return kPcscOk;
}

void GetAtrText(PcscApi& api, const std::string& readerName, std::string& text,
                std::size_t& length) {
    ReaderAccess access(api);
    const PcscStatus status = access.ReadAtrText(text, readerName);
    if (status != kPcscOk) throw CardException(PcscStatusToResult(status), nullptr);
    length = text.size();
}

void GetAtrText(const std::string& readerName, std::string& text, std::size_t& length) {
    GetAtrText(RealPcscApi(), readerName, text, length);
}

}  // namespace tarvik
