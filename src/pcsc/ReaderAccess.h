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

// The step that failed; see ReaderAccess.
enum : PcscStatus {
    kPcscOk = 0,
    kPcscEstablishFailed = 1,
    kPcscListReadersFailed = 2,
    kPcscNoReaderNames = 3,
    kPcscListCardsFailed = 4,
    kPcscLocateFailed = 5,
    kPcscNoCard = 6,
    kPcscFreeFailed = 7,
    kPcscReleaseFailed = 8,
    kPcscReaderNotListed = 9,
    kPcscCardTypeUnknown = 10,
    kPcscChoiceCancelled = 11,
    kPcscStatusChangeFailed = 13,
    kPcscConnectFailed = 19,
    kPcscStatusFailed = 20,
    kPcscDisconnectFailed = 102,
    kPcscOrdinalOutOfRange = 104,
    kPcscOrdinalPastEnd = 105,
};

// PresenceState, the out value of LocateCard.
enum : std::uint32_t {
    kPresenceUndecided = 100,
    kPresenceEmpty = 6,
    kPresenceCard = 15,
};

// At most this many readers are ever looked at (list, location, ordinal).
inline constexpr std::size_t kMaxReaders = 10;

// The single mapping of a PcscStatus to a ResultCode (3->210, 6->1, 9->255,
// 10->260, 11->261, anything else 263).
ResultCode PcscStatusToResult(PcscStatus status) noexcept;

class PcscApi;

// One reader of a listing, and whether it held a card when it was listed.
struct ListedReader {
    std::string name;
    bool hasCard = false;
};

// Short-lived PC/SC operations: each establishes its own context and releases
// it before returning, on every path. At most 10 readers are ever looked at.
// A failed free or release never hides an earlier failure: it only replaces 0.
// A step that fails because the service cannot be reached or has no reader
// notes that cause for the front ends (pcsc/PcscCause.h).
class ReaderAccess {
public:
    ReaderAccess();                       // uses the real pcsc-lite
    explicit ReaderAccess(PcscApi& api);  // tests pass a scripted fake
    // Closes a card that OpenCard left open, so no handle outlives the object.
    virtual ~ReaderAccess();
    ReaderAccess(const ReaderAccess&) = delete;
    ReaderAccess& operator=(const ReaderAccess&) = delete;

    // Names of at most 10 readers in the order the service lists them; names
    // is emptied first. 1 no context, 2 listing failed (a real pcscd also
    // reports no readers this way), 3 the list held no name.
    PcscStatus ListReaders(std::vector<std::string>& names);
    // The same as a multi-string in the caller's buffer: each name with its NUL,
    // then one more NUL. A name that does not fit whole is left out with all
    // after it; nothing is ever written past capacity bytes. Nothing is written
    // when the context or the listing fails.
    PcscStatus ListReaders(char* multiString, std::size_t capacity);
    // The readers as ListReaders names them, each with whether it holds a card
    // now (one status query over all of them). 1, 2, 3 as ListReaders; 5 the
    // status query failed (the readers stay listed, none with a card).
    PcscStatus ListReaderStates(std::vector<ListedReader>& readers);

    // presence: 100 undecided, 6 empty, 15 card present (readerName then names
    // the reader that holds it; an empty readerName means any reader).
    PcscStatus LocateCard(std::uint32_t& presence, std::string& readerName,
                          std::uint32_t timeoutMs);
    // pcsc-lite keeps no card types: a non-empty cardName gives 10; an empty one
    // looks at the readers once as for any card and names the type "U?".
    PcscStatus FindCardByName(const std::string& readerName, const std::string& cardName,
                              std::string& reader, std::string& cardTypeName);
    // selector: low 16 bits returned in low, reader ordinal (signed) in the high
    // 16 bits. Ordinal 11 means no particular reader (empty name); outside
    // 0..11 gives 104; an ordinal past the listed readers gives 105.
    PcscStatus FindReaderByOrdinal(std::uint32_t selector, std::uint16_t& low,
                                   std::int16_t& ordinal, std::string& name);
    // LocateCard, then a context and a shared connection kept in the object.
    PcscStatus OpenCard(const std::string& readerName);
    // Ends what OpenCard opened (the card is left as it is).
    PcscStatus CloseCard();
    // ATR of the card in the reader as lower-case hex pairs separated by blanks;
    // an ATR of length 0 gives the empty text, one longer than 32 bytes 20.
    PcscStatus ReadAtrText(std::string& text, const std::string& readerName);

    const std::string& ReaderName() const { return readerName_; }
    const std::string& AtrText() const { return atrText_; }

    // Written by the token backend's ATR-to-module lookup.
    std::string moduleName;

private:
    PcscApi* api_;
    std::intptr_t context_ = 0;
    std::intptr_t card_ = 0;
    bool cardOpen_ = false;
    std::string readerName_;
    std::string atrText_;
};

// ReadAtrText through a fresh ReaderAccess; a non-zero status is thrown as a
// CardException carrying PcscStatusToResult(status). length = text.size().
void GetAtrText(const std::string& readerName, std::string& text, std::size_t& length);
// The same over a given PcscApi (tests).
void GetAtrText(PcscApi& api, const std::string& readerName, std::string& text,
                std::size_t& length);

}  // namespace tarvik
