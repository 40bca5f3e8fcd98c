// One KyLog record into the shared-memory ring, beside formatting the same
// text with snprintf into a 5120-byte buffer. Three cases of the ring:
//   fresh   a ring just made (a new object prefix each run), the records in
//           its first pass: what a short-lived process pays alone
//   held    the same, but the ring's pages were already made by another
//           user of the ring (a long-lived process that has written it
//           round): what a short-lived process pays beside one; the
//           difference to fresh is the kernel making the pages
//   steady  a ring already written round once, as in a long-lived process
// The last lines compare both with snprintf, interleaved, and give the ratios,
// then do the same in fresh processes (each started anew, writing into a
// ring another process holds and has written round: a short-lived program
// beside the suite), and print what this machine charges for the first store
// into a shared page in a fresh process, so that runs on different machines
// can be compared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

// The records of one short library call (its start and end lines and two
// lines between), which go into the ring together as the call returns.
constexpr int kCallRecords = 4;
int CallLog()
{
    KyLogCallRecords call;
    int ok = 0;
    for (int i = 0; i < kCallRecords; ++i) ok += Log();
    return ok;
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
// A process that has written this many records writes through its mapping
// and has all the ring's pages in its page tables.
void SteadyRing()
{
    if (g_steadyReady) return;
    const std::string prefix = "kybench-" + std::to_string(getpid()) + "-steady-";
    setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
    KyCommonInit();
    for (uint32_t i = 0; i < kKyLogRingFileWrites + 2 * kKyLogRingCapacity; ++i) Log();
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

double NowNs()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Fresh processes: this program started again with one of these. ----

constexpr int kChildBlocks = 16, kChildPerBlock = 128;

// The record the logger builds, stored the way writers did before they wrote
// into the object as a file: through a mapping of the ring of their own.
CLockfreeArrayQueue* g_mapped = nullptr;
int MappedLog()
{
    static KyLogRecord record;
    record.level = KY_LOG_FAILED;
    record.processId = static_cast<uint32_t>(getpid());
    record.line = __LINE__;
    snprintf(record.sourceFile, sizeof record.sourceFile, "%s", __FILE__);
    int n = snprintf(record.message, sizeof record.message, "%s failed, u4Result = %08X, line %d", "KyShareMemOpen",
                     0xE0600007u, __LINE__);
    return KyRingWrite(g_mapped, &record, static_cast<uint32_t>(n)) ? 1 : 0;
}

// Writes blocks of records into the ring of the inherited object prefix,
// alternating with blocks of snprintf, of records through a mapping and of
// records in calls; prints "ours snprintf mapped call" ns per record.
int FreshLogChild()
{
    KyCommonInit();
    KyShareMem* section = nullptr;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    CLockfreeArrayQueue mapped;
    if (KyShareMemOpen(KY_LOG_RING_NAME, 0, &section) != KY_OK || KyShareMemGetAddress(section, &base) != KY_OK ||
        KyShareMemGetSize(section, &size) != KY_OK || !mapped.Attach(base, size, kKyLogRingCapacity, false))
        return 1;
    g_mapped = &mapped;
    for (int b = 0; b < kChildBlocks; ++b) {
        double t0 = NowNs();
        for (int i = 0; i < kChildPerBlock; ++i) benchmark::DoNotOptimize(Log());
        double t1 = NowNs();
        for (int i = 0; i < kChildPerBlock; ++i) benchmark::DoNotOptimize(Format());
        double t2 = NowNs();
        for (int i = 0; i < kChildPerBlock; ++i) benchmark::DoNotOptimize(MappedLog());
        double t3 = NowNs();
        for (int i = 0; i < kChildPerBlock / kCallRecords; ++i) benchmark::DoNotOptimize(CallLog());
        double t4 = NowNs();
        printf("%.1f %.1f %.1f %.1f\n", (t1 - t0) / kChildPerBlock, (t2 - t1) / kChildPerBlock,
               (t3 - t2) / kChildPerBlock, (t4 - t3) / kChildPerBlock);
    }
    KyShareMemClose(section);
    KyCommonFinal();
    return 0;
}

constexpr int kPagesEach = 256;

// Maps the object of descriptor fd and stores one byte into each of
// kPagesEach pages from page `first` on, then calls the kernel as often;
// prints "store syscall" ns per page and per call.
int FreshPageChild(int fd, size_t first)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (first + kPagesEach) * page;
    auto* map = static_cast<volatile uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) return 1;
    double t0 = NowNs();
    for (size_t i = 0; i < kPagesEach; ++i) map[(first + i) * page] = 1;
    double t1 = NowNs();
    for (size_t i = 0; i < kPagesEach; ++i) syscall(SYS_getppid);
    double t2 = NowNs();
    printf("%.1f %.1f\n", (t1 - t0) / kPagesEach, (t2 - t1) / kPagesEach);
    return 0;
}

