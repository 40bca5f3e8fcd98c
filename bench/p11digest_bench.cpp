// Software paths of the PKCS#11 provider at a library's speed: pkcs11-tool
// hashing a 3 MB file (it feeds C_DigestUpdate 64 bytes at a time, 49,152
// calls), pkcs11-tool --test --login and a cold pkcs11-tool -O (pivora with
// no shared block and its card cache folder emptied, OpenSC with its file
// cache off; wall and CPU time), each through libpivora.so and
// through OpenSC's module on the same simulated PIV card (its PIV driver
// forced, file cache off, the key's reader only; pivora sees the card on the
// key's NFC reader as well), one process per run, the
// two sides interleaved; medians and their ratio. Both digests are checked
// against openssl's.
//
// Goals: the 3 MB digest at most 1.5x OpenSC's; the cold -O at most 1.2x
// OpenSC's wall time and at most its CPU time; --test reported beside it.
// Run by hand: build/bench/p11digest_bench [rounds]
// KY_BENCH_PIVORA names another libpivora.so to measure (an older build);
// KY_BENCH_WRAP a command to run pivora's pkcs11-tool under (a profiler).
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchCard.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

std::unique_ptr<kytest::SimkeyFixture> g_key;

[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    g_key.reset();
    exit(1);
}

