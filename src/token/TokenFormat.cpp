#include <cstring>

#include "crypto/Md5.h"
#include "crypto/Rsa.h"
#include "errors/CatalogueCodes.h"
#include "token/DataObjects.h"
#include "token/TokenCard.h"
#include "token/TokenModule.h"

namespace tarvik {

// The card carries the issuer's signature over the MD5 of its serial number and
// the issuer's public key. Checking both against the serial the token reports
// now refuses cards the issuer did not prepare and signatures copied from
// another card, before any PIN is touched.
ResultCode TokenCard::VerifyCardFormat() {
    constexpr std::size_t kDigestLength = 16;
    constexpr std::size_t kLargestSignature = 512;
    std::uint8_t block[kDigestLength + kLargestSignature] = {};
    std::size_t signatureLength = 0;
    ResultCode code = ReadDataObject(kCardSignatureKind, block + kDigestLength, kLargestSignature,
                                     signatureLength);
    if (code != kSuccess) {
        return code == kObjectNotFound ? kCardSignatureNotFound : kCardSignatureReadFailed;
    }
    if (RefreshCardSerial() != kSuccess) {
        return kSerialReadFailed;
    }
    const auto& serial = TokenModule::Instance().CardSerial();
    Md5Digest(reinterpret_cast<const std::uint8_t*>(serial.data()), 16, block);

    std::uint8_t key[kObjectReadBuffer] = {};
    std::size_t keyLength = 0;
    code = ReadDataObject(kFormatKeyKind, key, sizeof(key), keyLength);
    if (code != kSuccess) {
        return code == kObjectNotFound ? kIssuerKeyNotFound : kIssuerKeyReadFailed;
    }
    const int verified = VerifySignedBlock(block, kDigestLength + signatureLength, key, keyLength);
    return verified == kSignatureValid ? kSuccess : kCardSignatureInvalid;
}

}  // namespace tarvik
