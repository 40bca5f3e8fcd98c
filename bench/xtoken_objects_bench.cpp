// APDUs and time of listing and reading every PKCS#11 container object of
// the file-system card through the token: CntList, CntGetInfo, CntReadCert
// and CntReadPubKey of each container, Pkcs11ListCntObject with the private
// objects and Pkcs11ReadObject of each listed object, counted in the
// simulated key's wire log. The card holds four containers, each with a key
// pair, its certificate and the three object files (certificate, public and
// private key).
//
// Cold: a new token with a new shared block (fresh object prefix) and an
// empty smart-card cache. Warm: the same token again, card unchanged; the
// goal is that warm sends only the container-information commands (80 4A,
// with the container opens 80 42) and the reads of the private object files
// (80 38 of "atprk*"), no certificate or public-key read.
// Run by hand: build/bench/xtoken_objects_bench
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "ReaderDevice.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XToken.h"
#include "XToken/XTokenObj.h"

using namespace ViZevuDorera;

namespace {

const uint8_t kSoPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
const uint32_t kContainers = 4;
const uint32_t kWarmRounds = 20;

std::unique_ptr<kytest::SimkeyFixture> g_key;

struct Counts {
    size_t total = 0;
    std::map<std::string, size_t> byHeader;  // CLA INS, and the file of a read
};

// Plain commands show their header; a read (80 38) also names its file:
// after the seven header bytes, app (2), offset (2), length (2), path
// length (2), path.
Counts Wire()
{
    Counts c;
    std::istringstream lines(g_key->control("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, dir, hex;
        if (!(f >> seq >> channel >> dir >> hex) || dir != ">" || hex.size() <= 2) continue;
        ++c.total;
        std::string key = pivtest::Upper(hex.substr(0, 4));
        if (key == "8031") key += hex.substr(4, 2) == "00" ? " exchange" : " wrapped";
        if (key == "8038" && hex.size() > 30) {
            const size_t pathLen = std::stoul(hex.substr(26, 4), nullptr, 16);
            std::string path;
            for (size_t i = 0; i < pathLen && 30 + 2 * i + 2 <= hex.size(); ++i)
                path += char(std::stoul(hex.substr(30 + 2 * i, 2), nullptr, 16));
            key += " " + path;
        }
        ++c.byHeader[key];
    }
    g_key->control("log-clear");
    return c;
}

[[noreturn]] void Fail(const char* what, uint32_t r)
{
    fprintf(stderr, "%s failed: %08X\n", what, r);
    exit(1);
}

void Check(const char* what, uint32_t r)
{
    if (r != KY_OK) Fail(what, r);
}

void PrepareCard(CxToken* t)
{
    Check("format", t->FormatDev("bench", kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin));
    Check("login", t->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin));
    for (uint32_t c = 0; c < kContainers; ++c) {
        uint8_t index = 0;
        const std::string name = "bench-" + std::to_string(c);
        Check("create", t->CntCreate(name.c_str(), &index, 0));
        KyKeyBlob pub;
        Check("generate", t->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub));  // P-256
        std::vector<uint8_t> cert(720);
        for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 7 + c);
        Check("certificate", t->CntWriteCert(index, XKEYSPEC_EXCHANGE, cert.data(), uint32_t(cert.size())));
        for (uint8_t type : {uint8_t(XOBJ_CERT), uint8_t(XOBJ_PUBLIC_KEY), uint8_t(XOBJ_PRIVATE_KEY)}) {
            std::vector<uint8_t> attrs(160, uint8_t(type));
            uint32_t id = 0;
            Check("object", t->Pkcs11CreateObject(index, XKEYSPEC_EXCHANGE, type, uint32_t(attrs.size()), &id));
            Check("object write", t->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())));
        }
    }
}

// The enumeration a PKCS#11 provider makes of the container objects.
void Enumerate(CxToken* t)
{
    uint8_t indexes[32];
    uint32_t n = sizeof indexes;
    Check("CntList", t->CntList(indexes, &n));
    if (n != kContainers) Fail("container count", n);
    for (uint32_t i = 0; i < n; ++i) {
        BlkCntInfoTag info;
        Check("CntGetInfo", t->CntGetInfo(indexes[i], &info));
        std::vector<uint8_t> cert(4096);
        uint32_t len = uint32_t(cert.size());
        Check("CntReadCert", t->CntReadCert(indexes[i], XKEYSPEC_EXCHANGE, cert.data(), &len));
        KyKeyBlob blob{};
        Check("CntReadPubKey", t->CntReadPubKey(indexes[i], XKEYSPEC_EXCHANGE, &blob));
    }
    uint32_t ids[128];
    uint32_t count = 128;
    Check("Pkcs11ListCntObject", t->Pkcs11ListCntObject(true, ids, &count));
    if (count != 3 * kContainers) Fail("object count", count);
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> attrs(4096);
        uint32_t len = uint32_t(attrs.size());
        Check("Pkcs11ReadObject", t->Pkcs11ReadObject(ids[i], attrs.data(), &len));
    }
}

