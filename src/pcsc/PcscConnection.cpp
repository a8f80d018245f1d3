#include "pcsc/PcscConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscApi.h"
#include "pcsc/PcscCause.h"
#include "pcsc/ReaderAccess.h"
#include "secure/WipeMemory.h"

namespace tarvik {
namespace {

constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// How long a failed exchange waits for the reader to report a pulled card.
constexpr auto kAbsenceWait = std::chrono::milliseconds(1000);

// The text pcsc-lite gives for an error, in one process-wide buffer that each
// use overwrites; it travels with the exception as its detail.
char g_systemMessage[1024];

const char* SystemMessage(LONG error) {
    std::snprintf(g_systemMessage, sizeof g_systemMessage, "%s", pcsc_stringify_error(error));
    return g_systemMessage;
}

bool Succeeded(LONG rv) { return rv == SCARD_S_SUCCESS; }

}  // namespace

ResultCode PcscErrorToCode(long error, bool cardFoundAbsent) noexcept {
    switch (static_cast<DWORD>(error)) {
        case SCARD_E_NO_SERVICE:
        case SCARD_W_REMOVED_CARD:
        case SCARD_E_NO_SMARTCARD:
        case SCARD_F_COMM_ERROR:
            return kCardAbsent;
        case SCARD_E_NOT_TRANSACTED:
            if (cardFoundAbsent) return kCardAbsent;
            break;
        default:
            break;
    }
    return static_cast<ResultCode>(error);
}

PcscConnection::PcscConnection(PcscApi& api, const std::string& readerName, std::uint32_t shareMode)
    : api_(&api), shareMode_(shareMode) {
    SetReaderName(readerName);
}

PcscConnection::~PcscConnection() {
    try {
        Disconnect(SCARD_LEAVE_CARD);
    } catch (...) {
        // A destructor must not throw; the card stays as it is.
    }
    WipeMemory(receive_, sizeof receive_);
    WipeMemory(followUp_, sizeof followUp_);
}

void PcscConnection::SetReaderName(const std::string& name) {
    readerNameTooLong_ = name.size() > kMaxReaderName || name.find('\0') != std::string::npos;
    readerName_ = readerNameTooLong_ ? std::string() : name;
}

void PcscConnection::ReleaseQuietly() {
    if (card_ != 0) api_->Disconnect(card_, SCARD_LEAVE_CARD);
    api_->ReleaseContext(context_);
    card_ = 0;
    context_ = 0;
}

void PcscConnection::Connect() {
    if (readerNameTooLong_) throw CardException(kReaderNotFound, nullptr);
    if (connected_) {
        // A second Connect would otherwise leave the first transaction open,
        // locking every other application out of the card.
        try {
            Disconnect(SCARD_LEAVE_CARD);
        } catch (const SecurityException&) {
            connected_ = false;
        }
    }
    ReaderAccess access(*api_);
    std::uint32_t presence = kPresenceUndecided;
    std::string name = readerName_;
    const PcscStatus status = access.LocateCard(presence, name, 0);
    if (status != kPcscOk) throw CardException(PcscStatusToResult(status), nullptr);
    if (presence != kPresenceCard) throw CardException(kCardAbsent, nullptr);
    SetReaderName(name);
    if (readerNameTooLong_) throw CardException(kReaderNotFound, nullptr);

    SCARDCONTEXT context = 0;
    // A service that went away between the steps is named for the holder
    // (pcsc/PcscCause.h); the codes stay as they are.
    LONG rv = api_->EstablishContext(SCARD_SCOPE_USER, &context);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        throw CardException(PcscErrorToCode(rv), nullptr);
    }
    context_ = context;

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = api_->Connect(context, readerName_.c_str(), shareMode_, kBothProtocols, &card, &protocol);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        ReleaseQuietly();
        throw CardException(kSessionOpenFailed, nullptr);
    }
    card_ = card;

    rv = api_->BeginTransaction(card);
    if (!Succeeded(rv)) {
        if (rv != static_cast<LONG>(SCARD_W_RESET_CARD)) {
            NotePcscCause(rv);
            const char* text = SystemMessage(rv);
            ReleaseQuietly();
            throw CardException(kSessionOpenFailed, text);
        }
        // Another application reset the card: reconnect once, leave it as it is.
        rv = api_->Reconnect(card, shareMode_, kBothProtocols, SCARD_LEAVE_CARD, &protocol);
        if (!Succeeded(rv)) {
            NotePcscCause(rv);
            const char* text = SystemMessage(rv);
            ReleaseQuietly();
            throw CardException(kSessionOpenFailed, text);
        }
        rv = api_->BeginTransaction(card);
        if (!Succeeded(rv)) {
            NotePcscCause(rv);
            const char* text = SystemMessage(rv);
            ReleaseQuietly();
            throw CardException(kSessionOpenFailed, text);
        }
    }
    connected_ = true;
    protocol_ = static_cast<std::uint32_t>(protocol);
    headerLength_ = 8;
}

void PcscConnection::Disconnect(std::uint32_t disposition) {
    if (!connected_) return;
    api_->EndTransaction(card_, SCARD_LEAVE_CARD);
    LONG rv = api_->Disconnect(card_, disposition);
    if (!Succeeded(rv)) throw CardException(PcscErrorToCode(rv), nullptr);
    connected_ = false;
    card_ = 0;
    rv = api_->ReleaseContext(context_);
    context_ = 0;
    if (!Succeeded(rv)) throw CardException(static_cast<ResultCode>(rv), nullptr);
}

