// The token base: file cache, helpers, PSS encoding checked by OpenSSL, and
// the shared block between two processes (reuse, re-initialisation, events,
// the lock given back by DetectDataChange).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeDevice.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "MiniFileCache.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "TestToken.h"
#include "TokenShm.h"

using namespace ViZevuDorera;
using pivtest::FakeDevice;
using pivtest::TestToken;

namespace {

// Checks the token base from its parts up to two processes sharing one block. The cache tests work
// on a plain byte region and read its header and records at fixed offsets, so they pin the memory
// layout as well as the results. The helper tests compare tables and let OpenSSL judge the PSS
// block. The token tests connect TestToken objects over FakeDevice readers, plant markers in the
// shared block, and look at which markers and counters remain after another connect. TestToken's
// static serial and oneCardBlock choose the block, so a test sets them before it connects and puts
// them back at its end.
const uint32_t kSha256 = 0x80000003;

// Brings the common library up before each test and down after it, so no test depends on state an
// earlier one left in it.
class TokenBaseTest : public ::testing::Test {
protected:
    void SetUp() override { KyCommonInit(); }
    void TearDown() override { KyCommonFinal(); }
};

// ---- file cache ----

struct CacheRegion {
    // Declared before the cache, so it is destroyed after it: the cache works inside this memory
    // and must not outlive it.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(KY_FILE_CACHE_SIZE);
    CMiniFileCache cache;
    // The count of free bytes sits at offset 8 of the region's header. It is read from the raw
    // bytes, not asked of the cache, so the tests also hold the layout in place.
    uint32_t FreeBytes() const { uint32_t f; memcpy(&f, bytes.data() + 8, 4); return f; }
    // Copies the found data into a string and frees the buffer Find handed out. A miss gives
    // "<miss>", which keeps it apart from a file that is cached but empty.
    std::string Find(const char* dir, const char* name)
    {
        uint8_t* data = nullptr;
        uint32_t len = 0;
        if (!cache.Find(dir, name, &data, &len)) return "<miss>";
        std::string s(reinterpret_cast<char*>(data), len);
        KyBufFree(&data);
        return s;
    }
    bool Write(const char* dir, const char* name, const std::string& data)
    {
        return cache.Write(dir, name, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
    }
};

// The free count of an empty cache: the region less 13 bytes of its own. Each record then costs
// its data plus 26 bytes, so a 3-byte file takes 29.
const uint32_t kData = KY_FILE_CACHE_SIZE - 13;

TEST_F(TokenBaseTest, FileCacheAttach)
{
    std::vector<uint8_t> region(KY_FILE_CACHE_MIN);
    CMiniFileCache cache;
    EXPECT_FALSE(cache.Attach(region.data(), KY_FILE_CACHE_MIN - 1, false));  // 32780 bytes
    EXPECT_FALSE(cache.Attach(nullptr, KY_FILE_CACHE_MIN, false));
    // With true as the last argument Attach takes over a cache already laid out in the region, so
    // it needs a valid header; with false it lays out a new one.
    EXPECT_FALSE(cache.Attach(region.data(), KY_FILE_CACHE_MIN, true));  // no header yet
    ASSERT_TRUE(cache.Attach(region.data(), KY_FILE_CACHE_MIN, false));
    EXPECT_FALSE(cache.Attach(region.data(), KY_FILE_CACHE_MIN, false));  // already attached
    // Detach leaves the header in memory, which is why the next Attach can pass true and succeed
    // on the same region.
    EXPECT_TRUE(cache.Detach());
    EXPECT_TRUE(cache.Attach(region.data(), KY_FILE_CACHE_MIN, true));
    cache.Detach();
    uint32_t wrongSize = KY_FILE_CACHE_MIN - 14;
    // Overwrites the four bytes at offset 4 of a header that was accepted a moment ago. That one
    // wrong field must be enough to have the region refused.
    memcpy(region.data() + 4, &wrongSize, 4);
    EXPECT_FALSE(cache.Attach(region.data(), KY_FILE_CACHE_MIN, true));
    uint8_t* data = nullptr;
    uint32_t len = 9;
    // The last Attach failed, so the object holds no region, and each operation must report
    // failure instead of touching memory.
    EXPECT_FALSE(cache.Find("mscp", "a", &data, &len));  // detached
    EXPECT_FALSE(cache.Write("mscp", "a", region.data(), 1));
    EXPECT_FALSE(cache.Clear());
}

// One named case of the cache test. It is handed a region that was just attached, so its free-byte
// sums can start from kData.
struct CacheScenario {
    const char* what;
    std::function<void(CacheRegion&)> run;
};

TEST_F(TokenBaseTest, FileCacheScenarios)
{
    // Some scenarios capture these strings by reference. That holds because the loop below runs
    // them before this function returns.
    std::string s200(200, 'a'), s100(100, 'b'), s300(300, 'c');
    std::vector<CacheScenario> scenarios = {
        {"write and find", [](CacheRegion& c) {
             EXPECT_TRUE(c.Write("mscp", "cmapfile", "abc"));
             EXPECT_EQ(c.Find("mscp", "cmapfile"), "abc");
             EXPECT_TRUE(c.Write(nullptr, "cardid", "id"));
             EXPECT_EQ(c.Find(nullptr, "cardid"), "id");
             // "abc" costs 3 + 26 = 29 bytes and "id" 2 + 26 = 28, so 57 bytes are gone. The
             // directory adds nothing, as the key field has a fixed size.
             EXPECT_EQ(c.FreeBytes(), kData - (3 + 26) - (2 + 26));
         }},
        {"smaller data reuses the record", [&](CacheRegion& c) {
             EXPECT_TRUE(c.Write("d", "f", s200));
             EXPECT_TRUE(c.Write("d", "g", "x"));
             // The 100 bytes fit the 200 the record was made with, so it is rewritten in place and
             // "d/g" behind it does not move.
             EXPECT_TRUE(c.Write("d", "f", s100));
             EXPECT_EQ(c.Find("d", "f"), s100);
             uint32_t cap;
             // The first record starts at offset 12, after the header, and its capacity follows
             // the 18-byte key field, hence 12 + 18.
             memcpy(&cap, c.bytes.data() + 12 + 18, 4);
             EXPECT_EQ(cap, 200u);  // capacity stays
             // The space is charged by capacity, not by the present length: 226 bytes for "d/f"
             // and 27 for "d/g", although "d/f" now holds only 100.
             EXPECT_EQ(c.FreeBytes(), kData - (200 + 26) - (1 + 26));
         }},
        {"larger data moves the record to the end", [&](CacheRegion& c) {
             EXPECT_TRUE(c.Write("d", "f", s200));
             EXPECT_TRUE(c.Write("d", "g", "x"));
             // 300 bytes exceed the capacity of 200, so the old record is taken out, the ones
             // behind it close the gap, and a new record is added at the end.
             EXPECT_TRUE(c.Write("d", "f", s300));
             EXPECT_EQ(c.Find("d", "f"), s300);
             EXPECT_EQ(c.Find("d", "g"), "x");
             EXPECT_EQ(std::string(reinterpret_cast<char*>(c.bytes.data() + 12)), "d/g");  // g moved down
             // The old 226 bytes came back before the new 326 were taken; a leftover record would
             // make this figure too small.
             EXPECT_EQ(c.FreeBytes(), kData - (300 + 26) - (1 + 26));
         }},
        {"keys of 18 characters or more are never cached", [](CacheRegion& c) {
             // The key is directory, slash and name: "dir/" is 4 characters and the name 13, in
             // all 17. With the ending zero that fills the 18-byte field exactly.
             EXPECT_TRUE(c.Write("dir", "1234567890123", "x"));     // 17 characters
             EXPECT_FALSE(c.Write("dir", "12345678901234", "x"));   // 18
             EXPECT_FALSE(c.Write(nullptr, "", "x"));
             EXPECT_FALSE(c.Write(nullptr, nullptr, "x"));
         }},
        {"remove and remove by prefix", [](CacheRegion& c) {
             EXPECT_TRUE(c.Write("a", "1", "one"));
             EXPECT_TRUE(c.Write("b", "2", "two"));
             EXPECT_TRUE(c.Write("a", "3", "three"));
             EXPECT_TRUE(c.Write(nullptr, "4", "four"));
             // Removing asks that the file be absent afterwards, so a name that was not cached
             // counts as success.
             EXPECT_TRUE(c.cache.Remove("b", "9"));  // none: still true
             // The slash belongs to the prefix, so it names one directory. The two matching
             // records have another between them, so the walk must go on correctly after it closes
             // a gap.
             EXPECT_TRUE(c.cache.RemoveByPrefix("a/"));
             EXPECT_EQ(c.Find("a", "1"), "<miss>");
             EXPECT_EQ(c.Find("a", "3"), "<miss>");
             EXPECT_EQ(c.Find("b", "2"), "two");
             EXPECT_EQ(c.Find(nullptr, "4"), "four");
             EXPECT_TRUE(c.cache.RemoveByPrefix(nullptr));  // "/": the root's files
             EXPECT_EQ(c.Find(nullptr, "4"), "<miss>");
             EXPECT_TRUE(c.cache.Remove("b", "2"));
             // With the last record gone the count is back at its starting value, so no removal
             // lost or gained a byte.
             EXPECT_EQ(c.FreeBytes(), kData);
         }},
        {"a full cache refuses and clear empties it", [](CacheRegion& c) {
             // The largest file that fits: its data and the 26 bytes of its record use up kData,
             // leaving 0 free.
             std::string big(kData - 26, 'z');
             EXPECT_TRUE(c.Write("d", "big", big));
             EXPECT_EQ(c.FreeBytes(), 0u);
             // Even an empty file needs 26 bytes for its record. The refusal must leave the file
             // already cached as it was.
             EXPECT_FALSE(c.Write("d", "more", ""));
             EXPECT_EQ(c.Find("d", "big"), big);
             EXPECT_TRUE(c.cache.Clear());
             EXPECT_EQ(c.FreeBytes(), kData);
             EXPECT_EQ(c.Find("d", "big"), "<miss>");
         }},
        {"a damaged header or record is never walked past the region", [](CacheRegion& c) {
             EXPECT_TRUE(c.Write("d", "f", "abc"));
             // In 32 bits this capacity plus the 26 bytes of a record wraps round to 10, which
             // would pass a careless bounds check. The walk has to notice that the record reaches
             // beyond the used part.
             uint32_t hugeCapacity = 0xFFFFFFF0;
             memcpy(c.bytes.data() + 12 + 18, &hugeCapacity, 4);
             EXPECT_EQ(c.Find("d", "f"), "<miss>");
             EXPECT_TRUE(c.Write("d", "g", "x"));  // appended after the used part
             // One more than an empty cache can have free, so the used size worked out from it
             // would be negative. From here both Write and Find must refuse, even for "d/g", which
             // was stored properly.
             uint32_t badFree = kData + 1;
             memcpy(c.bytes.data() + 8, &badFree, 4);
             EXPECT_FALSE(c.Write("d", "h", "x"));
             EXPECT_EQ(c.Find("d", "g"), "<miss>");
         }},
    };
    // Each scenario gets its own region, so the damage or the full cache of one does not reach the
    // next.
    for (const CacheScenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        CacheRegion c;
        ASSERT_TRUE(c.cache.Attach(c.bytes.data(), uint32_t(c.bytes.size()), false));
        s.run(c);
    }
}

// ---- helpers ----

TEST_F(TokenBaseTest, UtilTables)
{
    // The name gives the key spec, "kxc" for 1 and "ksc" for 2, and then the index as two hex
    // digits in either case. Missing digits, a digit that is not hex, and another prefix are
    // refused.
    struct { const char* name; bool ok; uint32_t spec; uint8_t index; } names[] = {
        {"ksc00", true, 2, 0x00}, {"kxc1f", true, 1, 0x1F}, {"kxcA0", true, 1, 0xA0},
        {"ksc", false, 0, 0}, {"kscg1", false, 0, 0}, {"abc01", false, 0, 0}, {"k", false, 0, 0},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        uint32_t spec = 0;
        uint8_t index = 0;
        EXPECT_EQ(CMiniUtil::ParseKeyFileName(n.name, &spec, &index), n.ok);
        if (n.ok) {
            EXPECT_EQ(spec, n.spec);
            EXPECT_EQ(index, n.index);
        }
    }
    char file[16];
    // The reverse of the parsing above: spec 2 gives "ksc", and the index is written as two
    // lower-case hex digits with a leading zero, so 0x0A becomes "0a".
    CMiniUtil::CertFileName(0x0A, 2, file, sizeof file);
    EXPECT_STREQ(file, "ksc0a");
    CMiniUtil::CertFileName(3, 1, file, sizeof file);
    EXPECT_STREQ(file, "kxc03");
    for (uint32_t spec : {0x04000001u, 0x08000001u, 0x0C000001u, 0x10000001u, 0x01000103u, 0x01800104u, 0x02090105u})
        EXPECT_TRUE(CMiniUtil::IsSupportedAlgSpec(spec));
    EXPECT_FALSE(CMiniUtil::IsSupportedAlgSpec(0x02000002u));
    // Q_PivGenerateKey numbers these from 1: the order is part of that export.
    size_t count = 0;
    const uint32_t* specs = CMiniUtil::AlgSpecs(&count);
    EXPECT_EQ(std::vector<uint32_t>(specs, specs + count),
              (std::vector<uint32_t>{0x04000001u, 0x08000001u, 0x0C000001u, 0x10000001u, 0x01000103u, 0x01800104u,
                                     0x02090105u}));
    // For the curves the size cannot simply be eight times the length: 66 bytes would give 528
    // bits for type 261, where 521 is right. A type that is not known gives 0.
    KyKeyBlob key{};
    struct { uint32_t type, len, bits; } keys[] = {{1, 256, 2048}, {2, 32, 256}, {259, 32, 256}, {260, 48, 384},
                                                   {261, 66, 521}, {7, 32, 0}};
    for (const auto& k : keys) {
        key.keyType = k.type;
        key.keyLen = k.len;
        EXPECT_EQ(CMiniUtil::KeyBits(&key), k.bits);
    }
    char dest[33];
    // The 40 characters are cut to the 32 that fit beside the ending zero, and the cut copy still
    // counts as success; only a null source is refused.
    EXPECT_TRUE(CMiniUtil::KyStrNCopy(dest, "0123456789012345678901234567890123456789"));
    EXPECT_EQ(strlen(dest), 32u);
    EXPECT_FALSE(CMiniUtil::KyStrNCopy(dest, nullptr));
    // These are strings of 16-bit units. The result is exactly -1, 0 or 1, and a string that is
    // the beginning of another sorts before it.
    const uint16_t a[] = {'a', 'b', 0}, b[] = {'a', 'c', 0}, ab[] = {'a', 0};
    EXPECT_EQ(CMiniUtil::WcsCompare(a, b), -1);
    EXPECT_EQ(CMiniUtil::WcsCompare(b, a), 1);
    EXPECT_EQ(CMiniUtil::WcsCompare(a, a), 0);
    EXPECT_EQ(CMiniUtil::WcsCompare(ab, a), -1);
}

// The encoded block, signed with the raw private operation, verifies with
// OpenSSL's own PSS check.
TEST_F(TokenBaseTest, EncodePssVerifiesWithOpenSsl)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ASSERT_NE(pkey, nullptr);
    const uint8_t message[] = "the data to sign";
    uint8_t mHash[32];
    // The size includes the string's ending zero. That does no harm, since signing and verifying
    // both start from this one hash.
    ASSERT_EQ(KyHash(kSha256, message, sizeof message, mHash), 32);
    uint8_t em[256];
    ASSERT_EQ(CMiniUtil::EncodePss(32, 32, 256, kSha256, mHash, em), 0u);
    EXPECT_EQ(em[255], 0xBC);
    // The top bit must be clear because PSS encodes into one bit less than the modulus, 2047 here.
    // It also keeps the block, read as a number, below the modulus.
    EXPECT_EQ(em[0] & 0x80, 0);

    EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(sign), 1);
    // No padding makes OpenSSL apply the bare RSA operation to the block. The input must then be
    // as long as the modulus, 256 bytes, and any padding added here would hide errors in ours.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sign, RSA_NO_PADDING), 1);
    uint8_t sig[256];
    size_t sigLen = sizeof sig;
    ASSERT_EQ(EVP_PKEY_sign(sign, sig, &sigLen, em, sizeof em), 1);
    EVP_PKEY_CTX_free(sign);

    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256()), 1);
    // Fixes the salt at the 32 bytes EncodePss was asked for, so a salt of another length fails
    // the check.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(verify, 32), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify, sig, sigLen, mHash, sizeof mHash), 1);
    // One flipped bit of the hash must make the same signature fail, which shows that the success
    // above depended on the message.
    mHash[0] ^= 1;
    EXPECT_NE(EVP_PKEY_verify(verify, sig, sigLen, mHash, sizeof mHash), 1);
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(pkey);

    EXPECT_EQ(CMiniUtil::EncodePss(32, 32, 65, kSha256, mHash, em), KY_ERR_INVALID_ARG);  // emLen < hLen + sLen + 2
    EXPECT_EQ(CMiniUtil::EncodePss(32, 20, 256, kSha256, mHash, em), KY_ERR_INVALID_ARG);  // hLen of another hash
}

