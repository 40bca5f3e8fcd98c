// The file-system card through libpivora.so against its raw exchange, the
// card holding four containers (an RSA-2048 key and three P-256 keys, each
// with a certificate):
//
//   listing   `pkcs11-tool -O` on the card's token: cold (a fresh object
//             prefix and an empty smart-card cache), a second process right
//             after, and one beside a process that holds the token (its
//             shared block alive): APDUs and wall time. Raw: every distinct
//             command of the cold listing sent once, straight over pcsc-lite
//             in one transaction, right after the cold run, less the
//             connect's device authentication and key exchange (the card
//             keeps what they opened until a reset and counts no wrapped
//             command, so the listing's wrapped commands are valid again).
//   signature warm C_SignInit + C_Sign (RSA-2048 CKM_SHA256_RSA_PKCS, P-256
//             CKM_ECDSA) against the signing commands as the module sent
//             them once, straight over pcsc-lite with a transaction around
//             each signature, and a third side with the PC/SC calls the
//             provider itself makes (C_SignInit's own transaction, SCardStatus
//             before each command); the sides in alternating blocks.
//
// Run by hand: build/bench/xtoken_p11_bench [rounds [signatures]]
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "BenchTable.h"
#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "ReaderDevice.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XToken.h"

namespace {

using Bytes = std::vector<uint8_t>;
const char kLabel[] = "bench-fs";
const char kPin[] = "12345678";
std::unique_ptr<kytest::SimkeyFixture> g_key;
CK_FUNCTION_LIST* g_p11 = nullptr;

[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    g_key.reset();
    exit(1);
}

void Check(const char* what, CK_RV rv)
{
    if (rv != CKR_OK) Die(std::string(what) + " failed: " + std::to_string(rv));
}

Bytes FromHex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// One exchange with the file-system card as the wire log shows it.
struct Exchange {
    std::string command, answer;
};

// The file-system card's exchanges since the last call, clearing the log.
std::vector<Exchange> TakeExchanges()
{
    std::vector<Exchange> out;
    std::istringstream lines(g_key->control("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, dir, hex;
        if (!(f >> seq >> channel >> dir >> hex) || hex.size() <= 2 || channel.rfind("fs", 0) != 0) continue;
        if (dir == ">") out.push_back({hex, ""});
        else if (dir == "<" && !out.empty() && out.back().answer.empty()) out.back().answer = hex;
    }
    g_key->control("log-clear");
    return out;
}

// The connect's device authentication (challenge 80 50, answer 80 10) and
// key exchange (80 31 00 00) hang on the card's fresh randomness; what they
// open lasts until a card reset, so the raw exchange, sent while the card
// still holds them, leaves them out.
bool FreshEachConnect(const std::string& command)
{
    for (const char* head : {"8050", "8010", "80310000"})
        if (strncasecmp(command.c_str(), head, strlen(head)) == 0) return true;
    return false;
}

std::string Sw(const std::string& hex) { return hex.size() >= 4 ? hex.substr(hex.size() - 4) : hex; }

// The card formatted with one application and the user PIN, as the desktop
// side does, in a child process of its own (the token layer stays out of
// this process, which loads libpivora.so).
void FormatCard()
{
    const pid_t child = fork();
    if (child == 0) {
        using namespace ViZevuDorera;
        KyCommonInit();
        SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        auto conf = pivtest::ReadKeyConf(g_key->configPath());
        DriverContext* driver = nullptr;
        if (pivtest::OpenDriverForAtr(conf["reader.fs_atr"], &driver) != 0) _exit(2);
        IDevice* device = pivtest::TakeReaderDevice(driver, g_key->fsReader());
        if (!device) _exit(3);
        auto* token = new CxToken;
        token->AddRef();
        const uint8_t* pin = reinterpret_cast<const uint8_t*>(kPin);
        if (token->Connect(device, nullptr) != 0 || token->FormatDev(kLabel, pin, 8, pin, 8) != 0) _exit(4);
        token->Release();
        device->Release();
        DriverClose(&driver);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("cannot format the file-system card");
}

std::string Tool(const std::string& args)
{
    return "pkcs11-tool --module " + pivtest::BuildBinDir() + "/libpivora.so --token-label " + kLabel + " " + args;
}

void Run(const std::string& cmd)
{
    const std::string out = g_key->dir() + "/run.out";
    if (system((cmd + " >'" + out + "' 2>&1").c_str()) != 0) {
        const int shown = system(("cat '" + out + "' >&2").c_str());
        (void)shown;
        Die("failed: " + cmd);
    }
}

// Four key pairs with a certificate each, the certificate over the card's
// public key (issued by a throwaway authority made with openssl).
void FillCard()
{
    const std::string dir = g_key->dir();
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/ca.pem -subj "
        "/CN=bench-ca -days 30 -out " + dir + "/ca.crt");
    Run("openssl req -new -key " + dir + "/ca.pem -subj /CN=bench -out " + dir + "/req.pem");
    const struct {
        const char* id;
        const char* type;
    } keys[] = {{"01", "rsa:2048"}, {"02", "EC:prime256v1"}, {"03", "EC:prime256v1"}, {"04", "EC:prime256v1"}};
    for (const auto& k : keys) {
        const std::string login = std::string("--login --pin ") + kPin + " ";
        Run(Tool(login + "--keypairgen --key-type " + k.type + " --id " + k.id + " --label key-" + k.id));
        const std::string pub = dir + "/pub-" + k.id, cert = dir + "/cert-" + k.id + ".der";
        Run(Tool(std::string("--read-object --type pubkey --id ") + k.id + " --output-file " + pub + ".der"));
        Run("openssl pkey -pubin -inform DER -in " + pub + ".der -out " + pub + ".pem");
        Run("openssl x509 -req -in " + dir + "/req.pem -CA " + dir + "/ca.crt -CAkey " + dir + "/ca.pem -force_pubkey " +
            pub + ".pem -subj /CN=bench-" + k.id + " -days 30 -set_serial " + std::to_string(atoi(k.id)) +
            " -outform DER -out " + cert);
        Run(Tool(login + "--write-object " + cert + " --type cert --id " + k.id + " --label key-" + k.id));
    }
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Card {
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE handle = 0;
    const SCARD_IO_REQUEST* pci = SCARD_PCI_T1;

    void Connect()
    {
        DWORD protocol = 0;
        if (SCardConnect(ctx, g_key->fsReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &handle, &protocol) != SCARD_S_SUCCESS)
            Die("SCardConnect failed");
        pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    }
    void Status()
    {
        char name[256];
        BYTE atr[MAX_ATR_SIZE];
        DWORD nameLen = sizeof name, atrLen = sizeof atr, state = 0, protocol = 0;
        if (SCardStatus(handle, name, &nameLen, &state, &protocol, atr, &atrLen) != SCARD_S_SUCCESS)
            Die("SCardStatus failed");
    }
    std::string Send(const Bytes& apdu)
    {
        BYTE reply[4096];
        DWORD len = sizeof reply;
        if (SCardTransmit(handle, pci, apdu.data(), DWORD(apdu.size()), nullptr, reply, &len) != SCARD_S_SUCCESS ||
            len < 2)
            Die("SCardTransmit failed");
        char sw[5];
        snprintf(sw, sizeof sw, "%02X%02X", reply[len - 2], reply[len - 1]);
        return sw;
    }
    // The commands, each expected to get the status word the module got;
    // withStatus: SCardStatus before each, as the device layer asks for the
    // active protocol before every exchange.
    void SendAll(const std::vector<Bytes>& commands, const std::vector<std::string>& sws, bool withStatus = false)
    {
        for (size_t i = 0; i < commands.size(); ++i) {
            if (withStatus) Status();
            const std::string sw = Send(commands[i]);
            if (strcasecmp(sw.c_str(), sws[i].c_str()) != 0)
                Die("the raw exchange's command " + std::to_string(i) + " got " + sw + " where the module got " +
                    sws[i]);
        }
    }
};

// One pkcs11-tool -O: its exchanges and wall time.
struct Listing {
    std::vector<Exchange> exchanges;
    double ms = 0;
};

Listing ListObjects()
{
    TakeExchanges();
    const auto start = std::chrono::steady_clock::now();
    Run(Tool("-O"));
    Listing l;
    l.ms = Seconds(start) * 1000;
    l.exchanges = TakeExchanges();
    return l;
}

// A process of libpivora.so with a session open on the card's token, so
// that the token's shared block outlives a listing beside it; ends when the
// returned pipe is closed.
struct Holder {
    pid_t pid = -1;
    int stop = -1;
};

Holder HoldSharedBlock()
{
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) Die("pipe");
    Holder h;
    h.pid = fork();
    if (h.pid == 0) {
        close(ready[0]);
        close(stop[1]);
        void* module = dlopen((pivtest::BuildBinDir() + "/libpivora.so").c_str(), RTLD_NOW);
        auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST* p11 = nullptr;
        if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) _exit(2);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        CK_SESSION_HANDLE s = 0;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) _exit(3);
        for (CK_ULONG i = 0; i < count; ++i) p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        const char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(4);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
        p11->C_Finalize(nullptr);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) Die("the holding process did not start");
    close(ready[0]);
    h.stop = stop[1];
    return h;
}

