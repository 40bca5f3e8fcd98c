// Several processes signing at once on one card: 1, 2, 4 and 8 processes,
// each loading the module itself, logging in on the same simulated PIV card
// and making a fixed count of warm RSA-2048 CKM_SHA256_RSA_PKCS signatures
// (C_SignInit + C_Sign), through libpivora.so and through OpenSC's
// opensc-pkcs11.so; the two modules alternate for each process count in
// every round. A process that is done logs out, closes its session and
// finalises while the others may still sign, as a browser and an agent on one
// key do. The rate is all signatures over the wall time from the common start
// to the last process's last signature; every failed signature is counted.
// pivora signs with a key it generated, OpenSC with the key of slot 9A (put
// there by the test peer): one GENERAL AUTHENTICATE per signature on both.
// Run by hand: build/bench/p11procs_bench [rounds [signatures per process]]
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "BenchCard.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

constexpr int kCounts[] = {1, 2, 4, 8};
std::unique_ptr<kytest::SimkeyFixture> g_key;

[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    g_key.reset();
    exit(1);
}

struct Module {
    const char* name;
    std::string path;
    std::vector<uint8_t> keyId;  // CKA_ID of the signing key
    std::vector<double> rate[sizeof kCounts / sizeof kCounts[0]] = {};
    long failures[sizeof kCounts / sizeof kCounts[0]] = {};
    unsigned long firstError = 0;
};

// What a signing process reports when it is done.
struct Report {
    long failures = 0;
    unsigned long firstError = 0;  // CK_RV of the first failure
    double doneAt = 0;             // steady-clock seconds of its last signature
};

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// In a child: the module loaded, initialised, a session opened and logged in.
CK_FUNCTION_LIST* OpenLoggedIn(const Module& m, const std::string& pin, CK_SESSION_HANDLE* s, CK_RV* rv)
{
    void* lib = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    *rv = getList ? getList(&p11) : CKR_GENERAL_ERROR;
    if (*rv != CKR_OK) return nullptr;
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if ((*rv = p11->C_Initialize(&args)) != CKR_OK) return nullptr;
    if ((*rv = p11->C_GetSlotList(CK_TRUE, slots, &count)) != CKR_OK) return nullptr;
    if (count == 0) {
        *rv = CKR_TOKEN_NOT_PRESENT;
        return nullptr;
    }
    if ((*rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s)) != CKR_OK)
        return nullptr;
    *rv = p11->C_Login(*s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())), pin.size());
    return *rv == CKR_OK ? p11 : nullptr;
}

CK_OBJECT_HANDLE FindKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, const std::vector<uint8_t>& id)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(s, find, 2) != CKR_OK) return 0;
    p11->C_FindObjects(s, &key, 1, &n);
    p11->C_FindObjectsFinal(s);
    return n == 1 ? key : 0;
}

// A signing process: ready on `ready`, starts when `go` closes, reports on `done`.
[[noreturn]] void Signer(const Module& m, const std::string& pin, int signatures, int ready, int go, int done)
{
    Report report;
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* p11 = OpenLoggedIn(m, pin, &s, &rv);
    const CK_OBJECT_HANDLE key = p11 ? FindKey(p11, s, m.keyId) : 0;
    if (p11 && !key) rv = CKR_KEY_HANDLE_INVALID;
    char byte = 0;
    if (write(ready, &byte, 1) != 1) _exit(2);
    if (read(go, &byte, 1) < 0) _exit(2);
    const std::vector<uint8_t> message(100, 0x5A);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    for (int i = 0; i < signatures; ++i) {
        CK_BYTE sig[512];
        CK_ULONG len = sizeof sig;
        CK_RV r = key ? p11->C_SignInit(s, &mech, key) : rv;
        if (r == CKR_OK) r = p11->C_Sign(s, const_cast<CK_BYTE*>(message.data()), message.size(), sig, &len);
        if (r == CKR_OK && len != 256) r = CKR_GENERAL_ERROR;
        if (r != CKR_OK && report.failures++ == 0) report.firstError = r;
    }
    report.doneAt = Now();
    if (write(done, &report, sizeof report) != sizeof report) _exit(2);
    if (p11) {
        p11->C_Logout(s);
        p11->C_CloseSession(s);
        p11->C_Finalize(nullptr);
    }
    _exit(0);
}

// One run of n processes: signatures per second; failures added to m.
double Run(Module& m, size_t countIndex, const std::string& pin, int signatures)
{
    const int n = kCounts[countIndex];
    int ready[2], go[2], done[2];
    if (pipe(ready) || pipe(go) || pipe(done)) Die("pipe");
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) Die("fork");
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(done[0]);
            Signer(m, pin, signatures, ready[1], go[0], done[1]);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(done[1]);
    char byte;
    for (int i = 0; i < n; ++i)
        if (read(ready[0], &byte, 1) != 1) Die(std::string(m.name) + ": a signing process died before it was ready");
    const double start = Now();
    close(go[1]);  // every process starts
    double last = start;
    for (int i = 0; i < n; ++i) {
        Report r;
        if (read(done[0], &r, sizeof r) != sizeof r) Die(std::string(m.name) + ": a signing process died");
        m.failures[countIndex] += r.failures;
        if (r.failures && !m.firstError) m.firstError = r.firstError;
        last = std::max(last, r.doneAt);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(done[0]);
    return double(n) * signatures / (last - start);
}

