// The applet backend's three PIN operations against a card whose every answer
// comes from the input, in process, behind the connection seam the device
// tests use:
//   byte 0     the operation: change the user PIN, change the administrator
//              PIN, unblock with a new PIN, unblock with the recorded PIN;
//   then       one answer per command APDU, in the order the commands go out:
//              a length byte n (at most 253), then n bytes, status word
//              included (fewer when the input ends there);
//              0xFE: the exchange fails in the reader, the card stays;
//              0xFF: the card is pulled, as when the input is used up.
// Checked on every run, whatever the answers: after the user PIN's set, its
// first verify comes only after a count of two or more, and never a third;
// after the administrator PIN's set, neither a verify nor a count of it; an
// unblock sends its set at most twice; a success has sent a set; every
// operation ends disconnected.
//
// TARVIK_FUZZ_WRITE_SEEDS=DIR writes the seeds (a simulated card's answers to
// each operation, and with an answer lost where it matters) into DIR and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SeedFile.h"
#include "applet/AppletCard.h"
#include "applet/AppletChannel.h"
#include "cardsim/AppletSimCard.h"
#include "cardsim/PrepareCard.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace {

using namespace tarvik;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFails = 0xFE;
constexpr std::uint8_t kPulled = 0xFF;
constexpr std::size_t kLongestAnswer = 0xFD;
constexpr ResultCode kNotTransacted = 0x80100016;

const std::string kUserName = "mpjlslevg";
const std::string kPassword = "58203716";

[[noreturn]] void Breach(const char* what) {
    std::fprintf(stderr, "fuzz_applet_card: %s\n", what);
    std::abort();
}

// The card in the reader for one run: the answers to replay, or a simulated
// card whose answers are recorded in the same form. It watches what the
// backend sends.
struct Card {
    int operation = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    cardsim::AppletSimCard* recordFrom = nullptr;
    Bytes recorded;
    bool pulled = false;
    bool connected = false;

    bool setSent = false;
    int verifiesAfterSet = 0;
    bool countAfterSetSeen = false;
    bool countAllowsVerify = false;
    int userSets = 0;

    void Start(int op) {
        *this = Card{};
        operation = op;
    }

    // What the backend may not send, checked before the card answers.
    void Watch(const Bytes& command) {
        if (command.size() < 2 || command[0] != 0xD0) return;
        const std::uint8_t ins = command[1];
        switch (operation) {
            case 0:
                if (ins == 0x24) setSent = true;
                if (ins == 0x22 && setSent) {
                    if (++verifiesAfterSet > 2) Breach("a third verify after the set");
                    if (verifiesAfterSet == 1 && !countAllowsVerify)
                        Breach("a verify after the set without a count of two or more");
                }
                break;
            case 1:
                if (ins == 0x28) setSent = true;
                if (setSent && (ins == 0x26 || ins == 0x3E))
                    Breach("the administrator PIN probed after its set");
                break;
            default:
                if (ins == 0x24) {
                    setSent = true;
                    if (++userSets > 2) Breach("the user PIN set a third time");
                }
                break;
        }
    }

    // The count the first count query after the set got back.
    void Note(const Bytes& command, const Bytes& answer) {
        if (operation != 0 || !setSent || countAfterSetSeen || command.size() < 2 ||
            command[1] != 0x3E) {
            return;
        }
        countAfterSetSeen = true;
        const std::size_t n = answer.size();
        countAllowsVerify =
            n >= 3 && answer[n - 2] == 0x90 && answer[n - 1] == 0x00 && answer[0] >= 2;
    }

    std::uint8_t Next() { return position < size ? data[position++] : kPulled; }

    // The answer to one command; throws as the PC/SC connection does when
    // the exchange fails or the card is gone.
    Bytes Answer(const Bytes& command) {
        if (recordFrom != nullptr) {
            Bytes answer = recordFrom->Process(command);
            recorded.push_back(static_cast<std::uint8_t>(answer.size()));
            recorded.insert(recorded.end(), answer.begin(), answer.end());
            return answer;
        }
        const std::uint8_t n = Next();
        if (n == kFails) throw CardException(kNotTransacted, nullptr);
        if (n > kLongestAnswer) {
            pulled = true;
            throw CardException(kCardAbsent, nullptr);
        }
        const std::size_t available = std::min<std::size_t>(n, size - position);
        Bytes answer(data + position, data + position + available);
        position += available;
        return answer;
    }
};

Card& TheCard() {
    static Card card;
    return card;
}