void Release(Holder& h)
{
    close(h.stop);
    int status = 0;
    waitpid(h.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the holding process failed");
}

CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE s, CK_BYTE id)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
    Check("C_FindObjectsInit", g_p11->C_FindObjectsInit(s, t, 2));
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    Check("C_FindObjects", g_p11->C_FindObjects(s, &h, 1, &n));
    g_p11->C_FindObjectsFinal(s);
    if (n != 1) Die("no private key with id " + std::to_string(id));
    return h;
}

void SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const Bytes& data)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    Check("C_SignInit", g_p11->C_SignInit(s, &mech, key));
    CK_BYTE sig[512];
    CK_ULONG len = sizeof sig;
    Check("C_Sign", g_p11->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig, &len));
}

double Rate(int n, const std::function<void()>& once)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) once();
    return n / Seconds(start);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int signatures = argc > 2 ? std::max(10, atoi(argv[2])) : 400;
    const std::string prefix = "kyb-" + std::to_string(getpid()) + "-";
    setenv("KY_OBJECT_PREFIX", (prefix + "0-").c_str(), 1);
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.nfcCard = false;
    options.hid = false;
    options.fsCard = true;
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) Die("cannot start the simulated key: " + error);
    setenv("XDG_RUNTIME_DIR", g_key->dir().c_str(), 1);
    FormatCard();
    FillCard();

    Card raw;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &raw.ctx) != SCARD_S_SUCCESS)
        Die("SCardEstablishContext failed");
    raw.Connect();

    // Listing: cold, its raw exchange, a second process, one beside a holder; rounds of these in turn.
    std::vector<double> coldN, againN, heldN, rawN, coldMs, againMs, heldMs, rawMs;
    for (int round = 1; round <= rounds; ++round) {
        setenv("KY_OBJECT_PREFIX", (prefix + std::to_string(round) + "-").c_str(), 1);
        Run("rm -rf '" + g_key->dir() + "/pivora'");
        const Listing cold = ListObjects();
        std::vector<Bytes> distinct;
        std::vector<std::string> sws;
        std::set<std::string> seen;
        for (const Exchange& e : cold.exchanges) {
            if (!seen.insert(e.command).second || FreshEachConnect(e.command)) continue;
            distinct.push_back(FromHex(e.command));
            sws.push_back(Sw(e.answer));
        }
        const auto start = std::chrono::steady_clock::now();
        SCardBeginTransaction(raw.handle);
        raw.SendAll(distinct, sws);
        SCardEndTransaction(raw.handle, SCARD_LEAVE_CARD);
        const double ms = Seconds(start) * 1000;
        TakeExchanges();
        const Listing again = ListObjects();
        Holder holder = HoldSharedBlock();
        const Listing held = ListObjects();
        Release(holder);
        printf("round %d: cold %zu APDUs %.1f ms; raw (distinct commands once) %zu APDUs %.1f ms; second process "
               "%zu APDUs %.1f ms; beside a process holding the token %zu APDUs %.1f ms\n",
               round, cold.exchanges.size(), cold.ms, distinct.size(), ms, again.exchanges.size(), again.ms,
               held.exchanges.size(), held.ms);
        coldN.push_back(double(cold.exchanges.size()));
        againN.push_back(double(again.exchanges.size()));
        heldN.push_back(double(held.exchanges.size()));
        heldMs.push_back(held.ms);
        rawN.push_back(double(distinct.size()));
        coldMs.push_back(cold.ms);
        againMs.push_back(again.ms);
        rawMs.push_back(ms);
    }
    using kybench::Fmt;
    using kybench::Median;
    kybench::TableRow("file-system card: pkcs11-tool -O cold, APDUs", Fmt("%.0f", Median(coldN)),
                      "raw " + Fmt("%.0f", Median(rawN)), Median(coldN) / Median(rawN),
                      "(reported; raw: each distinct command once)");
    kybench::TableRow("file-system card: pkcs11-tool -O second process right after, APDUs",
                      Fmt("%.0f", Median(againN)), "raw " + Fmt("%.0f", Median(rawN)), Median(againN) / Median(rawN),
                      "(reported)");
    kybench::TableRow("file-system card: pkcs11-tool -O beside a process holding the token, APDUs",
                      Fmt("%.0f", Median(heldN)), "raw " + Fmt("%.0f", Median(rawN)), Median(heldN) / Median(rawN),
                      "(reported)");
    kybench::TableRow("file-system card: pkcs11-tool -O cold / beside a holder, wall ms",
                      Fmt("%.1f", Median(coldMs)) + " / " + Fmt("%.1f", Median(heldMs)),
                      "raw " + Fmt("%.1f", Median(rawMs)), Median(coldMs) / Median(rawMs),
                      "(reported; the raw side starts no process)");

    // Warm signatures.
    setenv("KY_OBJECT_PREFIX", (prefix + "sign-").c_str(), 1);
    void* module = dlopen((pivtest::BuildBinDir() + "/libpivora.so").c_str(), RTLD_NOW);
    auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    if (!getList) Die(std::string("cannot load libpivora.so: ") + dlerror());
    Check("C_GetFunctionList", getList(&g_p11));
    Check("C_Initialize", g_p11->C_Initialize(nullptr));
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    Check("C_GetSlotList", g_p11->C_GetSlotList(CK_TRUE, slots, &count));
    CK_SLOT_ID slot = ~CK_SLOT_ID(0);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        if (g_p11->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            std::string(reinterpret_cast<char*>(info.label), 32).rfind(kLabel, 0) == 0)
            slot = slots[i];
    }
    if (slot == ~CK_SLOT_ID(0)) Die("no token labelled " + std::string(kLabel));
    CK_SESSION_HANDLE s = 0;
    Check("C_OpenSession", g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    Check("C_Login", g_p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 8));
    const Bytes message(100, 0x5A), digest(32, 0xA5);
    const struct {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mech;
        const Bytes* data;
    } cases[] = {{"RSA-2048 CKM_SHA256_RSA_PKCS", FindKey(s, 0x01), CKM_SHA256_RSA_PKCS, &message},
                 {"P-256 CKM_ECDSA", FindKey(s, 0x02), CKM_ECDSA, &digest}};
    for (const auto& c : cases) {
        SignOnce(s, c.key, c.mech, *c.data);  // warm: the key is known to the token
        TakeExchanges();
        SignOnce(s, c.key, c.mech, *c.data);
        const std::vector<Exchange> once = TakeExchanges();
        printf("%s: %zu APDUs per warm signature:", c.name, once.size());
        for (const Exchange& e : once)
            printf(" %s(%zu bytes)", e.command.substr(0, 8).c_str(), e.command.size() / 2);
        printf("\n");
        // The signing commands: the wrapped ones (80 31 01 00) that carry the
        // sign request; what else the module sends is its own.
        std::vector<Bytes> commands;
        std::vector<std::string> sws;
        for (const Exchange& e : once) {
            if (strncasecmp(e.command.c_str(), "80310100", 8) != 0) continue;
            commands.push_back(FromHex(e.command));
            sws.push_back(Sw(e.answer));
        }
        if (commands.empty()) Die("no wrapped command in a warm signature");
        auto rawOnce = [&] {
            SCardBeginTransaction(raw.handle);
            raw.SendAll(commands, sws);
            SCardEndTransaction(raw.handle, SCARD_LEAVE_CARD);
        };
        // With the PC/SC calls the provider itself makes: C_SignInit's own
        // transaction and SCardStatus before each command.
        auto callsOnce = [&] {
            SCardBeginTransaction(raw.handle);
            SCardEndTransaction(raw.handle, SCARD_LEAVE_CARD);
            SCardBeginTransaction(raw.handle);
            raw.SendAll(commands, sws, true);
            SCardEndTransaction(raw.handle, SCARD_LEAVE_CARD);
        };
        auto moduleOnce = [&] { SignOnce(s, c.key, c.mech, *c.data); };
        rawOnce();
        callsOnce();
        moduleOnce();
        const int blocks = 10, perBlock = std::max(1, signatures / blocks);
        std::vector<double> modRates, rawRates, callsRates;
        for (int b = 0; b < blocks; ++b) {
            modRates.push_back(Rate(perBlock, moduleOnce));
            rawRates.push_back(Rate(perBlock, rawOnce));
            callsRates.push_back(Rate(perBlock, callsOnce));
        }
        const double mod = Median(modRates), card = Median(rawRates), calls = Median(callsRates);
        printf("%s: module %.1f/s, raw exchange (%zu commands, in a transaction) %.1f/s, module at %.0f%% of raw "
               "(medians of %d interleaved blocks of %d)\n",
               c.name, mod, commands.size(), card, 100.0 * mod / card, blocks, perBlock);
        printf("%s: per signature raw %.0f us; the PC/SC calls the provider adds (C_SignInit's transaction, SCardStatus per "
               "command) +%.0f us; the provider's other work +%.0f us\n",
               c.name, 1e6 / card, 1e6 / calls - 1e6 / card, 1e6 / mod - 1e6 / calls);
        kybench::TableRow(std::string("file-system card: warm C_Sign ") + c.name + ", signatures/s (APDUs)",
                          Fmt("%.1f", mod) + " (" + std::to_string(once.size()) + ")",
                          "raw " + Fmt("%.1f", card) + " (" + std::to_string(commands.size()) + ")", card / mod,
                          ">= 85% of raw (<= 1.18x)");
        kybench::TableRow(std::string("file-system card: warm C_Sign ") + c.name +
                              " against raw with the PC/SC calls the provider adds, signatures/s",
                          Fmt("%.1f", mod), "raw+calls " + Fmt("%.1f", calls), calls / mod,
                          "(reported: the provider's other work)");
    }
    g_p11->C_Logout(s);
    g_p11->C_Finalize(nullptr);
    SCardDisconnect(raw.handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(raw.ctx);
    g_key.reset();
    return 0;
}
