// CardSignData (RSA-2048, SHA-256) through the minidriver harness against
// C_Sign of libpivora's PKCS#11 provider with the same key on the same card
// (the simulated key's PIV card over a private pcscd). Both sign the same
// DigestInfo || SHA-256 digest with one private-key operation each, in
// alternating blocks; the key and its pcscd are stopped at the end.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchTable.h"
#include "MdFixture.h"
#include "MdHost.h"
#include "SimkeyFixture.h"

namespace {

using namespace kymd;
using mdtest::MdHost;
using Bytes = std::vector<uint8_t>;

const Bytes kDigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct Bench {
    std::unique_ptr<kytest::SimkeyFixture> key;
    MdHost host;
    std::string pin;
    std::string error;
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE privateKey = 0;

    bool Start()
    {
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key = kytest::SimkeyFixture::start(options, &error);
        if (!key) return false;
        pin = mdtest::ReadConf(key->keyConfigPath())["piv.pin"];
        if (!host.Load(&error) || !host.Connect(key->keyReader(), &error)) return false;
        if (host.Acquire() != 0) return Fail("CardAcquireContext");
        if (host.AuthenticateEx(ROLE_USER, Bytes(pin.begin(), pin.end())) != 0) return Fail("CardAuthenticateEx");
        if (host.Call(&CARD_DATA::pfnCardCreateContainerEx, BYTE(0), CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE,
                      kymd::DWORD(2048), static_cast<kymd::PBYTE>(nullptr), PIN_ID(ROLE_USER)) != 0)
            return Fail("CardCreateContainerEx");
        // The provider names the container in the map, as after any new key.
        Bytes map;
        if (host.ReadFile("mscp", "cmapfile", &map) != 0) return Fail("CardReadFile cmapfile");
        if (map.size() < sizeof(CONTAINER_MAP_RECORD)) map.resize(sizeof(CONTAINER_MAP_RECORD));
        CONTAINER_MAP_RECORD rec{};
        const char guid[] = "6d0a6f0e-35b1-4c3e-9a55-00000000be00";
        for (size_t i = 0; guid[i]; ++i) rec.wszGuid[i] = char16_t(guid[i]);
        rec.bFlags = CONTAINER_MAP_VALID_CONTAINER;
        rec.wSigKeySizeBits = 2048;
        memcpy(map.data(), &rec, sizeof rec);
        if (host.WriteFile("mscp", "cmapfile", map) != 0) return Fail("CardWriteFile cmapfile");
        return true;
    }

    bool Fail(const std::string& what)
    {
        error = what;
        return false;
    }

    // The PKCS#11 side: the module libpivora.so, the PIV card's token, the
    // private key the minidriver made.
    bool StartPkcs11()
    {
        void* module = dlopen(MdHost::DefaultLibrary().c_str(), RTLD_NOW);
        auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
        if (!getList || getList(&p11) != CKR_OK) return Fail("C_GetFunctionList");
        if (p11->C_Initialize(nullptr) != CKR_OK) return Fail("C_Initialize");
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return Fail("C_GetSlotList");
        if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return Fail("C_OpenSession");
        if (p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()) != CKR_OK)
            return Fail("C_Login");
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_ULONG found = 0;
        CK_RV rv = p11->C_FindObjectsInit(session, tmpl, 1);
        if (rv != CKR_OK) return Fail(("C_FindObjectsInit: CK_RV " + std::to_string(rv)).c_str());
        p11->C_FindObjects(session, &privateKey, 1, &found);
        p11->C_FindObjectsFinal(session);
        return found == 1 || Fail("no private key object among " + std::to_string(count) + " slots");
    }
};

Bytes Digest()
{
    Bytes d(32);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 1);
    return d;
}

bool CardSign(Bench& b, const Bytes& digest)
{
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = 0;
    info.dwKeySpec = AT_SIGNATURE;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = const_cast<uint8_t*>(digest.data());
    info.cbData = kymd::DWORD(digest.size());
    const kymd::DWORD r = b.host.Call(&CARD_DATA::pfnCardSignData, &info);
    if (r != 0) return b.Fail("CardSignData: " + mdtest::CodeText(r));
    b.host.Free(info.pbSignedData);
    return true;
}

bool P11Sign(Bench& b, const Bytes& input)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    uint8_t sig[512];
    CK_ULONG len = sizeof sig;
    CK_RV rv = b.p11->C_SignInit(b.session, &mech, b.privateKey);
    if (rv == CKR_OK) rv = b.p11->C_Sign(b.session, const_cast<uint8_t*>(input.data()), input.size(), sig, &len);
    return rv == CKR_OK || b.Fail("C_Sign: CK_RV " + std::to_string(rv));
}

// Milliseconds per call of n calls.
template <typename F>
double PerCallMs(int n, F&& once)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (!once()) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

// The two sides in alternating blocks of a few signatures; medians per side.
// Run by hand: build/bench/mdsign_bench [rounds]
int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const int perBlock = 4;
    auto bench = std::make_unique<Bench>();
    Bench& b = *bench;
    if (!b.Start() || !b.StartPkcs11()) {
        fprintf(stderr, "%s\n", b.error.c_str());
        return 1;
    }
    const Bytes digest = Digest();
    Bytes input = kDigestInfo;
    input.insert(input.end(), digest.begin(), digest.end());
    // The PKCS#11 side shares the card: the minidriver logs in again.
    if (b.host.AuthenticateEx(ROLE_USER, Bytes(b.pin.begin(), b.pin.end())) != 0) {
        fprintf(stderr, "CardAuthenticateEx\n");
        return 1;
    }
    std::vector<double> md, p11;
    if (!CardSign(b, digest) || !P11Sign(b, input)) {  // warm both
        fprintf(stderr, "%s\n", b.error.c_str());
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        md.push_back(PerCallMs(perBlock, [&] { return CardSign(b, digest); }));
        p11.push_back(PerCallMs(perBlock, [&] { return P11Sign(b, input); }));
        if (md.back() < 0 || p11.back() < 0) {
            fprintf(stderr, "%s\n", b.error.c_str());
            return 1;
        }
    }
    const double mdMs = kybench::Median(md), p11Ms = kybench::Median(p11);
    printf("RSA-2048 signature, median of %d blocks of %d: CardSignData %.2f ms, C_Sign %.2f ms, "
           "minidriver / PKCS#11 %.2fx\n",
           rounds, perBlock, mdMs, p11Ms, mdMs / p11Ms);
    kybench::TableRow("minidriver CardSignData RSA-2048, ms", kybench::Fmt("%.2f", mdMs),
                      "our C_Sign " + kybench::Fmt("%.2f", p11Ms), mdMs / p11Ms, "(reported)");
    b.p11->C_Finalize(nullptr);
    bench.reset();  // the harness lets go of the card, then the key and its pcscd stop
    return 0;
}
