// ReaderAccess over the scripted fake: reader counts, names and failures that
// a real pcscd with the virtual reader cannot produce.
#include <gtest/gtest.h>

#include <cstring>

#include "FakePcscApi.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik {
namespace {

using test::FakePcscApi;

// Calls GetAtrText over the fake and returns the code of a thrown SecurityException or kSuccess;
// the text is left in the caller's string and the length is dropped.
ResultCode AtrCode(FakePcscApi& api, const std::string& reader, std::string& text) {
    std::size_t length = 0;
    try {
        GetAtrText(api, reader, text, length);
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return kSuccess;
}

// Every context released and every list freed, whatever the path.
void ExpectNothingHeld(const FakePcscApi& api) {
    // Each count must be back at zero: contexts established, reader lists handed out and cards
    // connected by the fake but not yet given back.
    EXPECT_EQ(api.contexts, 0);
    EXPECT_EQ(api.lists, 0);
    EXPECT_EQ(api.cards, 0);
}

// Builds count readers named "Reader 0", "Reader 1" and so on, each without a card and with an
// empty ATR.
std::vector<FakePcscApi::Reader> NumberedReaders(int count) {
    std::vector<FakePcscApi::Reader> readers;
    for (int i = 0; i < count; ++i) readers.push_back({"Reader " + std::to_string(i), false, {}});
    return readers;
}

TEST(ReaderAccessFake, NoReadersAtAllIsAnEmptyListAnd210) {
    FakePcscApi api;
    ReaderAccess access(api);
    std::vector<std::string> names{"stale"};
    // With no readers the vector form reports kPcscNoReaderNames and clears the vector, dropping
    // the stale entry.
    EXPECT_EQ(access.ListReaders(names), kPcscNoReaderNames);
    EXPECT_TRUE(names.empty());
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(access.ListReaders(buffer, sizeof buffer), kPcscNoReaderNames);
    // The char form writes one terminator into the 8-byte buffer and nothing else, so buffer[1]
    // keeps its 'x'.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    std::string text;
    // GetAtrText reports the same empty reader list as kNoReaders.
    EXPECT_EQ(AtrCode(api, "", text), kNoReaders);
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, ListingFailureWritesNothingAndGives263) {
    FakePcscApi api;
    api.readers = NumberedReaders(1);
    // The listing is scripted to fail; each of the three operations below lists readers first and
    // meets that failure.
    api.Fail("ListReaders", SCARD_E_NO_READERS_AVAILABLE, 3);
    ReaderAccess access(api);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(access.ListReaders(buffer, sizeof buffer), kPcscListReadersFailed);
    // A failed listing leaves the caller's buffer as it was.
    EXPECT_EQ(buffer[0], 'x');
    std::uint32_t presence = 77;
    std::string name;
    EXPECT_EQ(access.LocateCard(presence, name, 0), kPcscListReadersFailed);
    // presence keeps its 77: nothing is written when the listing fails.
    EXPECT_EQ(presence, 77u);
    std::string text;
    EXPECT_EQ(AtrCode(api, "Reader 0", text), kPcscFailed);
    ExpectNothingHeld(api);
    // A listing that failed handed out no memory, so FreeMemory is never called.
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "FreeMemory"), 0);
}

