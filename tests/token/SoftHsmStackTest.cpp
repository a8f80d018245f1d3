// The three PIN operations and the format check against a third-party module:
// Debian's SoftHSM2 in a private token directory, confirmed independently with
// OpenSC's pkcs11-tool. The module is chosen from the ATR of a token-kind card
// that the simulator puts into the virtual reader of the private pcscd.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "card/CardFacade.h"
#include "card/CardKind.h"
#include "errors/CatalogueCodes.h"
#include "settings/Settings.h"
#include "support/PcscTestStack.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace tarvik::test {
namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "12345678";
constexpr const char* kUserName = "mpjlslevg";
constexpr const char* kPassword = "58203716";

constexpr const char* kGclibAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class SoftHsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSoftHsm) ||
            Shell("command -v pkcs11-tool softhsm2-util") != 0) {
            GTEST_SKIP() << "softhsm2 and opensc are not installed";
        }
        char pattern[] = "/tmp/tarvik-softhsm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directory(dir + "/tokens");
        std::ofstream(dir + "/softhsm2.conf")
            << "directories.tokendir = " << dir
            << "/tokens\nobjectstore.backend = file\nslots.removable = false\n";
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        ASSERT_EQ(Shell(std::string("softhsm2-util --init-token --free --label T --so-pin ") +
                        kSoPin + " --pin " + kUserPin),
                  0);
        Settings settings;
        settings.modulePaths["gclib.dll"] = kSoftHsm;
        SetCurrentSettings(settings);
        simulated = std::make_unique<SimulatedCard>(FixedCardFile(kGclibAtr));
        TokenModule::Instance().ReleaseModule();
        TokenModule::Instance().SetAtrSource(nullptr);
        // SoftHSM's slot names never end with a reader's name: with no name the
        // card is looked for in any reader and the first token slot is taken.
        TokenModule::Instance().SetReaderName("");
    }

    void TearDown() override {
        TokenModule::Instance().ReleaseModule();
        SetCurrentSettings(Settings{});
        simulated.reset();
        unsetenv("SOFTHSM2_CONF");
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    void PrepareFormat(const std::string& extra = "") {
        ASSERT_EQ(Shell(std::string(TARVIK_TOKEN_PREPARE) + " --module " + kSoftHsm + " " + extra),
                  0);
    }

    std::string Tool() {
        return std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label T ";
    }
    bool UserPinWorks(const std::string& pin) {
        return Shell(Tool() + "--login --pin " + pin + " -O") == 0;
    }
    bool SoPinWorks(const std::string& pin) {
        return Shell(Tool() + "--login --login-type so --so-pin " + pin + " --init-pin --new-pin " +
                     kUserPin) == 0;
    }
    std::vector<std::uint8_t> ReadObject(const std::string& label) {
        const std::string out = dir + "/" + label + ".bin";
        std::filesystem::remove(out);
        if (Shell(Tool() + "--read-object --type data --label " + label +
                  " --application-label KVR -o " + out) != 0) {
            return {};
        }
        std::ifstream in(out, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    ResultCode ChangeUser(const std::string& oldPin, const std::string& newPin) {
        TokenCard3 card;
        return card.ChangeUserPin(oldPin, newPin, {kUserName, 9}, {kPassword, 8});
    }

    std::string dir;
    std::unique_ptr<SimulatedCard> simulated;
};

TEST_F(SoftHsmTest, ChangeUserPinWithFormatCheckAndRecord) {
    PrepareFormat();
    EXPECT_EQ(ChangeUser(kUserPin, "65432107"), kSuccess);
    EXPECT_TRUE(UserPinWorks("65432107"));
    EXPECT_FALSE(UserPinWorks(kUserPin));

    const auto record = ReadObject("jh");
    const auto signature = ReadObject("dp");
    ASSERT_EQ(record.size(), 9u);
    ASSERT_EQ(signature.size(), 128u);
    std::string text = std::string("MPJLSLEVG") + '\x01' + kPassword;
    std::uint8_t d[16];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), d, &length, EVP_md5(), nullptr);
    std::string pin;
    for (int i = 0; i < (record[8] & 0x7F); ++i)
        pin += static_cast<char>(record[i] ^ d[i] ^ signature[i]);
    EXPECT_EQ(pin, "65432107");
    EXPECT_EQ(record[8], 8 | 0x80);

    EXPECT_EQ(ChangeUser("65432107", "11223344"), kSuccess);
    // A wrong PIN: SoftHSM reports only "count low".
    EXPECT_EQ(ChangeUser("000000", "123456"), kUserPinTwoTriesLeft);
}

