#pragma once

#include <PCSC/winscard.h>

namespace tarvik {

// The pcsc-lite calls this layer uses, behind an interface so that tests can
// script what a real pcscd cannot produce on demand (twelve readers, an empty
// reader list, a failing SCardFreeMemory or SCardReleaseContext). Production
// code always uses RealPcscApi(), which forwards each call unchanged.
class PcscApi {
public:
    virtual ~PcscApi() = default;

    virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
    // SCardListReaders with SCARD_AUTOALLOCATE: *multiString receives a list
    // that the caller frees with FreeMemory.
    virtual LONG ListReaders(SCARDCONTEXT context, char** multiString, DWORD* length) = 0;
    virtual LONG FreeMemory(SCARDCONTEXT context, const void* memory) = 0;
    virtual LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                                 DWORD count) = 0;
    virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                         SCARDHANDLE* card, DWORD* activeProtocol) = 0;
    virtual LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                           DWORD* activeProtocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
    virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLength, DWORD* state,
                        DWORD* protocol, BYTE* atr, DWORD* atrLength) = 0;
    virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                          DWORD commandLength, SCARD_IO_REQUEST* receivePci, BYTE* response,
                          DWORD* responseLength) = 0;
};

// The process-wide forwarder to pcsc-lite.
PcscApi& RealPcscApi();

}  // namespace tarvik
