// Four threads signing at once on one card: each thread opens its own
// session and makes 200 warm RSA-2048 CKM_SHA256_RSA_PKCS signatures
// (C_SignInit + C_Sign), through libpivora.so and through OpenSC's
// opensc-pkcs11.so on the same simulated PIV card, the two modules in
// alternating rounds; the medians of the rounds' wall times make the row.
// pivora signs with a key it generated, OpenSC with the key of slot 9A (put
// there with its certificate by the test peer), both after one login: the
// same card operation, one GENERAL AUTHENTICATE per signature.
// Run by hand: build/bench/p11threads_bench [rounds]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "BenchCard.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 200;
std::unique_ptr<kytest::SimkeyFixture> g_key;

[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    g_key.reset();
    exit(1);
}

void Check(const char* what, CK_RV rv)
{
    if (rv == CKR_OK) return;
    char text[32];
    snprintf(text, sizeof text, " failed: 0x%lx", static_cast<unsigned long>(rv));
    Die(what + std::string(text));
}

struct Module {
    const char* name = "";
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE main = 0;  // holds the login while the rounds run
    CK_OBJECT_HANDLE key = 0;
    std::vector<double> seconds;
};

CK_FUNCTION_LIST* Load(const std::string& path)
{
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (!getList) Die("cannot load " + path + ": " + dlerror());
    CK_FUNCTION_LIST* list = nullptr;
    Check("C_GetFunctionList", getList(&list));
    return list;
}

void OpenAndLogin(Module& m, const std::string& pin)
{
    // Threads call in: the module must lock (OpenSC does only when asked).
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    Check("C_Initialize", m.p11->C_Initialize(&args));
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    Check("C_GetSlotList", m.p11->C_GetSlotList(CK_TRUE, slots, &count));
    if (count == 0) Die(std::string(m.name) + ": no token");
    m.slot = slots[0];
    Check("C_OpenSession", m.p11->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m.main));
    Check("C_Login", m.p11->C_Login(m.main, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())),
                                    pin.size()));
}

// pivora: a new RSA-2048 pair on the card (its keys of the test peer are
// for key exchange only).
CK_OBJECT_HANDLE GenerateRsa(Module& m)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1}, id = 0x41;
    const char label[] = "bench-threads";
    CK_ATTRIBUTE pub[] = {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}, {CKA_ID, &id, 1},
                          {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}, {CKA_ID, &id, 1},
                           {CKA_SIGN, &yes, 1}};
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    Check("C_GenerateKeyPair", m.p11->C_GenerateKeyPair(m.main, &mech, pub, 5, priv, 3, &pubKey, &privKey));
    return privKey;
}

// OpenSC: the private key with CKA_ID 01 (slot 9A).
CK_OBJECT_HANDLE FindPivAuthKey(Module& m)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x01;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
    Check("C_FindObjectsInit", m.p11->C_FindObjectsInit(m.main, find, 2));
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    Check("C_FindObjects", m.p11->C_FindObjects(m.main, &key, 1, &n));
    m.p11->C_FindObjectsFinal(m.main);
    if (n != 1) Die(std::string(m.name) + ": no private key with ID 01");
    return key;
}

// One round: the threads start together and each signs kPerThread times.
double Round(Module& m)
{
    const std::vector<uint8_t> message(100, 0x5A);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::atomic<unsigned long> firstError{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE s = 0;
            if (m.p11->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) failed = true;
            ++ready;
            while (!go.load()) std::this_thread::yield();
            CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            for (int i = 0; i < kPerThread && !failed; ++i) {
                CK_BYTE sig[512];
                CK_ULONG len = sizeof sig;
                CK_RV rv = m.p11->C_SignInit(s, &mech, m.key);
                if (rv == CKR_OK) rv = m.p11->C_Sign(s, const_cast<CK_BYTE*>(message.data()), message.size(), sig, &len);
                if (rv == CKR_OK && len != 256) rv = CKR_GENERAL_ERROR;
                if (rv != CKR_OK) {
                    unsigned long none = 0;
                    firstError.compare_exchange_strong(none, rv);
                    failed = true;
                }
            }
            m.p11->C_CloseSession(s);
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) Die(std::string(m.name) + ": a signature failed, CK_RV " +
                    std::to_string(firstError.load()));
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "kyb-%d-", int(getpid()));
    setenv("KY_OBJECT_PREFIX", prefix, 1);
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.hid = false;
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) Die("cannot start the simulated key: " + error);
    const std::string dir = g_key->dir();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const auto conf = pivtest::ReadKeyConf(g_key->keyConfigPath());
    const std::string pin = conf.at("piv.pin");
    if (kybench::PrepareCard(conf, {"9A"})) Die("cannot put a key and certificate in 9A");
    const std::string openscConf = kybench::WriteOpenScConf(dir, g_key->nfcReader());
    setenv("OPENSC_CONF", openscConf.c_str(), 1);

    Module ours, opensc;
    ours.name = "pivora";
    opensc.name = "OpenSC";
    ours.p11 = Load(pivtest::BuildBinDir() + "/libpivora.so");
    opensc.p11 = Load("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
    OpenAndLogin(ours, pin);
    OpenAndLogin(opensc, pin);
    ours.key = GenerateRsa(ours);
    opensc.key = FindPivAuthKey(opensc);
    for (Module* m : {&ours, &opensc}) Round(*m);  // warm: keys known, caches filled
    for (int r = 0; r < rounds; ++r) {
        for (Module* m : {&ours, &opensc}) {
            m->seconds.push_back(Round(*m));
            printf("round %d %-7s %d threads x %d signatures: %.3f s\n", r + 1, m->name, kThreads, kPerThread,
                   m->seconds.back());
            fflush(stdout);
        }
    }
    const double a = kybench::Median(ours.seconds), b = kybench::Median(opensc.seconds);
    printf("%d threads x %d RSA-2048 signatures: pivora %.3f s, OpenSC %.3f s, %.2fx (medians of %d rounds)\n",
           kThreads, kPerThread, a, b, a / b, rounds);
    kybench::TableRow("4 threads x 200 signatures RSA-2048, s", kybench::Fmt("%.3f", a),
                      "OpenSC " + kybench::Fmt("%.3f", b), a / b, "<= 1.0x");
    for (Module* m : {&ours, &opensc}) {
        m->p11->C_Logout(m->main);
        m->p11->C_CloseSession(m->main);
        m->p11->C_Finalize(nullptr);
    }
    g_key.reset();
    return 0;
}
