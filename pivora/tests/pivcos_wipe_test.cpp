// The PIV command layer leaves no PIN, PUK, management key, private key,
// decrypted block or shared secret in a heap block it frees: while a call runs, every block this program frees
// is read through its whole usable size first, and must hold none of the
// call's secrets. A buffer that grows after a secret is in it frees its
// first copy unwiped, which is what this catches.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "KyKeyBlob.h"
#include "MiniResult.h"
#include "PivToken/PivApdu.h"
#include "PivToken/PivCos.h"
#include "FreedBlockWatch.h"
#include "ScriptedDevice.h"

namespace {

struct Secret {
    const char* name;
    const uint8_t* bytes;
    size_t len;
};

const int kMaxSecrets = 8;
Secret g_secrets[kMaxSecrets];
std::atomic<int> g_secretCount{0};
std::atomic<bool> g_armed{false};
std::atomic<int> g_freedWithSecret{0};
std::atomic<const char*> g_firstFound{nullptr};

void CheckFreed(void* p)
{
    if (!p || !g_armed.load()) return;
    const size_t n = malloc_usable_size(p);
    for (int i = 0; i < g_secretCount.load() && i < kMaxSecrets; ++i) {
        if (!memmem(p, n, g_secrets[i].bytes, g_secrets[i].len)) continue;
        ++g_freedWithSecret;
        const char* none = nullptr;
        g_firstFound.compare_exchange_strong(none, g_secrets[i].name);
    }
}

}  // namespace

void WatchFreed(void* p) { CheckFreed(p); }

