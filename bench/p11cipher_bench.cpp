// The PKCS#11 provider's symmetric engine against the common library's
// cipher called directly: AES-256-CBC over 1 MiB in 4 KiB steps, through
// C_EncryptInit, C_EncryptUpdate and C_EncryptFinal on a session key of the
// frame's test token, and through KySymmEncryptIv with the IV carried by hand.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "CustImpCommon.h"
#include "FakePcsc.h"
#include "KyLog.h"
#include "KySymm.h"
#include "P11Frame.h"
#include "P11TestToken.h"
#include "TestFiles.h"

namespace {

// 1 MiB in 4 KiB steps makes 256 calls per iteration. kTotal has to stay a multiple of kStep,
// since both loops read a full kStep at each offset, and kStep a multiple of the 16-byte AES
// block, since neither path pads.
constexpr size_t kTotal = 1 << 20;
constexpr size_t kStep = 4096;

// Built on the first call and then shared by all the benchmarks, so both sides encrypt the same
// bytes. Values wrap modulo 256: bytes 0, 1 and 2 are 17, 148 and 23.
const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kTotal);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 17);
        return d;
    }();
    return data;
}

const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void BM_CommonLibraryDirect(benchmark::State& state)
{
    std::vector<uint8_t> out(kStep);
    uint8_t iv[16];
    for (auto _ : state) {
        // The loop below overwrites iv, so each iteration starts again from kIv and repeats the
        // same work.
        memcpy(iv, kIv, sizeof iv);
        for (size_t at = 0; at < kTotal; at += kStep) {
            uint32_t n = kStep;
            KySymmEncryptIv(KY_SYMM_AES256, kKey, iv, Data().data() + at, kStep, out.data(), &n);
            // CBC chaining by hand: the last ciphertext block, at offset 4080 of the step, is the
            // IV of the next step. Without it the 256 calls would be separate messages, not one of
            // 1 MiB.
            memcpy(iv, out.data() + kStep - 16, 16);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_CommonLibraryDirect)->Unit(benchmark::kMillisecond);

// withLog false: the same calls with the common library's log ring taken
// away, to show what the entry points' log records cost.
void ProviderEncryptUpdate(benchmark::State& state, bool withLog)
{
    if (!withLog) KyLoggerDestroy();
    // These locals are destroyed on return, after the C_Finalize below, so the archive folder and
    // the fake reader outlast the provider's use of them.
    pivtest::TempDir dir;
    pivtest::FakePcsc pcsc;
    pivtest::P11TestTokenType type;
    pivtest::Script().Reset();
    ViZevuDorera::DeleteCustCommon();
    ViZevuDorera::SetCustConfigPathForTest(
        pivtest::MakeArchive(dir.path(), pivtest::ConfigXml({"3B8B8001"})).c_str());
    // The same four bytes as the string given to ConfigXml above; change the two together.
    pcsc.AddReader("Key 00 00", {0x3B, 0x8B, 0x80, 0x01});
    if (C_Initialize(nullptr) != CKR_OK) {
        state.SkipWithError("C_Initialize");
        return;
    }
    CK_SESSION_HANDLE h = 0;
    C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    // CKA_TOKEN false makes this a session object, and CKA_PRIVATE false lets it be created and
    // used without C_Login, which this run never calls.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &keyType, sizeof keyType},
                           {CKA_TOKEN, &no, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_VALUE, const_cast<uint8_t*>(kKey), sizeof kKey}};
    CK_OBJECT_HANDLE key = 0;
    if (C_CreateObject(h, tmpl, 5, &key) != CKR_OK) {
        state.SkipWithError("C_CreateObject");
        C_Finalize(nullptr);
        return;
    }
    CK_MECHANISM m = {CKM_AES_CBC, const_cast<uint8_t*>(kIv), sizeof kIv};
    std::vector<uint8_t> out(kStep);
    for (auto _ : state) {
        // C_EncryptFinal ends the operation, so each iteration needs a new init, which also goes
        // back to kIv. A failure breaks rather than returns, so that the cleanup after the loop
        // still runs.
        if (C_EncryptInit(h, &m, key) != CKR_OK) {
            state.SkipWithError("C_EncryptInit");
            break;
        }
        for (size_t at = 0; at < kTotal; at += kStep) {
            // Holds the buffer's size on entry and the bytes written on return, so it is set anew
            // for each call.
            CK_ULONG n = out.size();
            C_EncryptUpdate(h, const_cast<uint8_t*>(Data().data()) + at, kStep, out.data(), &n);
        }
        CK_ULONG n = out.size();
        // CKM_AES_CBC does not pad and the input is whole blocks, so no ciphertext is left to come
        // out here; the call closes the operation.
        C_EncryptFinal(h, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    C_Finalize(nullptr);
    ViZevuDorera::SetCustConfigPathForTest(nullptr);
    ViZevuDorera::DeleteCustCommon();
    // The logger is process-wide, so it is put back for whatever runs next.
    if (!withLog) KyLoggerCreate();
}

// BENCHMARK registers a function that takes only the state, hence one wrapper for each value of
// withLog.
void BM_ProviderEncryptUpdate(benchmark::State& state) { ProviderEncryptUpdate(state, true); }
void BM_ProviderEncryptUpdateWithoutLog(benchmark::State& state) { ProviderEncryptUpdate(state, false); }
BENCHMARK(BM_ProviderEncryptUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderEncryptUpdateWithoutLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
