#include "applet/AppletCard.h"

#include <PCSC/pcsclite.h>
#include <string.h>

#include <cstring>
#include <vector>

#include "applet/AppletSession.h"
#include "crypto/Md5.h"
#include "crypto/Rsa.h"
#include "errors/SecurityException.h"
#include "settings/Settings.h"

namespace tarvik {

namespace {

constexpr ResultCode kInconsistentCardData = 215;
constexpr std::size_t kMaxLabel = 32;
constexpr std::size_t kMaxPassword = 16;
constexpr std::size_t kMaxPin = 8;
// Block 2 holds 9 bytes; the buffer leaves a little room and no more, so a
// record that grew on the card is refused rather than trusted.
constexpr std::size_t kRecordBuffer = 12;

// A stack buffer that is wiped however the scope is left.
template <std::size_t N>
struct Secret {
    std::uint8_t bytes[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { explicit_bzero(bytes, N); }
};

bool InRange(std::size_t value, std::size_t low, std::size_t high) {
    return value >= low && value <= high;
}
bool EvenInRange(std::size_t value, std::size_t low, std::size_t high) {
    return InRange(value, low, high) && value % 2 == 0;
}

AppletDevice& Device() {
    AppletDevice* device = SharedAppletDevice();
    if (device == nullptr) throw CardException(5, "NO APPLET DEVICE");
    return *device;
}

// Every operation ends by leaving the card powered for the next one. A failing
// disconnect does not undo what the operation did, so it changes no result.
void EndOperation() {
    AppletDevice* device = SharedAppletDevice();
    if (device == nullptr) return;
    try {
        device->Connection().Disconnect(SCARD_LEAVE_CARD);
    } catch (const SecurityException&) {
    }
}

// A step's failure as its code, 0 when it went through.
template <typename Step>
ResultCode CodeOf(Step step) {
    try {
        step();
    } catch (const SecurityException& e) {
        return e.GetCode();
    }
    return kSuccess;
}

// The card's "PIN verified" state, from the first verify of an operation on.
// Finish clears it and hands back the clear's code (0 once cleared); a guard
// left without Finish clears quietly on the way out.
class PinVerification {
public:
    explicit PinVerification(AppletDevice& device) : device_(device) {}
    ~PinVerification() {
        if (!finished_) Finish();
    }
    PinVerification(const PinVerification&) = delete;
    PinVerification& operator=(const PinVerification&) = delete;

