// The token backend's three PIN operations against the fuzz PKCS#11 module
// (fuzz_token_module.cpp), chosen and loaded with dlopen by the product's own
// module choice, with every return value, count, length, flag and value the
// module hands back taken from the input:
//   byte 0     the operation: change the user PIN, change the administrator
//              PIN, unblock with a new PIN, unblock with the recorded PIN;
//   the rest   the module's buffer, consumed call by call.
// The module aborts when a lost answer is settled at a PIN's risk; here every
// result must be a code of the catalogue or one of our own.
//
// TARVIK_FUZZ_WRITE_SEEDS=DIR writes the seeds (an honest token's answers to
// each operation, and with an answer lost where it matters) into DIR and exits.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzToken.h"
#include "SeedFile.h"
#include "cardsim/PrepareCard.h"
#include "errors/ResultCode.h"
#include "settings/Settings.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace {

using namespace tarvik;

constexpr const char* kUserName = "mpjlslevg";
constexpr const char* kPassword = "58203716";

// The ATR of a card that the module table serves with gclib.dll.
class FixedAtr : public AtrSource {
public:
    PcscStatus ReadAtrText(std::string& text, const std::string&) override {
        text = "3B A7 00 40 18 80 65 A2 09 01 03 52";
        return 0;
    }
};

struct Target {
    TarvikFuzzTokenFeedFn feed = nullptr;
    TarvikFuzzTokenRecordFn record = nullptr;
    TarvikFuzzTokenRecordedFn recorded = nullptr;
    FixedAtr atr;
    TokenCard card;
    TokenCard3 card3;
};

Target& T() {
    static Target target;
    return target;
}

template <typename Fn>
Fn Entry(void* module, const char* name) {
    void* entry = dlsym(module, name);
    if (entry == nullptr) {
        std::fprintf(stderr, "fuzz_token_card: %s missing from the fuzz module\n", name);
        std::exit(1);
    }
    return reinterpret_cast<Fn>(entry);
}

ResultCode Run(std::uint8_t operation) {
    TokenModule& module = TokenModule::Instance();
    module.ReleaseModule();
    module.SetReaderName(kFuzzTokenReader);
    switch (operation % 4) {
        case 0:
            return T().card3.ChangeUserPin({"1234", 4}, {"567890", 6}, {kUserName, 9},
                                           {kPassword, 8});
        case 1:
            return T().card.ChangeAdminPin({"87654321", 8}, {"12345678", 8});
        case 2:
            return T().card.UnblockUserPin({"4321", 4}, {kUserName, 9}, {kPassword, 8},
                                           {"12345678", 8});
        default:
            return T().card.UnblockUserPin({"", 0}, {kUserName, 9}, {kPassword, 8},
                                           {"12345678", 8});
    }
}

void WriteSeeds(const std::string& dir) {
    // An issued card's format objects serve the token as they are: its
    // signature is over the MD5 of the 16 serial characters, as a token's is.
    cardsim::PrepareOptions options;
    options.label = kUserName;
    options.password = kPassword;
    std::string error;
    const auto card = cardsim::PrepareAppletCard(options, error);
    if (!card) {
        std::fprintf(stderr, "fuzz_token_card: %s\n", error.c_str());
        std::exit(1);
    }
    const std::string serial = card->SerialText();
    const auto& signature = card->objects.at(cardsim::kFormatSignatureObject);
    const auto& key = card->objects.at(cardsim::kCaPublicKeyObject);
    const auto& record = card->objects.at(cardsim::kPinRecordObject);
    struct Seed {
        const char* name;
        std::uint8_t operation;
        const char* faultFunction;
        unsigned faultOccurrence;
    };
    const Seed seeds[] = {
        {"change_user", 0, nullptr, 0},
        {"change_user_set_lost", 0, "C_SetPIN", 1},
        {"change_user_record_lost", 0, "C_SetAttributeValue", 1},
        {"change_user_close_lost", 0, "C_CloseSession", 1},
        {"change_admin", 1, nullptr, 0},
        {"change_admin_set_lost", 1, "C_SetPIN", 1},
        {"unblock", 2, nullptr, 0},
        {"unblock_init_lost", 2, "C_InitPIN", 1},
        {"unblock_from_record", 3, nullptr, 0},
    };
    for (const Seed& seed : seeds) {
        const TarvikFuzzTokenCard honest{serial.c_str(), signature.data(),   signature.size(),
                                         key.data(),     key.size(),         record.data(),
                                         record.size(),  seed.faultFunction, seed.faultOccurrence};
        T().record(&honest);
        const ResultCode code = Run(seed.operation);
        const std::uint8_t* bytes = nullptr;
        const std::size_t size = T().recorded(&bytes);
        KeepSeed(dir, seed.name, seed.operation, std::vector<std::uint8_t>(bytes, bytes + size),
                 code, [&](const std::vector<std::uint8_t>& replay) {
                     T().feed(replay.data() + 1, replay.size() - 1);
                     return Run(seed.operation);
                 });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The target's own handle keeps the module loaded while the product loads
    // and releases it for every input, and reaches its control entries.
    void* module = dlopen(TARVIK_FUZZ_TOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "fuzz_token_card: %s\n", dlerror());
        std::exit(1);
    }
    T().feed = Entry<TarvikFuzzTokenFeedFn>(module, "TarvikFuzzTokenFeed");
    T().record = Entry<TarvikFuzzTokenRecordFn>(module, "TarvikFuzzTokenRecord");
    T().recorded = Entry<TarvikFuzzTokenRecordedFn>(module, "TarvikFuzzTokenRecorded");
    Settings settings;
    for (const char* name : {"gclib.dll", "pk2priv.dll", "w32pk2pg.dll", "aetpkss1.dll"}) {
        settings.modulePaths[name] = TARVIK_FUZZ_TOKEN_MODULE;
    }
    SetCurrentSettings(settings);
    TokenModule::Instance().SetAtrSource(&T().atr);
    if (const char* dir = std::getenv("TARVIK_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    T().feed(data + 1, size - 1);
    const ResultCode code = Run(data[0]);
    // The catalogue's codes lie below our own, and no status word or module
    // value may come back as a result.
    if (code > kLastOwnCode) {
        std::fprintf(stderr, "fuzz_token_card: result %u is no code of ours\n", code);
        std::abort();
    }
    return 0;
}