// ---- the token and its shared block ----

struct Recorder {
    // Static because the callback is a plain function with no object behind it. The events of all
    // tokens in the process gather here, so a test clears the list before the step it looks at.
    static std::vector<uint32_t> events;
    static uint32_t Callback(IMiniToken* token, uint32_t event)
    {
        events.push_back(event);
        // The callback gives up one reference on the token it was handed, so whoever calls it must
        // have taken one for it.
        token->Release();
        return 0;
    }
};
std::vector<uint32_t> Recorder::events;

// Makes a token with one reference and connects it. The KyRef built from the result adds no
// reference of its own, so the AddRef here is the one it holds. A null callback gives a token that
// reports to nobody.
TestToken* Connect(FakeDevice* device, PFN_MINI_EVENT_CALLBACK cb = Recorder::Callback)
{
    auto* t = static_cast<TestToken*>(TestToken::Make());
    t->AddRef();
    EXPECT_EQ(t->Connect(device, cb), 0u);
    return t;
}

TEST_F(TokenBaseTest, ObjectIdsAndReferences)
{
    KyRef<FakeDevice> a(new FakeDevice("A")), b(new FakeDevice("B"));
    a->AddRef();
    b->AddRef();
    EXPECT_GT(b->GetObjectId(), a->GetObjectId());
    // A new object starts at 0 and KyRef does not raise it: the AddRef above made 1, this one
    // makes 2, and the Release takes it back to 1.
    EXPECT_EQ(a->AddRef(), 2u);
    EXPECT_EQ(a->Release(), 1u);
}

