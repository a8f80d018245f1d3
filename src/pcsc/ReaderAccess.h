#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/ResultCode.h"

namespace tarvik {

// Small status of the short-lived PC/SC operations (0 = success); only
// PcscStatusToResult turns it into a ResultCode.
using PcscStatus = std::uint32_t;

// The single mapping of a PcscStatus to a ResultCode (3->210, 6->1, 9->255,
// 10->260, 11->261, anything else 263).
ResultCode PcscStatusToResult(PcscStatus status) noexcept;

class PcscApi;

// Short-lived PC/SC operations: each establishes its own context and releases
// it before returning. At most 10 readers are ever looked at.
class ReaderAccess {
public:
    ReaderAccess();                         // uses the real pcsc-lite
    explicit ReaderAccess(PcscApi& api);    // tests pass a scripted fake
    virtual ~ReaderAccess();

    // Names of at most 10 readers in the order the service lists them.
    PcscStatus ListReaders(std::vector<std::string>& names);
    // presence: 100 undecided, 6 empty, 15 card present (readerName then names
    // the reader that holds it; an empty readerName means any reader).
    PcscStatus LocateCard(std::uint32_t& presence, std::string& readerName, std::uint32_t timeoutMs);
    // ATR of the card in the reader as lower-case hex pairs separated by blanks.
    PcscStatus ReadAtrText(std::string& text, const std::string& readerName);

    // Written by the token backend's ATR-to-module lookup.
    std::string moduleName;

    // (further operations: FindCardByName, FindReaderByOrdinal, OpenCard, CloseCard)

private:
    PcscApi* api_;
};

// ReadAtrText through a fresh ReaderAccess; a non-zero status is thrown as a
// CardException carrying PcscStatusToResult(status).
void GetAtrText(const std::string& readerName, std::string& text, std::size_t& length);

}  // namespace tarvik
