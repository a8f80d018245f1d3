/*
 * Implements the scripted PC/SC service declared alongside. Every override first records its call
 * name and pops the next queued result through Next; most return early on a scripted failure and
 * otherwise answer from the readers list. The contexts, lists and cards counters move as handles
 * and memory are handed out and given back, so a test can check that everything acquired was
 * released. Connect remembers its reader for Status, and Transmit logs each command, header and
 * offered buffer size before it consumes a queued answer.
 */
#include "FakePcscApi.h"

#include <algorithm>
#include <cstring>

namespace tarvik::test {

// The call is logged before its queue is read, so failing calls also appear in calls. operator[]
// creates an empty queue for an unscripted name, which yields success. Example: after
// Fail("Connect", E, 2), the first two Connect calls return E and the third succeeds.
LONG FakePcscApi::Next(const std::string& call) {
    calls.push_back(call);
    auto& queue = results[call];
    if (queue.empty()) return SCARD_S_SUCCESS;
    const LONG rv = queue.front();
    queue.pop_front();
    return rv;
}

// Exact-name linear search that returns the first match, or nullptr. The pointer is into readers,
// so it dangles if that vector reallocates.
const FakePcscApi::Reader* FakePcscApi::Find(const std::string& name) const {
    for (const auto& r : readers) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

LONG FakePcscApi::EstablishContext(DWORD, SCARDCONTEXT* context) {
    const LONG rv = Next("EstablishContext");
    if (rv == SCARD_S_SUCCESS) {
        // The handle is 0x1000 plus the live count, so the first context is 0x1001. A failed
        // establish changes neither the count nor *context.
        ++contexts;
        *context = 0x1000 + contexts;
    }
    return rv;
}

LONG FakePcscApi::ReleaseContext(SCARDCONTEXT) {
    const LONG rv = Next("ReleaseContext");
    --contexts;  // pcsc-lite frees the context even when it reports a failure
    return rv;
}

LONG FakePcscApi::ListReaders(SCARDCONTEXT, char** multiString, DWORD* length) {
    const LONG rv = Next("ListReaders");
    if (rv != SCARD_S_SUCCESS) return rv;
    // Builds a multi-string of each name followed by a NUL, plus a closing NUL. Readers "A" and
    // "BC" give A\0BC\0\0 with length 6; no readers give one NUL with length 1.
    std::string all;
    for (const auto& r : readers) {
        all += r.name;
        all.push_back('\0');
    }
    all.push_back('\0');
    // Allocated with new[] to match the delete[] in FreeMemory; lists counts blocks not yet freed.
    char* list = new char[all.size()];
    if (!all.empty()) std::memcpy(list, all.data(), all.size());
    *multiString = list;
    *length = static_cast<DWORD>(all.size());
    ++lists;
    return rv;
}

LONG FakePcscApi::FreeMemory(SCARDCONTEXT, const void* memory) {
    const LONG rv = Next("FreeMemory");
    // Frees the block and lowers lists whatever the scripted result, so a failing FreeMemory still
    // counts as released.
    delete[] static_cast<const char*>(memory);
    --lists;
    return rv;
}

LONG FakePcscApi::GetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count) {
    // Logged before Next so that failed waits are counted too.
    statusChangeCounts.push_back(count);
    const LONG rv = Next("GetStatusChange");
    if (rv != SCARD_S_SUCCESS) return rv;
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        const Reader* r = Find(states[i].szReader);
        DWORD event = r == nullptr ? SCARD_STATE_UNKNOWN
                      : r->card    ? SCARD_STATE_PRESENT
                                   : SCARD_STATE_EMPTY;
        // The CHANGED bit is masked off the caller's state before comparing. Example: a current
        // EMPTY while the reader now holds a card gives PRESENT|CHANGED.
        if (event != (states[i].dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED))) {
            event |= SCARD_STATE_CHANGED;
            changed = true;
        }
        states[i].dwEventState = event;
        if (r != nullptr) {
            // Only known readers get an ATR, clipped to MAX_ATR_SIZE.
            states[i].cbAtr =
                static_cast<DWORD>(std::min<std::size_t>(r->atr.size(), MAX_ATR_SIZE));
            if (states[i].cbAtr > 0) std::memcpy(states[i].rgbAtr, r->atr.data(), states[i].cbAtr);
        }
    }
    // When no entry differs, the result is a timeout, like a wait that saw nothing new.
    return changed ? SCARD_S_SUCCESS : static_cast<LONG>(SCARD_E_TIMEOUT);
}

LONG FakePcscApi::Connect(SCARDCONTEXT, const char* reader, DWORD, DWORD, SCARDHANDLE* card,
                          DWORD* active) {
    const LONG rv = Next("Connect");
    if (rv != SCARD_S_SUCCESS) return rv;
    // These checks run only after the script lets Connect through; neither failure raises cards.
    const Reader* r = Find(reader);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    connectedReader_ = reader;
    ++cards;
    *card = 0x2000 + cards;
    *active = protocol;
    return rv;
}

LONG FakePcscApi::Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* active) {
    const LONG rv = Next("Reconnect");
    if (rv == SCARD_S_SUCCESS) *active = protocol;
    return rv;
}

LONG FakePcscApi::Disconnect(SCARDHANDLE, DWORD) {
    const LONG rv = Next("Disconnect");
    // Only a successful disconnect lowers cards, unlike ReleaseContext.
    if (rv == SCARD_S_SUCCESS) --cards;
    return rv;
}

LONG FakePcscApi::BeginTransaction(SCARDHANDLE) { return Next("BeginTransaction"); }

LONG FakePcscApi::EndTransaction(SCARDHANDLE, DWORD) { return Next("EndTransaction"); }

LONG FakePcscApi::Status(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* active, BYTE* atr,
                         DWORD* atrLength) {
    const LONG rv = Next("Status");
    if (rv != SCARD_S_SUCCESS) return rv;
    const Reader* r = Find(connectedReader_);
    const std::vector<BYTE> none;
    // A reader dropped from readers since Connect gives an empty ATR rather than a failure.
    const auto& bytes = r != nullptr ? r->atr : none;
    // On a too-small buffer, neither atr nor *atrLength is written.
    if (bytes.size() > *atrLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!bytes.empty()) std::memcpy(atr, bytes.data(), bytes.size());
    *atrLength = static_cast<DWORD>(bytes.size());
    *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    *active = protocol;
    return rv;
}

LONG FakePcscApi::Transmit(SCARDHANDLE, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                           DWORD commandLength, SCARD_IO_REQUEST*, BYTE* response,
                           DWORD* responseLength) {
    // Logged before the scripted result, so tests also see exchanges that failed.
    sent.emplace_back(command, command + commandLength);
    sendHeaders.push_back(sendPci);
    receiveLengths.push_back(*responseLength);
    const LONG rv = Next("Transmit");
    if (rv != SCARD_S_SUCCESS) return rv;
    std::vector<BYTE> answer = {0x90, 0x00};
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    // An oversized answer is already removed from the queue, yet nothing is written.
    if (answer.size() > *responseLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<DWORD>(answer.size());
    return rv;
}

}  // namespace tarvik::test