// A token of a new shared block and an empty smart-card cache: cold.
CxToken* FreshToken(IDevice* device, int round, bool login)
{
    char prefix[48];
    snprintf(prefix, sizeof prefix, "kyb-%d-%d-", int(getpid()), round);
    setenv("KY_OBJECT_PREFIX", prefix, 1);
    const std::string cache = g_key->dir() + "/cache-" + std::to_string(round);
    mkdir(cache.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", cache.c_str(), 1);
    auto* t = new CxToken;
    t->AddRef();
    Check("Connect", t->Connect(device, nullptr));
    if (login) Check("login", t->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin));
    return t;
}

double Millis(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void Print(const char* name, const Counts& c, double ms)
{
    printf("%-24s %4zu APDUs  %8.2f ms\n", name, c.total, ms);
    for (const auto& kv : c.byHeader) printf("    %s x %zu\n", kv.first.c_str(), kv.second);
}

}  // namespace

int main()
{
    setenv("KY_TEST_BUILD_DIR", KY_BENCH_BUILD_DIR, 0);
    std::string error;
    kytest::SimkeyOptions options;
    options.nfcCard = false;  // one PIV token: the key on its own reader only
    options.hid = false;
    options.fsCard = true;
    g_key = kytest::SimkeyFixture::start(options, &error);
    if (!g_key) {
        fprintf(stderr, "cannot start the simulated key: %s\n", error.c_str());
        return 1;
    }
    KyCommonInit();
    const std::string config = pivtest::BuildBinDir() + "/pivora.cfg";
    SetCustConfigPathForTest(config.c_str());
    auto conf = pivtest::ReadKeyConf(g_key->configPath());
    DriverContext* driver = nullptr;
    Check("driver", pivtest::OpenDriverForAtr(conf["reader.fs_atr"], &driver));
    IDevice* device = pivtest::TakeReaderDevice(driver, g_key->fsReader());
    if (!device) Fail("the card's reader", KY_ERR_NO_DEVICE);

    CxToken* setup = FreshToken(device, 0, false);
    PrepareCard(setup);
    setup->Release();
    g_key->control("log-clear");

    auto start = std::chrono::steady_clock::now();
    CxToken* token = FreshToken(device, 1, true);
    const double connectMs = Millis(std::chrono::steady_clock::now() - start);
    Counts connect = Wire();
    start = std::chrono::steady_clock::now();
    Enumerate(token);
    const double coldMs = Millis(std::chrono::steady_clock::now() - start);
    Counts cold = Wire();
    start = std::chrono::steady_clock::now();
    Enumerate(token);
    const double warmMs = Millis(std::chrono::steady_clock::now() - start);
    Counts warm = Wire();
    start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kWarmRounds; ++i) Enumerate(token);
    const double warmMeanMs = Millis(std::chrono::steady_clock::now() - start) / kWarmRounds;
    g_key->control("log-clear");

    Print("connect and login", connect, connectMs);
    Print("cold enumeration", cold, coldMs);
    Print("warm enumeration", warm, warmMs);
    printf("warm mean over %u rounds: %.2f ms\n", kWarmRounds, warmMeanMs);
    // The goal: warm has no certificate, public-key or public object-file read.
    size_t unwanted = 0;
    for (const auto& kv : warm.byHeader) {
        const bool containerInfo = kv.first == "804A" || kv.first == "8042";
        const bool privateRead = kv.first.rfind("8038 ", 0) == 0 && kv.first.find("atprk") != std::string::npos;
        if (!containerInfo && !privateRead) unwanted += kv.second;
    }
    printf("warm commands beyond container information and private object reads: %zu (goal 0)\n", unwanted);
    kybench::TableRow("file-system card: connect and login, APDUs / ms", std::to_string(connect.total) + " / " +
                      kybench::Fmt("%.1f", connectMs), "-", 0, "(reported)");
    kybench::TableRow("file-system card: token enumeration cold / warm, APDUs", std::to_string(cold.total) + " / " +
                      std::to_string(warm.total), "-", 0, "warm: no public reads (" + std::to_string(unwanted) + ")");

    token->Release();
    device->Release();
    DriverClose(&driver);
    SetCustConfigPathForTest(nullptr);
    KyCommonFinal();
    g_key.reset();
    return 0;
}
