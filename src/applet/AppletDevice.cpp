/*
 * Implements the applet's object, PIN and serial commands on top of the channel's SendCommand. A
 * fixed table maps each block id to the INS bytes that read and write its object, to an optional
 * cache slot, and to the codes and texts thrown on failure. Reads ask ObjectLength and then fetch
 * chunks with ReadObject. Writes send chunks with WriteObject. Cached blocks are loaded once and
 * then served from memory until ForgetCachedObjects. SendCommand does not connect, so object and
 * PIN commands rely on SelectApplet having connected first, while ReadCardSerial connects and
 * disconnects on its own.
 */
#include "applet/AppletDevice.h"

#include <PCSC/pcsclite.h>

#include <cstring>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "secure/SecretArray.h"

namespace tarvik {

namespace {

constexpr std::uint8_t kCla = 0xD0;
constexpr std::uint8_t kAppletAid[] = {0xF3, 0x81, 0x00, 0x00, 0x01, 'M', 'I',
                                       'R',  'O',  'D',  'L',  'A',  'N', 0x01};
constexpr std::uint8_t kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
constexpr std::uint8_t kCplcTag[] = {0x9F, 0x7F};
// The serial is the 8 CPLC bytes from index 13 through 20, which become 16 hex digits.
constexpr std::size_t kSerialOffset = 13;
constexpr std::size_t kSerialBytes = 8;

// Uncached blocks are read straight into the caller's buffer and written straight to the card;
// every other block names a slot in caches_.
constexpr int kNotCached = -1;

// One row per block id. capacity is the size of the cache buffer (0 when uncached). Each failure
// text may be null.
struct Block {
    std::uint32_t id;
    std::uint8_t readIns;
    std::uint8_t writeIns;
    int cache;  // index into the device's caches, or kNotCached
    std::size_t capacity;
    ResultCode readFailure;
    const char* readText;
    ResultCode empty;  // kSuccess: an empty object is not an error
    const char* emptyText;
    ResultCode writeFailure;
    const char* writeText;
};

// Blocks 8, 13, 21 to 24 serve only key and personalisation facilities that
// the PIN operations never reach; they are refused below.
// clang-format off
constexpr Block kBlocks[] = {
    {0, 0x56, 0x5A, kNotCached, 0, kObjectReadFailed, nullptr, kSuccess, nullptr,
     kObjectWriteFailed, nullptr},
    {1, 0x58, 0x5C, kNotCached, 0, kObjectReadFailed, nullptr, kSuccess, nullptr,
     kObjectWriteFailed, nullptr},
    {2, 0x0E, 0x1E, 0, 32, kPinRecordReadFailed, "PUBLIC HASH READ ERROR",
     kPinRecordNotFound, "PUBLIC HASH NOT FOUND",
     kPinRecordWriteFailed, "PUBLIC HASH FORMAT ERROR"},
    {3, 0x0C, 0x1C, 1, 32, kPrivateHashReadFailed, "PRIVATE HASH READ ERROR",
     kPrivateHashNotFound, "PRIVATE HASH NOT FOUND",
     kPrivateHashWriteFailed, "PRIVATE HASH FORMAT ERROR"},
    {4, 0x10, 0x20, 2, 1024, kIssuerKeyReadFailed, "VELMAR CA PUBLIC KEY READ ERROR",
     kIssuerKeyNotFound, "VELMAR CA PUBLIC KEY MISSING",
     kIssuerKeyWriteFailed, "VELMAR FORMAT ERROR"},
    {5, 0x0A, 0x1A, 3, 256, kSignatureReadFailed, "FORMAT SIGNATURE READ ERROR",
     kCardSignatureNotFound, "FORMAT SIGNATURE NOT FOUND",
     kCardSignatureWriteFailed, "SIGNATURE FORMAT ERROR"},
    {6, 0x08, 0x18, 4, 2048, kCertificateReadFailed, "CERTIFICATE READ ERROR",
     kFirstCertificateNotFound, "CERTIFICATE NOT FOUND",
     kCertificateWriteFailed, "CERTIFICATE WRITE ERROR"},
    {7, 0x02, 0x12, kNotCached, 0, kPrivateKeyReadFailed, "PRIVATE KEY READ ERROR",
     kPrivateKeyNotFound, "PRIVATE KEY NOT FOUND",
     kPrivateKeyWriteFailed, "PRIVATE KEY WRITE ERROR"},
    {9, 0x4C, 0x4E, 5, 1024, kPublicKeyReadFailed, "READ PUBLIC KEY ERROR",
     kPublicKeyNotFound, "FIRST PUBLIC KEY DON'T EXIST",
     kPublicKeyWriteFailed, "PUBLIC KEY WRITE ERROR"},
    {10, 0x04, 0x14, kNotCached, 0, kSymmetricKeyReadFailed, "SYMMETRIC KEY READ ERROR",
     kSymmetricKeyReadFailed, "SYMMETRIC KEY NOT FOUND",
     kSymmetricKeyWriteFailed, "SYMMETRIC KEY WRITE ERROR"},
    {11, 0x06, 0x16, 6, 1024, kPublicKeyReadFailed, "PUBLIC KEY READ ERROR",
     kPublicKeyNotFound, "PUBLIC KEY NOT FOUND",
     kPublicKeyWriteFailed, "PUBLIC KEY WRITE ERROR"},
    {12, 0x42, 0x44, 7, 2048, kSecondCertificateReadFailed, "CERTIFICATE READ ERROR",
     kSecondCertificateNotFound, "CERTIFICATE NOT FOUND",
     kSecondCertificateWriteFailed, "CERTIFICATE WRITE ERROR"},
    {18, 0x6E, 0x72, 8, 1024, kPersonalDataReadFailed, "Personal - alpha numeric data read error",
     kPersonalDataReadFailed, "Personal - alpha numeric data not exist",
     kPersonalDataWriteFailed, nullptr},
};
// clang-format on

const Block* FindBlock(std::uint32_t id) {
    // A linear search: an id missing from the table yields null, which ReadBlock and WriteBlock
    // turn into kFindFailed.
    for (const auto& block : kBlocks) {
        if (block.id == id) return &block;
    }
    return nullptr;
}

}  // namespace

// Each cached block gets a zeroed buffer of its table capacity; the table's cache indices 0 to 8
// each appear once, matching kCacheCount.
AppletDevice::AppletDevice() {
    SetAid(kAppletAid, sizeof kAppletAid);
    for (const auto& block : kBlocks) {
        if (block.cache != kNotCached)
            caches_[static_cast<std::size_t>(block.cache)].data =
                SecretBytes::Zeros(block.capacity);
    }
}

// Member-wise: the base copy opens a fresh connection for the same reader and keeps the AID, and
// caches_ is copied with its loaded flags.
AppletDevice::AppletDevice(const AppletDevice& other) = default;

AppletDevice::~AppletDevice() = default;

// Only the flags are cleared, so the next ReadBlock of each cached block goes back to the card.
void AppletDevice::ForgetCachedObjects() {
    for (auto& cache : caches_) cache.loaded = false;
}

// ---- object protocol ----------------------------------------------------

std::size_t AppletDevice::ObjectLength(std::uint8_t ins) {
    // P1 0 asks for the length with Le 2, and the two data bytes are taken high byte first: an
    // answer 01 20 90 00 gives 288.
    SendCommand(kCla, ins, 0x00, 0x00, 0, nullptr, 0, 2);
    CheckStatus();
    if (AnswerDataLength() < 2) throw CardException(kInconsistentCardData, "SHORT LENGTH ANSWER");
    return StatusWord(Answer(), 0);
}

void AppletDevice::ReadObject(std::uint8_t ins, std::uint8_t* out, std::size_t length) {
    // Chunk k is fetched with P1 1 and P2 k, so at most 256 chunks fit in one byte. With kChunk
    // 96, a length of 200 takes chunks of 96, 96 and 8 under P2 0, 1 and 2, and a length of 0
    // sends nothing.
    for (std::size_t offset = 0, k = 0; offset < length; offset += kChunk, ++k) {
        if (k > 0xFF) throw CardException(kInconsistentCardData, "OBJECT TOO LONG");
        const std::size_t chunk = length - offset < kChunk ? length - offset : kChunk;
        SendCommand(kCla, ins, 0x01, static_cast<std::uint8_t>(k), 0, nullptr, 0, chunk);
        CheckStatus();
        if (AnswerDataLength() < chunk) throw CardException(kInconsistentCardData, "SHORT CHUNK");
        std::memcpy(out + offset, Answer(), chunk);
    }
}

void AppletDevice::ReadWholeObject(std::uint8_t ins, std::uint8_t* out, std::size_t capacity,
                                   std::size_t& length) {
    // The announced length is checked before any chunk is read, so out is never overrun, and
    // length is set only after every chunk has arrived.
    const std::size_t announced = ObjectLength(ins);
    if (announced > capacity)
        throw CardException(kInconsistentCardData, "OBJECT LONGER THAN ITS BUFFER");
    ReadObject(ins, out, announced);
    length = announced;
}

void AppletDevice::WriteObject(std::uint8_t ins, const std::uint8_t* data, std::size_t length) {
    // Each command carries n, the offset's high byte, its low byte, and then n data bytes, so the
    // two-byte offset limits the object to 0xFFFF. A 200-byte object goes as (96, 0, 0), (96, 0,
    // 96) and (8, 0, 192). The do-while sends one command with n = 0 for an empty object.
    if (length > 0xFFFF) throw CardException(kInconsistentCardData, "OBJECT TOO LONG");
    // A chunk of the PIN record is as secret as the record.
    SecretArray<3 + kChunk> chunk;
    std::size_t offset = 0;
    do {
        const std::size_t n = length - offset < kChunk ? length - offset : kChunk;
        chunk[0] = static_cast<std::uint8_t>(n);
        chunk[1] = static_cast<std::uint8_t>(offset >> 8);
        chunk[2] = static_cast<std::uint8_t>(offset);
        if (n > 0) std::memcpy(chunk.data() + 3, data + offset, n);
        SendCommand(kCla, ins, 0x00, 0x00, n + 3, chunk.data(), 0, 0);
        CheckStatus();
        offset += n;
    } while (offset < length);
}

// ---- blocks -----------------------------------------------------------------

void AppletDevice::ReadBlock(std::uint32_t blockId, std::uint8_t* data, std::size_t& length) {
    // length comes in as the caller's capacity and goes out as the block's size.
    const Block* block = FindBlock(blockId);
    if (block == nullptr) throw CardException(kFindFailed, nullptr);
    if (block->cache == kNotCached) {
        // Straight into the caller's buffer; too long an object is refused
        // before a byte of it is stored.
        std::size_t size = 0;
        try {
            // Any failure of the read, whether a status word or a short answer, is reported as the
            // block's own read code and text.
            ReadWholeObject(block->readIns, data, length, size);
        } catch (const SecurityException&) {
            throw CardException(block->readFailure, block->readText);
        }
        // A zero-length object is an error only for rows whose empty code is not kSuccess; blocks
        // 0 and 1 may be empty.
        if (size == 0 && block->empty != kSuccess)
            throw CardException(block->empty, block->emptyText);
        length = size;
        return;
    }
    Cache& cache = caches_[static_cast<std::size_t>(block->cache)];
    // The first read loads the whole object into the slot's buffer, whose size bounds it; later
    // reads copy from memory.
    if (!cache.loaded) {
        std::size_t size = 0;
        try {
            ReadWholeObject(block->readIns, cache.data.MutableBytes(), cache.data.size(), size);
        } catch (const SecurityException&) {
            throw CardException(block->readFailure, block->readText);
        }
        cache.length = size;
        cache.loaded = true;
    }
    // An empty cached object throws on every read without asking the card again, because loaded
    // stays true.
    if (cache.length == 0) throw CardException(block->empty, block->emptyText);
    // The caller's capacity is checked against the cached length before copying.
    if (cache.length > length)
        throw CardException(kInconsistentCardData, "BLOCK LONGER THAN ITS BUFFER");
    std::memcpy(data, cache.data.bytes().data(), cache.length);
    length = cache.length;
}

void AppletDevice::WriteBlock(std::uint32_t blockId, const std::uint8_t* data, std::size_t length) {
    // Ids 13, 21 and 22 are refused with their own codes before the table lookup.
    if (blockId == 13) throw CardException(kObjectCreateFailed, nullptr);
    if (blockId == 21 || blockId == 22) throw CardException(kDocumentTypeWriteFailed, nullptr);
    const Block* block = FindBlock(blockId);
    if (block == nullptr) throw CardException(kFindFailed, nullptr);
    if (block->cache == kNotCached) {
        try {
            WriteObject(block->writeIns, data, length);
        } catch (const SecurityException&) {
            throw CardException(block->writeFailure, block->writeText);
        }
        return;
    }
    Cache& cache = caches_[static_cast<std::size_t>(block->cache)];
    // A cached block refuses more than its slot holds: 33 bytes to block 2, whose capacity is 32,
    // throws its write code.
    if (length > cache.data.size()) throw CardException(block->writeFailure, block->writeText);
    // Until the card has confirmed every chunk, the cache must not serve reads:
    // it would hold bytes the card may not have.
    cache.loaded = false;
    // The cache takes the new bytes first. If the card write throws, loaded stays false and the
    // next read reloads from the card.
    if (length > 0) std::memcpy(cache.data.MutableBytes(), data, length);
    cache.length = length;
    try {
        WriteObject(block->writeIns, data, length);
    } catch (const SecurityException&) {
        throw CardException(block->writeFailure, block->writeText);
    }
    cache.loaded = true;
}

// ---- PINs ---------------------------------------------------------------------

void AppletDevice::VerifyAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) {
    // Any kind other than user or admin returns without sending anything. The PIN goes as the data
    // of INS 22 (user) or 26 (admin), with no Le.
    if (kind != kUserPin && kind != kAdminPin) return;
    SendCommand(kCla, kind == kUserPin ? 0x22 : 0x26, 0x00, 0x00, length, pin, 0, 0);
    const std::uint16_t status = LastStatus();
    if (status == 0x9000) return;
    const bool user = kind == kUserPin;
    // 6310 leads to a second command that asks the try counter. A count of 1 or 2 gives its own
    // code, 3 or more gives the wrong-PIN code, and only 0 reaches the blocked code. A failing
    // counter read throws its own exception instead.
    if (status == 0x6310) {
        const std::uint8_t tries = GetRemainingTries(kind);
        if (tries == 1)
            throw CardException(user ? kUserPinOneTryLeft : kAdminPinOneTryLeft, nullptr);
        if (tries == 2)
            throw CardException(user ? kUserPinTwoTriesLeft : kAdminPinTwoTriesLeft, nullptr);
        // A card that allows more tries still has them: "blocked" would send
        // the holder to an unblock they do not need.
        if (tries >= 3)
            throw CardException(user ? kUserPinWrongTriesLeft : kAdminPinWrongTriesLeft, nullptr);
        throw CardException(user ? kUserPinBlocked : kAdminPinBlocked, nullptr);
    }
    // 6312 is reported as blocked straight away; any other status word is thrown as its own code.
    if (status == 0x6312) throw CardException(user ? kUserPinBlocked : kAdminPinBlocked, nullptr);
    throw CardException(status, nullptr);
}