TEST_F(TokenBaseTest, ChangesOfOneTokenReachTheOther)
{
    // A serial with a slash and a control character, so the connects below also depend on both
    // being replaced in the block's name.
    TestToken::serial = "SER/1\x01";
    KyRef<FakeDevice> dev(new FakeDevice("Reader 0"));
    dev->AddRef();
    KyRef<TestToken> writer(Connect(dev.get(), nullptr)), reader(Connect(dev.get()));
    Recorder::events.clear();
    EXPECT_EQ(reader->DetectDataChange(), 0u);
    EXPECT_TRUE(Recorder::events.empty());  // nothing pending at first
    ASSERT_EQ(writer->Raise(KY_EVENT_LABEL), 0u);
    ASSERT_EQ(writer->Raise(KY_EVENT_OBJECTS), 0u);
    ASSERT_EQ(writer->Raise(KY_EVENT_OBJECTS), 0u);
    EXPECT_EQ(reader->DetectDataChange(), 0u);
    // Three raises give two events. The reader finds that a kind of change has happened since it
    // last looked, not how often, so the two object changes arrive as one.
    EXPECT_EQ(Recorder::events, (std::vector<uint32_t>{KY_EVENT_LABEL, KY_EVENT_OBJECTS}));
    EXPECT_EQ(dev->depth(), 0);  // the lock DetectDataChange took is given back
    Recorder::events.clear();
    // Sets the five bits from 0x10 to 0x100 at once. They are reported one by one in a fixed order
    // that is not the numeric one: 0x80 comes before 0x40.
    ASSERT_EQ(writer->Raise(0x1F0), 0u);
    EXPECT_EQ(reader->DetectDataChange(), 0u);
    EXPECT_EQ(Recorder::events, (std::vector<uint32_t>{0x10, 0x20, 0x80, 0x40, 0x100}));
    // The writer sees its own changes too, at its next lock.
    bool locked = false;
    // The writer has no callback, so working through its own changes must manage without one and
    // still leave the lock depth balanced.
    EXPECT_EQ(writer->Lock(&locked, 0xFFFFFFFF), 0u);
    EXPECT_EQ(writer->Unlock(locked), 0u);
    EXPECT_EQ(dev->depth(), 0);
    TestToken::serial.clear();
}

