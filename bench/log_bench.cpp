// One KyLog record into the shared-memory ring, beside formatting the same
// text with snprintf into a 5120-byte buffer.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"

namespace {

void BM_Snprintf(benchmark::State& state)
{
    static char buffer[5120];
    unsigned value = 0xE0600007u;
    for (auto _ : state) {
        int n = snprintf(buffer, sizeof buffer, "%s failed, u4Result = %08X, line %d",
                         "KyShareMemOpen", value, __LINE__);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Snprintf);

void BM_KyLog(benchmark::State& state)
{
    std::string prefix = "kybench-" + std::to_string(getpid()) + "-";
    setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
    KyCommonInit();
    unsigned value = 0xE0600007u;
    for (auto _ : state) {
        int ok = KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "%s failed, u4Result = %08X, line %d",
                       "KyShareMemOpen", value, __LINE__);
        benchmark::DoNotOptimize(ok);
    }
    KyCommonFinal();
}
BENCHMARK(BM_KyLog);

} // namespace

BENCHMARK_MAIN();
