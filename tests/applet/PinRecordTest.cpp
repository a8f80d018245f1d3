/*
 * Checks the backend's PIN mask derivation and record building against the simulator's issuer-side
 * versions, and checks the codes they throw for parameters past their limits. Only the first 8
 * bytes of the mask and the first 9 of the record are compared.
 */
#include "AppletTestSupport.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik::test {
namespace {

// The backend's mask and record against the issuer side's, which the
// simulator computes with OpenSSL.
TEST(PinRecord, MatchesTheIssuerComputation) {
    const Bytes signature{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    struct Case {
        std::string label, password, pin;
        std::uint32_t mode;
    };
    // The last case sits at the limits: a 32-character label and an empty PIN are both accepted
    // here, while a 33-character label is refused below.
    const Case cases[] = {{"mpjlslevg", "58203716", "1234", kUserMode},
                          {"MpJlSlEvG", "58203716", "12345678", kUserMode},
                          {"FORMATVELMAR", "90417263", "246810", kDefaultMode},
                          {std::string(32, 'z'), std::string(16, '9'), "", kUserMode}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::uint8_t mask[16];
        DerivePinMask(U(c.label), c.label.size(), U(c.password), c.password.size(), mask);
        EXPECT_EQ(Bytes(mask, mask + 8), cardsim::IssuerPinMask(c.label, c.password));
        std::uint8_t record[kPinRecordLength];
        BuildPinRecord(U(c.pin), c.pin.size(), mask, signature.data(), signature.size(), c.mode,
                       record);
        EXPECT_EQ(
            Bytes(record, record + 9),
            cardsim::MakePinRecord(c.pin, Bytes(mask, mask + 8), signature, c.mode == kUserMode));
    }
}

TEST(PinRecord, RefusesWhatCannotBeARecord) {
    const Bytes signature(8, 0x5A);
    std::uint8_t mask[16] = {};
    std::uint8_t record[kPinRecordLength];
    // Turns a thrown SecurityException into its code and a normal return into kSuccess, so each
    // call below must fail with exactly the expected code.
    auto code = [&](const std::function<void()>& body) -> ResultCode {
        try {
            body();
        } catch (const SecurityException& e) {
            return e.GetCode();
        }
        return kSuccess;
    };
    EXPECT_EQ(code([&] { BuildPinRecord(U("1234"), 4, mask, signature.data(), 8, 2, record); }),
              kPinRecordBadParameter);
    // Nine digits are refused here, while the eight-digit PIN in the first test is accepted.
    EXPECT_EQ(
        code([&] { BuildPinRecord(U("123456789"), 9, mask, signature.data(), 8, 1, record); }),
        kBadLengths);
    // A 7-byte signature is refused here, while 9 bytes are accepted in the first test.
    EXPECT_EQ(code([&] { BuildPinRecord(U("1234"), 4, mask, signature.data(), 7, 1, record); }),
              kInconsistentCardData);
    const std::string longLabel(33, 'a');
    EXPECT_EQ(code([&] { DerivePinMask(U(longLabel), longLabel.size(), U("12345"), 5, mask); }),
              kBadLengths);
}

}  // namespace
}  // namespace tarvik::test