// The holder used from outside a token gives the token lock back at its end,
// also when an exception leaves its scope, and gives nothing back when the
// lock failed; Disconnect leaves the device lock as it found it.
TEST_F(TokenBaseTest, OutsideHolderAndDisconnectGiveTheLocksBack)
{
    KyRef<FakeDevice> dev(new FakeDevice("Reader H"));
    dev->AddRef();
    KyRef<TestToken> t(Connect(dev.get(), nullptr));
    {
        CTokenHolder hold(t.get());
        ASSERT_EQ(hold.Result(), 0u);
        EXPECT_EQ(dev->depth(), 1);
    }
    EXPECT_EQ(dev->depth(), 0);
    EXPECT_THROW(
        [&] {
            CTokenHolder hold(t.get());
            throw std::runtime_error("operation failed");
        }(),
        std::runtime_error);
    EXPECT_EQ(dev->depth(), 0);
    // Makes the device refuse the lock, so the next holder is built without one.
    dev->gone = true;
    {
        CTokenHolder hold(t.get());
        EXPECT_NE(hold.Result(), 0u);
    }
    // Had the failed holder unlocked anyway, the depth would no longer be 0.
    EXPECT_EQ(dev->depth(), 0);
    dev->gone = false;
    // Done with the device present again, since Disconnect needs its lock and must give it back.
    EXPECT_EQ(t->Disconnect(), 0u);
    EXPECT_EQ(dev->depth(), 0);
}

