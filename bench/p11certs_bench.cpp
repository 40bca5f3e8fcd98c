// APDUs and wall time of a PKCS#11 application listing a PIV card's
// certificates: initialise, open a session, find every certificate, read
// CKA_VALUE, CKA_ID and CKA_LABEL of each, finalise (p11certs_client, one
// process per run). The simulated key's PIV card holds an RSA key and a
// certificate in each of 9A, 9C, 9D and 9E; its wire log counts the commands
// of each step.
//
//   cold   libpivora.so, no shared block (a fresh object prefix) and the
//          smart-card cache folder emptied
//   warm   a second libpivora.so process right after, while the first still
//          holds the shared block; and the second find in the first process
//   gap    a third libpivora.so process after the first idled more than 3 s
//          holding the block (the block is rebuilt; what it held of the card
//          is kept when the card proves it unchanged)
//   exited a libpivora.so process right after the first ended (the card's
//          block outlives its last process), and one more after no pivora
//          process ran for 3.5 s
//   OpenSC opensc-pkcs11.so on the same card, its PIV driver forced, its
//          file cache off and the key's second (contactless) reader ignored;
//          run twice, the second process right after the first
//
// Commands are counted on the key's own reader for both (the same card also
// sits in the contactless reader; what pivora sends there is shown apart).
// Goals: cold at most 1.5x OpenSC's count, a second process at most
// OpenSC's second process, a second find one change check, cold wall time
// at most OpenSC's.
// Run by hand: build/bench/p11certs_bench [rounds [-v]] (-v: the commands of
// each step by header)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCard.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"