    ResultCode Finish() noexcept {
        finished_ = true;
        return CodeOf([this] { device_.ClearVerification(); });
    }

private:
    AppletDevice& device_;
    bool finished_ = false;
};

// A wrong PIN that the card counted, with tries still left after it.
bool WrongPinWithTriesLeft(ResultCode code) {
    return code == 61 || code == 62 || code == kUserPinWrongTriesLeft;
}

enum class HeldPin { Set, Previous, Unknown };

// Which user PIN the card holds after a set whose answer was lost, found
// without putting the holder's tries at risk: the count is read first (no PIN
// needed), and only with two tries or more is the PIN that was set verified;
// if the card refuses it, the previous PIN is verified, and a right verify
// gives the try back. Never a third verify.
HeldPin ProbeUserPin(AppletDevice& device, const std::uint8_t* setPin, std::size_t setLength,
                     const std::uint8_t* previousPin, std::size_t previousLength) {
    std::uint8_t tries = 0;
    if (CodeOf([&] { tries = device.GetRemainingTries(kUserPin); }) != kSuccess || tries < 2)
        return HeldPin::Unknown;
    const ResultCode setVerify =
        CodeOf([&] { device.VerifyAppletPin(kUserPin, setPin, setLength); });
    if (setVerify == kSuccess) return HeldPin::Set;
    if (!WrongPinWithTriesLeft(setVerify)) return HeldPin::Unknown;
    if (CodeOf([&] { device.VerifyAppletPin(kUserPin, previousPin, previousLength); }) != kSuccess)
        return HeldPin::Unknown;
    return HeldPin::Previous;
}

// Puts back the record that matches the PIN the card kept. When that fails
// nothing more can be done without the card; the failure that led here is
// the one to report.
void RestoreRecord(AppletDevice& device, const std::uint8_t* record, std::size_t length) {
    CodeOf([&] { device.WriteBlock(kPinRecordBlock, record, length); });
}

// Sets the user PIN under the administrator PIN verified just before. A lost
// answer is settled by sending the same set once more while that verification
// holds (setting the same PIN twice changes nothing); an answer still open or
// refused then leaves the outcome unknown.
ResultCode SetUserPinUnderAdmin(AppletDevice& device, const std::uint8_t* pin, std::size_t length) {
    const ResultCode code = CodeOf([&] { device.SetAppletPin(kUserPin, pin, length); });
    if (code == kSuccess || !device.LastAnswerLeavesOutcomeOpen()) return code;
    if (CodeOf([&] { device.SetAppletPin(kUserPin, pin, length); }) == kSuccess) return kSuccess;
    return kOutcomeUnknown;
}

}  // namespace

// ---- PIN record --------------------------------------------------------------

void DerivePinMask(const std::uint8_t* label, std::size_t labelLength, const std::uint8_t* password,
                   std::size_t passwordLength, std::uint8_t mask[16]) {
    if (labelLength > kMaxLabel || passwordLength > kMaxPassword)
        throw CardException(kBadLengths, nullptr);
    Secret<kMaxLabel + 1 + kMaxPassword + 1> text;
    std::size_t n = 0;
    for (std::size_t i = 0; i < labelLength; ++i) {
        const std::uint8_t c = label[i];
        text.bytes[n++] = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
    }
    text.bytes[n++] = 0x01;
    if (passwordLength > 0) std::memcpy(text.bytes + n, password, passwordLength);
    n += passwordLength;
    text.bytes[n] = 0;
    Md5DigestString(reinterpret_cast<const char*>(text.bytes), mask);
}

void BuildPinRecord(const std::uint8_t* pin, std::size_t length, const std::uint8_t mask[16],
                    const std::uint8_t* signature, std::size_t signatureLength, std::uint32_t mode,
                    std::uint8_t record[kPinRecordLength]) {
    if (mode != kDefaultMode && mode != kUserMode) throw CardException(140, nullptr);
    if (length > kMaxPin) throw CardException(kBadLengths, nullptr);
    if (signatureLength < kMaxPin) throw CardException(kInconsistentCardData, nullptr);
    for (std::size_t i = 0; i < kMaxPin; ++i) {
        const std::uint8_t p = i < length ? pin[i] : 0;
        record[i] = static_cast<std::uint8_t>(p ^ mask[i] ^ signature[i]);
    }
    record[8] = static_cast<std::uint8_t>(length | (mode == kUserMode ? 0x80 : 0x00));
}

void RecoverUserPin(AppletDevice& device, const std::uint8_t* label, std::size_t labelLength,
                    const std::uint8_t* password, std::size_t passwordLength, std::uint8_t* pin,
                    std::size_t& length) {
    Secret<kRecordBuffer> record;
    std::size_t recordLength = sizeof record.bytes;
    device.ReadBlock(kPinRecordBlock, record.bytes, recordLength);
    // A record too short to hold its length byte, or claiming more PIN than it
    // has room for, is damaged; no byte of it may decide a PIN.
    if (recordLength < kPinRecordLength) throw CardException(kInconsistentCardData, nullptr);
    const std::size_t pinLength = record.bytes[8] & 0x7F;
    if (pinLength > kMaxPin) throw CardException(kInconsistentCardData, nullptr);

    Secret<256> signature;
    std::size_t signatureLength = sizeof signature.bytes;
    device.ReadBlock(kFormatSignatureBlock, signature.bytes, signatureLength);
    if (signatureLength < kMaxPin) throw CardException(kInconsistentCardData, nullptr);

    Secret<16> mask;
    if ((record.bytes[8] & 0x80) != 0) {
        DerivePinMask(label, labelLength, password, passwordLength, mask.bytes);
    } else {
        // Default mode: the issuer masked the PIN with its default credentials,
        // so only those give it back.
        const Settings& settings = CurrentSettings();
        DerivePinMask(reinterpret_cast<const std::uint8_t*>(settings.defaultLabel.data()),
                      settings.defaultLabel.size(),
                      reinterpret_cast<const std::uint8_t*>(settings.defaultPassword.data()),
                      settings.defaultPassword.size(), mask.bytes);
    }
    for (std::size_t i = 0; i < pinLength; ++i) {
        std::uint8_t c =
            static_cast<std::uint8_t>(record.bytes[i] ^ signature.bytes[i] ^ mask.bytes[i]);
        // The issuer's tools store 'D' as '|'.
        if (c == 0x7C) c = 0x44;
        pin[i] = c;
    }
    length = pinLength;
}

void VerifyAppletFormat(AppletDevice& device) {
    const std::string& serial = RememberedSerial();
    if (serial.empty()) throw CardException(38, nullptr);
    std::vector<std::uint8_t> block(16 + 256);
    Md5Digest(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size(), block.data());
    std::size_t signatureLength = 256;
    device.ReadBlock(kFormatSignatureBlock, block.data() + 16, signatureLength);
    std::vector<std::uint8_t> key(1024);
    std::size_t keyLength = key.size();
    device.ReadBlock(kCaPublicKeyBlock, key.data(), keyLength);
    if (VerifySignedBlock(block.data(), 16 + signatureLength, key.data(), keyLength) != 1) {
        throw CryptoException(44, "CARD FORMAT VERIFICATION FAILED");
    }
}

// ---- backend objects -----------------------------------------------------------

AppletCard::AppletCard() { AcquireSharedAppletDevice(); }

AppletCard::AppletCard(const AppletCard& other) : data_(other.data_) {
    AcquireSharedAppletDevice();
}

AppletCard& AppletCard::operator=(const AppletCard& other) {
    if (this != &other) data_ = other.data_;
    return *this;
}

AppletCard::~AppletCard() { ReleaseSharedAppletDevice(); }

void AppletCard::SetReaderName(const std::string& readerName) {
    if (AppletDevice* device = SharedAppletDevice())
        device->SetConnection(MakeAppletConnection(readerName));
}

void AppletCard::ReleaseCard() { ReleaseAppletCard(); }

ResultCode AppletCard3::ChangeUserPin(Bytes oldPin, Bytes newPin, Bytes userName, Bytes password) {
    const std::size_t newLength = newPin.size();
    if (!InRange(oldPin.size(), 1, 8) || !InRange(userName.size(), 5, 32) ||
        !InRange(password.size(), 5, 16) || (newLength != 4 && newLength != 6 && newLength != 8)) {
        return kBadLengths;
    }
    ResultCode result = kSuccess;
    try {
        OpenAppletSession();
        AppletDevice& device = Device();
        VerifyAppletFormat(device);
        Secret<256> signature;
        std::size_t signatureLength = sizeof signature.bytes;
        device.ReadBlock(kFormatSignatureBlock, signature.bytes, signatureLength);
        Secret<kRecordBuffer> oldRecord;
        std::size_t oldRecordLength = sizeof oldRecord.bytes;
        device.ReadBlock(kPinRecordBlock, oldRecord.bytes, oldRecordLength);

        PinVerification verification(device);
        const auto change = [&]() -> ResultCode {
            ResultCode code =
                CodeOf([&] { device.VerifyAppletPin(kUserPin, oldPin.data(), oldPin.size()); });
            if (code != kSuccess) return code;
            Secret<16> mask;
            DerivePinMask(userName.data(), userName.size(), password.data(), password.size(),
                          mask.bytes);
            Secret<kPinRecordLength> record;
            BuildPinRecord(newPin.data(), newPin.size(), mask.bytes, signature.bytes,
                           signatureLength, kUserMode, record.bytes);
            code =
                CodeOf([&] { device.WriteBlock(kPinRecordBlock, record.bytes, kPinRecordLength); });
            if (code != kSuccess) {
                // A write whose answer was lost may have reached the card,
                // which still holds the old PIN.
                if (device.LastAnswerLeavesOutcomeOpen())
                    RestoreRecord(device, oldRecord.bytes, oldRecordLength);
                return code;
            }
            code = CodeOf([&] { device.SetAppletPin(kUserPin, newPin.data(), newPin.size()); });
            if (code == kSuccess) return kSuccess;
            if (device.LastAnswerLeavesOutcomeOpen()) {
                switch (ProbeUserPin(device, newPin.data(), newPin.size(), oldPin.data(),
                                     oldPin.size())) {
                    case HeldPin::Set:
                        return kSuccess;  // the record already holds the new PIN
                    case HeldPin::Unknown:
                        // The record keeps the new PIN, the likelier one.
                        return kOutcomeUnknown;
                    case HeldPin::Previous:
                        break;
                }
            }
            // The card kept its PIN: put back the record that matches it, or
            // the record would give back a PIN the card does not have.
            RestoreRecord(device, oldRecord.bytes, oldRecordLength);
            return code;
        };
        result = change();
        result = ResultAfterCleanup(result, verification.Finish());
    } catch (const SecurityException& e) {
        result = e.GetCode();
    }
    EndOperation();
    return result;
}

ResultCode AppletCard::ChangeAdminPin(Bytes newPin, Bytes oldPin) {
    if (!EvenInRange(newPin.size(), 4, 8) || !EvenInRange(oldPin.size(), 4, 8)) {
        return kBadLengths;
    }
    ResultCode result = kSuccess;
    try {
        OpenAppletSession();
        AppletDevice& device = Device();
        VerifyAppletFormat(device);
        device.VerifyAppletPin(kAdminPin, oldPin.data(), oldPin.size());
        PinVerification verification(device);
        result = CodeOf([&] { device.SetAppletPin(kAdminPin, newPin.data(), newPin.size()); });
        // The administrator PIN is never probed: a try spent on it could block
        // the one PIN that unblocks the card. A lost answer stays open.
        if (result != kSuccess && device.LastAnswerLeavesOutcomeOpen()) result = kOutcomeUnknown;
        result = ResultAfterCleanup(result, verification.Finish());
    } catch (const SecurityException& e) {
        result = e.GetCode();
    }
    EndOperation();
    return result;
}

ResultCode AppletCard::UnblockUserPin(Bytes newPin, Bytes userName, Bytes password,
                                      Bytes adminPin) {
    const std::size_t newLength = newPin.size();
    if (!InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16) ||
        !EvenInRange(adminPin.size(), 4, 8) || !(newLength == 0 || EvenInRange(newLength, 4, 8))) {
        return kBadLengths;
    }
    ResultCode result = kSuccess;
    try {
        OpenAppletSession();
        AppletDevice& device = Device();
        VerifyAppletFormat(device);
        Secret<1024> signature;
        std::size_t signatureLength = sizeof signature.bytes;
        device.ReadBlock(kFormatSignatureBlock, signature.bytes, signatureLength);

        Secret<kMaxPin> pin;
        std::size_t pinLength = newLength;
        const bool fromRecord = newLength == 0;
        if (fromRecord) {
            RecoverUserPin(device, userName.data(), userName.size(), password.data(),
                           password.size(), pin.bytes, pinLength);
        } else {
            std::memcpy(pin.bytes, newPin.data(), pinLength);
        }

        device.VerifyAppletPin(kAdminPin, adminPin.data(), adminPin.size());
        PinVerification verification(device);
        result = SetUserPinUnderAdmin(device, pin.bytes, pinLength);
        // From here on the card holds the new PIN, and the card is unblocked
        // whatever fails after it.
        const auto afterSet = [&] {
            // Also resets the user PIN's try counter on the card.
            device.VerifyAppletPin(kUserPin, pin.bytes, pinLength);
            if (fromRecord) return;
            Secret<kRecordBuffer> current;
            std::size_t currentLength = sizeof current.bytes;
            device.ReadBlock(kPinRecordBlock, current.bytes, currentLength);
            if (currentLength < kPinRecordLength)
                throw CardException(kInconsistentCardData, nullptr);
            Secret<16> mask;
            std::uint32_t mode = kUserMode;
            if ((current.bytes[8] & 0x80) != 0) {
                DerivePinMask(userName.data(), userName.size(), password.data(), password.size(),
                              mask.bytes);
            } else {
                const Settings& settings = CurrentSettings();
                DerivePinMask(
                    reinterpret_cast<const std::uint8_t*>(settings.defaultLabel.data()),
                    settings.defaultLabel.size(),
                    reinterpret_cast<const std::uint8_t*>(settings.defaultPassword.data()),
                    settings.defaultPassword.size(), mask.bytes);
                mode = kDefaultMode;
            }
            Secret<kPinRecordLength> record;
            BuildPinRecord(pin.bytes, pinLength, mask.bytes, signature.bytes, signatureLength, mode,
                           record.bytes);
            device.WriteBlock(kPinRecordBlock, record.bytes, kPinRecordLength);
        };
        if (result == kSuccess && CodeOf(afterSet) != kSuccess) {
            // A PIN taken from the record leaves the record as it was; what
            // failed then is the verify after the set, and a card taken out of
            // the reader forgets whatever state that left.
            result = fromRecord ? kNewPinCardNotCleared : kNewPinRecordNotUpdated;
        }
        result = ResultAfterCleanup(result, verification.Finish());
    } catch (const SecurityException& e) {
        result = e.GetCode();
    }
    EndOperation();
    return result;
}

}  // namespace tarvik