namespace {

using namespace ViZevuDorera;
using pivtest::ScriptedDevice;

// n bytes no other value here shares.
void Fill(uint8_t* out, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((seed + 29 * i) ^ 0xA5);
}

// The secrets, each a pattern of its own.
struct Secrets {
    uint8_t pin[6], newPin[6], pin8[8], puk[8], response[8], key16[16], key24[24], key32[32], command[16];
    uint8_t shared[48], plain[256];  // a card's ECDH and RSA decryption answers
    KyKeyBlob rsa{}, ec{};
    Secrets()
    {
        uint8_t seed = 1;
        Fill(pin, 6, seed += 17);
        Fill(newPin, 6, seed += 17);
        Fill(response, 8, seed += 17);
        Fill(pin8, 8, seed += 17);
        Fill(puk, 8, seed += 17);
        Fill(key16, 16, seed += 17);
        Fill(key24, 24, seed += 17);
        Fill(key32, 32, seed += 17);
        Fill(command, 16, seed += 17);
        Fill(shared, 48, seed += 17);
        Fill(plain, 256, seed += 17);
        rsa.keyType = 1;
        rsa.keyLen = 128;
        for (uint8_t* part : RsaParts()) Fill(part, 64, seed += 17);
        memset(rsa.u.rsa.n, 0xC7, 128);
        ec.keyType = 259;
        ec.keyLen = 32;
        Fill(ec.u.ecc.d, 32, seed += 17);
        memset(ec.u.ecc.X, 0x31, 32);
        memset(ec.u.ecc.Y, 0x32, 32);
    }
    std::vector<uint8_t*> RsaParts()
    {
        return {rsa.u.rsa.p, rsa.u.rsa.q, rsa.u.rsa.dp, rsa.u.rsa.dq, rsa.u.rsa.qinv};
    }
};

struct WipeCase {
    const char* name;
    const char* script;  // the card's first answer, when the call reads one
    std::function<std::vector<Secret>(Secrets&)> secrets;
    std::function<KyResult(CPivCos&, Secrets&)> call;
    // The card's answers in turn when the last carries a secret (in place
    // of script): an empty one per chained piece before it.
    std::function<std::vector<std::vector<uint8_t>>(Secrets&)> answers = nullptr;
    KyResult result = KY_OK;
};

void PutLength(std::vector<uint8_t>& out, size_t n)
{
    if (n > 0xFF) out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    else if (n > 0x7F) out.insert(out.end(), {0x81, uint8_t(n)});
    else out.push_back(uint8_t(n));
}

// The card's answers to a GENERAL AUTHENTICATE: an empty one to each
// chained piece, then 7C { tag value }.
std::vector<std::vector<uint8_t>> AuthAnswer(uint8_t tag, const uint8_t* value, size_t n, size_t piecesBefore = 0)
{
    std::vector<uint8_t> inner{tag};
    PutLength(inner, n);
    inner.insert(inner.end(), value, value + n);
    std::vector<uint8_t> out{0x7C};
    PutLength(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
    std::vector<std::vector<uint8_t>> all(piecesBefore);
    all.push_back(out);
    return all;
}

// An ECDH on slot 9D with the peer's point X || Y.
KyResult EcdhCall(CPivCos& c, uint8_t alg, uint32_t coord)
{
    uint8_t point[2 * 48], out[48];
    memset(point, 0x3C, sizeof point);
    uint32_t outLen = sizeof out;
    return piv::Ecdh(c, 0x9D, alg, point, 2 * coord, out, &outLen);
}

// A raw RSA operation on slot 9D: a decryption of a k-byte block.
KyResult RsaCall(CPivCos& c, uint8_t alg, uint32_t k)
{
    uint8_t in[256], out[256];
    memset(in, 0x4B, sizeof in);
    uint32_t outLen = sizeof out;
    return piv::PrivateKeyOperation(c, 0x9D, alg, in, k, out, &outLen);
}

// A secret command whose Le follows its data.
KyResult SecretWithLe(CPivCos& c, Secrets& s)
{
    PivCommand cmd{0x00, 0xCB, 0x3F, 0xFF};
    cmd.data = s.command;
    cmd.len = sizeof s.command;
    cmd.le = true;
    return PivTransmit(c, PivSecret(cmd), nullptr);
}

const std::vector<WipeCase>& Cases()
{
    static const std::vector<WipeCase> cases = {
        {"VerifyPinSixBytes", "", [](Secrets& s) { return std::vector<Secret>{{"PIN", s.pin, 6}}; },
         [](CPivCos& c, Secrets& s) { return piv::VerifyPin(c, 0x80, s.pin, 6); }},
        {"VerifyPinEightBytes", "", [](Secrets& s) { return std::vector<Secret>{{"PIN", s.pin8, 8}}; },
         [](CPivCos& c, Secrets& s) { return piv::VerifyPin(c, 0x80, s.pin8, 8); }},
        {"ChangeReference", "",
         [](Secrets& s) { return std::vector<Secret>{{"PIN", s.pin, 6}, {"new PIN", s.newPin, 6}}; },
         [](CPivCos& c, Secrets& s) { return piv::ChangeReference(c, 0x80, s.pin, 6, s.newPin, 6); }},
        {"ChangeReferenceOfThePuk", "",
         [](Secrets& s) { return std::vector<Secret>{{"PUK", s.puk, 8}, {"new PUK", s.pin8, 8}}; },
         [](CPivCos& c, Secrets& s) { return piv::ChangeReference(c, 0x81, s.puk, 8, s.pin8, 8); }},
        {"ResetRetryCounter", "",
         [](Secrets& s) { return std::vector<Secret>{{"PUK", s.puk, 8}, {"new PIN", s.newPin, 6}}; },
         [](CPivCos& c, Secrets& s) { return piv::ResetRetryCounter(c, s.puk, 8, s.newPin, 6); }},
        {"UnblockByManagementKey", "",
         [](Secrets& s) { return std::vector<Secret>{{"response", s.response, 8}, {"new PIN", s.newPin, 6}}; },
         [](CPivCos& c, Secrets& s) { return piv::UnblockByManagementKey(c, 0x03, s.response, 8, s.newPin, 6); }},
        {"SetManagementKey", "",
         [](Secrets& s) { return std::vector<Secret>{{"response", s.response, 8}, {"new key", s.key16, 16}}; },
         [](CPivCos& c, Secrets& s) { return piv::SetManagementKey(c, 0x03, s.response, 8, 0x08, s.key16, 16); }},
        {"PutManagementKey", "", [](Secrets& s) { return std::vector<Secret>{{"new key", s.key32, 32}}; },
         [](CPivCos& c, Secrets& s) { return piv::PutManagementKey(c, 0x0C, s.key32, 32); }},
        {"AuthManagementKeyOneStep", "7C0A 8108 0102030405060708",
         [](Secrets& s) { return std::vector<Secret>{{"key", s.key24, 24}}; },
         [](CPivCos& c, Secrets& s) { return piv::AuthManagementKeyOneStep(c, s.key24, 24, 0x03); }},
        {"BioSetState", "", [](Secrets& s) { return std::vector<Secret>{{"PIN", s.pin, 6}}; },
         [](CPivCos& c, Secrets& s) { return piv::BioSetState(c, true, s.pin, 6); }},
        {"ImportKeyP256", "", [](Secrets& s) { return std::vector<Secret>{{"d", s.ec.u.ecc.d, 32}}; },
         [](CPivCos& c, Secrets& s) { return piv::ImportKey(c, 0x9E, 0x11, &s.ec); }},
        {"ImportKeyRsa1024Chained", "",
         [](Secrets& s) {
             std::vector<Secret> out;
             for (uint8_t* part : s.RsaParts()) out.push_back({"RSA private part", part, 64});
             return out;
         },
         [](CPivCos& c, Secrets& s) { return piv::ImportKeyWithPolicy(c, 0x9A, 0x06, &s.rsa, 0x02, 0x01); }},
        {"SecretCommandWithLe", "",
         [](Secrets& s) { return std::vector<Secret>{{"command data", s.command, 16}}; },
         SecretWithLe},
        // Answers that are secrets: a shared secret and a decrypted block,
        // also when the answer is refused after it came.
        {"EcdhP256", "", [](Secrets& s) { return std::vector<Secret>{{"shared secret", s.shared, 32}}; },
         [](CPivCos& c, Secrets&) { return EcdhCall(c, 0x11, 32); },
         [](Secrets& s) { return AuthAnswer(0x82, s.shared, 32); }},
        {"EcdhP384", "", [](Secrets& s) { return std::vector<Secret>{{"shared secret", s.shared, 48}}; },
         [](CPivCos& c, Secrets&) { return EcdhCall(c, 0x14, 48); },
         [](Secrets& s) { return AuthAnswer(0x82, s.shared, 48); }},
        {"EcdhAnswerRefused", "", [](Secrets& s) { return std::vector<Secret>{{"shared secret", s.shared, 32}}; },
         [](CPivCos& c, Secrets&) { return EcdhCall(c, 0x11, 32); },
         [](Secrets& s) { return AuthAnswer(0x81, s.shared, 32); }, KY_ERR_BAD_DATA},
        {"RsaDecrypt1024", "", [](Secrets& s) { return std::vector<Secret>{{"plaintext", s.plain, 128}}; },
         [](CPivCos& c, Secrets&) { return RsaCall(c, 0x06, 128); },
         [](Secrets& s) { return AuthAnswer(0x82, s.plain, 128); }},
        {"RsaDecrypt2048", "", [](Secrets& s) { return std::vector<Secret>{{"plaintext", s.plain, 256}}; },
         [](CPivCos& c, Secrets&) { return RsaCall(c, 0x07, 256); },
         [](Secrets& s) { return AuthAnswer(0x82, s.plain, 256, 1); }},
        {"RsaDecryptAnswerOfWrongLength", "",
         [](Secrets& s) { return std::vector<Secret>{{"plaintext", s.plain, 127}}; },
         [](CPivCos& c, Secrets&) { return RsaCall(c, 0x06, 128); },
         [](Secrets& s) { return AuthAnswer(0x82, s.plain, 127); }, KY_ERR_BAD_DATA},
    };
    return cases;
}

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class PivCosWipe : public ::testing::TestWithParam<WipeCase> {};

TEST_P(PivCosWipe, NoFreedBlockHoldsTheSecrets)
{
    const WipeCase& tc = GetParam();
    Secrets s;
    std::vector<Secret> secrets = tc.secrets(s);
    ASSERT_LE(secrets.size(), size_t(kMaxSecrets));
    auto* dev = new ScriptedDevice;
    dev->AddRef();
    if (*tc.script) dev->Script(tc.script);
    if (tc.answers)
        for (const auto& answer : tc.answers(s)) dev->Script(answer);
    auto* cos = new CPivCos;
    cos->SetDevice(dev);

    for (size_t i = 0; i < secrets.size(); ++i) g_secrets[i] = secrets[i];
    g_secretCount = int(secrets.size());
    g_freedWithSecret = 0;
    g_firstFound = nullptr;
    g_armed = true;
    KyResult r = tc.call(*cos, s);
    cos->SetDevice(nullptr);
    delete cos;
    g_armed = false;

    EXPECT_EQ(r, tc.result);
    EXPECT_FALSE(dev->sent.empty());
    EXPECT_EQ(g_freedWithSecret.load(), 0)
        << "a freed heap block held the " << (g_firstFound.load() ? g_firstFound.load() : "?");
    // The fake card's own record of what it was sent goes unwiped: not the
    // code under test, and freed with the watch off.
    for (auto& apdu : dev->sent) memset(apdu.data(), 0, apdu.size());
    dev->Release();
}

INSTANTIATE_TEST_SUITE_P(Calls, PivCosWipe, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WipeCase>& info) { return info.param.name; });

// The watch itself: a block freed with a secret still in it is seen.
TEST(PivCosWipeWatch, SeesABlockFreedUnwiped)
{
    Secrets s;
    g_secrets[0] = {"PIN", s.pin, 6};
    g_secretCount = 1;
    g_freedWithSecret = 0;
    g_armed = true;
    {
        std::vector<uint8_t> copy(s.pin, s.pin + 6);
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    {
        std::vector<uint8_t> wiped(s.pin, s.pin + 6);
        memset(wiped.data(), 0, wiped.size());
        asm volatile("" : : "r"(wiped.data()) : "memory");
    }
    g_armed = false;
    EXPECT_EQ(g_freedWithSecret.load(), 1);
}

}  // namespace
