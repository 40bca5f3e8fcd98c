// The cost of the file-system card's secure messaging: an RSA-2048 signature
// wrapped, against the same command sent plain with the card's demand for
// secure messaging switched off, and the host's wrap, unwrap and MAC alone.
// The goal: wrap, unwrap and MAC under 10% of the exchange.
//
// Starts the simulated key's file-system card on a private pcscd (as the
// tests do); run by hand:
//   build/bench/xtoken_sm_bench
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Driver.h"
#include "KyCommon.h"
#include "KyRsa.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XTokenCos.h"

using namespace ViZevuDorera;

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kSoPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};

[[noreturn]] void Fail(const char* step, KyResult r)
{
    fprintf(stderr, "%s failed: 0x%08X\n", step, unsigned(r));
    exit(1);
}

void Check(const char* step, KyResult r)
{
    if (r != KY_OK) Fail(step, r);
}

// The card with an application, a logged-in user and an RSA-2048 key in container 0.
struct Card {
    Card()
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        key = kytest::SimkeyFixture::start(options, &error);
        if (!key) {
            fprintf(stderr, "cannot start the simulated key: %s\n", error.c_str());
            exit(1);
        }
        KyCommonInit();
        auto conf = pivtest::ReadKeyConf(key->configPath());
        Check("driver", pivtest::OpenDriverForAtr(conf["reader.fs_atr"], &driver));
        IDevice* removed[32];
        IDevice* inserted[32];
        uint32_t nr = 0, ni = 0;
        Check("detection", DriverDetectChange(driver, removed, &nr, inserted, &ni));
        for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
        for (uint32_t i = 0; i < ni; ++i) {
            if (key->fsReader() == inserted[i]->GetName()) cos.SetDevice(inserted[i]);
            inserted[i]->Release();
        }
        if (!cos.GetDevice()) Fail("the card's reader", KY_ERR_NO_DEVICE);
        cos.SetSmContext(&sm);
        XCosInfo info;
        Check("select", xcos::SelectApplet(cos));
        Check("info", xcos::GetInfo(cos, &info));
        Check("delete application", xcos::DeleteApplication(cos));
        Check("create application", xcos::CreateApplication(cos, kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin));
        Check("open application", xcos::OpenApplication(cos, &app));
        Check("login", xcos::VerifyPin(cos, app, XCOS_PIN_USER, kUserPin, sizeof kUserPin));
        Check("container", xcos::OpenContainerByIndex(cos, app, 0, true, &cnt));
        KyKeyBlob pub;
        Check("key", xcos::GenerateKeyPair(cos, app, cnt, 2, KY_KEYTYPE_RSA, 2048, &pub));
        block.resize(256);
        uint8_t hash[32];
        Check("block", KyRsaEncodeSignData(256, 0x80000003, reinterpret_cast<const uint8_t*>("bench"), 5,
                                           block.data(), hash));
    }
    std::unique_ptr<kytest::SimkeyFixture> key;
    DriverContext* driver = nullptr;
    SmContext sm{};
    CxTokenCos cos;
    uint16_t app = 0, cnt = 0;
    Bytes block;
};

Card& TheCard()
{
    static Card card;
    return card;
}

void BM_RsaSignWrapped(benchmark::State& state)
{
    Card& c = TheCard();
    c.key->control("fs-sm required");
    uint8_t sig[256];
    for (auto _ : state) Check("wrapped signature", xcos::RsaSign(c.cos, c.app, c.cnt, 2, c.block.data(), 256, sig));
}
BENCHMARK(BM_RsaSignWrapped)->Unit(benchmark::kMicrosecond);

void BM_RsaSignPlain(benchmark::State& state)
{
    Card& c = TheCard();
    c.key->control("fs-sm optional");
    Bytes apdu = {0x80, 0x58, 0x02, 0x00, 0x00, 0x01, 0x04, uint8_t(c.app >> 8), uint8_t(c.app), uint8_t(c.cnt >> 8),
                  uint8_t(c.cnt)};
    apdu.insert(apdu.end(), c.block.begin(), c.block.end());
    uint8_t sig[6144];
    for (auto _ : state) {
        uint32_t len = sizeof sig;
        Check("plain signature", c.cos.GetDevice()->SendApdu(nullptr, apdu.data(), uint32_t(apdu.size()), sig, &len));
    }
    c.key->control("fs-sm required");
}
BENCHMARK(BM_RsaSignPlain)->Unit(benchmark::kMicrosecond);

// The host's share alone: wrapping the signature command and opening a
// wrapped 256-byte answer (two AES-256 ECB passes and two CBC-MACs).
void BM_WrapAndUnwrapOnly(benchmark::State& state)
{
    KyCommonInit();
    SmContext sm{};
    sm.established = 1;
    for (int i = 0; i < 32; ++i) sm.encKey[i] = uint8_t(i), sm.macKey[i] = uint8_t(0x80 + i);
    Bytes apdu(7 + 4 + 256, 0x5A);
    // p ‖ 256 bytes ‖ 90 00 ‖ padding, encrypted and MACed as the card does.
    Bytes plain(1 + 256 + 2);
    plain[0] = uint8_t(16 - plain.size() % 16);
    plain[257] = 0x90;
    plain.push_back(0x80);
    plain.resize(plain.size() + plain[0] - 1, 0);
    Bytes answer(plain.size() + 4);
    uint32_t len = uint32_t(plain.size()), macLen = 4;
    const uint8_t iv[16] = {};
    Check("answer", KySymmEncrypt(KY_SYMM_AES256, sm.encKey, plain.data(), len, answer.data(), &len));
    Check("answer MAC", KyCalcMac(KY_SYMM_AES256, sm.macKey, iv, answer.data(), len, answer.data() + len, &macLen));
    Bytes wrapped(KY_SM_WRAP_MAX), out(300);
    for (auto _ : state) {
        uint32_t wrappedLen = uint32_t(wrapped.size()), outLen = uint32_t(out.size());
        Check("wrap", SmWrap(sm, apdu.data(), uint32_t(apdu.size()), wrapped.data(), &wrappedLen));
        Check("unwrap", SmUnwrap(sm, answer.data(), uint32_t(answer.size()), out.data(), &outLen));
    }
    KyCommonFinal();
}
BENCHMARK(BM_WrapAndUnwrapOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