// Starts this program again with `args` and collects the numbers of each
// line it prints, one vector per column.
void RunChild(const std::string& args, std::vector<std::vector<double>*> columns)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    FILE* out = popen(("exec '" + std::string(self) + "' " + args).c_str(), "r");
    if (!out) return;
    for (bool more = true; more;) {
        std::vector<double> line(columns.size());
        for (double& x : line) more = more && fscanf(out, "%lf", &x) == 1;
        if (!more) break;
        for (size_t i = 0; i < line.size(); ++i) columns[i]->push_back(line[i]);
    }
    pclose(out);
}

// The first store into a shared page in a fresh process, for pages another
// process already made and for pages new to the object; one system call
// beside them.
void FreshPageCost()
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int kChildren = 8;
    int fd = memfd_create("kybench-pages", 0);
    const size_t made = kChildren * kPagesEach;
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(2 * made * page)) != 0) return;
    auto* map = static_cast<uint8_t*>(mmap(nullptr, made * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) return;
    memset(map, 0, made * page);
    std::vector<double> madeStore, newStore, call, ignored;
    for (int c = 0; c < kChildren; ++c) {
        RunChild("--fresh-pages " + std::to_string(fd) + " " + std::to_string(c * kPagesEach), {&madeStore, &call});
        RunChild("--fresh-pages " + std::to_string(fd) + " " + std::to_string(made + c * kPagesEach),
                 {&newStore, &ignored});
    }
    munmap(map, made * page);
    close(fd);
    const double m = kybench::Median(madeStore), nw = kybench::Median(newStore), sc = kybench::Median(call);
    printf("machine: first store into a shared page in a fresh process: %.0f ns (page made by another process), "
           "%.0f ns (page new to the object); one system call %.0f ns\n",
           m, nw, sc);
    kybench::TableRow("machine: first store into a shared page another process made, in a fresh process, ns",
                      kybench::Fmt("%.0f", m), "one system call " + kybench::Fmt("%.0f", sc), m / sc,
                      "(reported: compares machines; a new page " + kybench::Fmt("%.0f", nw) + " ns)");
}

// KyLog in fresh processes, each writing a few blocks into a ring this
// process holds and has written round, alternating with snprintf.
void FreshProcessLog()
{
    const std::string prefix = "kybench-" + std::to_string(getpid()) + "-held-";
    setenv("KY_OBJECT_PREFIX", prefix.c_str(), 1);
    KyCommonInit();
    for (uint32_t i = 0; i < kKyLogRingCapacity; ++i) Log();
    std::vector<double> o, f, m, k;
    for (int c = 0; c < 8; ++c) RunChild("--fresh-log", {&o, &f, &m, &k});
    KyCommonFinal();
    const double mo = kybench::Median(o), mf = kybench::Median(f), mm = kybench::Median(m), mk = kybench::Median(k);
    printf("KyLog, fresh process: KyLog %.0f ns, snprintf %.0f ns: %.1fx; through a mapping %.0f ns; "
           "in calls of %d records %.0f ns: %.1fx\n",
           mo, mf, mo / mf, mm, kCallRecords, mk, mk / mf);
    kybench::TableRow("KyLog in a fresh process (ring held by another), ns", kybench::Fmt("%.0f", mo),
                      "snprintf " + kybench::Fmt("%.0f", mf), mo / mf,
                      "<= 5x snprintf; the record through a mapping (earlier writer) " + kybench::Fmt("%.0f", mm) +
                          " ns");
    kybench::TableRow("KyLog in a fresh process, records of a call of " + std::to_string(kCallRecords) +
                          " (written as the call returns), ns per record",
                      kybench::Fmt("%.0f", mk), "snprintf " + kybench::Fmt("%.0f", mf), mk / mf, "<= 5x snprintf");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "--fresh-log") == 0) return FreshLogChild();
    if (argc >= 4 && strcmp(argv[1], "--fresh-pages") == 0)
        return FreshPageChild(atoi(argv[2]), static_cast<size_t>(strtoull(argv[3], nullptr, 10)));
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
    FreshProcessLog();
    FreshPageCost();
    return 0;
}
