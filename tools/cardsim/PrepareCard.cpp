/*
 * Builds an applet card state for tests and provides the prepare command that writes it.
 * PrepareAppletCard generates an RSA key and signs a double MD5 of the signed serial with it. As
 * the options ask, it stores the signature, the public key and a masked PIN record as objects. The
 * record is the PIN XORed with both the first 8 bytes of the signature and a mask derived from a
 * label and password. DecodePinRecord therefore needs the signature object and the same label and
 * password to recover the PIN. PrepareCommand turns command-line flags into those options and
 * saves the result to the state file.
 */
#include "cardsim/PrepareCard.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarvik::cardsim {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The digest length written back is ignored, since MD5 always yields 16 bytes.
Bytes Md5(const Bytes& data) {
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Upper-cases only ASCII letters of the label, appends a 01 byte and the password as given, and
// keeps the first 8 bytes of their MD5. So labels "ab" and "AB" give the same mask, while the
// password is case sensitive.
Bytes IssuerPinMask(const std::string& label, const std::string& password) {
    Bytes text;
    for (const char c : label) {
        text.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    text.push_back(0x01);
    text.insert(text.end(), password.begin(), password.end());
    Bytes digest = Md5(text);
    digest.resize(8);
    return digest;
}

// Mask and signature need at least 8 bytes, since at() throws otherwise. Positions past the PIN
// XOR a zero byte. Byte 8 holds the length, with 0x80 set in user mode: the PIN "1234" ends in 84
// in user mode and 04 in default mode.
Bytes MakePinRecord(const std::string& pin, const Bytes& mask, const Bytes& signature,
                    bool userMode) {
    Bytes record(9, 0);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t p = i < pin.size() ? static_cast<std::uint8_t>(pin[i]) : 0;
        record[i] = static_cast<std::uint8_t>(p ^ mask.at(i) ^ signature.at(i));
    }
    record[8] = static_cast<std::uint8_t>(pin.size() | (userMode ? 0x80 : 0x00));
    return record;
}

std::optional<std::string> DecodePinRecord(const AppletCardState& state, const std::string& label,
                                           const std::string& password) {
    // Returns nothing when either object is missing or too short, or when the length byte without
    // its 0x80 flag exceeds 8. The mode flag plays no other part in decoding.
    const auto record = state.objects.find(kPinRecordObject);
    const auto signature = state.objects.find(kFormatSignatureObject);
    if (record == state.objects.end() || signature == state.objects.end() ||
        record->second.size() < 9 || signature->second.size() < 8) {
        return std::nullopt;
    }
    const std::size_t length = record->second[8] & 0x7F;
    if (length > 8) return std::nullopt;
    const Bytes mask = IssuerPinMask(label, password);
    std::string pin;
    for (std::size_t i = 0; i < length; ++i) {
        pin += static_cast<char>(record->second[i] ^ mask[i] ^ signature->second[i]);
    }
    return pin;
}

std::optional<AppletCardState> PrepareAppletCard(const PrepareOptions& options,
                                                 std::string& error) {
    // Tries, maxTries and the ATR keep the AppletCardState defaults; only serial, PINs and objects
    // are set here.
    AppletCardState state;
    state.serial = options.serial;
    state.userPin = Text(options.userPin);
    state.adminPin = Text(options.adminPin);

    // The key only signs and is stored as the CA public key. It is freed when key goes out of
    // scope.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(options.keyBits)));
    if (!key) {
        error = "RSA key generation failed";
        return std::nullopt;
    }
    // i2d_PublicKey allocates the DER buffer itself. Its bytes are copied into publicDer, and the
    // buffer is then released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int derLength = i2d_PublicKey(key.get(), &der);  // PKCS#1 RSAPublicKey for RSA
    if (derLength <= 0) {
        error = "public key encoding failed";
        return std::nullopt;
    }
    const Bytes publicDer(der, der + derLength);
    OPENSSL_free(der);

    // The signed content is the MD5 of the 16 serial characters; the issuer
    // signs the bare MD5 of that content in a PKCS#1 type 1 block, without a
    // DigestInfo around it.
    AppletCardState signedFor;
    // A separate signed serial lets the signature belong to a different card than the one
    // prepared. Only SerialText of this throwaway state is used.
    signedFor.serial = options.signedSerial.value_or(options.serial);
    const Bytes digest = Md5(Md5(Text(signedFor.SerialText())));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_sign is called twice: first with a null buffer to learn the length, then to sign.
    std::size_t signatureLength = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &signatureLength, digest.data(), digest.size()) <= 0) {
        error = "signing failed";
        return std::nullopt;
    }
    Bytes signature(signatureLength);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &signatureLength, digest.data(),
                      digest.size()) <= 0) {
        error = "signing failed";
        return std::nullopt;
    }
    signature.resize(signatureLength);

    // The signature object also unmasks the PIN record, so a record prepared with --no-signature
    // cannot be decoded by DecodePinRecord.
    if (options.withSignature) state.objects[kFormatSignatureObject] = signature;
    if (options.withCaKey) state.objects[kCaPublicKeyObject] = publicDer;
    if (options.record != RecordMode::None) {
        // The record PIN defaults to the user PIN. The record is built from the signature even
        // when the signature object itself is left out.
        state.objects[kPinRecordObject] =
            MakePinRecord(options.recordPin.value_or(options.userPin),
                          IssuerPinMask(options.label, options.password), signature,
                          options.record == RecordMode::User);
    }
    return state;
}

