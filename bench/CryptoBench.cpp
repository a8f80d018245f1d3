// Speed of our MD5 and RSA public operation next to OpenSSL's.
//   crypto_bench [google benchmark flags]
// After the benchmark table it prints one ratio line per pair, measured by alternating the two
// (TARVIK_RATIO_SECONDS per pair, default 3).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/Md5.h"
#include "crypto/Rsa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMd5Length = 16 * 1024;

Bytes Message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return m;
}

void Md5Ours(benchmark::State& state) {
    const Bytes m = Message(kMd5Length);
    std::uint8_t out[16];
    for (auto _ : state) {
        tarvik::Md5Digest(m.data(), m.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMd5Length));
}

void Md5OpenSsl(benchmark::State& state) {
    const Bytes m = Message(kMd5Length);
    std::uint8_t out[16];
    for (auto _ : state) {
        MD5(m.data(), m.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMd5Length));
}

RSA* LoadKey(int bits) {
    static std::map<int, RSA*> keys;
    RSA*& key = keys[bits];
    if (key == nullptr) {
        const std::string path =
            std::string(TARVIK_CRYPTO_DATA) + "/rsa" + std::to_string(bits) + "_e65537.pem";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) throw std::runtime_error("cannot open " + path);
        key = PEM_read_RSAPrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (key == nullptr) throw std::runtime_error("cannot read " + path);
    }
    return key;
}

// A PKCS#1 type 1 signature over 16 bytes, as the cards carry.
Bytes Signature(RSA* rsa) {
    const Bytes digest = Message(16);
    Bytes sig(static_cast<std::size_t>(RSA_size(rsa)));
    if (RSA_private_encrypt(16, digest.data(), sig.data(), rsa, RSA_PKCS1_PADDING) <= 0) {
        throw std::runtime_error("sign");
    }
    return sig;
}

tarvik::RsaPublicKey OurKey(RSA* rsa) {
    tarvik::RsaPublicKey key;
    Bytes n(static_cast<std::size_t>(BN_num_bytes(RSA_get0_n(rsa))));
    BN_bn2bin(RSA_get0_n(rsa), n.data());
    Bytes e(static_cast<std::size_t>(BN_num_bytes(RSA_get0_e(rsa))));
    BN_bn2bin(RSA_get0_e(rsa), e.data());
    tarvik::BigNumFromBytes(n.data(), n.size(), key.n);
    tarvik::BigNumFromBytes(e.data(), e.size(), key.e);
    return key;
}

void RsaOurs(benchmark::State& state) {
    RSA* rsa = LoadKey(static_cast<int>(state.range(0)));
    const Bytes sig = Signature(rsa);
    const tarvik::RsaPublicKey key = OurKey(rsa);
    Bytes out(sig.size());
    for (auto _ : state) {
        const int n = tarvik::RsaPublicDecrypt(sig.size(), sig.data(), out.data(), key,
                                               tarvik::kRsaPkcs1Type1);
        if (n != 16) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(out.data());
    }
}

void RsaOpenSsl(benchmark::State& state) {
    RSA* rsa = LoadKey(static_cast<int>(state.range(0)));
    const Bytes sig = Signature(rsa);
    Bytes out(sig.size());
    for (auto _ : state) {
        const int n = RSA_public_decrypt(static_cast<int>(sig.size()), sig.data(), out.data(), rsa,
                                         RSA_PKCS1_PADDING);
        if (n != 16) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(out.data());
    }
}