// INS 24 sets the user PIN and 28 the admin PIN. Any status other than 9000 becomes the fixed
// set-failed code, and an answer without a status word throws from LastStatus.
void AppletDevice::SetAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) {
    if (kind != kUserPin && kind != kAdminPin) return;
    SendCommand(kCla, kind == kUserPin ? 0x24 : 0x28, 0x00, 0x00, length, pin, 0, 0);
    if (LastStatus() != 0x9000) {
        if (kind == kUserPin) throw CardException(kAppletUserPinSetFailed, "USER SET ERROR");
        throw CardException(kAdminPinSetFailed, "SO PIN SET ERROR");
    }
}

// INS 3E asks the counter, with P1 1 for the user PIN and 0 for any other kind, and Le 1. The
// count is the first data byte.
std::uint8_t AppletDevice::GetRemainingTries(PinKind kind) {
    SendCommand(kCla, 0x3E, kind == kUserPin ? 0x01 : 0x00, 0x00, 0, nullptr, 0, 1);
    CheckStatus();
    if (AnswerDataLength() < 1) throw CardException(kInconsistentCardData, "SHORT TRIES ANSWER");
    return Answer()[0];
}

// INS 3C with neither data nor Le; any status but 9000 throws.
void AppletDevice::ClearVerification() {
    SendCommand(kCla, 0x3C, 0x00, 0x00, 0, nullptr, 0, 0);
    CheckStatus();
}

