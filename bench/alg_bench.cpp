// Our cipher and digest cores beside OpenSSL's EVP on the same 16 KiB
// buffers, with the ratio printed for each pair after the run.
//
// OpenSSL picks AES-NI when the CPU has it; to compare table-driven AES with
// OpenSSL's portable code, mask it off:
//   OPENSSL_ia32cap="~0x200000200000000" alg_bench
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "KyHash.h"
#include "KySymm.h"

namespace {

// A multiple of both the 16-byte AES and SM4 block and the 8-byte 3DES block, so the OpenSSL side
// can encrypt with padding off and leave no partial block. PrintRatios spells the size out in its
// heading, which has to change with it.
constexpr size_t kBufferSize = 16 * 1024;

// Filled once, on the first call. The benchmarks fetch it ahead of their timed loops, so the fill
// is never measured.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kBufferSize);
        // The cast keeps the low 8 bits: 7, 138, then 269 becomes 13. The pattern repeats every
        // 256 bytes.
        for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(i * 131 + 7);
        return b;
    }();
    return buf;
}

// Long enough for AES-256. OpenSSL reads only the first 16 bytes for AES-128 and SM4, and 24 for
// 3DES.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0};

// The label names both sides' benchmarks and finds their times again in PrintRatios, so it must be
// unique across ciphers and digests.
struct CipherPair {
    const char* label;
    uint32_t ourId;
    const char* evpName;
};

const CipherPair kCiphers[] = {
    {"AES-128-CBC", KY_SYMM_AES128, "AES-128-CBC"},
    {"AES-256-CBC", KY_SYMM_AES256, "AES-256-CBC"},
    {"3DES-CBC", KY_SYMM_3DES_3KEY, "DES-EDE3-CBC"},
    {"SM4-CBC", KY_SYMM_SM4, "SM4-CBC"},
};

struct DigestPair {
    const char* label;
    uint32_t ourId;
    const char* evpName;
};

const DigestPair kDigests[] = {
    {"SHA3-256", KY_HASH_SHA3_256, "SHA3-256"},
    {"SM3", KY_HASH_SM3, "SM3"},
};

// One whole-buffer call per iteration on both sides, key setup included.
void OurCipher(benchmark::State& state, const CipherPair* c) {
    const std::vector<uint8_t>& in = Buffer();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        // Passed by address, so it is set back to the full capacity before each call.
        uint32_t len = (uint32_t)out.size();
        if (KySymmEncryptIv(c->ourId, kKey, kIv, in.data(), (uint32_t)in.size(), out.data(), &len) != 0) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void OpenSslCipher(benchmark::State& state, const CipherPair* c) {
    const std::vector<uint8_t>& in = Buffer();
    std::vector<uint8_t> out(in.size() + 32);
    // Fetched once outside the loop, which keeps the algorithm lookup out of the timing; only key
    // setup and encryption are measured.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c->evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx) {
        state.SkipWithError("cipher not available");
    } else {
        for (auto _ : state) {
            int len = 0;
            // Starting again from the key and IV makes each iteration a separate message instead
            // of a continuation of the last CBC chain.
            EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kIv);
            // Has to follow the init that sets the cipher. With whole blocks and no padding, the
            // update alone yields all the output, so no final call is made.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), (int)in.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
    // Reached on the failure path too; both free functions accept null.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void OurDigest(benchmark::State& state, const DigestPair* d) {
    const std::vector<uint8_t>& in = Buffer();
    uint8_t out[KY_HASH_MAX_DIGEST];
    for (auto _ : state) {
        // Zero means failure here, the reverse of KySymmEncryptIv, where zero is success.
        if (KyHash(d->ourId, in.data(), (uint32_t)in.size(), out) == 0) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void OpenSslDigest(benchmark::State& state, const DigestPair* d) {
    const std::vector<uint8_t>& in = Buffer();
    uint8_t out[EVP_MAX_MD_SIZE];
    EVP_MD* md = EVP_MD_fetch(nullptr, d->evpName, nullptr);
    if (!md) state.SkipWithError("digest not available");
    for (auto _ : state) {
        // Keeps a digest that could not be fetched from reaching EVP_Digest.
        if (!md) break;
        unsigned len = 0;
        EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
    EVP_MD_free(md);
}

const char kOurs[] = "ours/";
const char kOpenSsl[] = "openssl/";

void RegisterAll() {
    for (const CipherPair& c : kCiphers) {
        // The benchmark runs long after this loop ends, so &c must point into the static table;
        // looping by value would leave it dangling.
        benchmark::RegisterBenchmark((std::string(kOurs) + c.label).c_str(), OurCipher, &c);
        benchmark::RegisterBenchmark((std::string(kOpenSsl) + c.label).c_str(), OpenSslCipher, &c);
    }
    for (const DigestPair& d : kDigests) {
        benchmark::RegisterBenchmark((std::string(kOurs) + d.label).c_str(), OurDigest, &d);
        benchmark::RegisterBenchmark((std::string(kOpenSsl) + d.label).c_str(), OpenSslDigest, &d);
    }
}

// Keeps the time per iteration of every benchmark so the ratios can be
// printed; with --benchmark_repetitions the median is used.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, each run overwrites the one before until the median replaces them;
            // from then on single runs are ignored. run_name carries no aggregate suffix, so both
            // kinds share one key.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(run.run_name.str())) {
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_.insert(run.run_name.str());
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        printf("\nours / OpenSSL time per 16 KiB buffer (OPENSSL_ia32cap=%s)\n",
               getenv("OPENSSL_ia32cap") ? getenv("OPENSSL_ia32cap") : "unset");
        std::vector<std::string> labels;
        for (const CipherPair& c : kCiphers) labels.push_back(c.label);
        for (const DigestPair& d : kDigests) labels.push_back(d.label);
        for (const std::string& label : labels) {
            auto ours = times_.find(kOurs + label);
            auto theirs = times_.find(kOpenSsl + label);
            // A side is missing when a filter left it out or it ended in an error. The zero check
            // protects the divisions below.
            if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) {
                printf("  %-12s not measured\n", label.c_str());
                continue;
            }
            // For example, 8192 ns against OpenSSL's 4096 ns gives 2000 and 4000 MB/s, ratio
            // 2.00x: above 1 means ours is slower.
            const double mbOurs = kBufferSize / ours->second * 1e3;   // time in ns: bytes/ns * 1e3 = MB/s
            const double mbTheirs = kBufferSize / theirs->second * 1e3;
            printf("  %-12s ours %8.1f MB/s  OpenSSL %8.1f MB/s  ratio %.2fx\n", label.c_str(), mbOurs, mbTheirs,
                   ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> times_;
    // Names whose entry in times_ is already a median and must not be overwritten by a single run.
    std::set<std::string> medians_;
};

}  // namespace

// Registration comes before the run, and the ratios after it, once the reporter has collected the
// times.
int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
