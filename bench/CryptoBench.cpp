// Speed of our MD5 and RSA public operation next to OpenSSL's.
//   crypto_bench [google benchmark flags]
// After the runs it prints one ratio line per pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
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

void RsaOpenSslEvp(benchmark::State& state) {
    RSA* rsa = LoadKey(static_cast<int>(state.range(0)));
    const Bytes sig = Signature(rsa);
    EVP_PKEY* pkey = EVP_PKEY_new();
    RSA_up_ref(rsa);
    EVP_PKEY_assign_RSA(pkey, rsa);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes out(sig.size());
    for (auto _ : state) {
        std::size_t n = out.size();
        if (EVP_PKEY_verify_recover(ctx, out.data(), &n, sig.data(), sig.size()) != 1 || n != 16) {
            state.SkipWithError("did not open");
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
}

// Keeps the CPU time per iteration of every run; with repetitions the ratio uses the median,
// which a busy machine disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;  // when only aggregates are reported
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0) continue;
            const double ns = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            if (run.run_type == Run::RT_Iteration) {
                samples[run.run_name.str()].push_back(ns);
            } else if (run.aggregate_name == "median") {
                medians[run.run_name.str()] = run.cpu_accumulated_time * 1e9;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    bool Median(const std::string& name, double& out) const {
        if (const auto m = medians.find(name); m != medians.end()) {
            out = m->second;
            return true;
        }
        const auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return false;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        out = v[v.size() / 2];
        return true;
    }
};

void PrintRatio(const RatioReporter& r, const char* what, const std::string& ours,
                const std::string& theirs, bool throughput, double target) {
    double a = 0, b = 0;
    if (!r.Median(ours, a) || !r.Median(theirs, b)) return;
    if (throughput) {
        const double ratio = b / a;  // our throughput / theirs
        std::printf("RATIO %-44s ours/OpenSSL throughput = %.3f (target >= %.2f) %s\n", what, ratio,
                    target, ratio >= target ? "MET" : "MISSED");
    } else {
        const double ratio = a / b;  // our time / theirs
        std::printf("RATIO %-44s ours/OpenSSL time       = %.3f (target <= %.2f) %s\n", what, ratio,
                    target, ratio <= target ? "MET" : "MISSED");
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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    PrintRatio(reporter, "MD5 over 16 KiB", "Md5_16KiB/tarvik", "Md5_16KiB/openssl", true, 0.85);
    for (const char* bits : {"2048", "4096"}) {
        const std::string ours = std::string("RsaPublicType1/tarvik/") + bits;
        PrintRatio(reporter,
                   (std::string("RSA-") + bits + " e=65537 vs RSA_public_decrypt").c_str(), ours,
                   std::string("RsaPublicType1/openssl_RSA_public_decrypt/") + bits, false, 1.5);
        PrintRatio(
            reporter, (std::string("RSA-") + bits + " e=65537 vs EVP_PKEY_verify_recover").c_str(),
            ours, std::string("RsaPublicType1/openssl_EVP_verify_recover/") + bits, false, 1.5);
    }
    benchmark::Shutdown();
    return 0;
}
