/*
 * Adapts the PcscApi interface to the pcsc-lite library: each override passes its arguments
 * straight to the matching SCard function and returns its result unchanged, adding no state or
 * checks of its own. RealPcscApi hands every caller the same single instance, so production code
 * reaches pcsc-lite only through that reference.
 */
#include "pcsc/PcscApi.h"

namespace tarvik {
namespace {

// Sits in an unnamed namespace, so RealPcscApi is the only way to obtain it.
class PcscLiteApi final : public PcscApi {
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        // The two null arguments fill SCardEstablishContext's reserved parameters.
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }
    LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }
    // The length is in/out: setting it to SCARD_AUTOALLOCATE before the call makes pcsc-lite
    // allocate the list, and on success it holds the list's size. The null group argument asks for
    // readers of every group.
    LONG ListReaders(SCARDCONTEXT context, char** multiString, DWORD* length) override {
        *length = SCARD_AUTOALLOCATE;
        // With SCARD_AUTOALLOCATE the buffer argument is where the list pointer goes.
        return SCardListReaders(context, nullptr, reinterpret_cast<LPSTR>(multiString), length);
    }
    LONG FreeMemory(SCARDCONTEXT context, const void* memory) override {
        return SCardFreeMemory(context, memory);
    }
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override {
        return SCardGetStatusChange(context, timeoutMs, states, count);
    }
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override {
        return SCardConnect(context, reader, shareMode, protocols, card, activeProtocol);
    }
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                   DWORD* activeProtocol) override {
        return SCardReconnect(card, shareMode, protocols, initialization, activeProtocol);
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        return SCardDisconnect(card, disposition);
    }
    LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
        return SCardEndTransaction(card, disposition);
    }
    LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLength, DWORD* state,
                DWORD* protocol, BYTE* atr, DWORD* atrLength) override {
        return SCardStatus(card, readerName, readerLength, state, protocol, atr, atrLength);
    }
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, SCARD_IO_REQUEST* receivePci, BYTE* response,
                  DWORD* responseLength) override {
        return SCardTransmit(card, sendPci, command, commandLength, receivePci, response,
                             responseLength);
    }
};

}  // namespace

PcscApi& RealPcscApi() {
    // As a function-local static it is built on the first call, once even with concurrent callers,
    // and lives until exit, so the returned reference never dangles.
    static PcscLiteApi api;
    return api;
}

}  // namespace tarvik
