#pragma once

// A PcscApi for the stack tests: forwards to pcsc-lite and, right after our
// SCardConnect, resets the card from a second PC/SC client, as another
// application would. It counts reconnects and records what
// SCardBeginTransaction and SCardStatus answered, so a test sees the reset
// reported and recovered.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "pcsc/PcscApi.h"

namespace tarvik::test {

class ResetAfterConnect : public PcscApi {
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* c) override {
        return real.EstablishContext(scope, c);
    }
    LONG ReleaseContext(SCARDCONTEXT c) override { return real.ReleaseContext(c); }
    LONG ListReaders(SCARDCONTEXT c, char** m, DWORD* l) override {
        return real.ListReaders(c, m, l);
    }
    LONG FreeMemory(SCARDCONTEXT c, const void* m) override { return real.FreeMemory(c, m); }
    LONG GetStatusChange(SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* s, DWORD n) override {
        return real.GetStatusChange(c, t, s, n);
    }
    LONG Connect(SCARDCONTEXT c, const char* r, DWORD s, DWORD p, SCARDHANDLE* h,
                 DWORD* a) override {
        const LONG rv = real.Connect(c, r, s, p, h, a);
        if (rv == SCARD_S_SUCCESS && resetsLeft > 0) {
            --resetsLeft;
            SCARDCONTEXT other = 0;
            SCARDHANDLE otherCard = 0;
            DWORD protocol = 0;
            EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other),
                      SCARD_S_SUCCESS);
            EXPECT_EQ(SCardConnect(other, r, SCARD_SHARE_SHARED, 3, &otherCard, &protocol),
                      SCARD_S_SUCCESS);
            EXPECT_EQ(SCardReconnect(otherCard, SCARD_SHARE_SHARED, 3, SCARD_RESET_CARD, &protocol),
                      SCARD_S_SUCCESS);
            SCardDisconnect(otherCard, SCARD_LEAVE_CARD);
            SCardReleaseContext(other);
        }
        return rv;
    }
    LONG Reconnect(SCARDHANDLE h, DWORD s, DWORD p, DWORD i, DWORD* a) override {
        ++reconnects;
        return real.Reconnect(h, s, p, i, a);
    }
    LONG Disconnect(SCARDHANDLE h, DWORD d) override { return real.Disconnect(h, d); }
    LONG BeginTransaction(SCARDHANDLE h) override {
        const LONG rv = real.BeginTransaction(h);
        beginResults.push_back(rv);
        return rv;
    }
    LONG EndTransaction(SCARDHANDLE h, DWORD d) override { return real.EndTransaction(h, d); }
    LONG Status(SCARDHANDLE h, char* n, DWORD* nl, DWORD* st, DWORD* p, BYTE* a,
                DWORD* al) override {
        const LONG rv = real.Status(h, n, nl, st, p, a, al);
        statusResults.push_back(rv);
        return rv;
    }
    LONG Transmit(SCARDHANDLE h, const SCARD_IO_REQUEST* s, const BYTE* c, DWORD cl,
                  SCARD_IO_REQUEST* r, BYTE* resp, DWORD* rl) override {
        return real.Transmit(h, s, c, cl, r, resp, rl);
    }

    PcscApi& real = RealPcscApi();
    // How many of our connects are followed by a reset (every one by default).
    int resetsLeft = INT_MAX;
    int reconnects = 0;
    std::vector<LONG> beginResults;
    std::vector<LONG> statusResults;
};

}  // namespace tarvik::test
