// CPU of the program's middleware client with its monitor thread while
// simkey's PIV card sits in its reader: the client binds the real
// libpivora.so, waits for the card's arrival, then the process's CPU time is
// read over a quiet stretch. The budget is 1% of one core.
//
// Run by hand: build/bench/piv_monitor_bench [SECONDS]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "pivora_qapi.h"
#include "xMiniApi.h"

namespace {

std::atomic<int> g_arrivals{0};

uint32_t OnEvent(ViZevuDorera::IMiniToken*, uint32_t event)
{
    if (event & KY_DEVICE_ARRIVED) ++g_arrivals;
    return 0;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 20;
    std::string error;
    auto key = kytest::SimkeyFixture::start({}, &error);
    if (!key) {
        fprintf(stderr, "simkey did not start: %s\n", error.c_str());
        return 1;
    }
    ViZevuDorera::CxMiniApi& client = ViZevuDorera::CxMiniApi::Instance(true);
    const std::string library = KY_BENCH_PIVORA;
    uint32_t r = client.Initialize(library.c_str(), true, OnEvent);
    if (r != 0) {
        fprintf(stderr, "binding %s failed: 0x%08X\n", library.c_str(), r);
        return 1;
    }
    for (int i = 0; i < 300 && g_arrivals == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_arrivals == 0) {
        fprintf(stderr, "the card never arrived\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the arrival's own work end
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = ProcessCpuSeconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("monitor thread with a card present: %.3f s CPU over %.1f s = %.2f%% of one core (budget 1%%)\n", cpu,
           wall, 100.0 * cpu / wall);
    kybench::TableRow("program's middleware monitor with a PIV card present, % of one core",
                      kybench::Fmt("%.2f", 100.0 * cpu / wall), "-", 0,
                      "<= 1%; no peer: the program's own client and monitor thread");
    client.Final();
    return 0;
}
