// The provider and the token layer above the command layer leave no token
// secret key, imported private key, decrypted block or derived value in a
// heap block they free, on the simulated key's PIV card and its file-system
// card. While a case runs, every block this program frees is read through its
// whole usable size and kept; the secrets, some known only once the case has
// made them (a generated key, a derived one), are looked for in what was kept.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "FreedBlockWatch.h"
#include "P11Frame.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"

namespace {

// The freed blocks' bytes, one after another, each after its length. Kept in
// malloc's memory: the watch must not feed itself.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_armed{false};
uint8_t* g_kept = nullptr;
size_t g_keptLen = 0, g_keptRoom = 0;
bool g_keptFull = false;

void Keep(const void* p, size_t n)
{
    const size_t need = g_keptLen + sizeof n + n;
    if (need > g_keptRoom) {
        const size_t room = need * 2;
        auto* grown = static_cast<uint8_t*>(realloc(g_kept, room));
        if (!grown) {
            g_keptFull = true;
            return;
        }
        g_kept = grown;
        g_keptRoom = room;
    }
    memcpy(g_kept + g_keptLen, &n, sizeof n);
    memcpy(g_kept + g_keptLen + sizeof n, p, n);
    g_keptLen = need;
}

}  // namespace

void WatchFreed(void* p)
{
    if (!p || !g_armed.load()) return;
    pthread_mutex_lock(&g_lock);
    Keep(p, malloc_usable_size(p));
    pthread_mutex_unlock(&g_lock);
}

