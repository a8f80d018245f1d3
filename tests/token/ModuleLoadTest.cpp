/*
 * Tests how the token module singleton loads a PKCS#11 module for the card in the fixture's
 * reader. It picks a module by the card's ATR through the module table and the settings' path map,
 * falls back to a later table row, refuses module files by path form and permissions, maps PC/SC
 * statuses, and chooses a slot by its composed name. Each test prepares the fixture's ATR stub,
 * settings and test-token state (written with Save()) and then calls SelectModule or a TokenCard
 * query. It then checks the result code and the module calls the test token logged. Looping tests
 * call ReleaseModule and SetReaderName before each case so every case starts with no module loaded
 * and the fixture's reader set.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TokenFixture.h"
#include "errors/CatalogueCodes.h"
#include "errors/FailureCause.h"
#include "token/ModuleTable.h"

namespace tarvik::test {
namespace {

// An empty subclass, so these tests run under their own suite name on TokenTest's setup.
class ModuleLoadTest : public TokenTest {};

// Per the table order the RefusalCauseFollowsTheFallback test relies on, gclib.dll is tried first
// and pk2priv.dll second.
constexpr const char* kRow3Atr = "3B A7 00 40 18 80 65 A2 08 01 01 52";  // rows 3 and 4
// The tests below map this ATR only through aetpkss1.dll. With no later row to fall back to, a
// failed load returns the load's own code rather than kNoModuleForCard.
constexpr const char* kRow12Atr = "3b 7b 94 00 00 80 65 b0 83 01 03 74 83 00 90 00";

TEST_F(ModuleLoadTest, ChoosesTheModuleByAtrIgnoringLetterCase) {
    Save();
    // Lower-case hex, and not byte for byte equal to kRow3Atr, yet the table still resolves it to
    // gclib.dll.
    atr.atr = "3b a7 00 40 18 80 65 a2 09 01 03 52";
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    EXPECT_EQ(TokenModule::Instance().ModuleFileName(), "gclib.dll");
    // The chosen module name and the reader are handed back to the ATR stub, which records them
    // for these checks.
    EXPECT_EQ(atr.noted, "gclib.dll");
    EXPECT_EQ(atr.lastReader, kReader);
    // CardSerial is a character buffer read as a C string, so it must be NUL-terminated after the
    // load.
    EXPECT_EQ(std::string(TokenModule::Instance().CardSerial().data()), kSerial);
    // Loading leaves the module loaded but finalised.
    const auto calls = Calls();
    // Guards the back() call below: an empty log would mean the module was never called.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "C_Finalize");
}

TEST_F(ModuleLoadTest, FallsBackToTheSecondModuleOfTheSameAtr) {
    Save();
    Settings settings = CurrentSettings();
    // Only the first row's module loses its mapping; pk2priv.dll keeps the path the fixture's
    // settings give it.
    settings.modulePaths.erase("gclib.dll");
    SetCurrentSettings(settings);
    atr.atr = kRow3Atr;
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    EXPECT_EQ(TokenModule::Instance().ModuleFileName(), "pk2priv.dll");
    // One read for the first row and one more before the fallback row is tried.
    EXPECT_EQ(atr.reads, 2);  // the ATR is read again for the fallback row
}

TEST_F(ModuleLoadTest, FirstModuleWinsWhenItLoads) {
    Save();
    atr.atr = kRow3Atr;
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    EXPECT_EQ(TokenModule::Instance().ModuleFileName(), "gclib.dll");
    // With the first module loading, the fallback path and its second ATR read never run.
    EXPECT_EQ(atr.reads, 1);
}

TEST_F(ModuleLoadTest, LoadFailureWithoutLaterRowGives151AndRow12GivesTheLoadCode) {
    Save();
    // An empty Settings maps no module name to a path, so every row's load fails.
    SetCurrentSettings(Settings{});  // nothing mapped: no module can be loaded
    atr.atr = kRow3Atr;
    // Row 3 has a later row, so exhausting the rows gives 151 rather than a load code.
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kNoModuleForCard);
    atr.atr = kRow12Atr;
    // The same failure on a row with no successor reports the load's own code.
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kModuleNotLoaded);
    EXPECT_FALSE(TokenModule::Instance().HasModule());
}

// Covers both an ATR no row matches and a PC/SC error from reading the ATR.
TEST_F(ModuleLoadTest, UnknownAtrGives151AndReaderStatusIsMapped) {
    Save();
    atr.atr = "3b 00";
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kNoModuleForCard);
    // A nonzero status from the ATR read is mapped, here 6 to kCardAbsent, before any table
    // lookup.
    atr.status = 6;
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kCardAbsent);
    // Neither case reaches a module, so the test token logs no calls.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ModuleLoadTest, MapsPcscStatus) {
    // Listed statuses map to fixed codes. The last three rows show unlisted values, including the
    // largest 32-bit one, all falling to 263.
    const std::pair<PcscStatus, ResultCode> cases[] = {
        {0, 0},    {3, 210},   {6, 1},     {9, 255}, {10, 260},  {11, 261},
        {21, 151}, {104, 262}, {105, 262}, {2, 263}, {100, 263}, {0xFFFFFFFF, 263}};
    for (const auto& [status, code] : cases) {
        // The status is streamed so a failing row names its input.
        EXPECT_EQ(TokenModule::MapPcscStatus(status), code) << status;
    }
}

// A module name is only ever a key into the settings: relative paths, bare
// names and missing entries never reach the loader.
TEST_F(ModuleLoadTest, OnlyAbsoluteConfiguredPathsAreLoaded) {
    Save();
    atr.atr = kRow12Atr;
    for (const char* path :
         {"", "libtarvik-testtoken.so", "./libtarvik-testtoken.so", "relative/dir/module.so"}) {
        Settings settings;
        // In turn: empty, a bare library name, a relative path with "./", and a relative path with
        // folders.
        settings.modulePaths["aetpkss1.dll"] = path;
        SetCurrentSettings(settings);
        EXPECT_EQ(TokenModule::Instance().SelectModule(), kModuleNotLoaded) << path;
    }
    // No case reached the dynamic loader, so the test token logged nothing.
    EXPECT_TRUE(Calls().empty());
}

// A module file that others could change or swap is never opened: the load
// fails with 2 and the reason travels as the failure's cause line. Each case
// is a fresh copy of the test module, so "never opened" can be asked of the
// dynamic loader itself.
TEST_F(ModuleLoadTest, ModulesOthersMayChangeAreRefusedWithTheReason) {
    Save();
    atr.atr = kRow12Atr;
    // Only root can hand a file to another owner, so the ownership case is added only then.
    const bool root = geteuid() == 0;
    int copies = 0;
    // A copy of the test module at dir/<folder>/m<n>.so, with the given modes.
    const auto copy = [&](const std::string& folder, mode_t folderMode, mode_t fileMode) {
        const std::string where = dir + "/" + folder;
        std::filesystem::create_directories(where);
        // Modes are set with chmod after creation, so the umask cannot weaken the write bits under
        // test.
        chmod(where.c_str(), folderMode);
        const std::string path = where + "/m" + std::to_string(++copies) + ".so";
        std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, path);
        chmod(path.c_str(), fileMode);
        return path;
    };
    // Every cause line starts with this prefix followed by the module path.
    const std::string prefix = "Biblioteka PKCS#11 ";
    struct Case {
        std::string path;
        std::string cause;  // after the path; "" = loaded
    };
    // In order: a 0755 file in a 0755 folder loads; group-writable (0775) and other-writable
    // (0757) files are refused; a 0777 folder is refused; a clean file whose grandparent is
    // writable gets its cause set below.
    std::vector<Case> cases = {
        {copy("good", 0755, 0755), ""},
        {copy("good", 0755, 0775), " se ne ucitava: datoteku mogu da menjaju i drugi korisnici."},
        {copy("good", 0755, 0757), " se ne ucitava: datoteku mogu da menjaju i drugi korisnici."},
        {copy("open", 0777, 0755),
         " se ne ucitava: direktorijum " + dir + "/open mogu da menjaju i drugi korisnici."},
        {copy("group/inner", 0755, 0755), ""},
    };
    // Made group-writable only after the copy, because create_directories created it with the
    // default mode. This shows the check walks up past the file's own folder.
    chmod((dir + "/group").c_str(), 0775);  // the folder above the folder
    cases.back().cause =
        " se ne ucitava: direktorijum " + dir + "/group mogu da menjaju i drugi korisnici.";
    const std::string fifo = dir + "/good/fifo.so";
    // A FIFO under an acceptable folder isolates the "not a regular file" refusal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    cases.push_back({fifo, " se ne ucitava: nije obicna datoteka."});
    if (root) {
        const std::string other = copy("good", 0755, 0755);
        // The copy belongs to an owner other than root or the running user. Its folders and modes
        // are acceptable, so only ownership can refuse it.
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        cases.push_back(
            {other,
             " se ne ucitava: vlasnik datoteke nije root ni korisnik koji pokrece program."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Settings settings;
        settings.modulePaths["aetpkss1.dll"] = c.path;
        SetCurrentSettings(settings);
        // Unload and restore the reader so each case is a fresh load.
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        // Clears any cause left over, so TakeFailureCause reports only this case's load.
        WithdrawFailureCause();
        const ResultCode code = TokenModule::Instance().SelectModule();
        if (c.cause.empty()) {
            EXPECT_EQ(code, kSuccess);
            EXPECT_EQ(TakeFailureCause(), "");
            continue;
        }
        EXPECT_EQ(code, kModuleNotLoaded);
        EXPECT_EQ(TakeFailureCause(), prefix + c.path + c.cause);
        // Not for the FIFO: even this question opens the file, and would block.
        if (c.path != fifo) {
            // RTLD_NOLOAD returns null when the library is not already loaded. This proves the
            // refused file never reached dlopen.
            EXPECT_EQ(dlopen(c.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        }
    }
}

// Where the table's fallback row serves the card, a refused first module
// leaves no cause behind; where none does, the code is 151 (the table's rule)
// and the first refusal is the cause shown.
TEST_F(ModuleLoadTest, RefusalCauseFollowsTheFallback) {
    Save();
    atr.atr = kRow3Atr;  // gclib.dll, then pk2priv.dll
    const std::string open = dir + "/open";
    std::filesystem::create_directories(open);
    // World-writable, so both copies placed here are refused for their folder.
    chmod(open.c_str(), 0777);
    const std::string refused1 = open + "/gclib.so";
    const std::string refused2 = open + "/pk2priv.so";
    std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, refused1);
    std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, refused2);
    const std::string cause = "Biblioteka PKCS#11 " + refused1 + " se ne ucitava: direktorijum " +
                              open + " mogu da menjaju i drugi korisnici.";

    Settings settings;
    settings.modulePaths["gclib.dll"] = refused1;
    // The first row's module is refused and the second is the real test module, so the fallback
    // succeeds.
    settings.modulePaths["pk2priv.dll"] = TARVIK_TESTTOKEN_MODULE;
    SetCurrentSettings(settings);
    WithdrawFailureCause();
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    EXPECT_EQ(TokenModule::Instance().ModuleFileName(), "pk2priv.dll");
    // The first row's refusal is not reported when a later row served the card.
    EXPECT_EQ(TakeFailureCause(), "");

    // Unload and restore the reader before the second load.
    TokenModule::Instance().ReleaseModule();
    TokenModule::Instance().SetReaderName(kReader);
    // Now both rows are refused. The code is the table's 151, and the cause is the first refusal,
    // naming gclib.so, not the last.
    settings.modulePaths["pk2priv.dll"] = refused2;
    SetCurrentSettings(settings);
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kNoModuleForCard);
    EXPECT_EQ(TakeFailureCause(), cause);
}

TEST_F(ModuleLoadTest, EntryAndInitialisationFailures) {
    atr.atr = kRow12Atr;
    Settings settings = CurrentSettings();
    // This library has no C_GetFunctionList, so its load stops at the entry lookup.
    settings.modulePaths["aetpkss1.dll"] = TARVIK_NOENTRY_MODULE;
    SetCurrentSettings(settings);
    Save();
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kModuleEntryMissing);

    settings.modulePaths["aetpkss1.dll"] = TARVIK_TESTTOKEN_MODULE;
    SetCurrentSettings(settings);
    // The test module reads this variable and makes C_GetFunctionList fail. It is unset again so
    // later steps get a working list.
    setenv("TARVIK_TESTTOKEN_GETLIST_RV", "5", 1);
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kFunctionListFailed);
    unsetenv("TARVIK_TESTTOKEN_GETLIST_RV");

    // A failing C_Initialize. The log is cleared so the finalize count covers only this load.
    AddFault("C_Initialize", "6");
    Save();
    ClearLog();
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kCardInitFailed);
    EXPECT_EQ(CountCalls("C_Finalize"), 0);  // a failed initialisation is not finalised

    state.faults.clear();
    // A C_Initialize that throws ends as kExceptionOccurred, and no module is kept.
    AddFault("C_Initialize", "throw");
    Save();
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kExceptionOccurred);
    EXPECT_FALSE(TokenModule::Instance().HasModule());

    state.faults.clear();
    // Already-initialised is accepted as success, so a module initialised before does not block
    // the load.
    AddFault("C_Initialize", "191");  // CKR_CRYPTOKI_ALREADY_INITIALIZED
    Save();
    EXPECT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
}

// One slot-choosing case: the token's slots, which of them hold a token, the reader name to match,
// and the expected result.
struct SlotCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> slots;  // manufacturer, description
    std::vector<bool> present;
    std::string reader;
    ResultCode expected;
    // Counts absent slots too, as it indexes state.slots.
    int chosen;  // index among all slots, when expected is 0
};

TEST_F(ModuleLoadTest, ChoosesTheSlotByItsComposedName) {
    // The cases show the rules. A single slot with a token is taken whatever the name. An empty
    // name takes the first slot. Otherwise the name must match, ignoring case, the tail of
    // "manufacturer description": "Reader 1" does not match "A Reader 10". With an empty
    // manufacturer there is no leading blank to match.
    const SlotCase cases[] = {
        {"no slots", {}, {}, kReader, kNoReaders, 0},
        {"no token",
         {{"A", "Reader 0"}, {"B", "Reader 1"}},
         {false, false},
         "Reader 1",
         kCardAbsent,
         0},
        {"one token slot whatever the name",
         {{"A", "Reader 0"}, {"B", "Reader 1"}},
         {false, true},
         "Other",
         kSuccess,
         1},
        {"empty name takes the first",
         {{"A", "Reader 0"}, {"B", "Reader 1"}},
         {true, true},
         "",
         kSuccess,
         0},
        {"tail match",
         {{"A", "Reader 0"}, {"B", "Reader 1"}},
         {true, true},
         "Reader 1",
         kSuccess,
         1},
        {"case blind",
         {{"A", "Reader 0"}, {"B", "Reader 1"}},
         {true, true},
         "rEADER 1",
         kSuccess,
         1},
        {"manufacturer and description",
         {{"Maker", "Reader 0"}, {"Maker", "Reader 1"}},
         {true, true},
         "maker reader 0",
         kSuccess,
         0},
        {"whole composed name only as tail",
         {{"Maker", "Reader 0"}, {"Maker", "Reader 1"}},
         {true, true},
         "Maker Reader",
         kReaderNotFound,
         0},
        {"1 against 10",
         {{"A", "Reader 10"}, {"B", "Reader 11"}},
         {true, true},
         "Reader 1",
         kReaderNotFound,
         0},
        {"name longer than the slot",
         {{"", "R 1"}, {"", "R 2"}},
         {true, true},
         "Long R 1",
         kReaderNotFound,
         0},
        {"empty manufacturer",
         {{"", "Reader 0"}, {"", "Reader 1"}},
         {true, true},
         " Reader 1",
         kReaderNotFound,
         0},
        {"skips absent slots",
         {{"A", "X"}, {"B", "Reader 1"}, {"C", "Reader 1"}},
         {true, false, true},
         "Reader 1",
         kSuccess,
         2},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(c.reader);
        // The token state is rebuilt for each case, so no slot or fault carries over.
        state = tt::TokenState{};
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            // Distinct serials let the check below tell which slot was chosen.
            std::string serial = "SERIAL-" + std::to_string(i);
            state.slots.push_back(Slot(c.slots[i].first, c.slots[i].second, serial.c_str()));
            state.slots.back().present = c.present[i];
        }
        Save();
        ASSERT_EQ(TokenModule::Instance().SelectModule(), c.expected);
        if (c.expected == kSuccess) {
            // The serial comes back padded with blanks to 16 characters. For example, "SERIAL-2"
            // (8 characters) is compared with "SERIAL-2" followed by 8 blanks.
            EXPECT_EQ(std::string(TokenModule::Instance().CardSerial().data()),
                      state.slots[c.chosen].serial +
                          std::string(16 - state.slots[c.chosen].serial.size(), ' '));
        } else {
            // A failed slot choice leaves no module loaded.
            EXPECT_FALSE(TokenModule::Instance().HasModule());
        }
    }
}

TEST_F(ModuleLoadTest, TokenInformationFailures) {
    struct Case {
        const char* name;
        bool recognized;
        const char* fault;
        ResultCode expected;
    } cases[] = {
        {"not recognised", false, nullptr, kTokenNotRecognized},
        {"not present", true, "e0", kCardAbsent},
        {"other error", true, "30", kTokenInfoFailed},
        {"exception", true, "throw", kTokenInfoFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = DefaultState();
        // An unrecognised token fails without a fault being needed.
        state.slots[0].recognized = c.recognized;
        if (c.fault != nullptr) AddFault("C_GetTokenInfo", c.fault);
        Save();
        ClearLog();
        EXPECT_EQ(TokenModule::Instance().SelectModule(), c.expected);
        // Each of these failures happens after C_Initialize, so the last call is C_Finalize.
        EXPECT_EQ(Calls().back(), "C_Finalize");  // failures after initialisation finalise
    }
    for (const char* fault : {"30", "lie"}) {
        SCOPED_TRACE(fault);
        state = DefaultState();
        // Plain 30 fails the first C_GetSlotList. "lie" passes the first two calls and acts on the
        // third, which the EveryPath test describes as a list longer than counted.
        AddFault("C_GetSlotList", fault, std::string(fault) == "lie" ? 2 : 0);
        Save();
        EXPECT_EQ(TokenModule::Instance().SelectModule(), kReaderInfoFailed);
    }
}

TEST_F(ModuleLoadTest, ReleaseForgetsModuleSerialAndReader) {
    Save();
    ASSERT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
    EXPECT_EQ(TokenModule::Instance().ReleaseModule(), kSuccess);
    EXPECT_FALSE(TokenModule::Instance().HasModule());
    // Release also clears the serial and the reader name.
    EXPECT_TRUE(TokenModule::Instance().CardSerialEmpty());
    EXPECT_EQ(TokenModule::Instance().ReaderName(), "");
    // A second release with nothing loaded still returns kSuccess.
    EXPECT_EQ(TokenModule::Instance().ReleaseModule(), kSuccess);
}

TEST_F(ModuleLoadTest, QueriesLoadInitialiseAndFinalise) {
    Save();
    TokenCard card;
    EXPECT_EQ(card.TokenPresent(), kSuccess);
    EXPECT_EQ(card.SameCard(), kSuccess);
    EXPECT_EQ(card.ProbeModule(), kSuccess);
    // Each query initialises and finalises the module itself, so the two counts stay equal.
    EXPECT_EQ(CountCalls("C_Initialize"), CountCalls("C_Finalize"));

    // A different serial on the token makes SameCard report another card until NewCard takes the
    // new serial.
    state.slots[0].serial = "ANOTHER CARD";
    Save();
    EXPECT_EQ(card.SameCard(), kOtherCardSerial);
    EXPECT_EQ(card.NewCard(), kSuccess);
    EXPECT_EQ(card.SameCard(), kSuccess);

    // A query whose only failure is C_Finalize reports kFinalizeFailed.
    AddFault("C_Finalize", "6");
    Save();
    EXPECT_EQ(card.ProbeModule(), kFinalizeFailed);
}

// Once C_Initialize went through, every way out of a load or a query
// finalises, once: the step that failed gives the code, the C_Finalize after
// it changes nothing.
TEST_F(ModuleLoadTest, EveryPathPastInitialisationFinalisesOnce) {
    struct Case {
        const char* name;
        const char* function;
        const char* fault;
        int skip;
        // For query cases the module is loaded before the fault is added, so only the query meets
        // it.
        bool query;  // a query on the module loaded before, else the load itself
        ResultCode expected;
    } cases[] = {
        {"all slots", "C_GetSlotList", "30", 0, false, kReaderInfoFailed},
        {"slots with a token", "C_GetSlotList", "30", 1, false, kReaderInfoFailed},
        {"slot list longer than counted", "C_GetSlotList", "lie", 2, false, kReaderInfoFailed},
        {"slot of the token", "C_GetSlotInfo", "30", 0, false, kReaderInfoFailed},
        {"token of the slot", "C_GetTokenInfo", "30", 0, false, kTokenInfoFailed},
        {"presence query", "C_GetSlotInfo", "30", 0, true, kReaderInfoFailed},
        {"serial query", "C_GetTokenInfo", "30", 0, true, kTokenInfoFailed},
    };
    TokenCard card;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetReaderName(kReader);
        state = DefaultState();
        Save();
        // The load must succeed here, because the fault is added only after it.
        if (c.query) {
            ASSERT_EQ(TokenModule::Instance().SelectModule(), kSuccess);
        }
        // The skip value lets the fault pass that many calls first, reaching the second or third
        // C_GetSlotList of one load.
        AddFault(c.function, c.fault, c.skip);
        Save();
        // Clearing the log makes the counts below cover only the failing call.
        ClearLog();
        // C_GetSlotInfo faults are met through TokenPresent, and C_GetTokenInfo faults through
        // SameCard.
        const ResultCode code = !c.query ? TokenModule::Instance().SelectModule()
                                : std::string(c.function) == "C_GetSlotInfo" ? card.TokenPresent()
                                                                             : card.SameCard();
        EXPECT_EQ(code, c.expected);
        EXPECT_GE(CountCalls("C_Initialize"), 1);
        // Finalize follows each successful initialize exactly once, and it is the last call
        // logged.
        EXPECT_EQ(CountCalls("C_Finalize"), CountCalls("C_Initialize"));
        EXPECT_EQ(Calls().back(), "C_Finalize");
    }
}

}  // namespace
}  // namespace tarvik::test
