// APDUs of enumerating a PIV card through the token: CntList, CntGetInfo,
// CntReadCert and CntReadPubKey of each container, both PKCS#11 object
// lists and Pkcs11ReadObject of each listed object, counted in the
// simulated key's wire log. The card holds keys and certificates in 9A, 9C,
// 9D, 9E and two retired slots, and four public PKCS#11 objects.
//
// Cold: a new shared block (fresh object prefix); minimum one GET DATA per
// present object (key metadata for a key) plus the connect's commands.
// Warm: the same token, card unchanged; minimum one change check.
// Run by hand: build/bench/pivobjects_bench
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "MiniResult.h"
#include "PivCard.h"
#include "PivToken/PivToken.h"
#include "BenchTable.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

using namespace ViZevuDorera;

namespace {

struct Slot {
    uint8_t keyRef;
    uint32_t certObject;
};
const Slot kSlots[] = {{0x9A, 0x5FC105}, {0x9C, 0x5FC10A}, {0x9D, 0x5FC10B},
                       {0x9E, 0x5FC101}, {0x82, 0x5FC10D}, {0x83, 0x5FC10E}};
const uint32_t kFreeObjects = 4;

std::unique_ptr<kytest::SimkeyFixture> g_key;

struct Counts {
    size_t total = 0;
    std::map<std::string, size_t> byHeader;  // CLA INS P1 P2
};

Counts Wire()
{
    Counts c;
    std::istringstream lines(g_key->control("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, dir, hex;
        if (!(f >> seq >> channel >> dir >> hex) || dir != ">") continue;
        ++c.total;
        std::string key = pivtest::Upper(hex.substr(0, 8));
        // GET DATA: which object (5C 03 and the tag after Lc).
        if (key == "00CB3FFF" && hex.size() >= 18) key += " " + pivtest::Upper(hex.substr(14, 6));
        ++c.byHeader[key];
    }
    g_key->control("log-clear");
    return c;
}

void Fail(const char* what, uint32_t r)
{
    fprintf(stderr, "%s failed: %08X\n", what, r);
    exit(1);
}

// A stored container-map record of a retired-slot key with its certificate.
ContainerRecord RetiredRecord(const Slot& s)
{
    ContainerRecord r = {};
    char name[16];
    snprintf(name, sizeof name, "retired-%02X", s.keyRef);
    for (size_t i = 0; name[i]; ++i) r.name[i] = char16_t(name[i]);
    r.flags = CONTAINER_VALID;
    r.keyRef = s.keyRef;
    r.exKeySize = 256;
    r.exKey.keyRef = s.keyRef;
    r.exKey.alg = 0x11;
    r.exKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY | KEYINFO_CERT_OBJECT;
    r.exKey.certObject = s.certObject;
    return r;
}

void PrepareCard(CPivVFile& cos, const std::map<std::string, std::string>& conf)
{
    std::vector<uint8_t> k(24);
    uint32_t len = 24;
    std::string hex = conf.at("secrets.piv_management_key");
    KyHexToBin(hex.c_str(), uint32_t(hex.size()), k.data(), &len);
    uint32_t r = piv::AuthManagementKeyOneStep(cos, k.data(), len, 0x03);
    if (r) Fail("management key", r);
    std::vector<ContainerRecord> stored;
    for (const Slot& s : kSlots) {
        PivPubKeyRecord pub;
        if ((r = piv::GenerateKey(cos, s.keyRef, 0x11, &pub))) Fail("generate", r);
        const uint8_t cert[] = {0x30, 0x04, 0x02, 0x02, 0x01, s.keyRef};
        if ((r = cos.WriteCertObject(cert, sizeof cert, s.certObject))) Fail("certificate", r);
        if (s.keyRef < 0x9A) stored.push_back(RetiredRecord(s));
    }
    r = piv::PutWrappedObject(cos, PIV_CNT_MAP_OBJECT, reinterpret_cast<const uint8_t*>(stored.data()),
                              uint32_t(stored.size() * sizeof(ContainerRecord)));
    if (r) Fail("container map", r);
    for (uint32_t i = 0; i < kFreeObjects; ++i) {
        const uint8_t attrs[] = {0x01, 0x02, uint8_t(i)};
        if ((r = piv::PutWrappedObject(cos, 0x5FFF40 + i, attrs, sizeof attrs))) Fail("object", r);
    }
}

void Note(std::string* notes, const char* text)
{
    if (notes->find(text) == std::string::npos) *notes += text;
}

// The enumeration; notes operations this build's token does not offer.
void Enumerate(CPivToken* t, std::string* notes)
{
    uint8_t indexes[32];
    uint32_t n = sizeof indexes;
    if (uint32_t r = t->CntList(indexes, &n)) Fail("CntList", r);
    for (uint32_t i = 0; i < n; ++i) {
        BlkCntInfoTag info;
        t->CntGetInfo(indexes[i], &info);
        std::vector<uint8_t> cert(8192);
        uint32_t len = uint32_t(cert.size());
        if (t->CntReadCert(indexes[i], 1, cert.data(), &len) == KY_ERR_NOT_SUPPORTED)
            Note(notes, " CntReadCert not supported by this build (no APDUs counted for it);");
        KyKeyBlob blob{};
        if (t->CntReadPubKey(indexes[i], 1, &blob) == KY_ERR_NOT_SUPPORTED)
            Note(notes, " CntReadPubKey not supported by this build (no APDUs counted for it);");
    }
    uint32_t ids[64];
    uint32_t count = 64;
    t->Pkcs11ListCntObject(false, ids, &count);
    uint32_t more[32];
    uint32_t moreCount = 32;
    t->Pkcs11ListNonCntObject(false, more, &moreCount);
    std::vector<uint32_t> all(ids, ids + count);
    all.insert(all.end(), more, more + moreCount);
    for (uint32_t id : all) {
        std::vector<uint8_t> attrs(8192);
        uint32_t len = uint32_t(attrs.size());
        t->Pkcs11ReadObject(id, attrs.data(), &len);
    }
}

void Print(const char* name, const Counts& c, size_t minimum)
{
    printf("%-28s %4zu APDUs   minimum %zu\n", name, c.total, minimum);
    for (const auto& kv : c.byHeader) printf("    %s x %zu\n", kv.first.c_str(), kv.second);
}

}  // namespace

int main()
{
    char prefix[32];
    snprintf(prefix, sizeof prefix, "kyb-%d-", int(getpid()));
    setenv("KY_OBJECT_PREFIX", prefix, 1);  // a shared block of this run's own: cold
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
    KyCommonInit();
    std::string config = pivtest::BuildBinDir() + "/pivora.cfg";
    SetCustConfigPathForTest(config.c_str());
    auto conf = pivtest::ReadKeyConf(g_key->configPath());
    for (const auto& kv : pivtest::ReadKeyConf(g_key->keyConfigPath())) conf.insert(kv);
    DriverContext* driver = nullptr;
    IDevice* device = nullptr;
    if (uint32_t r = pivtest::OpenReaderDevice(conf["reader.key_atr"], g_key->keyReader(), &driver, &device))
        Fail("reader", r);
    {
        CPivVFile setup;
        setup.SetDevice(device);
        piv::Select(setup);
        PrepareCard(setup, conf);
        setup.SetDevice(nullptr);
    }
    g_key->control("log-clear");

    auto* token = new CPivToken;
    token->AddRef();
    if (uint32_t r = token->Connect(device, nullptr)) Fail("Connect", r);
    Counts connect = Wire();
    std::string notes;
    Enumerate(token, &notes);
    Counts cold = Wire();
    Enumerate(token, &notes);
    Counts warm = Wire();

    // Present objects: each key's metadata, each certificate, the container
    // map and the four free objects.
    const size_t slots = sizeof kSlots / sizeof kSlots[0];
    const size_t coldMinimum = 2 * slots + 1 + kFreeObjects;
    Print("connect", connect, connect.total);
    Print("cold enumeration", cold, coldMinimum);
    Print("warm enumeration", warm, 1);
    printf("Steps that cost APDUs: default-credential reads (00CBA6D3) cold %zu, warm %zu; "
           "object presence queries (00E90000) cold %zu, warm %zu\n",
           cold.byHeader["00CBA6D3"], warm.byHeader["00CBA6D3"], cold.byHeader["00E90000"],
           warm.byHeader["00E90000"]);
    if (!notes.empty()) printf("note:%s\n", notes.c_str());
    kybench::TableRow("PIV token enumeration cold, APDUs", std::to_string(cold.total),
                      "reads needed " + std::to_string(coldMinimum), double(cold.total) / coldMinimum, "(reported)");
    kybench::TableRow("PIV token enumeration warm, APDUs", std::to_string(warm.total), "one change check 1",
                      double(warm.total), "<= 1.0x");

    token->Release();
    device->Release();
    DriverClose(&driver);
    SetCustConfigPathForTest(nullptr);
    KyCommonFinal();
    g_key.reset();
    return 0;
}