namespace {

using Bytes = std::vector<uint8_t>;

void Arm()
{
    pthread_mutex_lock(&g_lock);
    g_keptLen = 0;
    g_keptFull = false;
    pthread_mutex_unlock(&g_lock);
    g_armed = true;
}

void Disarm() { g_armed = false; }

// How many kept blocks hold the bytes.
int BlocksHolding(const uint8_t* bytes, size_t len)
{
    int found = 0;
    pthread_mutex_lock(&g_lock);
    for (size_t at = 0; at < g_keptLen;) {
        size_t n;
        memcpy(&n, g_kept + at, sizeof n);
        if (memmem(g_kept + at + sizeof n, n, bytes, len)) ++found;
        at += sizeof n + n;
    }
    pthread_mutex_unlock(&g_lock);
    return found;
}

// n bytes no other value here shares.
void Fill(uint8_t* out, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((seed + 29 * i) ^ 0x5A);
}

// A value looked for, in memory of its own (not the heap): known before the
// case, or read from the token while the watch is on.
struct Secret {
    const char* name = "";
    uint8_t bytes[512] = {};
    size_t len = 0;
};

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY, kPrivateClass = CKO_PRIVATE_KEY;
CK_KEY_TYPE kAes = CKK_AES, kGeneric = CKK_GENERIC_SECRET, kEc = CKK_EC;
CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
CK_ULONG kLen16 = 16, kLen32 = 32;
// A P-256 private key (RFC 6979's), and a point to agree a key with.
const char kEcD[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char kPeerPoint[] =
    "04360d5f980a1a5c11d1245ff4fb78361b1ef6692d29382e42f81434525a09afac068105134d0c1c1cec1b512db757162840b4d378829c"
    "11b65ac45631559a657f";

size_t FromHex(const char* hex, uint8_t* out)
{
    size_t n = 0;
    for (; hex[2 * n] && hex[2 * n + 1]; ++n) {
        const char pair[3] = {hex[2 * n], hex[2 * n + 1], 0};
        out[n] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return n;
}

CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value) { return {type, value ? &kTrue : &kFalse, 1}; }

enum class Card { Piv, FileSystem };

// One simulated key with both cards for the suite; the file-system card
// comes blank and is initialised once.
class Key {
public:
    static constexpr const char* kFsSoPin = "27182818";
    static constexpr const char* kFsUserPin = "31415926";

    static void Start()
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.hid = false;
        options.fsCard = true;
        options.nfcCard = false;
        key_ = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(key_, nullptr) << error;
        const auto conf = pivtest::ReadKeyConf(key_->keyConfigPath());
        pivPin_ = conf.at("piv.pin");
        pivSerial_ = conf.at("piv.serial");
        fsSerial_ = conf.at("xtoken.serial");
        fsSerial_ = fsSerial_.substr(fsSerial_.size() > 16 ? fsSerial_.size() - 16 : 0);  // the token's last 16
        fsReady_ = false;
    }
    static void Stop()
    {
        delete key_;
        key_ = nullptr;
    }
    static std::string Serial(Card c) { return c == Card::Piv ? pivSerial_ : fsSerial_; }
    static std::string Pin(Card c) { return c == Card::Piv ? pivPin_ : kFsUserPin; }

    static inline kytest::SimkeyFixture* key_ = nullptr;
    static inline std::string pivPin_, pivSerial_, fsSerial_;
    static inline bool fsReady_ = false;
};

CK_UTF8CHAR_PTR Text(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// The calls of one case, with the session logged in.
struct CaseRun {
    CK_SESSION_HANDLE h = 0;
    std::vector<Secret>* secrets = nullptr;
    CK_OBJECT_HANDLE key = 0, other = 0;  // the case's token objects, destroyed at its end

    Secret& Add(const char* name)
    {
        secrets->emplace_back();
        secrets->back().name = name;
        return secrets->back();
    }
    Secret& Known(const char* name, size_t len, uint8_t seed)
    {
        Secret& s = Add(name);
        Fill(s.bytes, len, seed);
        s.len = len;
        return s;
    }
    // The key's CKA_VALUE, read into the secret's own memory.
    void ReadValue(CK_OBJECT_HANDLE o, const char* name)
    {
        Secret& s = Add(name);
        CK_ATTRIBUTE a = {CKA_VALUE, s.bytes, sizeof s.bytes};
        ASSERT_EQ(C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        s.len = a.ulValueLen;
    }
    // An AES-CBC encryption and decryption of a plain block with the key: the
    // decrypted block is a secret too.
    void Cipher(CK_OBJECT_HANDLE o)
    {
        Secret& plain = Known("decrypted block", 64, 0x61);
        CK_BYTE iv[16] = {};
        CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv, sizeof iv};
        static CK_BYTE sealed[128], opened[128];
        CK_ULONG sealedLen = sizeof sealed, openedLen = sizeof opened;
        ASSERT_EQ(C_EncryptInit(h, &cbc, o), CKR_OK);
        ASSERT_EQ(C_Encrypt(h, plain.bytes, plain.len, sealed, &sealedLen), CKR_OK);
        ASSERT_EQ(C_DecryptInit(h, &cbc, o), CKR_OK);
        ASSERT_EQ(C_Decrypt(h, sealed, sealedLen, opened, &openedLen), CKR_OK);
        EXPECT_EQ(openedLen, plain.len);
        memset(opened, 0, sizeof opened);
    }
    // The card's secret keys found by class: the object store reads every
    // stored object.
    void FindAll()
    {
        CK_ATTRIBUTE search = {CKA_CLASS, &kSecretClass, sizeof kSecretClass};
        ASSERT_EQ(C_FindObjectsInit(h, &search, 1), CKR_OK);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjects(h, found, 16, &n), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        EXPECT_GE(n, 1u);
    }
};

CK_OBJECT_HANDLE CreateAes(CaseRun& r, const Secret& value, bool token)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                        {CKA_KEY_TYPE, &kAes, sizeof kAes},
                        {CKA_VALUE, const_cast<uint8_t*>(value.bytes), value.len},
                        Bool(CKA_TOKEN, token),
                        Bool(CKA_PRIVATE, true),
                        Bool(CKA_ENCRYPT, true),
                        Bool(CKA_DECRYPT, true),
                        Bool(CKA_UNWRAP, true),
                        Bool(CKA_DERIVE, true)};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(C_CreateObject(r.h, t, sizeof t / sizeof t[0], &o), CKR_OK);
    return o;
}

CK_OBJECT_HANDLE ImportEc(CaseRun& r, const Secret& d)
{
    CK_BYTE id = 0x64;
    static char label[] = "wipe EC key";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass},
                        {CKA_KEY_TYPE, &kEc, sizeof kEc},
                        {CKA_EC_PARAMS, kP256, sizeof kP256},
                        {CKA_VALUE, const_cast<uint8_t*>(d.bytes), d.len},
                        {CKA_ID, &id, 1},
                        {CKA_LABEL, label, sizeof label - 1},
                        Bool(CKA_TOKEN, true),
                        Bool(CKA_PRIVATE, true),
                        Bool(CKA_SIGN, true),
                        Bool(CKA_DERIVE, true)};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(C_CreateObject(r.h, t, sizeof t / sizeof t[0], &o), CKR_OK);
    return o;
}

struct WipeCase {
    const char* name;
    std::function<void(CaseRun&)> calls;
};