namespace {

std::unique_ptr<kytest::SimkeyFixture> g_key;
bool g_verbose = false;
size_t g_otherReader = 0;  // commands to other readers since the start

// Commands the card received since the last call (the reader's one-byte
// power and ATR frames left out), clearing the log. Verbose: by command
// header, GET DATA by object tag.
size_t TakeApdus()
{
    size_t n = 0;
    std::map<std::string, size_t> byHeader;
    std::istringstream lines(g_key->control("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, dir, hex;
        if (!(f >> seq >> channel >> dir >> hex) || dir != ">" || hex.size() <= 2) continue;
        if (channel != "key-ccid") {
            ++g_otherReader;
            continue;
        }
        ++n;
        std::string head = hex.substr(0, 8);
        if ((head.substr(2, 2) == "cb" || head.substr(2, 2) == "CB") && hex.size() >= 20) head += " " + hex.substr(14, 6);
        ++byHeader[head];
    }
    g_key->control("log-clear");
    if (g_verbose && n) {
        printf("   ");
        for (const auto& kv : byHeader) printf(" %s x%zu;", kv.first.c_str(), kv.second);
        printf("\n");
    }
    return n;
}

[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    g_key.reset();
    exit(1);
}

// One client process, paced step by step.
class Client {
public:
    Client(const std::string& module, const std::map<std::string, std::string>& env)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) Die("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            const std::string client = std::string(KY_BENCH_BUILD_DIR) + "/bench/p11certs_client";
            execl(client.c_str(), client.c_str(), module.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Client()
    {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for the step's line: its name, microseconds and certificates.
    struct Result {
        std::string step;
        long us = 0;
        long certs = 0;
        size_t apdus = 0;
    };
    Result Next()
    {
        char line[128];
        Result r;
        if (!fgets(line, sizeof line, from_)) Die("the client stopped");
        char name[16] = {};
        if (sscanf(line, "%15s %ld %ld", name, &r.us, &r.certs) != 3) Die(std::string("client: ") + line);
        r.step = name;
        r.apdus = TakeApdus();
        return r;
    }
    void Go()
    {
        fputs("\n", to_);
        fflush(to_);
    }
    int Finish()
    {
        fclose(to_);
        to_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

struct Run {
    Client::Result init, find1, find2, final;
    size_t Process() const { return init.apdus + find1.apdus + final.apdus; }  // one process's own scenario
    long Us() const { return init.us + find1.us + final.us; }
};

void Print(const char* name, const Run& r)
{
    printf("%-24s %4zu APDUs %8.1f ms   (init %zu, find %zu, final %zu; second find %zu APDUs %.1f ms; %ld certs)\n",
           name, r.Process(), r.Us() / 1000.0, r.init.apdus, r.find1.apdus, r.final.apdus, r.find2.apdus,
           r.find2.us / 1000.0, r.find1.certs);
}

void RunAll(Client& c, Run* r, bool finish)
{
    r->init = c.Next();
    c.Go();
    r->find1 = c.Next();
    c.Go();
    r->find2 = c.Next();
    if (!finish) return;
    c.Go();
    r->final = c.Next();
    c.Go();
    if (c.Finish() != 0) Die("client failed");
}

void PrepareCard(const std::map<std::string, std::string>& conf)
{
    if (const char* slot = kybench::PrepareCard(conf))
        Die(std::string("cannot put a key and certificate in ") + slot);
}

std::map<std::string, std::string> ReadConf(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    g_verbose = argc > 2 && std::string(argv[2]) == "-v";
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    // The key also on its NFC reader, as it comes: pivora holds the card on
    // both readers (one shared block); OpenSC is told to ignore the second.
    options.hid = false;
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) Die("cannot start the simulated key: " + error);
    PrepareCard(ReadConf(g_key->keyConfigPath()));

    const std::string pivora = std::string(KY_BENCH_BUILD_DIR) + "/bin/libpivora.so";
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    const std::string openscConf = kybench::WriteOpenScConf(g_key->dir(), g_key->nfcReader());
    std::vector<double> coldN, warmN, gapN, exitedN, exitedGapN, find2N, coldMs, scN, sc2N, scMs;
    const std::string prefix = "kyb-" + std::to_string(getpid()) + "-";

    for (int round = 1; round <= rounds; ++round) {
        printf("round %d\n", round);
        const std::map<std::string, std::string> pivEnv = {
            {"KY_OBJECT_PREFIX", prefix + std::to_string(round) + "-"}};
        if (system(("rm -rf '" + g_key->dir() + "/pivora'").c_str()) != 0) Die("cannot empty the card cache");
        TakeApdus();

        Run cold, warm, gap, exited, exitedGap, sc, sc2;
        Client first(pivora, pivEnv);
        RunAll(first, &cold, false);
        // The first process holds the shared block while it idles here.
        usleep(300 * 1000);
        const size_t idle = TakeApdus();
        {
            Client second(pivora, pivEnv);
            RunAll(second, &warm, true);
        }
        // The first process idles past the block's 3-second rule.
        usleep(3500 * 1000);
        TakeApdus();
        {
            Client third(pivora, pivEnv);
            RunAll(third, &gap, true);
        }
        first.Go();
        cold.final = first.Next();
        first.Go();
        if (first.Finish() != 0) Die("client failed");
        TakeApdus();
        {
            Client next(pivora, pivEnv);
            RunAll(next, &exited, true);
        }
        // No pivora process for longer than the block's 3-second rule.
        usleep(3500 * 1000);
        TakeApdus();
        {
            Client next(pivora, pivEnv);
            RunAll(next, &exitedGap, true);
        }
        {
            Client other(opensc, {{"OPENSC_CONF", openscConf}});
            RunAll(other, &sc, true);
        }
        {
            Client other(opensc, {{"OPENSC_CONF", openscConf}});
            RunAll(other, &sc2, true);
        }

        Print("pivora cold", cold);
        Print("pivora warm (2nd process)", warm);
        Print("pivora after a 3.5 s gap", gap);
        Print("pivora after the first ended", exited);
        Print("pivora after none ran 3.5 s", exitedGap);
        Print("OpenSC", sc);
        Print("OpenSC (2nd process)", sc2);
        printf("  idle first process: %zu APDUs in 300 ms; pivora's commands to the other reader so far: %zu\n",
               idle, g_otherReader);
        coldN.push_back(double(cold.Process()));
        warmN.push_back(double(warm.Process()));
        gapN.push_back(double(gap.Process()));
        exitedN.push_back(double(exited.Process()));
        exitedGapN.push_back(double(exitedGap.Process()));
        find2N.push_back(double(cold.find2.apdus));
        coldMs.push_back(cold.Us() / 1000.0);
        scN.push_back(double(sc.Process()));
        sc2N.push_back(double(sc2.Process()));
        scMs.push_back(sc.Us() / 1000.0);
    }
    using kybench::Median;
    const double c = Median(coldN), w = Median(warmN), g = Median(gapN), f2 = Median(find2N), cm = Median(coldMs);
    const double o = Median(scN), o2 = Median(sc2N), om = Median(scMs);
    const double e = Median(exitedN), eg = Median(exitedGapN);
    kybench::TableRow("listing certificates cold, APDUs (key reader)", kybench::Fmt("%.0f", c),
                      "OpenSC " + kybench::Fmt("%.0f", o), c / o, "<= 1.5x");
    kybench::TableRow("listing, second process, APDUs", kybench::Fmt("%.0f", w),
                      "OpenSC 2nd " + kybench::Fmt("%.0f", o2), w / o2, "<= 1.0x");
    kybench::TableRow("listing, process after a 3.5 s gap, APDUs", kybench::Fmt("%.0f", g),
                      "OpenSC 2nd " + kybench::Fmt("%.0f", o2), g / o2, "<= 1.0x");
    kybench::TableRow("listing, process after the first ended, APDUs", kybench::Fmt("%.0f", e),
                      "OpenSC 2nd " + kybench::Fmt("%.0f", o2), e / o2, "<= 1.0x");
    kybench::TableRow("listing, process after none ran 3.5 s, APDUs", kybench::Fmt("%.0f", eg),
                      "OpenSC 2nd " + kybench::Fmt("%.0f", o2), eg / o2, "<= 1.0x");
    kybench::TableRow("listing, second find in one process, APDUs", kybench::Fmt("%.0f", f2), "-", 0,
                      "one change check");
    kybench::TableRow("listing certificates cold, wall ms", kybench::Fmt("%.1f", cm),
                      "OpenSC " + kybench::Fmt("%.1f", om), cm / om, "<= 1.0x");
    g_key.reset();
    return 0;
}
