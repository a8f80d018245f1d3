// BigNumModExp against references: a naive square-and-multiply on numbers of up to 128 bits
// (every window width is reached through exponents of up to 320 bits), and OpenSSL for
// moduli of up to 1024 bits.
#include <openssl/bn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/BigNum.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
__extension__ typedef unsigned __int128 U128;

U128 AddMod(U128 a, U128 b, U128 m) {  // a, b < m
    const U128 s = a + b;
    return (s < a || s >= m) ? s - m : s;
}

U128 MulMod(U128 a, U128 b, U128 m) {  // double and add, bit by bit
    U128 r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        r = AddMod(r, r, m);
        if ((b >> bit) & 1) r = AddMod(r, a, m);
    }
    return r;
}

U128 NaiveModExp(const Bytes& base, const Bytes& exponent, U128 m) {
    U128 x = 0;
    for (std::uint8_t byte : base) {
        for (int bit = 7; bit >= 0; --bit) x = AddMod(x, x, m), x = AddMod(x, (byte >> bit) & 1, m);
    }
    U128 r = 1 % m;
    for (std::uint8_t byte : exponent) {
        for (int bit = 7; bit >= 0; --bit) {
            r = MulMod(r, r, m);
            if ((byte >> bit) & 1) r = MulMod(r, x, m);
        }
    }
    return r;
}

Bytes Take(const std::uint8_t*& data, std::size_t& size, std::size_t want) {
    want = std::min(want, size);
    Bytes out(data, data + want);
    data += want;
    size -= want;
    return out;
}

Bytes Ours(const Bytes& base, const Bytes& exponent, const Bytes& modulus, bool& ok) {
    tarvik::BigNum b, e, m, r;
    tarvik::BigNumFromBytes(base.data(), base.size(), b);
    tarvik::BigNumFromBytes(exponent.data(), exponent.size(), e);
    tarvik::BigNumFromBytes(modulus.data(), modulus.size(), m);
    ok = tarvik::BigNumModExp(r, b, e, m);
    Bytes out(tarvik::BigNumByteLength(r));
    tarvik::BigNumToBytes(r, out.data());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool large = data[0] & 1;
    const std::size_t modulusLength = data[1] % (large ? 129 : 17);
    const std::size_t exponentLength = data[2] % (large ? 33 : 41);
    data += 3;
    size -= 3;
    Bytes modulus = Take(data, size, modulusLength);
    const Bytes exponent = Take(data, size, exponentLength);
    const Bytes base = Take(data, size, large ? 2 * 128 + 8 : 40);

    bool ok = false;
    const Bytes ours = Ours(base, exponent, modulus, ok);
    bool odd = !modulus.empty() && (modulus.back() & 1);
    if (ok != odd) std::abort();  // even and zero moduli fail, odd ones never
    if (!ok) return 0;

    Bytes expected;
    if (!large) {
        U128 m = 0;
        for (std::uint8_t byte : modulus) m = (m << 8) | byte;
        U128 r = NaiveModExp(base, exponent, m);
        for (; r != 0; r >>= 8) expected.insert(expected.begin(), static_cast<std::uint8_t>(r));
    } else {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
        BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
        BIGNUM* m = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
        BIGNUM* r = BN_new();
        // OpenSSL gives 0 for m = 1 and any exponent, as we do.
        if (!BN_mod_exp(r, b, e, m, ctx)) std::abort();
        expected.resize(static_cast<std::size_t>(BN_num_bytes(r)));
        BN_bn2bin(r, expected.data());
        BN_free(b), BN_free(e), BN_free(m), BN_free(r);
        BN_CTX_free(ctx);
    }
    if (ours != expected) std::abort();
    return 0;
}