// pivora: a new RSA-2048 pair on the card, made by a process of its own
// (its keys of the test peer are for key exchange only); gives its CKA_ID.
std::vector<uint8_t> GenerateRsa(const Module& m, const std::string& pin)
{
    int out[2];
    if (pipe(out)) Die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = CKR_OK;
        CK_FUNCTION_LIST* p11 = OpenLoggedIn(m, pin, &s, &rv);
        if (!p11) _exit(3);
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_BYTE e[] = {1, 0, 1}, id = 0x42;
        const char label[] = "bench-procs";
        CK_ATTRIBUTE pub[] = {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}, {CKA_ID, &id, 1},
                              {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, sizeof e}};
        CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}, {CKA_ID, &id, 1},
                               {CKA_SIGN, &yes, 1}};
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        if (p11->C_GenerateKeyPair(s, &mech, pub, 5, priv, 3, &pubKey, &privKey) != CKR_OK) _exit(4);
        uint8_t value[256];
        CK_ATTRIBUTE idAttr = {CKA_ID, value, sizeof value};
        if (p11->C_GetAttributeValue(s, privKey, &idAttr, 1) != CKR_OK) _exit(5);
        if (write(out[1], value, idAttr.ulValueLen) != ssize_t(idAttr.ulValueLen)) _exit(6);
        p11->C_Logout(s);
        p11->C_Finalize(nullptr);
        _exit(0);
    }
    close(out[1]);
    uint8_t value[256];
    const ssize_t got = read(out[0], value, sizeof value);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Die("pivora: cannot generate the signing key (exit " + std::to_string(WEXITSTATUS(status)) + ")");
    return std::vector<uint8_t>(value, value + got);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int signatures = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "kyb-%d-", int(getpid()));
    setenv("KY_OBJECT_PREFIX", prefix, 1);
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.hid = false;  // the key's NFC reader stays, as on a dual-interface key
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) Die("cannot start the simulated key: " + error);
    const std::string dir = g_key->dir();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const auto conf = pivtest::ReadKeyConf(g_key->keyConfigPath());
    const std::string pin = conf.at("piv.pin");
    if (kybench::PrepareCard(conf, {"9A"})) Die("cannot put a key and certificate in 9A");
    const std::string openscConf = kybench::WriteOpenScConf(dir, g_key->nfcReader());
    setenv("OPENSC_CONF", openscConf.c_str(), 1);

    Module ours{"pivora", pivtest::BuildBinDir() + "/libpivora.so", {}};
    Module opensc{"OpenSC", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", {0x01}};
    ours.keyId = GenerateRsa(ours, pin);
    for (Module* m : {&ours, &opensc}) Run(*m, 0, pin, 2);  // warm: the card's cache folder filled
    ours.failures[0] = opensc.failures[0] = 0;
    ours.firstError = opensc.firstError = 0;
    for (int r = 0; r < rounds; ++r) {
        for (size_t c = 0; c < sizeof kCounts / sizeof kCounts[0]; ++c) {
            for (Module* m : {&ours, &opensc}) {
                m->rate[c].push_back(Run(*m, c, pin, signatures));
                printf("round %d %-7s %d processes x %d signatures: %.1f signatures/s, failures so far %ld\n", r + 1,
                       m->name, kCounts[c], signatures, m->rate[c].back(), m->failures[c]);
                fflush(stdout);
            }
        }
    }
    for (size_t c = 0; c < sizeof kCounts / sizeof kCounts[0]; ++c) {
        const double a = kybench::Median(ours.rate[c]), b = kybench::Median(opensc.rate[c]);
        printf("%d processes x %d RSA-2048 signatures: pivora %.1f/s (%ld failed), OpenSC %.1f/s (%ld failed), "
               "medians of %d rounds\n",
               kCounts[c], signatures, a, ours.failures[c], b, opensc.failures[c], rounds);
        kybench::TableRow(std::to_string(kCounts[c]) + " signing processes RSA-2048, signatures/s (failures)",
                          kybench::Fmt("%.1f", a) + " (" + std::to_string(ours.failures[c]) + ")",
                          "OpenSC " + kybench::Fmt("%.1f", b) + " (" + std::to_string(opensc.failures[c]) + ")",
                          a > 0 ? b / a : 0, "<= 1.0x, no failure");
    }
    if (ours.firstError || opensc.firstError)
        printf("first failure: pivora CK_RV 0x%lx, OpenSC CK_RV 0x%lx\n", ours.firstError, opensc.firstError);
    g_key.reset();
    return 0;
}