namespace {

int PrepareUsage() {
    std::fprintf(
        stderr,
        "usage: tarvik-cardsim prepare --state FILE [--serial HEX16] [--user-pin P]\n"
        "       [--admin-pin P] [--record user|default|none --label L --password P]\n"
        "       [--record-pin P] [--sign-serial HEX16] [--no-signature] [--no-ca-key]\n"
        "       [--key-bits N]\n"
        "The record is masked with --label and --password: the holder's user name and\n"
        "password in user mode, the issuer's default label and password in default mode.\n");
    return 2;
}

}  // namespace

// Flags other than --no-signature and --no-ca-key take the next argument as their value, and the
// value lambda advances i past it. A flag with no value left, an unknown flag or a bad value
// prints the usage and returns 2.
int PrepareCommand(const std::vector<std::string>& arguments) {
    PrepareOptions options;
    std::string statePath;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        std::optional<std::string> v;
        bool ok = true;
        if (flag == "--no-signature")
            options.withSignature = false;
        else if (flag == "--no-ca-key")
            options.withCaKey = false;
        else if (!(v = value()))
            ok = false;
        else if (flag == "--state")
            statePath = *v;
        else if (flag == "--serial" || flag == "--sign-serial") {
            // Both serials must decode to exactly 8 bytes, i.e. 16 hex digits.
            const auto bytes = FromHex(*v);
            ok = bytes && bytes->size() == 8;
            if (ok && flag == "--serial")
                options.serial = *bytes;
            else if (ok)
                options.signedSerial = *bytes;
        } else if (flag == "--user-pin")
            options.userPin = *v;
        else if (flag == "--admin-pin")
            options.adminPin = *v;
        else if (flag == "--record-pin")
            options.recordPin = *v;
        else if (flag == "--label")
            options.label = *v;
        else if (flag == "--password")
            options.password = *v;
        else if (flag == "--key-bits")
            options.keyBits = std::atoi(v->c_str());
        else if (flag == "--record") {
            if (*v == "user")
                options.record = RecordMode::User;
            else if (*v == "default")
                options.record = RecordMode::Default;
            else if (*v == "none")
                options.record = RecordMode::None;
            else
                ok = false;
        } else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "prepare: bad argument %s\n", flag.c_str());
            return PrepareUsage();
        }
    }
    // The state path is required, and any record needs a non-empty label and password for its
    // mask.
    if (statePath.empty() || (options.record != RecordMode::None &&
                              (options.label.empty() || options.password.empty()))) {
        return PrepareUsage();
    }
    std::string error;
    const auto state = PrepareAppletCard(options, error);
    // Exit code 1 means generation or writing failed, and 0 means the state file was written.
    if (!state) {
        std::fprintf(stderr, "prepare: %s\n", error.c_str());
        return 1;
    }
    if (!SaveAppletCardState(*state, statePath)) {
        std::fprintf(stderr, "prepare: cannot write %s\n", statePath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarvik::cardsim