TEST_F(SoftHsmTest, ChangeAdminPin) {
    PrepareFormat();
    TokenCard card;
    EXPECT_EQ(card.ChangeAdminPin({"87654321", 8}, {kSoPin, 8}), kSuccess);
    EXPECT_TRUE(SoPinWorks("87654321"));
    EXPECT_FALSE(SoPinWorks(kSoPin));
    EXPECT_EQ(card.ChangeAdminPin({"1234", 4}, {kSoPin, 8}), kAdminPinTwoTriesLeft);
}

TEST_F(SoftHsmTest, UnblockSetsANewUserPinAndRecoveryRestoresIt) {
    PrepareFormat();
    ASSERT_EQ(ChangeUser(kUserPin, "2468"), kSuccess);
    TokenCard card;
    EXPECT_EQ(card.UnblockUserPin({"13572468", 8}, {kUserName, 9}, {kPassword, 8}, {kSoPin, 8}),
              kSuccess);
    EXPECT_TRUE(UserPinWorks("13572468"));

    // Recovery sets the PIN the record holds again.
    ASSERT_EQ(Shell(Tool() + "--login --login-type so --so-pin " + kSoPin +
                    " --init-pin --new-pin 99999999"),
              0);
    EXPECT_EQ(card.UnblockUserPin({"", 0}, {kUserName, 9}, {kPassword, 8}, {kSoPin, 8}), kSuccess);
    EXPECT_TRUE(UserPinWorks("13572468"));
}

TEST_F(SoftHsmTest, FormatCheckRefusesAForeignSignature) {
    PrepareFormat("--sign-serial 0000000000000000");
    EXPECT_EQ(ChangeUser(kUserPin, "654321"), kCardSignatureInvalid);
    EXPECT_TRUE(UserPinWorks(kUserPin));
    TokenCard card;
    EXPECT_EQ(card.UnblockUserPin({"654321", 6}, {kUserName, 9}, {kPassword, 8}, {kSoPin, 8}),
              kCardSignatureInvalid);
}

// The read-only status through the facade, with SoftHSM2 as the module. Its
// PIN flags mean nothing before a failed login, and after one it sets only
// count-low: the tries read as nothing known, then as low, never as a last try.
TEST_F(SoftHsmTest, StatusReadsTheFlagsOnlyAsFarAsTheyTellSomething) {
    PrepareFormat();
    CardStatus status;
    // No reader name: SoftHSM's slots never carry one (see SetUp).
    ASSERT_EQ(CardFacade().QueryCardStatus("", status), kSuccess);
    EXPECT_EQ(status.kind, kTokenCard);
    EXPECT_EQ(status.serial.size(), 16u);
    EXPECT_EQ(status.format, kSuccess);
    EXPECT_EQ(status.tries.user.known, TriesKnown::Nothing);
    EXPECT_EQ(status.tries.admin.known, TriesKnown::Nothing);
    EXPECT_EQ(ActiveCardKind(), kNoCardKind);

    EXPECT_EQ(ChangeUser("999999", "654321"), kUserPinTwoTriesLeft);
    ASSERT_EQ(CardFacade().QueryCardStatus("", status), kSuccess);
    EXPECT_EQ(status.tries.user.known, TriesKnown::Low);
    EXPECT_EQ(status.tries.admin.known, TriesKnown::Nothing);
    EXPECT_TRUE(UserPinWorks(kUserPin));
}

}  // namespace
}  // namespace tarvik::test
