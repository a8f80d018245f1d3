#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pcsc/PcscApi.h"

namespace tarvik::test {

// A scripted PC/SC service for what a real pcscd cannot produce on demand:
// no readers at all, more than two readers, long names, odd ATRs, and failing
// calls (free, release, connect ...). It counts what was acquired and released.
class FakePcscApi : public PcscApi {
public:
    struct Reader {
        std::string name;
        bool card = false;
        std::vector<BYTE> atr;
    };
    std::vector<Reader> readers;

    // Results handed out in order per call name ("EstablishContext", "FreeMemory",
    // "GetStatusChange", ...); SCARD_S_SUCCESS once a queue is empty.
    std::map<std::string, std::deque<LONG>> results;
    void Fail(const std::string& call, LONG error, int times = 1) {
        for (int i = 0; i < times; ++i) results[call].push_back(error);
    }

    // Every call by name, in order.
    std::vector<std::string> calls;
    int contexts = 0;                       // established and not released
    int lists = 0;                          // listed and not freed
    int cards = 0;                          // connected and not disconnected
    std::vector<DWORD> statusChangeCounts;  // entries passed to each GetStatusChange

    // Card exchanges.
    DWORD protocol = SCARD_PROTOCOL_T1;
    std::deque<std::vector<BYTE>> answers;  // one per Transmit; 90 00 when empty
    std::vector<std::vector<BYTE>> sent;
    std::vector<const SCARD_IO_REQUEST*> sendHeaders;
    std::vector<DWORD> receiveLengths;

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReaders(SCARDCONTEXT context, char** multiString, DWORD* length) override;
    LONG FreeMemory(SCARDCONTEXT context, const void* memory) override;
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override;
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                   DWORD* activeProtocol) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG BeginTransaction(SCARDHANDLE card) override;
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
    LONG Status(SCARDHANDLE card, char* readerName, DWORD* readerLength, DWORD* state,
                DWORD* protocol, BYTE* atr, DWORD* atrLength) override;
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, SCARD_IO_REQUEST* receivePci, BYTE* response,
                  DWORD* responseLength) override;

private:
    LONG Next(const std::string& call);
    const Reader* Find(const std::string& name) const;
    std::string connectedReader_;
};

}  // namespace tarvik::test