const std::vector<WipeCase>& Cases()
{
    static const std::vector<WipeCase> cases = {
        // A token AES key given by the caller: stored, listed, used, read, destroyed.
        {"TokenAesKeyCreated",
         [](CaseRun& r) {
             r.key = CreateAes(r, r.Known("token AES key", 32, 0x11), true);
             r.FindAll();
             r.Cipher(r.key);
             r.ReadValue(r.key, "token AES key read back");
         }},
        // A token AES key the provider generates.
        {"TokenAesKeyGenerated",
         [](CaseRun& r) {
             CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &kLen32, sizeof kLen32}, Bool(CKA_TOKEN, true),
                                 Bool(CKA_PRIVATE, true), Bool(CKA_ENCRYPT, true), Bool(CKA_DECRYPT, true)};
             CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
             ASSERT_EQ(C_GenerateKey(r.h, &gen, t, sizeof t / sizeof t[0], &r.key), CKR_OK);
             r.FindAll();
             r.Cipher(r.key);
             r.ReadValue(r.key, "generated token AES key");
         }},
        // A token generic secret the provider generates.
        {"GenericSecretGenerated",
         [](CaseRun& r) {
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                 {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                                 {CKA_VALUE_LEN, &kLen32, sizeof kLen32}, Bool(CKA_TOKEN, true),
                                 Bool(CKA_PRIVATE, true), Bool(CKA_SIGN, true)};
             CK_MECHANISM gen = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
             ASSERT_EQ(C_GenerateKey(r.h, &gen, t, sizeof t / sizeof t[0], &r.key), CKR_OK);
             r.FindAll();
             r.ReadValue(r.key, "generated generic secret");
         }},
        // A key unwrapped by a token AES key: the decrypted key.
        {"KeyUnwrappedByATokenKey",
         [](CaseRun& r) {
             r.key = CreateAes(r, r.Known("token AES key", 16, 0x21), true);
             const Secret& inner = r.Known("unwrapped key", 32, 0x23);
             CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
             static CK_BYTE wrapped[32];
             CK_ULONG wrappedLen = sizeof wrapped;
             ASSERT_EQ(C_EncryptInit(r.h, &ecb, r.key), CKR_OK);
             ASSERT_EQ(C_Encrypt(r.h, const_cast<uint8_t*>(inner.bytes), inner.len, wrapped, &wrappedLen), CKR_OK);
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                 {CKA_KEY_TYPE, &kAes, sizeof kAes},
                                 {CKA_VALUE_LEN, &kLen32, sizeof kLen32}, Bool(CKA_TOKEN, false)};
             CK_OBJECT_HANDLE unwrapped = 0;
             ASSERT_EQ(C_UnwrapKey(r.h, &ecb, r.key, wrapped, wrappedLen, t, sizeof t / sizeof t[0], &unwrapped),
                       CKR_OK);
         }},
        // An EC private key imported onto the card, then used to sign.
        {"EcPrivateKeyImported",
         [](CaseRun& r) {
             Secret& d = r.Add("imported EC d");
             d.len = FromHex(kEcD, d.bytes);
             r.key = ImportEc(r, d);
             ASSERT_NE(r.key, 0u);
             CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
             CK_BYTE digest[32], sig[72];
             memset(digest, 0x5C, sizeof digest);
             CK_ULONG sigLen = sizeof sig;
             ASSERT_EQ(C_SignInit(r.h, &ecdsa, r.key), CKR_OK);
             EXPECT_EQ(C_Sign(r.h, digest, sizeof digest, sig, &sigLen), CKR_OK);
         }},
        // A key agreed on the card with the imported key: the derived value.
        {"EcdhDerivedOnTheCard",
         [](CaseRun& r) {
             Secret& d = r.Add("imported EC d");
             d.len = FromHex(kEcD, d.bytes);
             r.key = ImportEc(r, d);
             ASSERT_NE(r.key, 0u);
             static CK_BYTE peer[65];
             const CK_ULONG peerLen = FromHex(kPeerPoint, peer);
             for (CK_ULONG kdf : {CKD_NULL, CKD_SHA1_KDF}) {
                 CK_ECDH1_DERIVE_PARAMS params = {kdf, 0, nullptr, peerLen, peer};
                 CK_MECHANISM ecdh = {CKM_ECDH1_DERIVE, &params, sizeof params};
                 CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                     {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                                     {CKA_VALUE_LEN, &kLen16, sizeof kLen16}, Bool(CKA_TOKEN, false)};
                 CK_OBJECT_HANDLE derived = 0;
                 ASSERT_EQ(C_DeriveKey(r.h, &ecdh, r.key, t, sizeof t / sizeof t[0], &derived), CKR_OK);
                 r.ReadValue(derived, kdf == CKD_NULL ? "ECDH derived key" : "ECDH SHA-1 derived key");
             }
         }},
    };
    return cases;
}

