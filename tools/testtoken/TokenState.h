#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::testtoken {

// Everything the test token keeps between runs, in a text file that tests
// prepare before an operation and read back after it:
//
//   slot                          starts a slot; the lines below belong to it
//   manufacturer <text>           rest of the line (blank padded to 32 on output)
//   description <text>            rest of the line (blank padded to 64)
//   present 0|1                   token in the slot
//   recognized 0|1                0: C_GetTokenInfo says CKR_TOKEN_NOT_RECOGNIZED
//   serial <text>                 up to 16 characters, blank padded
//   userpin <hex> <tries left>    PINs as hex bytes; 3 tries when full
//   sopin <hex> <tries left>
//   pinflags <hex>                replaces the PIN flags the tries would give
//   object <application> <label> <private 0|1> <hex value>
//   fault <C_Function> <rv in hex | throw | crash | lie | sleep> [after] [skip <n>] [times <m>]
//
// A fault makes the named call fail from the (n+1)-th call after C_Initialize
// on, m times (every time when m is 0): return the value, throw a C++
// exception, raise SIGSEGV, or lie about a length (C_GetAttributeValue claims
// a value far longer than the caller's buffer, C_GetSlotList more slots than
// the list it was given holds), or (sleep) take 200 ms and then work normally.
// With "after" a returned value comes once the call has done its work, as
// when the token's answer is lost on its way back.
struct PinState {
    std::string pin;
    int triesLeft = 3;
};

struct ObjectState {
    std::string application;
    std::string label;
    bool isPrivate = false;
    std::vector<std::uint8_t> value;
    std::uint64_t handle = 0;  // given by the module while loaded; not stored
};

struct SlotState {
    std::string manufacturer;
    std::string description;
    bool present = true;
    bool recognized = true;
    std::string serial;
    PinState userPin;
    PinState soPin;
    std::optional<std::uint64_t> pinFlags;
    std::vector<ObjectState> objects;
};

struct FaultState {
    std::string function;
    enum class Kind { Return, Throw, Crash, Lie, Sleep } kind = Kind::Return;
    std::uint64_t rv = 0;
    bool carriedOut = false;  // "after": the call works, then returns rv
    int skip = 0;
    int times = 0;
};

struct TokenState {
    std::vector<SlotState> slots;
    std::vector<FaultState> faults;

    // First object of the slot with that application and label, or null.
    ObjectState* FindObject(std::size_t slot, const std::string& application,
                            const std::string& label);
};

inline constexpr int kMaxTries = 3;

std::optional<TokenState> LoadTokenState(const std::string& path);
bool SaveTokenState(const TokenState& state, const std::string& path);

std::string ToHex(const std::string& bytes);
std::string ToHex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> FromHex(const std::string& hex);

}  // namespace tarvik::testtoken
