#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/CardConnection.h"
#include "secure/SecretArray.h"

namespace tarvik {

// 0 = the user PIN, 1 = the administrator (security officer) PIN.
using PinKind = std::uint32_t;
inline constexpr PinKind kUserPin = 0;
inline constexpr PinKind kAdminPin = 1;

// Makes the connection an applet channel talks through, for a reader name
// (empty = whichever reader holds a card). The default makes a PC/SC
// connection in shared mode; tests put an in-process card behind it instead.
using AppletConnectionFactory =
    std::function<std::unique_ptr<CardConnection>(const std::string& readerName)>;
void SetAppletConnectionFactory(AppletConnectionFactory factory);  // empty = the PC/SC default
std::unique_ptr<CardConnection> MakeAppletConnection(const std::string& readerName);

// The 16-bit value buffer[offset] * 256 + buffer[offset + 1].
std::uint16_t StatusWord(const std::uint8_t* buffer, std::size_t offset);

// One card connection with the APDU framing and status checks of the applet
// commands. The derived device adds the objects and PIN commands.
class AppletChannel {
public:
    static constexpr std::size_t kAnswerCapacity = 256;
    static constexpr std::size_t kCommandCapacity = 288;

    AppletChannel();
    // Same AID, and a fresh connection for the source's reader.
    AppletChannel(const AppletChannel& other);
    AppletChannel& operator=(const AppletChannel&) = delete;
    virtual ~AppletChannel();

    virtual void ForgetCachedObjects() = 0;
    virtual void ReadBlock(std::uint32_t blockId, std::uint8_t* data, std::size_t& length) = 0;
    virtual void WriteBlock(std::uint32_t blockId, const std::uint8_t* data,
                            std::size_t length) = 0;
    virtual void VerifyAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) = 0;
    virtual void SetAppletPin(PinKind kind, const std::uint8_t* pin, std::size_t length) = 0;
    virtual std::uint8_t GetRemainingTries(PinKind kind) = 0;
    virtual void ClearVerification() = 0;

    CardConnection& Connection() { return *connection_; }
    // Replaces the connection (the old one is destroyed, which disconnects it).
    void SetConnection(std::unique_ptr<CardConnection> connection);

    // CLA INS P1 P2 [Lc data] [Le]; no Lc when data is null, no Le when le is 0.
    // The answer, status word included, lands in the channel's answer buffer.
    // Does not connect.
    void SendCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                     std::size_t lc, const std::uint8_t* data, std::size_t dataOffset,
                     std::size_t le);
    // Throws the status word of the last answer as the code unless it is 9000.
    void CheckStatus() const;
    // Status word of the last answer (throws 215 for an answer without one,
    // or with two bytes below 6000 where it should be).
    std::uint16_t LastStatus() const;
    // Whether the last answer leaves open if the card carried the command out:
    // no complete answer (none at all, or no status word), or a status word
    // 65xx (memory failure) or 6Fxx (no precise diagnosis). Any other status
    // word is a clear answer: carried out (9000) or refused.
    bool LastAnswerLeavesOutcomeOpen() const;
    const std::uint8_t* Answer() const { return answer_.data(); }
    // Bytes of the last answer before its status word.
    std::size_t AnswerDataLength() const { return answerLength_ >= 2 ? answerLength_ - 2 : 0; }

protected:
    void SetAid(const std::uint8_t* aid, std::size_t length) { aid_.assign(aid, aid + length); }
    const std::vector<std::uint8_t>& Aid() const { return aid_; }

private:
    std::unique_ptr<CardConnection> connection_;
    // Answers carry PIN records: wiped before each command and at the end.
    SecretArray<kAnswerCapacity> answer_;
    std::size_t answerLength_ = 0;
    std::vector<std::uint8_t> aid_;
};

}  // namespace tarvik