TEST_F(TokenBaseTest, TokenWithoutDeviceReportsNoDevice)
{
    KyRef<TestToken> t(static_cast<TestToken*>(TestToken::Make()));
    t->AddRef();
    bool locked = false;
    // The token was made but never connected, so there is no device whose lock could be taken.
    EXPECT_EQ(t->Lock(&locked, 0), KY_ERR_NO_DEVICE);
    EXPECT_EQ(t->Unlock(true), KY_ERR_NO_DEVICE);
    EXPECT_EQ(t->DetectDataChange(), KY_ERR_NO_DEVICE);
    // The flag says whether there is a lock to give back. With false there is nothing to do, so
    // this succeeds without a device, while true above needs one.
    EXPECT_EQ(t->Unlock(false), 0u);
    EXPECT_EQ(t->AuthPin(2, nullptr, 0), KY_ERR_NOT_SUPPORTED);  // the one answer of absent operations
    EXPECT_EQ(t->CntList(nullptr, nullptr), KY_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(t->IsBiometricsEnabled());
    // A token whose card is gone reports the lock failure and calls nobody.
    KyRef<FakeDevice> dev(new FakeDevice("Reader 9"));
    dev->AddRef();
    KyRef<TestToken> c(Connect(dev.get()));
    Recorder::events.clear();
    dev->gone = true;
    EXPECT_NE(c->DetectDataChange(), 0u);
    EXPECT_TRUE(Recorder::events.empty());
}

TEST_F(TokenBaseTest, ShmNameReplacesSeparatorsAndBoundsTheSerial)
{
    char name[260];
    // Slash, backslash, the control character and 0x7F each become one underscore, so the length
    // stays the same and the name ends in two of them.
    ASSERT_EQ(TokenShmName("MDPivToken_%08x_%s", "AB/C\\D\x01\x7F", name, sizeof name), 0u);
    EXPECT_STREQ(name, "MDPivToken_01010001_AB_C_D__");
    std::string longSerial(300, 'S');
    ASSERT_EQ(TokenShmName("MDToken_%08x_%s", longSerial.c_str(), name, sizeof name), 0u);
    // Of the 300 characters 64 are kept: the 17 before the serial and these make 81, well inside
    // the buffer.
    EXPECT_EQ(strlen(name), strlen("MDToken_01010001_") + 64);
}

TEST_F(TokenBaseTest, SharedBlockInTwoProcesses)
{
    TestToken::serial = "PROC-SERIAL";
    // The child processes below make their own device with this same name. Under another reader
    // name the block would be started afresh and the marker lost.
    KyRef<FakeDevice> dev(new FakeDevice("Shared Reader 00 00"));
    dev->AddRef();
    KyRef<TestToken> mine(Connect(dev.get(), nullptr));
    PivTokenShm* block = reinterpret_cast<PivTokenShm*>(mine->Block());
    block->containerCount = 5;  // a marker that survives only a reuse
    // Does two things for the next step: its unlock renews the time stamp, which starts the 3000
    // ms, and it leaves a change in the block that a newcomer must not report.
    ASSERT_EQ(mine->Raise(KY_EVENT_PIN), 0u);

    // Within 3000 ms of the last unlock the other process reuses the block
    // and starts with nothing pending.
    std::string reuse = pivtest::InChild([](const std::function<void()>&) {
        KyRef<FakeDevice> d(new FakeDevice("Shared Reader 00 00"));
        d->AddRef();
        KyRef<TestToken> t(Connect(d.get()));
        Recorder::events.clear();
        t->DetectDataChange();
        auto* b = reinterpret_cast<PivTokenShm*>(t->Block());
        return std::to_string(b->containerCount) + "/" + std::to_string(Recorder::events.size());
    });
    // 5 is the marker, so the block was reused. 0 events shows that a new token takes the counters
    // as it finds them and reports only later changes.
    EXPECT_EQ(reuse, "5/0");

    // Changes in this process reach the other one once each, in the fixed order.
    int step = 0;
    // The two sides take turns: at each sync the child waits while the second function runs here,
    // so every Raise is complete before the child looks.
    std::string events = pivtest::InChild(
        [](const std::function<void()>& sync) {
            KyRef<FakeDevice> d(new FakeDevice("Shared Reader 00 00"));
            d->AddRef();
            KyRef<TestToken> t(Connect(d.get()));
            sync();  // the first process changes the label and writes two files
            Recorder::events.clear();
            t->DetectDataChange();
            std::string s;
            for (uint32_t e : Recorder::events) s += std::to_string(e) + " ";
            sync();  // the first process raises every kind of change
            Recorder::events.clear();
            t->DetectDataChange();
            for (uint32_t e : Recorder::events) s += std::to_string(e) + " ";
            return s + "depth " + std::to_string(d->depth());
        },
        [&] {
            if (step++ == 0) {
                mine->Raise(KY_EVENT_LABEL);
                mine->Raise(KY_EVENT_OBJECTS);
                mine->Raise(KY_EVENT_OBJECTS);
            } else {
                mine->Raise(KY_EVENT_LOGOUT | KY_EVENT_OBJECTS | KY_EVENT_PIN | KY_EVENT_LABEL | KY_EVENT_PERSONALIZED);
            }
        });
    // "32 64" comes from the first turn, where two object changes count once. The other five
    // numbers come from the second and add up to 496, which is 0x1F0.
    EXPECT_EQ(events, "32 64 16 32 128 64 256 depth 0");

    // A block nobody unlocked for more than 3000 ms is re-initialised; its
    // counters keep their values and raise nothing.
    block->header.events.accessStamp = KyGetTickCount64() - 4000;
    // Read before the child connects, to compare with what it finds. Resetting the counters would
    // look like a change to tokens that remember the old values.
    uint32_t pinCounter = block->header.events.counters[3];
    std::string reinit = pivtest::InChild([](const std::function<void()>&) {
        KyRef<FakeDevice> d(new FakeDevice("Shared Reader 00 00"));
        d->AddRef();
        KyRef<TestToken> t(Connect(d.get()));
        Recorder::events.clear();
        t->DetectDataChange();
        auto* b = reinterpret_cast<PivTokenShm*>(t->Block());
        return std::to_string(b->containerCount) + "/" + std::to_string(Recorder::events.size()) + "/" +
               std::to_string(b->header.events.counters[3]);
    });
    EXPECT_EQ(reinit, "0/0/" + std::to_string(pinCounter));
    // The child cleared the block in place. This process still has it mapped and sees the marker
    // gone without connecting again.
    EXPECT_EQ(block->containerCount, 0u);  // the same block, seen from here
    TestToken::serial.clear();
}

TEST_F(TokenBaseTest, BlockOfAnotherReaderIsReinitialised)
{
    TestToken::serial = "SAME-SERIAL";
    KyRef<FakeDevice> a(new FakeDevice("Reader A"));
    a->AddRef();
    KyRef<TestToken> first(Connect(a.get(), nullptr));
    auto* block = reinterpret_cast<PivTokenShm*>(first->Block());
    block->containerCount = 7;
    KyRef<FakeDevice> b(new FakeDevice("Reader B"));
    b->AddRef();
    KyRef<TestToken> second(Connect(b.get(), nullptr));
    // Both tokens share one block because the serial is the same, but the block records its
    // reader. Connecting through "Reader B" clears it, although it was in use a moment ago.
    EXPECT_EQ(block->containerCount, 0u);
    EXPECT_STREQ(block->header.deviceName, "Reader B");
    TestToken::serial.clear();
}


// A block named by the card itself: each reader's card-event count is kept
// apart, so the readers that show one card share its block, and only the
// card leaving a reader re-initialises it.
TEST_F(TokenBaseTest, OneCardHasOneBlockOnEveryReader)
{
    TestToken::serial = "ONE-CARD";
    TestToken::oneCardBlock = true;
    struct Step {
        const char* reader;
        int events;
        uint32_t marker;  // containerCount found after the connect
    };
    // Counts are compared only with the earlier count of the same reader: 9 on the NFC reader does
    // not clash with 5 on the key reader. Only the last step differs from its own reader's count,
    // 6 after 5, and finds the marker cleared.
    const Step steps[] = {
        {"Key Reader", 5, 7},  // the first connect; 7 is put in after it
        {"NFC Reader", 9, 7},  // the same card on the other reader
        {"Key Reader", 5, 7},  // and back
        {"NFC Reader", 9, 7},
        {"Key Reader", 6, 0},  // the card left the key reader and came back
    };
    // Holds on to every token until the end of the test, so each step connects while the earlier
    // tokens are still attached to the block.
    std::vector<std::unique_ptr<KyRef<TestToken>>> held;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        KyRef<FakeDevice> dev(new FakeDevice(steps[i].reader));
        dev->AddRef();
        dev->cardEvents = steps[i].events;
        held.push_back(std::make_unique<KyRef<TestToken>>(Connect(dev.get(), nullptr)));
        TestToken* token = held.back()->get();
        ASSERT_NE(token, nullptr);
        auto* block = reinterpret_cast<PivTokenShm*>(token->Block());
        if (i == 0) block->containerCount = 7;
        EXPECT_EQ(block->containerCount, steps[i].marker);
    }
    TestToken::oneCardBlock = false;
    TestToken::serial.clear();
}