// OpenSSL's EVP verify-recover with PKCS#1 padding over a key that stays the
// caller's (it takes its own reference); freed at the end of the scope.
struct RecoverContext {
    explicit RecoverContext(RSA* rsa) {
        RSA_up_ref(rsa);
        EVP_PKEY_assign_RSA(pkey, rsa);
        ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_verify_recover_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    }
    ~RecoverContext() {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
    RecoverContext(const RecoverContext&) = delete;
    RecoverContext& operator=(const RecoverContext&) = delete;

    EVP_PKEY* pkey = EVP_PKEY_new();
    EVP_PKEY_CTX* ctx = nullptr;
};

void RsaOpenSslEvp(benchmark::State& state) {
    RSA* rsa = LoadKey(static_cast<int>(state.range(0)));
    const Bytes sig = Signature(rsa);
    const RecoverContext recover(rsa);
    EVP_PKEY_CTX* ctx = recover.ctx;
    Bytes out(sig.size());
    for (auto _ : state) {
        std::size_t n = out.size();
        if (EVP_PKEY_verify_recover(ctx, out.data(), &n, sig.data(), sig.size()) != 1 || n != 16) {
            state.SkipWithError("did not open");
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The ratio lines come from alternating short batches of ours and theirs and taking the
// median of the per-batch time ratios: both sides then run under the same conditions, which
// on a shared machine matters more than any run length.
template <class Ours, class Theirs>
double PairedTimeRatio(Ours ours, Theirs theirs, int batch, double seconds) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < 3; ++i) ours(), theirs();  // warm up
    while (Clock::now() < end || ratios.size() < 5) {
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) ours();
        const auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i) theirs();
        const auto t2 = Clock::now();
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                         std::chrono::duration<double>(t2 - t1).count());
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

void PrintTimeRatio(const std::string& what, double ratio, double target) {
    std::printf("RATIO %-46s ours/OpenSSL time       = %.3f (target <= %.2f) %s\n", what.c_str(),
                ratio, target, ratio <= target ? "MET" : "MISSED");
}

void PrintRatios(double seconds) {
    {
        const Bytes m = Message(kMd5Length);
        std::uint8_t out[16];
        const double timeRatio = PairedTimeRatio(
            [&] {
                tarvik::Md5Digest(m.data(), m.size(), out);
                benchmark::DoNotOptimize(out);
            },
            [&] {
                MD5(m.data(), m.size(), out);
                benchmark::DoNotOptimize(out);
            },
            20, seconds);
        const double ratio = 1.0 / timeRatio;  // throughput is the inverse of time
        std::printf("RATIO %-46s ours/OpenSSL throughput = %.3f (target >= 0.85) %s\n",
                    "MD5 over 16 KiB", ratio, ratio >= 0.85 ? "MET" : "MISSED");
    }
    for (int bits : {2048, 4096}) {
        RSA* rsa = LoadKey(bits);
        const Bytes sig = Signature(rsa);
        const tarvik::RsaPublicKey key = OurKey(rsa);
        Bytes out(sig.size());
        auto ours = [&] {
            tarvik::RsaPublicDecrypt(sig.size(), sig.data(), out.data(), key,
                                     tarvik::kRsaPkcs1Type1);
            benchmark::DoNotOptimize(out.data());
        };
        const std::string name = "RSA-" + std::to_string(bits) + " e=65537 type 1";
        PrintTimeRatio(name + " vs RSA_public_decrypt",
                       PairedTimeRatio(
                           ours,
                           [&] {
                               RSA_public_decrypt(static_cast<int>(sig.size()), sig.data(),
                                                  out.data(), rsa, RSA_PKCS1_PADDING);
                               benchmark::DoNotOptimize(out.data());
                           },
                           bits == 2048 ? 20 : 5, seconds),
                       1.5);

        const RecoverContext recover(rsa);
        EVP_PKEY_CTX* ctx = recover.ctx;
        PrintTimeRatio(name + " vs EVP_PKEY_verify_recover",
                       PairedTimeRatio(
                           ours,
                           [&] {
                               std::size_t n = out.size();
                               EVP_PKEY_verify_recover(ctx, out.data(), &n, sig.data(), sig.size());
                               benchmark::DoNotOptimize(out.data());
                           },
                           bits == 2048 ? 20 : 5, seconds),
                       1.5);
    }
}

}  // namespace

BENCHMARK(Md5Ours)->Name("Md5_16KiB/tarvik");
BENCHMARK(Md5OpenSsl)->Name("Md5_16KiB/openssl");
BENCHMARK(RsaOurs)
    ->Name("RsaPublicType1/tarvik")
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(RsaOpenSsl)
    ->Name("RsaPublicType1/openssl_RSA_public_decrypt")
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(RsaOpenSslEvp)
    ->Name("RsaPublicType1/openssl_EVP_verify_recover")
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    const char* seconds = std::getenv("TARVIK_RATIO_SECONDS");
    PrintRatios(seconds != nullptr ? std::atof(seconds) : 3.0);
    benchmark::Shutdown();
    return 0;
}
