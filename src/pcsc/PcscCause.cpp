#include "pcsc/PcscCause.h"

#include "errors/FailureCause.h"
#include "pcsc/PcscApi.h"

namespace tarvik {

PcscCause PcscCauseOf(long result) noexcept {
    switch (static_cast<DWORD>(result)) {
        // pcsc-lite gives NO_SERVICE when nothing answers at the socket (no file,
        // no daemon behind it, no right to it); the others when the daemon went
        // away or shut down while a client talked to it.
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_F_COMM_ERROR:
            return PcscCause::kServiceUnreachable;
        case SCARD_E_NO_READERS_AVAILABLE:
            return PcscCause::kNoReader;
        default:
            return PcscCause::kNone;
    }
}

PcscCause QueryPcscCause(PcscApi& api) {
    SCARDCONTEXT context = 0;
    LONG rv = api.EstablishContext(SCARD_SCOPE_USER, &context);
    if (rv != SCARD_S_SUCCESS) return PcscCauseOf(rv);
    char* list = nullptr;
    DWORD length = 0;
    rv = api.ListReaders(context, &list, &length);
    PcscCause cause = PcscCauseOf(rv);
    if (rv == SCARD_S_SUCCESS) {
        // A real pcscd never lists zero names (it answers NO_READERS_AVAILABLE),
        // but an empty list means the same.
        if (list == nullptr || length == 0 || list[0] == '\0') cause = PcscCause::kNoReader;
        if (list != nullptr) api.FreeMemory(context, list);
    }
    api.ReleaseContext(context);
    return cause;
}

PcscCause QueryPcscCause() { return QueryPcscCause(RealPcscApi()); }

const char* PcscCauseText(PcscCause cause) noexcept {
    switch (cause) {
        case PcscCause::kServiceUnreachable:
            return "PC/SC servis (pcscd) nije dostupan: "
                   "pokrenite ga sa sudo systemctl start pcscd.socket (paket pcscd)";
        case PcscCause::kNoReader:
            return "PC/SC servis (pcscd) radi, ali nema nijedan citac kartica: "
                   "prikljucite citac (USB citaci: paket libccid)";
        case PcscCause::kNone:
            break;
    }
    return "";
}

const char* PcscCauseTextEnglish(PcscCause cause) noexcept {
    switch (cause) {
        case PcscCause::kServiceUnreachable:
            return "The PC/SC service (pcscd) cannot be reached: "
                   "start it with sudo systemctl start pcscd.socket (package pcscd)";
        case PcscCause::kNoReader:
            return "The PC/SC service (pcscd) runs but has no card reader: "
                   "plug a reader in (USB readers: package libccid)";
        case PcscCause::kNone:
            break;
    }
    return "";
}

void NotePcscCause(PcscCause cause) {
    if (cause != PcscCause::kNone) NoteFailureCause(PcscCauseText(cause));
}

void NotePcscCause(long result) { NotePcscCause(PcscCauseOf(result)); }

}  // namespace tarvik
