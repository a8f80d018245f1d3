#pragma once

namespace tarvik {

class PcscApi;

// Why the PC/SC service offers no reader, in the terms a user can act on. The
// operations keep their own codes (a failed listing is 263 whatever the
// cause); the front ends ask for the cause afterwards to name it and its fix.
enum class PcscCause {
    kNone,                // nothing to name: the service lists readers, or failed otherwise
    kServiceUnreachable,  // no pcscd answers at its socket (not installed, not started, stopped)
    kNoReader,            // pcscd answers but has no reader
};

// Asks the service once: a context and the reader list, both released again.
PcscCause QueryPcscCause();
// The same over a given PcscApi (tests).
PcscCause QueryPcscCause(PcscApi& api);

// The cause behind one pcsc-lite result: the values with which pcsc-lite
// reports a service it cannot reach or that went away give kServiceUnreachable,
// SCARD_E_NO_READERS_AVAILABLE gives kNoReader, anything else kNone.
PcscCause PcscCauseOf(long result) noexcept;

// One line naming the cause and how to mend it (Serbian, and the English
// twin); empty for kNone.
const char* PcscCauseText(PcscCause cause) noexcept;
const char* PcscCauseTextEnglish(PcscCause cause) noexcept;

// Notes PcscCauseText of the cause as the failure's cause line
// (errors/FailureCause.h); nothing for kNone. The PC/SC layer calls these
// where it decides a failure, just before it returns or throws the code.
void NotePcscCause(PcscCause cause);
void NotePcscCause(long result);

}  // namespace tarvik
