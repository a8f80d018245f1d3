#include "applet/AppletCard.h"

#include <PCSC/pcsclite.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "applet/AppletSession.h"
#include "crypto/Md5.h"
#include "crypto/Rsa.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"
#include "secure/SecretArray.h"
#include "settings/Settings.h"

namespace tarvik {

namespace {

constexpr std::size_t kMaxLabel = 32;
constexpr std::size_t kMaxPassword = 16;
// Block 2 holds 9 bytes; the buffer leaves a little room and no more, so a
// record that grew on the card is refused rather than trusted.
constexpr std::size_t kRecordBuffer = 12;
// Block 5, the format signature, is cached in 256 bytes at most.
constexpr std::size_t kSignatureBuffer = 256;

bool InRange(std::size_t value, std::size_t low, std::size_t high) {
    return value >= low && value <= high;
}
bool EvenInRange(std::size_t value, std::size_t low, std::size_t high) {
    return InRange(value, low, high) && value % 2 == 0;
}

AppletDevice& Device() {
    AppletDevice* device = SharedAppletDevice();
    if (device == nullptr) throw CardException(kCardInitFailed, "NO APPLET DEVICE");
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

// The frame of every PIN operation: the session (serial, SELECT), the issuer
// format, the operation's own steps, and the card left powered at the end.
// A failure anywhere is the operation's code.
template <typename Steps>
ResultCode RunOperation(Steps steps) {
    ResultCode result = kSuccess;
    try {
        OpenAppletSession();
        AppletDevice& device = Device();
        VerifyAppletFormat(device);
        result = steps(device);
    } catch (const SecurityException& e) {
        result = e.GetCode();
    }
    EndOperation();
    return result;
}

using Bytes = pinrecord::Bytes;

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
    return code == kUserPinOneTryLeft || code == kUserPinTwoTriesLeft ||
           code == kUserPinWrongTriesLeft;
}

enum class HeldPin { Set, Previous, Unknown };

// Which user PIN the card holds after a set whose answer was lost, found
// without putting the holder's tries at risk: the count is read first (no PIN
// needed), and only with two tries or more is the PIN that was set verified;
// if the card refuses it, the previous PIN is verified, and a right verify
// gives the try back. Never a third verify.
HeldPin ProbeUserPin(AppletDevice& device, Bytes setPin, Bytes previousPin) {
    std::uint8_t tries = 0;
    if (CodeOf([&] { tries = device.GetRemainingTries(kUserPin); }) != kSuccess || tries < 2)
        return HeldPin::Unknown;
    const ResultCode setVerify =
        CodeOf([&] { device.VerifyAppletPin(kUserPin, setPin.data(), setPin.size()); });
    if (setVerify == kSuccess) return HeldPin::Set;
    if (!WrongPinWithTriesLeft(setVerify)) return HeldPin::Unknown;
    if (CodeOf([&] { device.VerifyAppletPin(kUserPin, previousPin.data(), previousPin.size()); }) !=
        kSuccess)
        return HeldPin::Unknown;
    return HeldPin::Previous;
}

// Puts back the record that matches the PIN the card kept. When that fails
// nothing more can be done without the card; the failure that led here is
// the one to report.
void RestoreRecord(AppletDevice& device, Bytes record) {
    CodeOf([&] { device.WriteBlock(kPinRecordBlock, record.data(), record.size()); });
}

// The user PIN's set failed after its record was written. When the answer was
// lost, the PIN the card holds is probed for: the new one means success, an
// unknown one leaves the outcome open with the record on the new PIN, the
// likelier one. Otherwise the card kept its PIN, and the record that matches
// it goes back, or the record would give back a PIN the card does not have.
ResultCode SettleFailedUserPinSet(AppletDevice& device, ResultCode failure, Bytes newPin,
                                  Bytes oldPin, Bytes oldRecord) {
    if (device.LastAnswerLeavesOutcomeOpen()) {
        switch (ProbeUserPin(device, newPin, oldPin)) {
            case HeldPin::Set:
                return kSuccess;  // the record already holds the new PIN
            case HeldPin::Unknown:
                return kOutcomeUnknown;
            case HeldPin::Previous:
                break;
        }
    }
    RestoreRecord(device, oldRecord);
    return failure;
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
// The record's rules are pinrecord's; here they get the applet's codes.

namespace {

using pinrecord::Credentials;

Credentials HolderCredentials(const std::uint8_t* userName, std::size_t userNameLength,
                              const std::uint8_t* password, std::size_t passwordLength) {
    return {{userName, userNameLength}, {password, passwordLength}};
}

Credentials IssuerDefaultCredentials() {
    const Settings& settings = CurrentSettings();
    return Credentials::Of(settings.defaultLabel, settings.defaultPassword);
}

// A block read whole into a wiping buffer of N bytes, the most the caller
// takes of it.
template <std::size_t N>
struct BlockRead {
    SecretArray<N> bytes;
    std::size_t length = N;

    BlockRead(AppletDevice& device, std::uint32_t blockId) {
        device.ReadBlock(blockId, bytes.data(), length);
    }
    Bytes View() const { return {bytes.data(), length}; }
};
using RecordBlock = BlockRead<kRecordBuffer>;
using SignatureBlock = BlockRead<kSignatureBuffer>;

// The first 9 bytes of a record block.
pinrecord::RecordView RecordIn(const RecordBlock& block) {
    return pinrecord::RecordView(block.bytes.data(), kPinRecordLength);
}

// Credentials longer than the applet takes are the caller's bad lengths.
void DeriveAppletMask(const Credentials& credentials,
                      std::span<std::uint8_t, kPinMaskLength> mask) {
    if (credentials.label.size() > kMaxLabel || credentials.password.size() > kMaxPassword)
        throw CardException(kBadLengths, nullptr);
    pinrecord::DeriveMask(credentials, mask);
}

// A PIN too long for a record is the caller's bad length; a signature too
// short to mask one is card data that does not fit.
void BuildRecord(Bytes pin, pinrecord::MaskView mask, Bytes signature, pinrecord::Mode mode,
                 std::span<std::uint8_t, kPinRecordLength> record) {
    switch (pinrecord::Build(pin, mask, signature, mode, record)) {
        case pinrecord::BuildRefusal::None:
            return;
        case pinrecord::BuildRefusal::PinTooLong:
            throw CardException(kBadLengths, nullptr);
        case pinrecord::BuildRefusal::SignatureTooShort:
            throw CardException(kInconsistentCardData, nullptr);
    }
}

// The record of a PIN in that mode, masked with the credentials the mode calls for.
void MakeRecord(Bytes pin, pinrecord::Mode mode, const Credentials& holder, Bytes signature,
                std::span<std::uint8_t, kPinRecordLength> record) {
    SecretArray<kPinMaskLength> mask;
    DeriveAppletMask(pinrecord::CredentialsFor(mode, holder, IssuerDefaultCredentials()),
                     mask.span());
    BuildRecord(pin, mask.span(), signature, mode, record);
}

}  // namespace

void DerivePinMask(const std::uint8_t* label, std::size_t labelLength, const std::uint8_t* password,
                   std::size_t passwordLength, std::uint8_t mask[16]) {
    DeriveAppletMask(HolderCredentials(label, labelLength, password, passwordLength),
                     std::span<std::uint8_t, kPinMaskLength>(mask, kPinMaskLength));
}

void BuildPinRecord(const std::uint8_t* pin, std::size_t length, const std::uint8_t mask[16],
                    const std::uint8_t* signature, std::size_t signatureLength, std::uint32_t mode,
                    std::uint8_t record[kPinRecordLength]) {
    if (mode != kDefaultMode && mode != kUserMode)
        throw CardException(kPinRecordBadParameter, nullptr);
    BuildRecord({pin, length}, pinrecord::MaskView(mask, kPinMaskLength),
                {signature, signatureLength},
                mode == kUserMode ? pinrecord::Mode::User : pinrecord::Mode::Default,
                std::span<std::uint8_t, kPinRecordLength>(record, kPinRecordLength));
}

void RecoverUserPin(AppletDevice& device, const std::uint8_t* label, std::size_t labelLength,
                    const std::uint8_t* password, std::size_t passwordLength, std::uint8_t* pin,
                    std::size_t& length) {
    const RecordBlock record(device, kPinRecordBlock);
    // A record too short to hold its length byte, or claiming more PIN than it
    // has room for, is damaged; no byte of it may decide a PIN.
    if (record.length < kPinRecordLength || !pinrecord::PinLengthOf(RecordIn(record)))
        throw CardException(kInconsistentCardData, nullptr);

    const SignatureBlock signature(device, kFormatSignatureBlock);
    if (!pinrecord::SignatureCoversPin(signature.length))
        throw CardException(kInconsistentCardData, nullptr);

    SecretArray<kPinMaskLength> mask;
    DeriveAppletMask(
        pinrecord::CredentialsFor(pinrecord::ModeOf(RecordIn(record)),
                                  HolderCredentials(label, labelLength, password, passwordLength),
                                  IssuerDefaultCredentials()),
        mask.span());
    const std::optional<std::size_t> recovered =
        pinrecord::Decode(RecordIn(record), mask.span(), signature.View(),
                          std::span<std::uint8_t, kMaxRecordedPin>(pin, kMaxRecordedPin));
    if (!recovered) throw CardException(kInconsistentCardData, nullptr);
    length = *recovered;
}

void VerifyAppletFormat(AppletDevice& device) {
    const std::string& serial = RememberedSerial();
    if (serial.empty()) throw CardException(kSerialReadFailed, nullptr);
    std::vector<std::uint8_t> block(16 + 256);
    Md5Digest(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size(), block.data());
    std::size_t signatureLength = 256;
    device.ReadBlock(kFormatSignatureBlock, block.data() + 16, signatureLength);
    std::vector<std::uint8_t> key(1024);
    std::size_t keyLength = key.size();
    device.ReadBlock(kCaPublicKeyBlock, key.data(), keyLength);
    if (VerifySignedBlock(block.data(), 16 + signatureLength, key.data(), keyLength) !=
        kSignatureValid) {
        throw CryptoException(kCardSignatureInvalid, "CARD FORMAT VERIFICATION FAILED");
    }
}

// ---- operation steps ---------------------------------------------------------------

namespace {

// With the old user PIN verified: the record of the new PIN first, then the
// new PIN, so the record never lags behind the card. A write whose answer was
// lost may have reached the card, which still holds the old PIN: the old
// record goes back.
ResultCode ReplaceUserPin(AppletDevice& device, Bytes oldPin, Bytes newPin,
                          const Credentials& holder, Bytes signature, Bytes oldRecord) {
    ResultCode code =
        CodeOf([&] { device.VerifyAppletPin(kUserPin, oldPin.data(), oldPin.size()); });
    if (code != kSuccess) return code;
    SecretArray<kPinRecordLength> record;
    MakeRecord(newPin, pinrecord::Mode::User, holder, signature, record.span());
    code = CodeOf([&] { device.WriteBlock(kPinRecordBlock, record.data(), kPinRecordLength); });
    if (code != kSuccess) {
        if (device.LastAnswerLeavesOutcomeOpen()) RestoreRecord(device, oldRecord);
        return code;
    }
    code = CodeOf([&] { device.SetAppletPin(kUserPin, newPin.data(), newPin.size()); });
    if (code == kSuccess) return kSuccess;
    return SettleFailedUserPinSet(device, code, newPin, oldPin, oldRecord);
}

// After the unblock's set: the new PIN verified, which also resets its try
// counter on the card, and unless it came from the record, the record
// rewritten for it in the mode it has, and with it the credentials.
void FollowUnblockSet(AppletDevice& device, Bytes pin, bool fromRecord, const Credentials& holder,
                      Bytes signature) {
    device.VerifyAppletPin(kUserPin, pin.data(), pin.size());
    if (fromRecord) return;
    const RecordBlock current(device, kPinRecordBlock);
    if (current.length < kPinRecordLength) throw CardException(kInconsistentCardData, nullptr);
    SecretArray<kPinRecordLength> record;
    MakeRecord(pin, pinrecord::ModeOf(RecordIn(current)), holder, signature, record.span());
    device.WriteBlock(kPinRecordBlock, record.data(), kPinRecordLength);
}

}  // namespace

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
    const Credentials holder =
        HolderCredentials(userName.data(), userName.size(), password.data(), password.size());
    return RunOperation([&](AppletDevice& device) {
        const SignatureBlock signature(device, kFormatSignatureBlock);
        const RecordBlock oldRecord(device, kPinRecordBlock);

        PinVerification verification(device);
        const ResultCode result =
            ReplaceUserPin(device, oldPin, newPin, holder, signature.View(), oldRecord.View());
        return ResultAfterCleanup(result, verification.Finish());
    });
}

ResultCode AppletCard::ChangeAdminPin(Bytes newPin, Bytes oldPin) {
    if (!EvenInRange(newPin.size(), 4, 8) || !EvenInRange(oldPin.size(), 4, 8)) {
        return kBadLengths;
    }
    return RunOperation([&](AppletDevice& device) {
        device.VerifyAppletPin(kAdminPin, oldPin.data(), oldPin.size());
        PinVerification verification(device);
        ResultCode result =
            CodeOf([&] { device.SetAppletPin(kAdminPin, newPin.data(), newPin.size()); });
        // The administrator PIN is never probed: a try spent on it could block
        // the one PIN that unblocks the card. A lost answer stays open.
        if (result != kSuccess && device.LastAnswerLeavesOutcomeOpen()) result = kOutcomeUnknown;
        return ResultAfterCleanup(result, verification.Finish());
    });
}

ResultCode AppletCard::UnblockUserPin(Bytes newPin, Bytes userName, Bytes password,
                                      Bytes adminPin) {
    const std::size_t newLength = newPin.size();
    if (!InRange(userName.size(), 5, 32) || !InRange(password.size(), 5, 16) ||
        !EvenInRange(adminPin.size(), 4, 8) || !(newLength == 0 || EvenInRange(newLength, 4, 8))) {
        return kBadLengths;
    }
    const Credentials holder =
        HolderCredentials(userName.data(), userName.size(), password.data(), password.size());
    return RunOperation([&](AppletDevice& device) {
        const SignatureBlock signature(device, kFormatSignatureBlock);

        SecretArray<kMaxRecordedPin> pin;
        std::size_t pinLength = newLength;
        const bool fromRecord = newLength == 0;
        if (fromRecord) {
            RecoverUserPin(device, userName.data(), userName.size(), password.data(),
                           password.size(), pin.data(), pinLength);
        } else {
            std::memcpy(pin.data(), newPin.data(), pinLength);
        }

        device.VerifyAppletPin(kAdminPin, adminPin.data(), adminPin.size());
        PinVerification verification(device);
        ResultCode result = SetUserPinUnderAdmin(device, pin.data(), pinLength);
        // From here on the card holds the new PIN, and the card is unblocked
        // whatever fails after it. A PIN taken from the record leaves the
        // record as it was; what failed then is the verify after the set, and
        // a card taken out of the reader forgets whatever state that left.
        if (result == kSuccess && CodeOf([&] {
                                      FollowUnblockSet(device, {pin.data(), pinLength}, fromRecord,
                                                       holder, signature.View());
                                  }) != kSuccess) {
            result = fromRecord ? kNewPinCardNotCleared : kNewPinRecordNotUpdated;
        }
        return ResultAfterCleanup(result, verification.Finish());
    });
}

}  // namespace tarvik
