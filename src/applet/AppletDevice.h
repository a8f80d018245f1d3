#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "applet/AppletChannel.h"
#include "secure/SecretBytes.h"

namespace tarvik {

// Block ids through which the PIN operations reach the applet's objects.
inline constexpr std::uint32_t kPinRecordBlock = 2;
inline constexpr std::uint32_t kCaPublicKeyBlock = 4;
inline constexpr std::uint32_t kFormatSignatureBlock = 5;

// The on-card applet: object blocks behind per-object caches, the PIN commands
// and the card manager's serial number.
class AppletDevice : public AppletChannel {
public:
    static constexpr std::size_t kChunk = 0x60;  // data bytes per object command
    static constexpr std::size_t kCplcLength = 45;

    AppletDevice();
    AppletDevice(const AppletDevice& other);
    ~AppletDevice() override;

    void ForgetCachedObjects() override;
    // data/length: the caller's buffer and its capacity in, the block's size out.
    void ReadBlock(std::uint32_t blockId, std::uint8_t* data, std::size_t& length) override;
    void WriteBlock(std::uint32_t blockId, const std::uint8_t* data, std::size_t length) override;
    void VerifyAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) override;
    void SetAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) override;
    std::uint8_t GetRemainingTries(PinKind kind) override;
    void ClearVerification() override;

    // Object protocol (CLA D0, the INS names the object).
    std::size_t ObjectLength(std::uint8_t ins);
    void ReadObject(std::uint8_t ins, std::uint8_t* out, std::size_t length);
    // Refuses an object longer than capacity before storing any byte of it.
    void ReadWholeObject(std::uint8_t ins, std::uint8_t* out, std::size_t capacity,
                         std::size_t& length);
    void WriteObject(std::uint8_t ins, const std::uint8_t* data, std::size_t length);

    // Connects, then selects the applet by its AID (5 when it is not there).
    void SelectApplet();
    // CPLC data from the card manager (already connected); every failure is 38.
    void ReadCplc(std::uint8_t* data, std::size_t& length);
    // Connects, reads the CPLC and disconnects: 16 upper-case hex digits.
    std::string ReadCardSerial();

private:
    struct Cache {
        SecretBytes data;  // as many bytes as the block may hold; it may be the PIN record
        std::size_t length = 0;
        bool loaded = false;
    };
    static constexpr std::size_t kCacheCount = 9;

    std::array<Cache, kCacheCount> caches_;
};

}  // namespace tarvik
