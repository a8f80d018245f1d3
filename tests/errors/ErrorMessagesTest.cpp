/*
 * Checks the error text lookups against a reference file and fixed examples: the Serbian table for
 * codes 0 to 1262, own codes above it, the English table with its extra ranges, and the mapping of
 * negative library error numbers onto codes 1000 to 1099. Any code without a text must give that
 * language's default string.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "errors/ErrorMessages.h"

namespace tarvik {
namespace {

// Highest code with a Serbian text; 1263 already gives the default.
constexpr ResultCode kLastSlot = 1262;
const std::string kSerbianDefault = "Nedokumentovana greska";
const std::string kEnglishDefault = "Undocumented error";

// Reference copy of the Serbian catalogue, one "code<TAB>text" per line with a
// line break written as the two characters \n. Kept apart from the compiled
// table so that a slip in either one shows up as a mismatch.
std::map<ResultCode, std::string> LoadReferenceCatalogue() {
    // Binary mode keeps the bytes as written; a missing file gives an empty map, which the size
    // assertion below then fails on.
    std::ifstream in(TARVIK_ERRORS_DATA_DIR "/serbian_messages.tsv", std::ios::binary);
    std::map<ResultCode, std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        // Lines without a tab, such as blank ones, are skipped.
        if (tab == std::string::npos) continue;
        std::string text = line.substr(tab + 1);
        // Each two-character escape, backslash then n, becomes a single line break.
        for (std::size_t pos; (pos = text.find("\\n")) != std::string::npos;) {
            text.replace(pos, 2, "\n");
        }
        // std::stoul throws on a line that does not begin with digits, which fails the test; a
        // repeated code keeps its first text because emplace does not overwrite.
        entries.emplace(static_cast<ResultCode>(std::stoul(line.substr(0, tab))), text);
    }
    return entries;
}

TEST(GetErrorMessage, MatchesReferenceCatalogueForEverySlot) {
    const auto reference = LoadReferenceCatalogue();
    ASSERT_EQ(reference.size(), 370u);
    int withEntry = 0;
    // Every code from 0 through 1262 is checked, so a text the compiled table has but the file
    // lacks shows up where the default was expected.
    for (ResultCode code = 0; code <= kLastSlot; ++code) {
        const std::string message = GetErrorMessage(code);
        const auto it = reference.find(code);
        if (it == reference.end()) {
            EXPECT_EQ(message, kSerbianDefault) << "code " << code;
        } else {
            EXPECT_EQ(message, it->second) << "code " << code;
            ++withEntry;
        }
    }
    EXPECT_EQ(withEntry, 370);
}

// Codes of our own: each has both texts, and no code of the catalogue or
// status word passed on as a code can reach them.
TEST(GetErrorMessage, OwnCodesHaveBothTextsOutsideTheCatalogue) {
    const auto reference = LoadReferenceCatalogue();
    const ResultCode own[] = {kUserPinWrongTriesLeft,  kAdminPinWrongTriesLeft,
                              kNewPinRecordNotUpdated, kNewPinCardNotCleared,
                              kOutcomeUnknown,         kUserPinNoTriesLeft,
                              kAdminPinNoTriesLeft};
    for (const ResultCode code : own) {
        SCOPED_TRACE(code);
        // Own codes lie strictly between 1262 and 0x6000.
        EXPECT_GT(code, kLastSlot);
        EXPECT_LT(code, 0x6000u);
        EXPECT_EQ(reference.count(code), 0u);
        EXPECT_NE(std::string(GetErrorMessage(code)), kSerbianDefault);
        EXPECT_NE(std::string(GetErrorMessageEnglish(code)), kEnglishDefault);
    }
    // 1299 and 0x6000 are not own codes, so they fall back to the default.
    EXPECT_EQ(std::string(GetErrorMessage(1299)), kSerbianDefault);
    EXPECT_EQ(std::string(GetErrorMessage(0x6000)), kSerbianDefault);
}

// Texts with a trailing space, a double space or a space after a line break must come back byte
// for byte.
TEST(GetErrorMessage, KeepsSpecialBytes) {
    const struct {
        ResultCode code;
        const char* text;
    } cases[] = {
        {0, "Operacija je uspesno izvrsena"},
        {67, "Svi potrebni podaci nisu ispravno uneti.\nProverite duzinu unetih podataka"},
        {80, "Vreme sertifikata je neispravno:\nsertifikat je istekao ili jos nije postao vazeci"},
        {190,
         "Neispravna duzina sertifikata ili\n Predvidjena duzina sertifikata je manja nego sto je "
         "procitana duzina"},
        {253,
         "Greska pri verifikaciji drugog privatnog kljuca i sertifikata.\nDrugi sertifikat ne "
         "odgovara drugom privatnom kljucu."},
        {320, "Greska pri odredjivanju duzine kljuca iz sertifikata "},
        {321, "Greska pri odredjivanju duzine kljuca iz privatnog kljuca "},
        {1261, "Postoji vise od jednog zapisa tabele  PasswordChanged"},
        {1262, "Greska pri azuriranju tabele PasswordChanged"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(GetErrorMessage(c.code)), c.text) << "code " << c.code;
    }
}

TEST(GetErrorMessage, CodesSharingOneText) {
    // Each group lists codes that must share one text; *begin gives the smallest code, the one the
    // rest are compared against.
    const std::set<std::set<ResultCode>> groups = {{41, 48},        {46, 86},   {282, 284},
                                                   {346, 347, 351}, {406, 424}, {472, 473}};
    for (const auto& group : groups) {
        const std::string first = GetErrorMessage(*group.begin());
        EXPECT_NE(first, kSerbianDefault);
        for (ResultCode code : group) EXPECT_EQ(GetErrorMessage(code), first) << "code " << code;
    }
    EXPECT_STREQ(GetErrorMessage(346), "Greska pri formatiranju kartice");
}

TEST(GetErrorMessage, UndocumentedForGapsAndEverythingAboveTheTable) {
    // 4294967282 is -14 taken as unsigned (2^32 - 14), and 2147483648 is 2^31.
    for (ResultCode code : {6u, 28u, 29u, 33u, 37u, 39u, 58u, 59u, 625u, 1000u, 1099u, 1259u, 1263u,
                            1264u, 65535u, 2147483648u, 4294967282u, 4294967295u}) {
        EXPECT_EQ(GetErrorMessage(code), kSerbianDefault) << "code " << code;
    }
}

TEST(GetErrorMessageEnglish, CoversEverySerbianCodeAndTheExtraFacilities) {
    std::set<ResultCode> expected;
    for (ResultCode code = 0; code <= kLastSlot; ++code) {
        if (GetErrorMessage(code) != kSerbianDefault) expected.insert(code);
    }
    // Inclusive ranges of codes that have an English text but no Serbian one.
    const auto addRange = [&](ResultCode from, ResultCode to) {
        for (ResultCode code = from; code <= to; ++code) expected.insert(code);
    };
    addRange(625, 665);
    addRange(667, 701);
    addRange(703, 717);
    expected.insert({720, 722, 723});
    addRange(730, 732);
    addRange(1000, 1099);
    // 197 = 41 + 35 + 15 + 3 + 3 + 100; the assertion also shows that the extra ranges do not
    // overlap the 370 Serbian codes.
    ASSERT_EQ(expected.size(), 370u + 197u);

    // Runs one past 1262, so the first code after the table is checked for the default.
    for (ResultCode code = 0; code <= kLastSlot + 1; ++code) {
        const std::string message = GetErrorMessageEnglish(code);
        if (expected.count(code) != 0) {
            EXPECT_NE(message, kEnglishDefault) << "code " << code;
            EXPECT_FALSE(message.empty()) << "code " << code;
        } else {
            EXPECT_EQ(message, kEnglishDefault) << "code " << code;
        }
    }
    EXPECT_EQ(GetErrorMessageEnglish(4294967295u), kEnglishDefault);
}

TEST(GetErrorMessageEnglish, FixedTexts) {
    const struct {
        ResultCode code;
        const char* text;
    } cases[] = {
        {0, "Operation is Successfully"},
        {625, "Error in Creating a new registry parameters"},
        {684, "CSCAData Table is not Empty"},
        {730, "Login Begin Error"},
        {731, "Login End Error"},
        {732, "Login Next Error - User Pin or Card Wrong"},
        {1000, "Invalid Authentication"},
        {1092, "Memory allocation Error"},
        {1099, "Not defined error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(GetErrorMessageEnglish(c.code)), c.text) << "code " << c.code;
    }
}

// -99 maps to 1000, counting up to 1046 for -53; -52 is left out and gives 1099; -51 to 0 continue
// at 1047 up to 1098; anything else, such as -100, 1 or INT_MIN, gives 1099.
TEST(LibraryErrorToResult, RangeBoundaries) {
    const struct {
        int error;
        ResultCode code;
    } cases[] = {
        {-99, 1000}, {-98, 1001},  {-53, 1046}, {-52, 1099},     {-51, 1047},     {-1, 1097},
        {0, 1098},   {-100, 1099}, {1, 1099},   {INT_MIN, 1099}, {INT_MAX, 1099},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LibraryErrorToResult(c.error), c.code) << "error " << c.error;
    }
}

TEST(LibraryErrorToResult, LibraryNumbersFillTheBlockWithoutCollisions) {
    // -99..0 except -52 is 99 numbers for the 99 codes 1000..1098.
    std::set<ResultCode> seen;
    for (int error = -99; error <= 0; ++error) {
        if (error == -52) continue;
        const ResultCode code = LibraryErrorToResult(error);
        EXPECT_GE(code, 1000u);
        EXPECT_LE(code, 1098u);
        // Every mapped code must also have an English text.
        EXPECT_NE(GetErrorMessageEnglish(code), kEnglishDefault) << "error " << error;
        seen.insert(code);
    }
    // 99 distinct codes from 99 inputs means no two library numbers share a code.
    EXPECT_EQ(seen.size(), 99u);
}

}  // namespace
}  // namespace tarvik