struct Param {
    Card card;
    WipeCase wipe;
};

void PrintTo(const Param& p, std::ostream* os)
{
    *os << (p.card == Card::Piv ? "Piv" : "FileSystem") << "/" << p.wipe.name;
}

std::vector<Param> Params()
{
    std::vector<Param> all;
    for (Card card : {Card::Piv, Card::FileSystem})
        for (const WipeCase& c : Cases()) all.push_back({card, c});
    return all;
}

class P11Wipe : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() { Key::Start(); }
    static void TearDownTestSuite() { Key::Stop(); }

    void SetUp() override
    {
        ASSERT_NE(Key::key_, nullptr);
        ViZevuDorera::SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised_ = true;
        const Card card = GetParam().card;
        slot_ = FindSlot(Key::Serial(card));
        ASSERT_NE(slot_, CK_SLOT_ID(-1));
        if (card == Card::FileSystem && !Key::fsReady_) InitialiseFsCard();
    }
    void TearDown() override
    {
        if (initialised_) C_Finalize(nullptr);
        ViZevuDorera::SetCustConfigPathForTest(nullptr);
    }
    static CK_SLOT_ID FindSlot(const std::string& serial)
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (C_GetTokenInfo(ids[i], &info) != CKR_OK) continue;
            std::string s(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
            s.erase(s.find_last_not_of(' ') + 1);
            if (s == serial) return ids[i];
        }
        return CK_SLOT_ID(-1);
    }
    void InitialiseFsCard()
    {
        const std::string so = Key::kFsSoPin, user = Key::kFsUserPin;
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "Wipe Token", 10);
        ASSERT_EQ(C_InitToken(slot_, Text(so), so.size(), label), CKR_OK);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(C_Login(h, CKU_SO, Text(so), so.size()), CKR_OK);
        ASSERT_EQ(C_InitPIN(h, Text(user), user.size()), CKR_OK);
        ASSERT_EQ(C_CloseSession(h), CKR_OK);
        Key::fsReady_ = true;
    }

    CK_SLOT_ID slot_ = 0;
    bool initialised_ = false;
};

TEST_P(P11Wipe, NoFreedBlockHoldsTheSecrets)
{
    const Param& p = GetParam();
    const std::string pin = Key::Pin(p.card);
    std::vector<Secret> secrets;
    secrets.reserve(8);  // the secrets stay where they are while the watch is on
    CaseRun run;
    run.secrets = &secrets;
    ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &run.h), CKR_OK);

    Arm();
    ASSERT_EQ(C_Login(run.h, CKU_USER, Text(pin), pin.size()), CKR_OK);
    p.wipe.calls(run);
    for (CK_OBJECT_HANDLE o : {run.key, run.other}) {
        if (o) {
            EXPECT_EQ(C_DestroyObject(run.h, o), CKR_OK);
        }
    }
    EXPECT_EQ(C_Logout(run.h), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised_ = false;
    Disarm();

    ASSERT_FALSE(g_keptFull);
    ASSERT_LE(secrets.size(), size_t(8));
    ASSERT_FALSE(secrets.empty());
    for (const Secret& s : secrets) {
        ASSERT_GE(s.len, 16u) << s.name;
        EXPECT_EQ(BlocksHolding(s.bytes, s.len), 0) << "freed heap blocks held the " << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, P11Wipe, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(info.param.card == Card::Piv ? "Piv_" : "FileSystem_") +
                                    info.param.wipe.name;
                         });

// The watch itself: a block freed with a secret still in it is seen, a wiped one is not.
TEST(P11WipeWatch, SeesABlockFreedUnwiped)
{
    uint8_t secret[24];
    Fill(secret, sizeof secret, 0x77);
    Arm();
    {
        Bytes copy(secret, secret + sizeof secret);
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    {
        Bytes wiped(secret, secret + sizeof secret);
        memset(wiped.data(), 0, wiped.size());
        asm volatile("" : : "r"(wiped.data()) : "memory");
    }
    Disarm();
    EXPECT_EQ(BlocksHolding(secret, sizeof secret), 1);
}

}  // namespace