bool PcscConnection::CardFoundAbsent() {
    if (readerName_.empty()) return false;
    SCARD_READERSTATE state{};
    state.szReader = readerName_.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = std::chrono::steady_clock::now() + kAbsenceWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        const LONG rv = api_->GetStatusChange(
            context_, state.dwCurrentState == SCARD_STATE_UNAWARE ? 0 : wait, &state, 1);
        if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE) ||
            rv == static_cast<LONG>(SCARD_F_COMM_ERROR)) {
            // The card counts as gone because the service is: say which.
            NotePcscCause(rv);
            return true;
        }
        if (!Succeeded(rv)) return false;  // time-out or any other failure: not seen gone
        if (state.dwEventState &
            (SCARD_STATE_EMPTY | SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN)) {
            return true;
        }
        if (wait == 0 && state.dwCurrentState != SCARD_STATE_UNAWARE) return false;
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
}

std::size_t PcscConnection::Exchange(const std::uint8_t* command, std::size_t length,
                                     std::size_t receiveLength) {
    // pcsc-lite's own headers: its SCARD_IO_REQUEST is two 64-bit fields here.
    const SCARD_IO_REQUEST* header = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    DWORD received = static_cast<DWORD>(std::min(receiveLength, kBufferSize));
    const LONG rv = api_->Transmit(card_, header, command, static_cast<DWORD>(length), nullptr,
                                   receive_, &received);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        const bool absent = rv == static_cast<LONG>(SCARD_E_NOT_TRANSACTED) && CardFoundAbsent();
        throw CardException(PcscErrorToCode(rv, absent), nullptr);
    }
    return std::min<std::size_t>(received, kBufferSize);
}

void PcscConnection::Transmit(const std::uint8_t* command, std::size_t offset, std::size_t length,
                              std::size_t expectedLength, std::uint8_t* response,
                              std::size_t responseCapacity, std::size_t& responseLength) {
    receiveLength_ = expectedLength != 0 ? std::min(expectedLength + 2, kBufferSize) : 256;
    if (!connected_) throw CardException(kFunctionListFailed, nullptr);

    const bool followUp = protocol_ == SCARD_PROTOCOL_T0 && expectedLength > 0 && length > 5;
    // T=0 carries no Le on a command with data; the answer is fetched with GET RESPONSE.
    const std::size_t sendLength = followUp ? length - 1 : length;
    std::size_t received = Exchange(command + offset, sendLength, receiveLength_);

    if (followUp && received >= 2 && receive_[received - 2] == 0x61) {
        // The card says how many bytes wait (SW2 of 61xx, 0 meaning 256).
        const std::uint8_t waiting = receive_[received - 1];
        const std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, waiting};
        std::memcpy(followUp_, getResponse, sizeof getResponse);
        receiveLength_ = (waiting == 0 ? 256 : waiting) + 2u;
        received = Exchange(followUp_, sizeof getResponse, receiveLength_);
    }

    // An answer without its two status bytes is malformed; a card pulled in
    // the middle of the exchange shows this way too (vpcd gives no bytes).
    if (received < 2) {
        WipeMemory(receive_, sizeof receive_);
        throw CardException(CardFoundAbsent() ? kCardAbsent : kAnswerSizeWrong, nullptr);
    }
    // Never copy more than the caller's buffer holds.
    if (received > responseCapacity) {
        WipeMemory(receive_, sizeof receive_);
        throw CardException(kAnswerSizeWrong, nullptr);
    }
    std::memcpy(response, receive_, received);
    responseLength = received;
    // The answer may carry secrets (the PIN record); the copy is the caller's.
    WipeMemory(receive_, received);
}

std::uint32_t PcscConnection::CardState() {
    char name[256];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[32];
    DWORD atrLength = sizeof atr;
    const LONG rv = api_->Status(card_, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (!Succeeded(rv)) {
        NotePcscCause(rv);
        throw CardException(static_cast<ResultCode>(rv), "CONNECT ERROR");
    }
    // pcsc-lite reports bits, not the single levels of the Windows interface:
    // the highest level reached decides, so a powered card counts as "other".
    if (state & (SCARD_SWALLOWED | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC)) return 4;
    if (state & SCARD_PRESENT) return 2;
    if (state & SCARD_ABSENT) return 8;
    return 4;
}

std::string PcscConnection::ReaderName() const { return readerName_; }

void PcscConnection::ClearReaderName() {
    readerName_.clear();
    readerNameTooLong_ = false;
}

std::unique_ptr<CardConnection> CreateConnection(PcscApi& api, const std::string& readerName,
                                                 const std::string& typeName,
                                                 std::uint32_t shareMode) {
    if (!typeName.empty()) return nullptr;
    return std::make_unique<PcscConnection>(api, readerName, shareMode);
}

std::unique_ptr<CardConnection> CreateConnection(const std::string& readerName,
                                                 const std::string& typeName,
                                                 std::uint32_t shareMode) {
    return CreateConnection(RealPcscApi(), readerName, typeName, shareMode);
}

}  // namespace tarvik