class FuzzConnection : public CardConnection {
public:
    void Connect() override {
        if (TheCard().pulled) throw CardException(kCardAbsent, nullptr);
        TheCard().connected = true;
    }
    void Disconnect(std::uint32_t) override { TheCard().connected = false; }
    void Transmit(const std::uint8_t* command, std::size_t offset, std::size_t length, std::size_t,
                  std::uint8_t* response, std::size_t responseCapacity,
                  std::size_t& responseLength) override {
        Card& card = TheCard();
        if (!card.connected) throw CardException(4, nullptr);
        if (card.pulled) throw CardException(kCardAbsent, nullptr);
        const Bytes apdu(command + offset, command + offset + length);
        card.Watch(apdu);
        const Bytes answer = card.Answer(apdu);
        card.Note(apdu, answer);
        if (answer.size() > responseCapacity) throw CardException(0x80100008, nullptr);
        if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
        responseLength = answer.size();
    }
    std::uint32_t CardState() override { return TheCard().pulled ? 8 : 2; }
    std::string ReaderName() const override { return "Fuzz Reader 00 00"; }
    void ClearReaderName() override {}
};

struct Target {
    AppletCard card;
    AppletCard3 card3;
};

Target& T() {
    static Target target;
    return target;
}

const std::uint8_t* U(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
AppletCard::Bytes B(const std::string& text) { return {U(text), text.size()}; }

ResultCode Run(int operation) {
    T().card.ReleaseCard();
    T().card.SetReaderName("Fuzz Reader 00 00");
    const std::string oldUser = "1234", newUser = "567890", admin = "12345678",
                      newAdmin = "87654321", unblockPin = "4321", none;
    switch (operation) {
        case 0:
            return T().card3.ChangeUserPin(B(oldUser), B(newUser), B(kUserName), B(kPassword));
        case 1:
            return T().card.ChangeAdminPin(B(newAdmin), B(admin));
        case 2:
            return T().card.UnblockUserPin(B(unblockPin), B(kUserName), B(kPassword), B(admin));
        default:
            return T().card.UnblockUserPin(B(none), B(kUserName), B(kPassword), B(admin));
    }
}

// Runs the operation on the card as it stands and checks what every run must keep.
ResultCode RunChecked(int operation) {
    const ResultCode code = Run(operation);
    if (TheCard().connected) Breach("the operation left the card connected");
    if (code == kSuccess && !TheCard().setSent) Breach("a success without a set");
    return code;
}

void WriteSeeds(const std::string& dir) {
    struct Seed {
        const char* name;
        int operation;
        std::vector<cardsim::CardFault> faults;
        unsigned userTries;
        const char* userPin;
    };
    const Seed seeds[] = {
        {"change_user", 0, {}, 3, "1234"},
        {"change_user_wrong_pin", 0, {}, 2, "9999"},
        {"change_user_set_lost", 0, {{"D024", 0x6F00, 1, true}}, 3, "1234"},
        {"change_user_set_lost_not_done", 0, {{"D024", 0x6F00, 1}}, 3, "1234"},
        {"change_user_clear_fails", 0, {{"D03C", 0x6F00, 0}}, 3, "1234"},
        {"change_admin", 1, {}, 3, "1234"},
        {"change_admin_set_lost", 1, {{"D028", 0x6F00, 1, true}}, 3, "1234"},
        {"unblock", 2, {}, 0, "1234"},
        {"unblock_set_lost", 2, {{"D024", 0x6F00, 1, true}}, 0, "1234"},
        {"unblock_from_record", 3, {}, 0, "1234"},
    };
    for (const Seed& seed : seeds) {
        cardsim::PrepareOptions options;
        options.label = kUserName;
        options.password = kPassword;
        options.userPin = seed.userPin;
        options.recordPin = "1234";
        std::string error;
        auto state = cardsim::PrepareAppletCard(options, error);
        if (!state) {
            std::fprintf(stderr, "fuzz_applet_card: %s\n", error.c_str());
            std::exit(1);
        }
        state->faults = seed.faults;
        state->userTries = seed.userTries;
        cardsim::AppletSimCard simulated(*state);
        TheCard().Start(seed.operation);
        TheCard().recordFrom = &simulated;
        const ResultCode code = RunChecked(seed.operation);
        KeepSeed(dir, seed.name, static_cast<std::uint8_t>(seed.operation), TheCard().recorded,
                 code, [&](const Bytes& bytes) {
                     TheCard().Start(seed.operation);
                     TheCard().data = bytes.data() + 1;
                     TheCard().size = bytes.size() - 1;
                     return RunChecked(seed.operation);
                 });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppletConnectionFactory([](const std::string&) -> std::unique_ptr<CardConnection> {
        return std::make_unique<FuzzConnection>();
    });
    T();
    if (const char* dir = std::getenv("TARVIK_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int operation = data[0] % 4;
    TheCard().Start(operation);
    TheCard().data = data + 1;
    TheCard().size = size - 1;
    RunChecked(operation);
    return 0;
}
