/*
 * Shared helpers for the applet backend tests: they build a fresh simulated card state, convert
 * strings to the byte forms the backends and the simulator take, and rebuild the exact command
 * APDU sequences a test expects so it can compare them with a rig's Log. AppletRigTest ties these
 * together. SetUp picks a rig, makes both backend objects and points the first one at the rig's
 * reader. A test then Inserts a FreshCard, calls the ChangeUser, ChangeAdmin or Unblock wrapper,
 * and checks the log and the card's State. Settings are reset to defaults in both SetUp and
 * TearDown, so a default-mode FreshCard takes its label from the default Settings unless a test
 * changes them.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CardRig.h"
#include "applet/AppletCard.h"
#include "applet/AppletSession.h"
#include "cardsim/AppletSimCard.h"
#include "cardsim/PrepareCard.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "settings/Settings.h"

namespace tarvik::test {

using cardsim::CardFault;
using cardsim::PrepareOptions;
using cardsim::RecordMode;

// Default label and password for user-mode records; FreshCard and the fixture wrappers fall back
// to them, so card and call agree unless a test names others.
inline const std::string kUserName = "mpjlslevg";
inline const std::string kPassword = "58203716";

// Points into the string's own buffer, so the pointer stays good only while that string lives
// unmodified; a temporary argument works only within the same full expression.
inline const std::uint8_t* U(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
// A text as the backends take a byte string.
inline AppletCard::Bytes Of(const std::string& text) { return {U(text), text.size()}; }
// Copies the string's chars into a byte vector; S is its inverse, so S(B(t)) equals t for any t,
// embedded zero bytes included.
inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A freshly issued card: user PIN 1234, administrator PIN 12345678, record in
// user mode under kUserName/kPassword, issuer format for its own serial.
inline AppletCardState FreshCard(PrepareOptions options = {}) {
    // Defaults apply only to an empty label, and then the password is replaced too; a caller that
    // sets its own label keeps whatever password it set. Default record mode takes the current
    // Settings' pair, and every other mode takes kUserName and kPassword.
    if (options.label.empty()) {
        if (options.record == RecordMode::Default) {
            options.label = CurrentSettings().defaultLabel;
            options.password = CurrentSettings().defaultPassword;
        } else {
            options.label = kUserName;
            options.password = kPassword;
        }
    }
    std::string error;
    auto state = cardsim::PrepareAppletCard(options, error);
    // A preparation failure becomes an exception carrying the simulator's message, so the test
    // aborts instead of running with no card state.
    if (!state) throw std::runtime_error(error);
    return *state;
}

// Lets a test read back the PIN that the card state's record holds under this label and password,
// to check what a change actually stored.
inline std::optional<std::string> RecordPin(const AppletCardState& state, const std::string& label,
                                            const std::string& password) {
    return cardsim::DecodePinRecord(state, label, password);
}

// ---- expected APDUs -------------------------------------------------------------

inline Bytes Cat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Two commands: one carrying the card manager AID, then a fixed 5-byte command. OpenSession
// appends the applet selection, so an opened session's log starts with three commands.
inline std::vector<Bytes> SerialRead() {
    return {Cat({0x00, 0xA4, 0x04, 0x00, 0x08}, cardsim::kCardManagerAid),
            {0x80, 0xCA, 0x9F, 0x7F, 0x2D}};
}
inline Bytes SelectAppletApdu() { return Cat({0x00, 0xA4, 0x04, 0x00, 0x0E}, cardsim::kAppletAid); }
inline std::vector<Bytes> OpenSession() {
    auto apdus = SerialRead();
    apdus.push_back(SelectAppletApdu());
    return apdus;
}
// The first command has P1 0 and Le 2, then one command per 0x60-byte chunk with the chunk index
// in P2 and the chunk size as Le. A length of 200 gives chunks of 96, 96 and 8 with indices 0, 1,
// 2; a length of 0 gives only the first command.
inline std::vector<Bytes> ObjectRead(std::uint8_t ins, std::size_t length) {
    std::vector<Bytes> apdus{{0xD0, ins, 0x00, 0x00, 0x02}};
    for (std::size_t offset = 0, k = 0; offset < length; offset += 0x60, ++k) {
        const auto chunk = static_cast<std::uint8_t>(std::min<std::size_t>(0x60, length - offset));
        apdus.push_back({0xD0, ins, 0x01, static_cast<std::uint8_t>(k), chunk});
    }
    return apdus;
}
// The do-while always emits at least one command, so empty data gives a single command with Lc 3
// and no payload. The body is the chunk size, the offset as two big-endian bytes, then the chunk,
// hence Lc = n + 3. For 200 bytes: offsets 0, 96, 192, n of 96, 96, 8, Lc of 99, 99, 11.
inline std::vector<Bytes> ObjectWrite(std::uint8_t ins, const Bytes& data) {
    std::vector<Bytes> apdus;
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min<std::size_t>(0x60, data.size() - offset);
        Bytes apdu{0xD0,
                   ins,
                   0x00,
                   0x00,
                   static_cast<std::uint8_t>(n + 3),
                   static_cast<std::uint8_t>(n),
                   static_cast<std::uint8_t>(offset >> 8),
                   static_cast<std::uint8_t>(offset)};
        apdu.insert(apdu.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        apdus.push_back(apdu);
        offset += n;
    } while (offset < data.size());
    return apdus;
}
// Lc is the PIN's length and the body is its characters as bytes, unpadded.
inline Bytes PinCommand(std::uint8_t ins, const std::string& pin) {
    return Cat({0xD0, ins, 0x00, 0x00, static_cast<std::uint8_t>(pin.size())}, B(pin));
}
// P1 is 1 for the user PIN and 0 otherwise; Le is 1.
inline Bytes TriesQuery(bool user) {
    return {0xD0, 0x3E, static_cast<std::uint8_t>(user ? 1 : 0), 0x00, 0x01};
}
// No Lc or Le; Connected sends these same four bytes as its probe.
inline Bytes ClearApdu() { return {0xD0, 0x3C, 0x00, 0x00}; }

inline void Append(std::vector<Bytes>& to, const std::vector<Bytes>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

inline bool Contains(const std::vector<Bytes>& log, const Bytes& apdu) {
    return std::find(log.begin(), log.end(), apdu) != log.end();
}
// Only CLA and INS are compared, so parameters and data are ignored, and entries shorter than two
// bytes never match.
inline bool SentIns(const std::vector<Bytes>& log, std::uint8_t cla, std::uint8_t ins) {
    return std::any_of(log.begin(), log.end(),
                       [&](const Bytes& a) { return a.size() >= 2 && a[0] == cla && a[1] == ins; });
}

// The format check of a fresh card: signature (block 5) and CA key (block 4).
inline std::vector<Bytes> FormatCheck(const AppletCardState& card) {
    // at() throws std::out_of_range if the state lacks either object; the reads are listed in the
    // order 0x0A then 0x10.
    auto apdus = ObjectRead(0x0A, card.objects.at(0x0A).size());
    Append(apdus, ObjectRead(0x10, card.objects.at(0x10).size()));
    return apdus;
}

// Fixture: a rig of the parameter's kind and applet backend objects that see
// the rig's reader; every test starts with the card released.
class AppletRigTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
#ifdef TARVIK_APPLET_STACK_TESTS
        // The parameter matters only when stack tests are compiled in; otherwise every instance
        // runs on the in-process rig.
        rig_ = GetParam() == "vpcd" ? MakeVpcdRig() : MakeInProcessRig();
#else
        rig_ = MakeInProcessRig();
#endif
        // Only the vpcd rig can be null, when its stack can't start; the case is then skipped, not
        // failed.
        if (!rig_) GTEST_SKIP() << "PC/SC test stack not available";
        card1_ = std::make_unique<AppletCard>();
        card3_ = std::make_unique<AppletCard3>();
        card1_->ReleaseCard();
        card1_->SetReaderName(rig_->ReaderName());
        // FreshCard reads the current Settings for default-mode cards, so each case starts from
        // the defaults.
        SetCurrentSettings(Settings{});
    }
    // The rig's card stays in the reader for the next case, which puts its
    // own card in its place; the suite's end takes it out.
    void TearDown() override {
        // The backends are destroyed before the rig; the in-process rig nulls the connection
        // factory when it goes.
        if (card1_) card1_->ReleaseCard();
        card3_.reset();
        card1_.reset();
        rig_.reset();
        SetCurrentSettings(Settings{});
    }
#ifdef TARVIK_APPLET_STACK_TESTS
    static void TearDownTestSuite() { EndVpcdRigCard(); }
#endif

    ResultCode ChangeUser(const std::string& oldPin, const std::string& newPin,
                          const std::string& name = kUserName,
                          const std::string& password = kPassword) {
        // User PIN changes go through card3_, while admin change and unblock go through card1_.
        return card3_->ChangeUserPin(Of(oldPin), Of(newPin), Of(name), Of(password));
    }
    // The new PIN comes first, then the old one, in the order ChangeAdminPin takes them.
    ResultCode ChangeAdmin(const std::string& newPin, const std::string& oldPin) {
        return card1_->ChangeAdminPin(Of(newPin), Of(oldPin));
    }
    ResultCode Unblock(const std::string& newPin, const std::string& adminPin,
                       const std::string& name = kUserName,
                       const std::string& password = kPassword) {
        return card1_->UnblockUserPin(Of(newPin), Of(name), Of(password), Of(adminPin));
    }
    // The shared device's connection must be closed after every operation.
    bool Connected() {
        std::size_t length = 0;
        std::uint8_t answer[4];
        const std::uint8_t probe[] = {0xD0, 0x3C, 0x00, 0x00};
        try {
            // Any transmit that completes counts as connected. Among SecurityExceptions, only
            // kFunctionListFailed counts as closed, and other exception types propagate.
            SharedAppletDevice()->Connection().Transmit(probe, 0, sizeof probe, 0, answer,
                                                        sizeof answer, length);
            return true;
        } catch (const SecurityException& e) {
            return e.GetCode() != kFunctionListFailed;
        }
    }

    std::unique_ptr<CardRig> rig_;
    std::unique_ptr<AppletCard> card1_;
    std::unique_ptr<AppletCard3> card3_;
};

}  // namespace tarvik::test