TEST(ReaderAccessFake, TwelveReadersOnlyTheFirstTenAreSeen) {
    FakePcscApi api;
    api.readers = NumberedReaders(12);
    // Index 10 lies beyond the ten readers that are examined, so its card is never seen.
    api.readers[10].card = true;  // the eleventh reader
    ReaderAccess access(api);

    std::vector<std::string> names;
    ASSERT_EQ(access.ListReaders(names), kPcscOk);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "Reader 0");
    EXPECT_EQ(names.back(), "Reader 9");

    std::uint32_t presence = 0;
    std::string name;
    ASSERT_EQ(access.LocateCard(presence, name, 0), kPcscOk);
    // The only card is in the eleventh reader, so the search over ten finds none and leaves the
    // name empty.
    EXPECT_EQ(presence, kPresenceEmpty);
    EXPECT_EQ(name, "");
    // Every status query covered exactly ten reader states, never all twelve.
    for (DWORD count : api.statusChangeCounts) EXPECT_EQ(count, 10u);

    std::string text;
    EXPECT_EQ(AtrCode(api, "Reader 10", text), kReaderNotFound);
    std::uint16_t low = 0;
    std::int16_t ordinal = 0;
    // The selector carries the ordinal in its upper 16 bits: 10u << 16 is 0x000A0000, ordinal 10,
    // one past the last of the ten listed readers.
    EXPECT_EQ(access.FindReaderByOrdinal(10u << 16, low, ordinal, name), kPcscOrdinalPastEnd);
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, EmptyNamePicksTheFirstReaderWithACard) {
    FakePcscApi api;
    api.readers = NumberedReaders(3);
    // Two readers hold cards; the search takes the first in list order, Reader 1.
    api.readers[1].card = true;
    api.readers[2].card = true;
    api.readers[1].atr = {0x3B, 0x68};
    ReaderAccess access(api);
    std::uint32_t presence = 0;
    std::string name;
    ASSERT_EQ(access.LocateCard(presence, name, 0), kPcscOk);
    EXPECT_EQ(presence, kPresenceCard);
    EXPECT_EQ(name, "Reader 1");

    std::string text;
    ASSERT_EQ(access.ReadAtrText(text, ""), kPcscOk);
    // Each ATR byte becomes two lowercase hex digits, with single spaces between bytes.
    EXPECT_EQ(text, "3b 68");
    // ReaderName keeps the reader that the empty name resolved to.
    EXPECT_EQ(access.ReaderName(), "Reader 1");
    ExpectNothingHeld(api);
}

// Which readers hold a card, from one status query over the first ten; when
// that query fails the names stay listed, none with a card.
TEST(ReaderAccessFake, ReaderStatesSayWhichReadersHoldACard) {
    FakePcscApi api;
    api.readers = NumberedReaders(12);
    // Cards sit in readers 1, 9 and 11; reader 11 lies past the first ten and is reported as
    // absent from the result.
    for (int i : {1, 9, 11}) api.readers[static_cast<std::size_t>(i)].card = true;
    ReaderAccess access(api);
    // The stale entry is replaced, not kept alongside the new results.
    std::vector<ListedReader> readers{{"stale", true}};
    ASSERT_EQ(access.ListReaderStates(readers), kPcscOk);
    // kMaxReaders entries, Reader 0 to Reader 9, the same ten that the single status query covers.
    ASSERT_EQ(readers.size(), kMaxReaders);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(readers[i].name, "Reader " + std::to_string(i));
        EXPECT_EQ(readers[i].hasCard, i == 1 || i == 9) << i;
    }
    EXPECT_EQ(api.statusChangeCounts, std::vector<DWORD>{10});

    // With the status query failing, the names are still listed but every hasCard is false.
    api.Fail("GetStatusChange", SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(access.ListReaderStates(readers), kPcscLocateFailed);
    ASSERT_EQ(readers.size(), kMaxReaders);
    for (const auto& reader : readers) EXPECT_FALSE(reader.hasCard);

    api.Fail("ListReaders", SCARD_E_NO_READERS_AVAILABLE);
    // A listing failure empties the vector entirely.
    EXPECT_EQ(access.ListReaderStates(readers), kPcscListReadersFailed);
    EXPECT_TRUE(readers.empty());
    ExpectNothingHeld(api);
}

