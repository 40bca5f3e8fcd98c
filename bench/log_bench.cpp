// One KyLog record into the shared-memory ring, beside formatting the same
// text with snprintf into a 5120-byte buffer. Three cases of the ring:
//   fresh   a ring just made (a new object prefix each run), the records in
//           its first pass: what a short-lived process pays alone
//   held    the same, but the ring's pages were already made by another
//           user of the ring (a long-lived process that has written it
//           round): what a short-lived process pays beside one; the
//           difference to fresh is the kernel making the pages
//   steady  a ring already written round once, as in a long-lived process
// The last lines compare both with snprintf, interleaved, and give the ratios.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchTable.h"
#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"

namespace {

char g_buffer[5120];

int Format()
{
    return snprintf(g_buffer, sizeof g_buffer, "%s failed, u4Result = %08X, line %d", "KyShareMemOpen", 0xE0600007u,
                    __LINE__);
}

int Log()
{
    return KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "%s failed, u4Result = %08X, line %d", "KyShareMemOpen",
                 0xE0600007u, __LINE__);
}

// A ring of its own under a new prefix, for the fresh case.
void FreshRing()
{
    static int run = 0;
    const std::string prefix = "kybench-" + std::to_string(getpid()) + "-" + std::to_string(++run) + "-";
    setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
    KyCommonInit();
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A fresh ring whose slots' pages another user of the ring already made:
// the section mapped a second time, as another process maps it, and its
// pages made there without changing a byte. Returns that mapping.
KyShareMem* HeldRing()
{
    FreshRing();
    KyShareMem* other = nullptr;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    if (KyShareMemOpen(KY_LOG_RING_NAME, 0, &other) != KY_OK || KyShareMemGetAddress(other, &base) != KY_OK ||
        KyShareMemGetSize(other, &size) != KY_OK) {
        fprintf(stderr, "cannot map the ring a second time\n");
        exit(1);
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(base) & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(from), (reinterpret_cast<uintptr_t>(base) + size - from) & ~(page - 1),
                MADV_POPULATE_WRITE) != 0) {
        perror("madvise");
        exit(1);
    }
    return other;
}

// One ring for the whole process, written round once before it is measured.
bool g_steadyReady = false;
void SteadyRing()
{
    if (g_steadyReady) return;
    const std::string prefix = "kybench-" + std::to_string(getpid()) + "-steady-";
    setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
    KyCommonInit();
    for (uint32_t i = 0; i < 2 * kKyLogRingCapacity; ++i) Log();
    g_steadyReady = true;
}
void SteadyRingDone()
{
    if (g_steadyReady) KyCommonFinal();
    g_steadyReady = false;
}

void BM_Snprintf(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(Format());
        benchmark::DoNotOptimize(g_buffer);
    }
}
BENCHMARK(BM_Snprintf);

// Half a ring's records at most per run, so every run stays in a first pass.
void BM_KyLogFreshRing(benchmark::State& state)
{
    FreshRing();
    for (auto _ : state) benchmark::DoNotOptimize(Log());
    KyCommonFinal();
}
BENCHMARK(BM_KyLogFreshRing)->Iterations(kKyLogRingCapacity / 2);

void BM_KyLogSteadyRing(benchmark::State& state)
{
    SteadyRing();
    for (auto _ : state) benchmark::DoNotOptimize(Log());
}
BENCHMARK(BM_KyLogSteadyRing);

// Nanoseconds per call of each side over alternating blocks; medians.
template <typename Ours>
void Compare(const char* work, Ours&& ours, int rounds, int perBlock, const char* goal)
{
    std::vector<double> o, f;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perBlock; ++i) benchmark::DoNotOptimize(ours());
        o.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    perBlock);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < perBlock; ++i) benchmark::DoNotOptimize(Format());
        f.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    perBlock);
    }
    const double mo = kybench::Median(o), mf = kybench::Median(f);
    printf("%s: KyLog %.0f ns, snprintf %.0f ns: %.1fx\n", work, mo, mf, mo / mf);
    kybench::TableRow(work, kybench::Fmt("%.0f", mo), "snprintf " + kybench::Fmt("%.0f", mf), mo / mf, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SteadyRingDone();

    // A fresh ring: 64 blocks of 256 records, half the ring.
    FreshRing();
    Compare("KyLog, fresh ring (first pass), ns", Log, 64, 256, "(short-lived process: <= 10% of its CPU)");
    KyCommonFinal();
    // The same beside another user of the ring that made its pages.
    KyShareMem* other = HeldRing();
    Compare("KyLog, ring held by a long-lived process (first pass), ns", Log, 64, 256,
            "(short-lived process beside a long-lived one)");
    KyShareMemClose(other);
    KyCommonFinal();
    // The steady ring, written round once first.
    SteadyRing();
    Compare("KyLog, steady ring, ns", Log, 64, 1024, "<= 4x snprintf");
    SteadyRingDone();
    return 0;
}
