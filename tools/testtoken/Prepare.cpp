// Prepares the issuer format on a token through its PKCS#11 module: an RSA key
// pair is made, the public key is stored as the data object "jn" (DER,
// RSAPublicKey) and the signature over the token's serial as "dp", both under
// the application "KVR". Works with the test token and with any other module.
//
//   tarvik-token-prepare --module PATH [--slot-index N] [--pin USERPIN]
//                        [--bits 1024|2048|4096] [--sign-serial TEXT]
//                        [--signature-length N] [--skip-key] [--skip-signature]
//
// --sign-serial signs another serial (a signature copied from another card);
// --signature-length cuts or pads the stored signature (a wrong length).
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the message with the PKCS#11 return value in hex (0 when none is given), and returns 1
// for main to use as the exit status.
int Fail(const char* what, CK_RV rv = 0) {
    std::fprintf(stderr, "tarvik-token-prepare: %s (0x%lx)\n", what,
                 static_cast<unsigned long>(rv));
    return 1;
}

// Always 16 bytes, the MD5 digest size.
std::vector<unsigned char> Md5(const unsigned char* data, std::size_t length) {
    std::vector<unsigned char> out(16);
    unsigned int outLength = 0;
    EVP_Digest(data, length, out.data(), &outLength, EVP_md5(), nullptr);
    return out;
}

// Writes one public token data object under application "KVR" with the given label, replacing the
// value of an object that already has that label.
CK_RV WriteObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* label,
                  const std::vector<unsigned char>& value) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // Static and non-const because CK_ATTRIBUTE takes a non-const pointer; its length 3 leaves out
    // the terminating NUL.
    static char application[] = "KVR";
    CK_ATTRIBUTE tmpl[6] = {
        {CKA_CLASS, &dataClass, sizeof(dataClass)},
        {CKA_APPLICATION, application, 3},
        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
        {CKA_PRIVATE, &no, 1},
        {CKA_TOKEN, &yes, 1},
        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
    };
    // The search uses only the first five attributes, leaving out CKA_VALUE, so an existing object
    // with another value is still found.
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, 5);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    rv = f->C_FindObjects(session, &found, 1, &count);
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return rv;
    // Only one handle is asked for, so count is 0 or 1: a match has just its value replaced, and
    // otherwise a new object gets all six attributes.
    if (count == 1) return f->C_SetAttributeValue(session, found, &tmpl[5], 1);
    CK_OBJECT_HANDLE created = 0;
    return f->C_CreateObject(session, tmpl, 6, &created);
}

}  // namespace

int main(int argc, char** argv) {
    std::string modulePath;
    std::string pin;
    std::string signSerial;
    bool haveSignSerial = false;
    long slotIndex = 0;
    int bits = 1024;
    long signatureLength = -1;
    bool skipKey = false;
    bool skipSignature = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag given last with no value gets "", which strtol turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--module")
            modulePath = next();
        else if (arg == "--slot-index")
            slotIndex = std::strtol(next().c_str(), nullptr, 10);
        else if (arg == "--pin")
            pin = next();
        else if (arg == "--bits")
            bits = static_cast<int>(std::strtol(next().c_str(), nullptr, 10));
        else if (arg == "--sign-serial") {
            signSerial = next();
            haveSignSerial = true;
        } else if (arg == "--signature-length")
            signatureLength = std::strtol(next().c_str(), nullptr, 10);
        else if (arg == "--skip-key")
            skipKey = true;
        else if (arg == "--skip-signature")
            skipSignature = true;
        else
            return Fail("unknown argument");
    }
    if (modulePath.empty() || modulePath[0] != '/') return Fail("--module needs an absolute path");

    void* library = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail(dlerror());
    CK_C_GetFunctionList getList = nullptr;
    void* symbol = dlsym(library, "C_GetFunctionList");
    // memcpy carries the void* from dlsym over into a function pointer type.
    std::memcpy(&getList, &symbol, sizeof(getList));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr)
        return Fail("no function list");
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) return Fail("C_Initialize", rv);
    CK_ULONG count = 0;
    // The first call only counts the slots. With CK_TRUE only slots holding a token are listed,
    // and --slot-index is a position in that list.
    rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK || count == 0 || slotIndex < 0 || static_cast<CK_ULONG>(slotIndex) >= count) {
        return Fail("no such token slot", rv);
    }
    std::vector<CK_SLOT_ID> slots(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return Fail("C_GetSlotList", rv);
    const CK_SLOT_ID slot = slots[static_cast<std::size_t>(slotIndex)];
    CK_TOKEN_INFO info{};
    rv = f->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return Fail("C_GetTokenInfo", rv);

    // The signed block: MD5 of the 16 serial bytes as the token reports them;
    // the signature is a type 1 block over the MD5 of that digest, without a
    // DigestInfo around it.
    unsigned char serial[16];
    // PKCS#11 serialNumber is a 16-byte field padded with spaces and not NUL-terminated.
    std::memcpy(serial, info.serialNumber, 16);
    if (haveSignSerial) {
        // --sign-serial is laid out the same way: "ABC" becomes ABC plus 13 spaces, and text past
        // 16 bytes is cut.
        std::memset(serial, ' ', 16);
        std::memcpy(serial, signSerial.data(), signSerial.size() < 16 ? signSerial.size() : 16);
    }
    const auto m = Md5(serial, 16);
    const auto message = Md5(m.data(), m.size());

    // --bits is passed on unchecked; the generation fails here when OpenSSL refuses the size.
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (key == nullptr) return Fail("RSA key generation");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t sigLength = 0;
    // No signature digest is set, so PKCS#1 padding wraps the 16 raw bytes. The first
    // EVP_PKEY_sign with a null buffer only yields the maximum signature length.
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx, nullptr, &sigLength, message.data(), message.size()) <= 0) {
        return Fail("RSA signing setup");
    }
    std::vector<unsigned char> signature(sigLength);
    if (EVP_PKEY_sign(ctx, signature.data(), &sigLength, message.data(), message.size()) <= 0) {
        return Fail("RSA signing");
    }
    signature.resize(sigLength);
    // A 1024-bit key gives 128 bytes: --signature-length 130 appends two 0x5A bytes, and 100 keeps
    // the first 100.
    if (signatureLength >= 0) signature.resize(static_cast<std::size_t>(signatureLength), 0x5A);
    EVP_PKEY_CTX_free(ctx);

    // PKCS#1 RSAPublicKey, the form the card format stores.
    unsigned char* der = nullptr;
    const int derLength = i2d_PublicKey(key, &der);
    if (derLength <= 0) return Fail("public key encoding");
    std::vector<unsigned char> keyDer(der, der + derLength);
    OPENSSL_free(der);
    EVP_PKEY_free(key);

    CK_SESSION_HANDLE session = 0;
    rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return Fail("C_OpenSession", rv);
    // Without --pin the objects are written in a public session.
    if (!pin.empty()) {
        rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                        pin.size());
        if (rv != CKR_OK) return Fail("C_Login", rv);
    }
    // "jn" is written before "dp", so a failure on "jn" leaves "dp" untouched.
    if (!skipKey && (rv = WriteObject(f, session, "jn", keyDer)) != CKR_OK)
        return Fail("writing jn", rv);
    if (!skipSignature && (rv = WriteObject(f, session, "dp", signature)) != CKR_OK)
        return Fail("writing dp", rv);
    if (!pin.empty()) f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    dlclose(library);
    return 0;
}
