// Signatures per second on the simulated key's PIV card: warm C_SignInit +
// C_Sign through libpivora.so (RSA-2048 CKM_SHA256_RSA_PKCS, P-256
// CKM_ECDSA) against the card's own signing exchange (GENERAL AUTHENTICATE
// with its chaining and GET RESPONSE, after one VERIFY) sent through
// pcsc-lite, one transaction around each, the two sides in alternating
// blocks. The APDUs of one warm signature come from the key's wire log. A
// third side sends the same exchange with the PC/SC calls the provider
// itself makes (C_SignInit's own transaction and SCardStatus before each
// command), so the gap splits into those calls and the provider's other work.
// Run by hand: build/bench/p11sign_bench [iterations]
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "BenchCard.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "WireLog.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::unique_ptr<kytest::SimkeyFixture> g_key;
CK_FUNCTION_LIST* g_p11 = nullptr;

void Check(const char* what, CK_RV rv)
{
    if (rv == CKR_OK) return;
    fprintf(stderr, "%s failed: 0x%lx\n", what, static_cast<unsigned long>(rv));
    exit(1);
}

Bytes FromHex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

struct Pair {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
};

Pair Generate(CK_SESSION_HANDLE s, bool rsa)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const char* label = rsa ? "bench-rsa" : "bench-ec";
    CK_BYTE id = rsa ? 0x31 : 0x32;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_LABEL, const_cast<char*>(label), strlen(label)},
                                     {CKA_ID, &id, 1},
                                     {CKA_VERIFY, &yes, 1}};
    if (rsa) {
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pub.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
    } else {
        pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
    }
    CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label), strlen(label)}, {CKA_ID, &id, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM mech = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Pair p;
    Check("C_GenerateKeyPair", g_p11->C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), priv, 3, &p.pub, &p.priv));
    return p;
}

void SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const Bytes& data)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    Check("C_SignInit", g_p11->C_SignInit(s, &mech, key));
    CK_BYTE sig[512];
    CK_ULONG len = sizeof sig;
    Check("C_Sign", g_p11->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig, &len));
}

// The card's signing exchange as the module sent it once: the GENERAL
// AUTHENTICATE commands (chained), then GET RESPONSE while the card has more.
struct RawExchange {
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    std::vector<Bytes> commands;

    void Status()
    {
        char name[256];
        BYTE atr[MAX_ATR_SIZE];
        DWORD nameLen = sizeof name, atrLen = sizeof atr, state = 0, protocol = 0;
        if (SCardStatus(card, name, &nameLen, &state, &protocol, atr, &atrLen) != SCARD_S_SUCCESS) {
            fprintf(stderr, "SCardStatus failed\n");
            exit(1);
        }
    }
    Bytes Send(const Bytes& apdu)
    {
        BYTE reply[4096];
        DWORD len = sizeof reply;
        SCARD_IO_REQUEST recv;
        if (SCardTransmit(card, SCARD_PCI_T1, apdu.data(), apdu.size(), &recv, reply, &len) != SCARD_S_SUCCESS ||
            len < 2) {
            fprintf(stderr, "SCardTransmit failed\n");
            exit(1);
        }
        return Bytes(reply, reply + len);
    }
    // withStatus: SCardStatus before each command, as the device layer asks
    // for the active protocol before every exchange.
    void Once(bool withStatus = false)
    {
        auto send = [&](const Bytes& apdu) {
            if (withStatus) Status();
            return Send(apdu);
        };
        Bytes reply;
        for (const Bytes& c : commands) reply = send(c);
        while (reply[reply.size() - 2] == 0x61) reply = send({0x00, 0xC0, 0x00, 0x00, reply[reply.size() - 1]});
        if (reply[reply.size() - 2] != 0x90) {
            fprintf(stderr, "the card refused the signature: %02X%02X\n", reply[reply.size() - 2], reply.back());
            exit(1);
        }
    }
};

double ThreadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Signatures per second; this thread's CPU microseconds per signature added
// to *cpuUs (a loaded machine disturbs it less than the rate).
double Rate(int n, const std::function<void()>& once, std::vector<double>* cpuUs)
{
    const double cpu = ThreadCpu();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) once();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuUs->push_back((ThreadCpu() - cpu) * 1e6 / n);
    return n / s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 400;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "kyb-%d-", int(getpid()));
    setenv("KY_OBJECT_PREFIX", prefix, 1);
    kybench::RemoveOwnObjectsAtExit();
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.nfcCard = false;  // one PIV token: the key on its own reader only
    options.hid = false;
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) {
        fprintf(stderr, "cannot start the simulated key: %s\n", error.c_str());
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", g_key->dir().c_str(), 1);
    auto conf = pivtest::ReadKeyConf(g_key->keyConfigPath());
    const std::string pin = conf.at("piv.pin");

    void* module = dlopen((pivtest::BuildBinDir() + "/libpivora.so").c_str(), RTLD_NOW);
    auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    if (!getList) {
        fprintf(stderr, "cannot load libpivora.so: %s\n", dlerror());
        return 1;
    }
    Check("C_GetFunctionList", getList(&g_p11));
    Check("C_Initialize", g_p11->C_Initialize(nullptr));
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    Check("C_GetSlotList", g_p11->C_GetSlotList(CK_TRUE, slots, &count));
    CK_SESSION_HANDLE s = 0;
    Check("C_OpenSession", g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    Check("C_Login", g_p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())),
                                   pin.size()));
    const Pair rsa = Generate(s, true), ec = Generate(s, false);
    const Bytes message(100, 0x5A), digest(32, 0xA5);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mech;
        const Bytes* data;
    } cases[] = {{"RSA-2048 CKM_SHA256_RSA_PKCS", rsa.priv, CKM_SHA256_RSA_PKCS, &message},
                 {"P-256 CKM_ECDSA", ec.priv, CKM_ECDSA, &digest}};

    RawExchange raw;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &raw.ctx) != SCARD_S_SUCCESS) return 1;
    for (const Case& c : cases) {
        SignOnce(s, c.key, c.mech, *c.data);  // warm: the key is known to the token
        g_key->control("log-clear");
        SignOnce(s, c.key, c.mech, *c.data);
        const std::vector<std::string> apdus = pivtest::TakeSentApdus(*g_key);
        raw.commands.clear();
        for (const std::string& a : apdus) {
            const Bytes b = FromHex(a);
            if (b.size() >= 2 && b[1] == 0x87) raw.commands.push_back(b);
        }
        printf("%s: %zu APDUs per warm signature:", c.name, apdus.size());
        for (const std::string& a : apdus) printf(" %s", a.substr(0, 8).c_str());
        printf("\n");
        // The raw exchange on its own connection (pcscd shares the card),
        // each signature in a transaction as the module holds one per call.
        DWORD protocol = 0;
        if (SCardConnect(raw.ctx, g_key->keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &raw.card,
                         &protocol) != SCARD_S_SUCCESS)
            return 1;
        raw.Send({0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00});
        Bytes verify = {0x00, 0x20, 0x00, 0x80, 0x08};
        for (size_t i = 0; i < 8; ++i) verify.push_back(i < pin.size() ? uint8_t(pin[i]) : 0xFF);
        if (raw.Send(verify).back() != 0x00) return 1;
        auto rawOnce = [&] {
            SCardBeginTransaction(raw.card);
            raw.Once();
            SCardEndTransaction(raw.card, SCARD_LEAVE_CARD);
        };
        // The same exchange with the PC/SC calls the provider itself makes:
        // C_SignInit's own transaction (one around each call) and SCardStatus
        // before each command.
        auto callsOnce = [&] {
            SCardBeginTransaction(raw.card);
            SCardEndTransaction(raw.card, SCARD_LEAVE_CARD);
            SCardBeginTransaction(raw.card);
            raw.Once(true);
            SCardEndTransaction(raw.card, SCARD_LEAVE_CARD);
        };
        auto moduleOnce = [&] { SignOnce(s, c.key, c.mech, *c.data); };
        rawOnce();
        callsOnce();
        moduleOnce();
        // Alternating blocks of each side; the medians of their rates.
        const int blocks = 10, perBlock = std::max(1, n / blocks);
        std::vector<double> modRates, rawRates, callsRates, modCpu, rawCpu, callsCpu;
        for (int b = 0; b < blocks; ++b) {
            modRates.push_back(Rate(perBlock, moduleOnce, &modCpu));
            rawRates.push_back(Rate(perBlock, rawOnce, &rawCpu));
            callsRates.push_back(Rate(perBlock, callsOnce, &callsCpu));
        }
        SCardDisconnect(raw.card, SCARD_LEAVE_CARD);
        const double module = kybench::Median(modRates), card = kybench::Median(rawRates),
                     calls = kybench::Median(callsRates);
        printf("%s: module %.1f/s, raw exchange (%zu GENERAL AUTHENTICATE commands + GET RESPONSE, in a "
               "transaction) %.1f/s, module at %.0f%% of raw (medians of %d interleaved blocks of %d)\n",
               c.name, module, raw.commands.size(), card, 100.0 * module / card, blocks, perBlock);
        printf("%s: per signature raw %.0f us; the PC/SC calls the provider adds (C_SignInit's transaction, SCardStatus per "
               "command) +%.0f us; the provider's other work +%.0f us\n",
               c.name, 1e6 / card, 1e6 / calls - 1e6 / card, 1e6 / module - 1e6 / calls);
        kybench::TableRow(std::string("warm C_Sign ") + c.name + ", signatures/s (APDUs)",
                          kybench::Fmt("%.1f", module) + " (" + std::to_string(apdus.size()) + ")",
                          "raw " + kybench::Fmt("%.1f", card) + " (" + std::to_string(raw.commands.size()) + "+)",
                          card / module, ">= 85% of raw (<= 1.18x)");
        const double mc = kybench::Median(modCpu), rc = kybench::Median(rawCpu), cc = kybench::Median(callsCpu);
        printf("%s: this thread's CPU per signature: module %.0f us, raw %.0f us, raw with the provider's PC/SC calls "
               "%.0f us\n",
               c.name, mc, rc, cc);
        kybench::TableRow(std::string("warm C_Sign ") + c.name + ", CPU us per signature", kybench::Fmt("%.0f", mc),
                          "raw+calls " + kybench::Fmt("%.0f", cc), mc / cc, "(reported: the provider's own work)");
        kybench::TableRow(std::string("warm C_Sign ") + c.name + " against raw with the PC/SC calls the provider adds, signatures/s",
                          kybench::Fmt("%.1f", module), "raw+calls " + kybench::Fmt("%.1f", calls), calls / module,
                          "(reported: the provider's other work)");
    }
    SCardReleaseContext(raw.ctx);
    g_p11->C_DestroyObject(s, rsa.pub);
    g_p11->C_Finalize(nullptr);
    return 0;
}
