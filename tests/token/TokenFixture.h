#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TokenState.h"
#include "settings/Settings.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace tarvik::test {

namespace tt = tarvik::testtoken;

// The ATR of the card in the reader, as the module choice sees it; the real
// PC/SC path is exercised by the end-to-end tests.
class ScriptedAtr : public AtrSource {
public:
    PcscStatus ReadAtrText(std::string& text, const std::string& readerName) override {
        ++reads;
        lastReader = readerName;
        text = atr;
        return status;
    }
    void NoteModuleName(const std::string& name) override { noted = name; }

    // Row 12: the last row, so a load failure shows its own code (an earlier
    // row without a fallback turns every load failure into 151).
    std::string atr = "3b 7b 94 00 00 80 65 b0 83 01 03 74 83 00 90 00";
    PcscStatus status = 0;
    int reads = 0;
    std::string lastReader;
    std::string noted;
};

inline constexpr const char* kSerial = "TARVIK0000000001";
inline constexpr const char* kUserPin = "1234";
inline constexpr const char* kSoPin = "12345678";
inline constexpr const char* kReader = "Test VPCD 00 00";

// A private directory with the test token's state file and call log, the
// module table's names mapped to the test token, and a fresh TokenModule.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-token-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        statePath = dir + "/state";
        logPath = dir + "/calls";
        setenv("TARVIK_TESTTOKEN_STATE", statePath.c_str(), 1);
        setenv("TARVIK_TESTTOKEN_LOG", logPath.c_str(), 1);
        unsetenv("TARVIK_TESTTOKEN_GETLIST_RV");
        Settings settings;
        for (const char* name : {"gclib.dll", "pk2priv.dll", "w32pk2pg.dll", "aetpkss1.dll"}) {
            settings.modulePaths[name] = TARVIK_TESTTOKEN_MODULE;
        }
        SetCurrentSettings(settings);
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetAtrSource(&atr);
        TokenModule::Instance().SetReaderName(kReader);
        state = DefaultState();
    }

    void TearDown() override {
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetAtrSource(nullptr);
        SetCurrentSettings(Settings{});
        unsetenv("TARVIK_TESTTOKEN_STATE");
        unsetenv("TARVIK_TESTTOKEN_LOG");
        unsetenv("TARVIK_TESTTOKEN_GETLIST_RV");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static tt::SlotState Slot(const std::string& maker, const std::string& description,
                              const char* serial = kSerial) {
        tt::SlotState slot;
        slot.manufacturer = maker;
        slot.description = description;
        slot.serial = serial;
        slot.userPin.pin = kUserPin;
        slot.soPin.pin = kSoPin;
        return slot;
    }

    static tt::TokenState DefaultState() {
        tt::TokenState s;
        s.slots.push_back(Slot("Tarvik", kReader));
        return s;
    }

    void Save() { ASSERT_TRUE(tt::SaveTokenState(state, statePath)); }

    tt::TokenState Load() {
        auto loaded = tt::LoadTokenState(statePath);
        EXPECT_TRUE(loaded.has_value());
        return loaded.value_or(tt::TokenState{});
    }

    void AddFault(const std::string& function, const std::string& what, int skip = 0,
                  int times = 0) {
        tt::FaultState fault;
        fault.function = function;
        if (what == "throw") {
            fault.kind = tt::FaultState::Kind::Throw;
        } else if (what == "crash") {
            fault.kind = tt::FaultState::Kind::Crash;
        } else if (what == "lie") {
            fault.kind = tt::FaultState::Kind::Lie;
        } else if (what == "sleep") {
            fault.kind = tt::FaultState::Kind::Sleep;
        } else {
            // "30 after": the call does its work, then returns 0x30.
            fault.rv = std::stoull(what, nullptr, 16);
            fault.carriedOut = what.find(" after") != std::string::npos;
        }
        fault.skip = skip;
        fault.times = times;
        state.faults.push_back(fault);
    }

    // Writes the state, then the issuer format through the module with a fresh
    // RSA key; extra arguments go to the prepare tool. The call log restarts.
    void Prepare(const std::string& extra = "", int slotIndex = 0) {
        Save();
        const std::string command = std::string(TARVIK_TOKEN_PREPARE) + " --module " +
                                    TARVIK_TESTTOKEN_MODULE + " --slot-index " +
                                    std::to_string(slotIndex) + " " + extra;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        state = Load();
        ClearLog();
    }

    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    void ClearLog() { std::filesystem::remove(logPath); }
    int CountCalls(const std::string& name) {
        int n = 0;
        for (const auto& c : Calls()) n += c == name ? 1 : 0;
        return n;
    }

    std::vector<std::uint8_t> ObjectValue(const std::string& label, std::size_t slot = 0) {
        auto s = Load();
        auto* object = s.FindObject(slot, "KVR", label);
        return object != nullptr ? object->value : std::vector<std::uint8_t>{};
    }

    std::string dir;
    std::string statePath;
    std::string logPath;
    ScriptedAtr atr;
    tt::TokenState state;
};

}  // namespace tarvik::test
