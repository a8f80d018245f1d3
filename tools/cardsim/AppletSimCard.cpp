/*
 * Simulates the applet card behind the SimCard interface. Process logs each APDU, ProcessCommand
 * splits it into header, data and Le and checks the fault list, and Execute dispatches to SELECT,
 * GET RESPONSE, GET DATA of the CPLC or, once the applet is selected, to Applet for the class D0
 * commands. Selection, PIN verification and a pending GET RESPONSE answer live only in members
 * that Reset clears. PINs, try counters and objects live in state_, and Save writes them out after
 * each change. The per-target command counts in seen_ survive Reset, so fault occurrences count
 * from construction.
 */
#include "cardsim/AppletSimCard.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tarvik::cardsim {

namespace {

// Largest Le of a chunked object read. P2 counts chunks of this size, so P2 = 2 reads from offset
// 192.
constexpr std::size_t kChunk = 0x60;
// Highest end offset a write may reach; a write ending past 4096 bytes gets 6A84.
constexpr std::size_t kObjectCapacity = 4096;

Bytes Sw(std::uint16_t sw) {
    return Bytes{static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

Bytes WithSw(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

}  // namespace

// Builds the 3 tag and length bytes, the 10 fixed bytes and the serial, then pads with each byte's
// own index until the whole is 45 bytes. With an 8-byte serial the padding runs from index 21
// (0x15) to 44 (0x2C).
Bytes CplcData(const Bytes& serial) {
    Bytes cplc{0x9F, 0x7F, 0x2A};
    // IC fabricator, IC type, OS id, OS date, OS level: fixed values.
    const Bytes head{0x40, 0x90, 0x71, 0x22, 0x12, 0x91, 0x53, 0x22, 0x12, 0x01};
    cplc.insert(cplc.end(), head.begin(), head.end());
    cplc.insert(cplc.end(), serial.begin(), serial.end());
    while (cplc.size() < 45) cplc.push_back(static_cast<std::uint8_t>(cplc.size()));
    return cplc;
}

AppletSimCard::AppletSimCard(AppletCardState state, std::string statePath)
    : state_(std::move(state)), statePath_(std::move(statePath)) {}

// Loads the state from the card file's own path and keeps that path, so each Save rewrites the
// file the card came from. A load error is thrown as std::runtime_error carrying the loader's
// message.
std::unique_ptr<SimCard> AppletSimCard::FromFile(const CardFile& file) {
    std::string error;
    auto state = LoadAppletCardState(file.Path(), error);
    if (!state) throw std::runtime_error(error);
    return std::make_unique<AppletSimCard>(std::move(*state), file.Path());
}

Bytes AppletSimCard::Atr() const { return state_.atr; }

// Clears only session state. PINs, tries, objects and the fault counters in seen_ stay as they
// are.
void AppletSimCard::Reset() {
    selected_ = Selected::None;
    userVerified_ = false;
    adminVerified_ = false;
    pendingResponse_.clear();
}

// With no state path nothing is written. A failed write is only reported on stderr, and the
// command still answers as if its change had been stored.
void AppletSimCard::Save() {
    if (!statePath_.empty() && !SaveAppletCardState(state_, statePath_)) {
        std::fprintf(stderr, "cardsim: cannot write %s\n", statePath_.c_str());
    }
}

// Counts this command against its target before matching, so every command counts even when no
// fault applies. The first fault in list order whose occurrence is 0 or equals the new count wins.
// Example: with occurrence 2 on "D022", the second VERIFY is faulted and the first and third are
// not.
const CardFault* AppletSimCard::Faulted(const std::string& target) {
    const unsigned seen = ++seen_[target];
    for (const auto& fault : state_.faults) {
        if (fault.target == target && (fault.occurrence == 0 || fault.occurrence == seen)) {
            return &fault;
        }
    }
    return nullptr;
}

// Logs the raw APDU before any parsing, so malformed and faulted commands appear in Log too.
Bytes AppletSimCard::Process(const Bytes& apdu) {
    log_.push_back(apdu);
    return ProcessCommand(apdu);
}

Bytes AppletSimCard::ProcessCommand(const Bytes& apdu) {
    if (apdu.size() < 4) return Sw(0x6700);
    const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    Bytes data;
    bool hasLe = false;
    std::size_t le = 0;
    // Case 2: a lone fifth byte is Le, where 00 means 256.
    if (apdu.size() == 5) {
        hasLe = true;
        le = apdu[4] == 0 ? 256 : apdu[4];
    } else if (apdu.size() > 5) {
        // Case 3 or 4: the fifth byte is Lc, and the length must be 5 + Lc, or 6 + Lc with a
        // trailing Le. For example, Lc 04 allows 9 or 10 bytes, and any other length gives 6700.
        const std::size_t lc = apdu[4];
        if (apdu.size() != 5 + lc && apdu.size() != 6 + lc) return Sw(0x6700);
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        if (apdu.size() == 6 + lc) {
            hasLe = true;
            le = apdu.back() == 0 ? 256 : apdu.back();
        }
    }

    // The fault target is the CLA INS pair in upper-case hex, such as "D022". A SELECT of one of
    // the two known AIDs uses "CM" or "APPLET" instead, while a SELECT of any other AID keeps
    // "00A4".
    char name[5];
    std::snprintf(name, sizeof name, "%02X%02X", cla, ins);
    std::string target = name;
    if (cla == 0x00 && ins == 0xA4) {
        if (data == kCardManagerAid)
            target = "CM";
        else if (data == kAppletAid)
            target = "APPLET";
    }
    // A faulted command that is not carried out changes nothing except under a 61xx fault, which
    // queues xx bytes of 6F. For example, 6110 queues 16 bytes, and with shortAnswer only 61 is
    // returned.
    if (const CardFault* fault = Faulted(target)) {
        const std::uint16_t faultSw = fault->statusWord;
        if (fault->carriedOut) {
            Execute(cla, ins, p1, p2, data, hasLe, le);
        } else if ((faultSw >> 8) == 0x61) {
            // 61xx: an answer of xx bytes waits for GET RESPONSE.
            pendingResponse_.assign(faultSw & 0xFF, 0x6F);
        }
        Bytes answer = Sw(faultSw);
        if (fault->shortAnswer) answer.resize(1);
        return answer;
    }
    return Execute(cla, ins, p1, p2, data, hasLe, le);
}

Bytes AppletSimCard::Execute(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             const Bytes& data, bool hasLe, std::size_t le) {
    // SELECT works by AID only (P1 04, P2 00). Any such SELECT drops a pending answer, and an
    // unknown AID gives 6A82 while the previous selection stays in place.
    if (cla == 0x00 && ins == 0xA4) {
        if (p1 != 0x04 || p2 != 0x00) return Sw(0x6A86);
        pendingResponse_.clear();
        if (data == kCardManagerAid) {
            selected_ = Selected::CardManager;
            return Sw(0x9000);
        }
        if (data == kAppletAid) {
            selected_ = Selected::Applet;
            return Sw(0x9000);
        }
        return Sw(0x6A82);
    }
    // GET RESPONSE hands out the pending answer once, cut to Le, and gives 6985 when nothing is
    // waiting.
    if (cla == 0x00 && ins == 0xC0) {
        if (pendingResponse_.empty()) return Sw(0x6985);
        Bytes answer = pendingResponse_;
        pendingResponse_.clear();
        if (answer.size() > le) answer.resize(le);
        return WithSw(answer, 0x9000);
    }
    // GET DATA answers whatever is selected, but only for tag 9F7F. The 45-byte CPLC makes the Le
    // correction 6C2D.
    if (cla == 0x80 && ins == 0xCA) {
        if (p1 != 0x9F || p2 != 0x7F) return Sw(0x6A88);
        const Bytes cplc = CplcData(state_.serial);
        // Like a real card: a wrong or missing Le is answered with the right one.
        if (!hasLe || le != cplc.size())
            return Sw(static_cast<std::uint16_t>(0x6C00 | cplc.size()));
        return WithSw(cplc, 0x9000);
    }
    // Class D0 reaches the applet only while it is selected; otherwise, like any unknown class, it
    // gets 6E00.
    if (cla == 0xD0) {
        if (selected_ != Selected::Applet) return Sw(0x6E00);
        return Applet(ins, p1, p2, data, hasLe, le);
    }
    return Sw(0x6E00);
}

// Clears the verified flag first, so a failed attempt also ends an earlier verification. A counter
// at 0 answers 6312 without comparing. A match restores maxTries, and a mismatch takes one try: 3
// to 2 answers 6310 and 1 to 0 answers 6312. Both outcomes are saved.
Bytes AppletSimCard::Verify(Bytes& pin, unsigned& tries, bool& verified, const Bytes& data) {
    verified = false;
    if (tries == 0) return Sw(0x6312);
    if (data == pin) {
        tries = state_.maxTries;
        verified = true;
        Save();
        return Sw(0x9000);
    }
    --tries;
    Save();
    return Sw(tries == 0 ? 0x6312 : 0x6310);
}

Bytes AppletSimCard::Applet(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                            bool hasLe, std::size_t le) {
    // INS 22/26 verify the user/administrator PIN and 24 sets the user PIN under either
    // verification. 28 sets the administrator PIN, 3C drops both verifications, and 3E returns one
    // try counter byte (P1 1 user, P1 0 administrator).
    switch (ins) {
        case 0x22:
            return Verify(state_.userPin, state_.userTries, userVerified_, data);
        case 0x26:
            return Verify(state_.adminPin, state_.adminTries, adminVerified_, data);
        case 0x24:
            if (!userVerified_ && !adminVerified_) return Sw(0x6982);
            if (data.size() < 4 || data.size() > 16) return Sw(0x6700);
            state_.userPin = data;
            // Setting under the administrator PIN is how a blocked PIN is unblocked.
            if (adminVerified_) state_.userTries = state_.maxTries;
            Save();
            return Sw(0x9000);
        case 0x28:
            if (!adminVerified_) return Sw(0x6982);
            if (data.size() < 4 || data.size() > 16) return Sw(0x6700);
            state_.adminPin = data;
            Save();
            return Sw(0x9000);
        case 0x3C:
            userVerified_ = false;
            adminVerified_ = false;
            return Sw(0x9000);
        case 0x3E:
            if (p1 > 1 || p2 != 0) return Sw(0x6A86);
            if (!hasLe || le < 1) return Sw(0x6700);
            return WithSw(
                Bytes{static_cast<std::uint8_t>(p1 == 1 ? state_.userTries : state_.adminTries)},
                0x9000);
        default:
            break;
    }

    // An INS that is a read INS in the table reads an object. Otherwise the table's values are
    // searched for it as a write INS, and an INS in neither gives 6D00.
    const auto& table = AppletObjectInstructions();
    if (table.count(ins) != 0) {
        const auto found = state_.objects.find(ins);
        const Bytes empty;
        const Bytes& object = found == state_.objects.end() ? empty : found->second;
        // P1P2 0000 with Le 2 returns the object length high byte first: a 300-byte object answers
        // 01 2C 90 00, and an absent object answers 00 00.
        if (p1 == 0x00 && p2 == 0x00) {
            if (!hasLe || le != 2 || !data.empty()) return Sw(0x6700);
            return WithSw(Bytes{static_cast<std::uint8_t>(object.size() >> 8),
                                static_cast<std::uint8_t>(object.size())},
                          0x9000);
        }
        // P1 01 reads Le bytes (at most 0x60) from chunk P2, and a read running past the end gives
        // 6B00. So the tail of a 100-byte object must be read with P2 1 and Le 4.
        if (p1 != 0x01) return Sw(0x6A86);
        if (!hasLe || le > kChunk) return Sw(0x6700);
        const std::size_t offset = std::size_t{p2} * kChunk;
        if (offset + le > object.size()) return Sw(0x6B00);
        return WithSw(Bytes(object.begin() + static_cast<std::ptrdiff_t>(offset),
                            object.begin() + static_cast<std::ptrdiff_t>(offset + le)),
                      0x9000);
    }
    for (const auto& [readIns, writeIns] : table) {
        if (writeIns != ins) continue;
        // Write data is count, offset high, offset low and then exactly count bytes. For example,
        // 02 00 60 AA BB writes AA BB at offsets 96 and 97.
        if (p1 != 0 || p2 != 0 || data.size() < 3 || data.size() != std::size_t{data[0]} + 3u) {
            return Sw(0x6700);
        }
        if (!userVerified_ && !adminVerified_) return Sw(0x6982);
        const std::size_t count = data[0];
        const std::size_t offset = std::size_t{data[1]} << 8 | data[2];
        Bytes& object = state_.objects[readIns];
        // A write at offset 0 starts the object anew; later chunks extend it.
        if (offset == 0) object.clear();
        // An offset beyond the current end is refused, so objects grow without gaps: after a first
        // chunk of 96 bytes, the next write must start at 96 or earlier.
        if (offset > object.size()) return Sw(0x6B00);
        if (offset + count > kObjectCapacity) return Sw(0x6A84);
        // Overwrites in place and grows the object only when the write ends past its current size.
        object.resize(std::max(object.size(), offset + count));
        std::copy(data.begin() + 3, data.end(),
                  object.begin() + static_cast<std::ptrdiff_t>(offset));
        Save();
        return Sw(0x9000);
    }
    return Sw(0x6D00);
}

}  // namespace tarvik::cardsim