// ---- opening ---------------------------------------------------------------

void AppletDevice::SelectApplet() {
    // A connect failure keeps its code under a new text.
    try {
        Connection().Connect();
    } catch (const SecurityException& e) {
        throw CardException(e.GetCode(), "CONNECT FAILED");
    }
    // SELECT by name (00 A4 04 00) with the AID set by the constructor.
    SendCommand(0x00, 0xA4, 0x04, 0x00, Aid().size(), Aid().data(), 0, 0);
    bool selected = false;
    // An answer without a valid status word counts as not selected. The channel is then
    // disconnected with the card left as it is, and kCardInitFailed is thrown.
    try {
        selected = LastStatus() == 0x9000;
    } catch (const SecurityException&) {
        // No status word at all: not selected either.
    }
    if (!selected) {
        Connection().Disconnect(SCARD_LEAVE_CARD);
        throw CardException(kCardInitFailed, "SELECT failed");
    }
}

void AppletDevice::ReadCplc(std::uint8_t* data, std::size_t& length) {
    try {
        // The card manager is selected first; its status matters only when it is 61xx.
        SendCommand(0x00, 0xA4, 0x04, 0x00, sizeof kCardManagerAid, kCardManagerAid, 0, 0);
        std::uint16_t status = LastStatus();
        // 61xx: the card has an answer waiting. Anything else but 9000 is of
        // no concern here: the CPLC can be read without the card manager.
        if (status != 0x9000 && (status >> 8) == 0x61) {
            // GET RESPONSE, asking for exactly the byte count given in the low byte of 61xx.
            SendCommand(0x00, 0xC0, 0x00, 0x00, 0, nullptr, 0, status & 0xFF);
            CheckStatus();
        }
        // GET DATA for the CPLC asks for 45 bytes. If that is refused it asks again without Le,
        // and a 6Cxx answer names the exact length to ask for on a third try. Any other refusal
        // throws, and the throw becomes kSerialReadFailed below.
        SendCommand(0x80, 0xCA, kCplcTag[0], kCplcTag[1], 0, nullptr, 0, kCplcLength);
        if (LastStatus() != 0x9000) {
            SendCommand(0x80, 0xCA, kCplcTag[0], kCplcTag[1], 0, nullptr, 0, 0);
            status = LastStatus();
            if (status != 0x9000) {
                if ((status >> 8) != 0x6C) throw CardException(status, nullptr);
                SendCommand(0x80, 0xCA, kCplcTag[0], kCplcTag[1], 0, nullptr, 0, status & 0xFF);
                CheckStatus();
            }
        }
        // data must hold 45 bytes; a shorter answer fails and a longer one is cut to 45.
        if (AnswerDataLength() < kCplcLength) throw CardException(kSerialReadFailed, nullptr);
        std::memcpy(data, Answer(), kCplcLength);
        length = kCplcLength;
    } catch (const SecurityException&) {
        throw CardException(kSerialReadFailed, nullptr);
    }
}

// A failure to connect is not caught here and reaches the caller with its own code.
std::string AppletDevice::ReadCardSerial() {
    Connection().Connect();
    std::uint8_t cplc[kCplcLength];
    std::size_t length = 0;
    try {
        ReadCplc(cplc, length);
    } catch (const SecurityException&) {
        // A failed disconnect is swallowed so that the CPLC failure is the one rethrown.
        try {
            Connection().Disconnect(SCARD_LEAVE_CARD);
        } catch (const SecurityException&) {
            // The first failure is the one to report.
        }
        throw;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string serial;
    // Each byte gives two upper-case digits, high nibble first: 0x4F gives "4F".
    for (std::size_t i = kSerialOffset; i < kSerialOffset + kSerialBytes; ++i) {
        serial += digits[cplc[i] >> 4];
        serial += digits[cplc[i] & 0x0F];
    }
    Connection().Disconnect(SCARD_LEAVE_CARD);
    return serial;
}

}  // namespace tarvik