double CpuOfChildren()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall seconds of one shell command; its CPU seconds (user and system) in
// *cpu, which a loaded machine disturbs less, and its exit status in *status.
double Timed(const std::string& cmd, double* cpu, int* status)
{
    const double cpuBefore = CpuOfChildren();
    const auto start = std::chrono::steady_clock::now();
    const int rc = system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *cpu = CpuOfChildren() - cpuBefore;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return s;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PrepareCard(const std::map<std::string, std::string>& conf)
{
    if (const char* slot = kybench::PrepareCard(conf))
        Die(std::string("cannot put a key and certificate in ") + slot);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.hid = false;  // the key's NFC reader stays (OpenSC is told to ignore it)
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) Die("cannot start the simulated key: " + error);
    const std::string dir = g_key->dir();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const auto conf = pivtest::ReadKeyConf(g_key->keyConfigPath());
    PrepareCard(conf);

    const char* other = getenv("KY_BENCH_PIVORA");
    const std::string pivora = other && *other ? other : std::string(KY_BENCH_BUILD_DIR) + "/bin/libpivora.so";
    // KY_BENCH_WRAP: a command put before pivora's runs (a profiler).
    const char* wrapEnv = getenv("KY_BENCH_WRAP");
    const std::string wrap = wrapEnv && *wrapEnv ? std::string(wrapEnv) + " " : "";
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    const std::string openscConf = kybench::WriteOpenScConf(dir, g_key->nfcReader());
    const std::string input = dir + "/digest.in";
    if (system(("head -c 3145728 /dev/urandom > '" + input + "'").c_str()) != 0) Die("cannot make the input");
    const std::string expected = dir + "/digest.expected";
    if (system(("openssl dgst -sha512 -binary '" + input + "' > '" + expected + "'").c_str()) != 0)
        Die("openssl dgst failed");

    struct Side {
        const char* name;
        std::string env, module, wrap;
        std::vector<double> hash, test, hashCpu, list, listCpu;
        int testStatus = 0;
    } sides[] = {{"pivora", "KY_OBJECT_PREFIX=kyb-" + std::to_string(getpid()) + "- ", pivora, wrap, {}, {}, {}, {}, {}, 0},
                 {"OpenSC", "OPENSC_CONF='" + openscConf + "' ", opensc, "", {}, {}, {}, {}, {}, 0}};
    const std::string pin = conf.at("piv.pin");
    for (int round = 0; round < rounds; ++round) {
        for (Side& side : sides) {
            const std::string out = dir + "/digest.out";
            unlink(out.c_str());
            int status = 0;
            double cpu = 0;
            side.hash.push_back(Timed(side.env + side.wrap + "pkcs11-tool --module '" + side.module +
                                          "' --hash -m SHA512 -i '" + input + "' -o '" + out + "' >/dev/null 2>&1",
                                      &cpu, &status));
            side.hashCpu.push_back(cpu);
            if (status != 0 || ReadAll(out) != ReadAll(expected))
                Die(std::string(side.name) + ": pkcs11-tool --hash failed or gave another digest");
            side.test.push_back(Timed(side.env + side.wrap + "pkcs11-tool --module '" + side.module +
                                          "' --test --login --pin '" + pin + "' >'" + dir + "/test." + side.name +
                                          ".log' 2>&1",
                                      &cpu, &side.testStatus));
            // Cold: pivora under a prefix of its own (no shared block) with
            // its card cache folder emptied; OpenSC keeps no cache here.
            std::string env = side.env;
            if (&side == &sides[0]) {
                env = "KY_OBJECT_PREFIX=kyb-" + std::to_string(getpid()) + "-cold" + std::to_string(round) + "- ";
                if (system(("rm -rf '" + dir + "/pivora'").c_str()) != 0) Die("cannot empty the card cache");
            }
            side.list.push_back(Timed(env + side.wrap + "pkcs11-tool --module '" + side.module + "' -O >'" + dir +
                                          "/list." + side.name + ".log' 2>&1",
                                      &cpu, &status));
            side.listCpu.push_back(cpu);
            if (status != 0) Die(std::string(side.name) + ": pkcs11-tool -O failed");
            printf("round %d %-7s --hash 3 MB %7.3f s (CPU %.3f s), --test --login %7.3f s (exit %d), cold -O %7.3f s "
                   "(CPU %.3f s)\n",
                   round + 1, side.name, side.hash.back(), side.hashCpu.back(), side.test.back(), side.testStatus,
                   side.list.back(), side.listCpu.back());
            fflush(stdout);
        }
    }
    const double hashOurs = kybench::Median(sides[0].hash), hashPeer = kybench::Median(sides[1].hash);
    const double cpuOurs = kybench::Median(sides[0].hashCpu), cpuPeer = kybench::Median(sides[1].hashCpu);
    const double testOurs = kybench::Median(sides[0].test), testPeer = kybench::Median(sides[1].test);
    printf("pkcs11-tool --hash -m SHA512, 3 MB: pivora %.3f s, OpenSC %.3f s, %.2fx (goal <= 1.5x: %s)\n", hashOurs,
           hashPeer, hashOurs / hashPeer, hashOurs <= 1.5 * hashPeer ? "met" : "missed");
    printf("pkcs11-tool --test --login: pivora %.3f s (exit %d), OpenSC %.3f s (exit %d), %.2fx\n", testOurs,
           sides[0].testStatus, testPeer, sides[1].testStatus, testOurs / testPeer);
    kybench::TableRow("pkcs11-tool --hash SHA512 3 MB, s", kybench::Fmt("%.3f", hashOurs),
                      "OpenSC " + kybench::Fmt("%.3f", hashPeer), hashOurs / hashPeer, "<= 1.5x");
    kybench::TableRow("pkcs11-tool --hash SHA512 3 MB, CPU s", kybench::Fmt("%.3f", cpuOurs),
                      "OpenSC " + kybench::Fmt("%.3f", cpuPeer), cpuOurs / cpuPeer, "<= 1.5x");
    const double listOurs = kybench::Median(sides[0].list), listPeer = kybench::Median(sides[1].list);
    const double listCpuOurs = kybench::Median(sides[0].listCpu), listCpuPeer = kybench::Median(sides[1].listCpu);
    kybench::TableRow("cold pkcs11-tool -O, wall s", kybench::Fmt("%.3f", listOurs),
                      "OpenSC " + kybench::Fmt("%.3f", listPeer), listOurs / listPeer, "<= 1.2x");
    kybench::TableRow("cold pkcs11-tool -O, CPU s", kybench::Fmt("%.3f", listCpuOurs),
                      "OpenSC " + kybench::Fmt("%.3f", listCpuPeer), listCpuOurs / listCpuPeer, "<= 1.0x");
    kybench::TableRow("pkcs11-tool --test --login, s", kybench::Fmt("%.3f", testOurs),
                      "OpenSC " + kybench::Fmt("%.3f", testPeer), testOurs / testPeer, "(reported)");
    g_key.reset();
    return 0;
}
