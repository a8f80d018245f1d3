#pragma once

// A token card for tests: the test PKCS#11 module with one token in the slot
// named after reader slot 1, PINs set, and the issuer data written by
// tarvik-token-prepare. Header only; the test links tarvik_testtoken_state and
// tarvik_test_pcsc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TokenState.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {

// The module names of the token table, which tests map to the test module as an
// administrator maps them to the vendor's library.
inline constexpr const char* kTokenModuleNames[] = {"gclib.dll", "pk2priv.dll", "w32pk2pg.dll",
                                                    "aetpkss1.dll"};

// Writes the token's state file and prepares it; failures are fatal to the test.
inline void PrepareTestToken(const std::string& statePath, const std::string& module,
                             const std::string& prepareTool, const std::string& userPin,
                             const std::string& adminPin) {
    testtoken::TokenState s;
    testtoken::SlotState slot;
    slot.manufacturer = "Tarvik";
    slot.description = PcscStack::ReaderName(1);
    slot.serial = "TARVIK0000000001";
    slot.userPin.pin = userPin;
    slot.soPin.pin = adminPin;
    s.slots.push_back(slot);
    ASSERT_TRUE(testtoken::SaveTokenState(s, statePath));
    const std::string command = prepareTool + " --module " + module + " --slot-index 0 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace tarvik::test