// A failed free or release replaces only a success, never an earlier failure.
TEST(ReaderAccessFake, FailingFreeOrReleaseNeverHidesAnEarlierFailure) {
    struct Case {
        const char* what;
        int readers;
        const char* reader;
        const char* failing;
        PcscStatus expected;
    };
    // A cleanup failure decides the status only when the search itself succeeded; with no names or
    // an unknown reader, the search's own status is kept.
    const Case cases[] = {
        {"success, free fails", 2, "", "FreeMemory", kPcscFreeFailed},
        {"success, release fails", 2, "", "ReleaseContext", kPcscReleaseFailed},
        {"no names, free fails", 0, "", "FreeMemory", kPcscNoReaderNames},
        {"no names, release fails", 0, "", "ReleaseContext", kPcscNoReaderNames},
        {"unknown reader, free fails", 2, "Elsewhere", "FreeMemory", kPcscReaderNotListed},
        {"unknown reader, release fails", 2, "Elsewhere", "ReleaseContext", kPcscReaderNotListed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePcscApi api;
        api.readers = NumberedReaders(c.readers);
        api.Fail(c.failing, SCARD_E_INVALID_HANDLE);
        ReaderAccess access(api);
        std::uint32_t presence = 0;
        // A non-empty name asks for that reader; "Elsewhere" is not among the listed names.
        std::string name = c.reader;
        EXPECT_EQ(access.LocateCard(presence, name, 0), c.expected);
        ExpectNothingHeld(api);
    }
    // A failed status query stays the answer when the release fails too.
    FakePcscApi api;
    api.readers = NumberedReaders(1);
    api.Fail("GetStatusChange", SCARD_E_INVALID_HANDLE);
    api.Fail("ReleaseContext", SCARD_E_INVALID_HANDLE);
    ReaderAccess access(api);
    std::uint32_t presence = 0;
    std::string name;
    EXPECT_EQ(access.LocateCard(presence, name, 0), kPcscLocateFailed);
    // After a failed status query, presence is set to kPresenceUndecided rather than empty or
    // card.
    EXPECT_EQ(presence, kPresenceUndecided);
    ExpectNothingHeld(api);
    // And ListReaders: the listing failure, not the release failure.
    api.Fail("ListReaders", SCARD_E_NO_SERVICE);
    api.Fail("ReleaseContext", SCARD_E_INVALID_HANDLE);
    std::vector<std::string> names;
    EXPECT_EQ(access.ListReaders(names), kPcscListReadersFailed);
    api.Fail("FreeMemory", SCARD_E_INVALID_HANDLE);
    // A FreeMemory failure after a good listing gives kPcscFreeFailed, yet the one listed name is
    // still delivered.
    EXPECT_EQ(access.ListReaders(names), kPcscFreeFailed);
    EXPECT_EQ(names.size(), 1u);
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, LongReaderNamesAreNeverCut) {
    FakePcscApi api;
    const std::string longName(300, 'R');
    // Both names are 301 characters and share their first 300; only the second holds a card.
    api.readers = {{longName + "A", false, {}}, {longName + "B", true, {0x3B}}};
    ReaderAccess access(api);
    std::uint32_t presence = 0;
    std::string name;
    ASSERT_EQ(access.LocateCard(presence, name, 0), kPcscOk);
    EXPECT_EQ(name, longName + "B");
    // The first 255 characters name both readers: no match, no other card.
    std::string text;
    // A 255-character prefix matches neither full name exactly, so kReaderNotFound is returned and
    // no other reader's card is read.
    EXPECT_EQ(AtrCode(api, longName.substr(0, 255), text), kReaderNotFound);

    // A buffer with room for the first name only holds it whole and stops there.
    std::vector<char> buffer(longName.size() + 2 + 100, 'x');
    // The capacity is 303 bytes: 301 for the name, a terminator at index 301 and the closing empty
    // name at index 302; the byte at 303 stays 'x'.
    ASSERT_EQ(access.ListReaders(buffer.data(), longName.size() + 3), 0u);
    EXPECT_EQ(std::string(buffer.data()), longName + "A");
    EXPECT_EQ(buffer[longName.size() + 2], '\0');
    EXPECT_EQ(buffer[longName.size() + 3], 'x');
    // Too small even for the first name: an empty list, within bounds.
    ASSERT_EQ(access.ListReaders(buffer.data(), 10), kPcscOk);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'R');
}