// A block nobody unlocked for more than 3000 ms is re-initialised; when the
// card never left the reader since, what the block held of it is kept for
// the token class to check, else it starts afresh.
TEST_F(TokenBaseTest, AnOldBlockKeepsItsContentOnlyForACardThatStayed)
{
    TestToken::serial = "STAYED-CARD";
    TestToken::oneCardBlock = true;
    // The first token connects at eventsThen and the second at eventsNow. Only equal counts prove
    // that the card stayed; -1 stands for a reader that has no count, and is treated like a
    // change.
    const struct {
        const char* what;
        int eventsThen, eventsNow;
        bool kept;
    } cases[] = {
        {"the card stayed", 3, 3, true},
        {"the card left and came back", 3, 4, false},
        {"the reader cannot tell", 3, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KyRef<FakeDevice> dev(new FakeDevice("Aged Reader"));
        dev->AddRef();
        dev->cardEvents = c.eventsThen;
        KyRef<TestToken> first(Connect(dev.get(), nullptr));
        ASSERT_NE(first.get(), nullptr);
        auto* block = reinterpret_cast<PivTokenShm*>(first->Block());
        // Each case plants its own values after the first connect, so it does not matter what the
        // case before left in the block.
        block->containerCount = 9;
        block->logins[0].processId = 1;
        // Raises the counter directly in the block, so that it holds a value which is not 0 and
        // which a cleared block could not show by chance.
        const uint32_t pinCounter = ++block->header.events.counters[3];
        // Sets the last unlock 4000 ms back, beyond the limit of 3000, so the test need not wait.
        block->header.events.accessStamp = KyGetTickCount64() - 4000;
        // A second device object with the same reader name, so that only the age of the block and
        // the event count can decide.
        KyRef<FakeDevice> again(new FakeDevice("Aged Reader"));
        again->AddRef();
        again->cardEvents = c.eventsNow;
        KyRef<TestToken> second(Connect(again.get(), nullptr));
        ASSERT_NE(second.get(), nullptr);
        // The token must report whether the content was kept, because a token class has to check
        // old content against the card before it uses it.
        EXPECT_EQ(second->ContentKept(), c.kept);
        EXPECT_EQ(block->containerCount, c.kept ? 9u : 0u);
        EXPECT_EQ(block->logins[0].processId, c.kept ? 1u : 0u);
        EXPECT_EQ(block->header.events.counters[3], pinCounter) << "the counters always stay";
    }
    TestToken::oneCardBlock = false;
    TestToken::serial.clear();
}

}  // namespace