TEST(ReaderAccessFake, AtrTextForms) {
    struct Case {
        std::vector<BYTE> atr;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},  // a defined empty text, not what the buffer held
        {{0x3B}, "3b"},
        {{0x3B, 0xFF, 0x0A}, "3b ff 0a"},
        {std::vector<BYTE>(32, 0xAB), nullptr},
    };
    for (const auto& c : cases) {
        FakePcscApi api;
        api.readers = {{"R", true, c.atr}};
        ReaderAccess access(api);
        std::string text = "left over";
        ASSERT_EQ(access.ReadAtrText(text, "R"), kPcscOk);
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        } else {
            // 32 bytes give 32 pairs of hex digits plus 31 spaces: 64 + 31 = 95 characters.
            EXPECT_EQ(text.size(), 32u * 3 - 1);
        }
        ExpectNothingHeld(api);
    }
    FakePcscApi api;
    // A 33-byte ATR does not fit the status buffer and is refused with kPcscStatusFailed.
    api.readers = {{"R", true, std::vector<BYTE>(33, 0x3B)}};
    ReaderAccess access(api);
    std::string text;
    EXPECT_EQ(access.ReadAtrText(text, "R"), kPcscStatusFailed);
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, ResetCardIsReconnectedOnceThenGives20IfStillFailing) {
    FakePcscApi api;
    api.readers = {{"R", true, {0x3B, 0x68}}};
    // Status reports a reset card twice; only one Reconnect is tried, so the second report stands
    // as kPcscStatusFailed.
    api.Fail("Status", SCARD_W_RESET_CARD, 2);
    ReaderAccess access(api);
    std::string text;
    EXPECT_EQ(access.ReadAtrText(text, "R"), kPcscStatusFailed);
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "Reconnect"), 1);
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, OpenAndCloseCardFailures) {
    FakePcscApi api;
    api.readers = {{"R", true, {0x3B}}, {"E", false, {}}};
    ReaderAccess access(api);
    // A listed reader without a card gives kPcscNoCard.
    EXPECT_EQ(access.OpenCard("E"), kPcscNoCard);
    api.Fail("Connect", SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(access.OpenCard("R"), kPcscConnectFailed);
    api.Fail("Connect", SCARD_E_SHARING_VIOLATION);
    // The ReleaseContext results are returned in order: the first call succeeds and the second
    // fails.
    api.results["ReleaseContext"] = {SCARD_S_SUCCESS,
                                     SCARD_E_INVALID_HANDLE};  // LocateCard's, then OpenCard's
    EXPECT_EQ(access.OpenCard("R"), kPcscReleaseFailed);
    ExpectNothingHeld(api);

    ASSERT_EQ(access.OpenCard("R"), kPcscOk);
    api.Fail("Disconnect", SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(access.CloseCard(), kPcscDisconnectFailed);
    // After the failed Disconnect the card is no longer held, so a second CloseCard succeeds and
    // the counts are back at zero.
    EXPECT_EQ(access.CloseCard(), kPcscOk);
    ExpectNothingHeld(api);

    // An object destroyed with the card still open closes it.
    {
        // Goes out of scope with the card open; the destructor closes it, as the following check
        // confirms.
        ReaderAccess other(api);
        ASSERT_EQ(other.OpenCard("R"), kPcscOk);
    }
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, ReaderByOrdinal) {
    FakePcscApi api;
    api.readers = NumberedReaders(3);
    ReaderAccess access(api);
    struct Case {
        std::int32_t ordinal;
        PcscStatus status;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, "Reader 0"},
        {2, 0, "Reader 2"},
        {11, 0, ""},
        {3, kPcscOrdinalPastEnd, "unchanged"},
        {-1, kPcscOrdinalOutOfRange, "unchanged"},
        {12, kPcscOrdinalOutOfRange, "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ordinal);
        std::uint16_t low = 0;
        std::int16_t ordinal = 0;
        std::string name = "unchanged";
        // Packs the ordinal above the low word: ordinal 2 gives 0x0002BEEF, and -1 gives
        // 0xFFFFBEEF, which reads back as int16 -1.
        const std::uint32_t selector = (static_cast<std::uint32_t>(c.ordinal) << 16) | 0xBEEFu;
        EXPECT_EQ(access.FindReaderByOrdinal(selector, low, ordinal, name), c.status);
        // The low word and the ordinal are written back in every case, even when the status is a
        // failure; the name changes only on success.
        EXPECT_EQ(low, 0xBEEF);
        EXPECT_EQ(ordinal, c.ordinal);
        EXPECT_EQ(name, c.name);
    }
    ExpectNothingHeld(api);
}

TEST(ReaderAccessFake, StatusToResult) {
    const std::pair<PcscStatus, ResultCode> cases[] = {
        {3, 210}, {6, 1},   {9, 255}, {10, 260}, {11, 261},
        {0, 263}, {1, 263}, {2, 263}, {20, 263}, {105, 263},
    };
    // Only 3, 6, 9, 10 and 11 get codes of their own here; the other statuses tested, 0 included,
    // map to 263.
    for (const auto& [status, code] : cases) EXPECT_EQ(PcscStatusToResult(status), code) << status;
}

}  // namespace
}  // namespace tarvik
