// The file-system token's containers, keys, session keys and PKCS#11 object
// files against the simulated key's file-system card over a private pcscd.
// Keys made on the card and keys imported from OpenSSL sign, decrypt and
// agree as OpenSSL checks them; container bookkeeping follows the card.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KySymm.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MiniResult.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XCosApdu.h"
#include "XToken/XToken.h"
#include "XToken/XTokenObj.h"
#include "WireLog.h"
#include "ReaderDevice.h"
#include "FramedCalls.h"
#include "LockDepthDevice.h"
#include "LogLines.h"

using namespace ViZevuDorera;
using Bytes = std::vector<uint8_t>;

namespace {

// SetUp formats every card with these two PINs, and the last step of the two-process test formats
// with them again. A test that changes the user PIN has to log in with its own new value
// afterwards.
const uint8_t kSoPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};

// Whatever is neither P-256 nor P-384 comes back as P-521, RSA included, so a caller must rule out
// RSA first. The strings are group names OpenSSL accepts, and they go to it unchanged.
const char* GroupOf(uint32_t keyType)
{
    return keyType == KY_CURVE_P256 ? "P-256" : keyType == KY_CURVE_P384 ? "P-384" : "P-521";
}

// An OpenSSL public key of a blob.
EVP_PKEY* PublicKey(const KyKeyBlob& key)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Both stay null for a curve key. BN_free accepts null, so the two kinds of key share one
    // clean-up at the end.
    BIGNUM *n = nullptr, *e = nullptr;
    // The builder keeps pointers to what is pushed and copies only in OSSL_PARAM_BLD_to_param. The
    // point therefore has to live outside the else branch, and n and e may be freed only after
    // that call.
    Bytes point;
    const char* type = "RSA";
    if (key.keyType == KY_KEYTYPE_RSA) {
        // For RSA keyLen is the modulus length in bytes, and the numbers are stored big-endian. A
        // 2048-bit key gives 256 bytes here.
        n = BN_bin2bn(key.u.rsa.n, int(key.keyLen), nullptr);
        e = BN_bin2bn(key.u.rsa.e, int(key.u.rsa.exponentLen), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "EC";
        // 0x04 marks an uncompressed point, followed by X and Y at full width. For P-256 that
        // makes 1 + 32 + 32 = 65 bytes.
        point.push_back(0x04);
        point.insert(point.end(), key.u.ecc.X, key.u.ecc.X + key.keyLen);
        point.insert(point.end(), key.u.ecc.Y, key.u.ecc.Y + key.keyLen);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, GroupOf(key.keyType), 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    // A refused key, such as a point off the curve, gives null after the same clean-up. Otherwise
    // the caller owns the result and frees it with EVP_PKEY_free.
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return pkey;
}

// A blob holding an OpenSSL key pair, for import.
KyKeyBlob BlobOf(EVP_PKEY* pkey, uint32_t keyType, uint32_t coordLen)
{
    KyKeyBlob key{};
    // Fetches one number from OpenSSL and writes it big-endian at exactly len bytes. BN_bn2binpad
    // fills with zeros on the left, so a private exponent that happens to be a byte shorter still
    // lines up with its field.
    auto put = [&](const char* name, uint8_t* out, int len) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
        BN_bn2binpad(bn, out, len);
        // Some of these numbers are private, so the temporary copy is wiped as it is freed.
        BN_clear_free(bn);
    };
    key.keyType = keyType;
    if (keyType == KY_KEYTYPE_RSA) {
        // For RSA this is the modulus length in bytes, and the primes and CRT values take half of
        // it. A 2048-bit key has n = 256 and 128 bytes for each of p, q, dp, dq and qinv.
        const int n = EVP_PKEY_get_size(pkey);
        key.keyLen = uint32_t(n);
        key.u.rsa.exponentLen = 4;
        put(OSSL_PKEY_PARAM_RSA_N, key.u.rsa.n, n);
        // The exponent is padded to the four bytes announced in exponentLen, so 65537 is stored as
        // 00 01 00 01.
        put(OSSL_PKEY_PARAM_RSA_E, key.u.rsa.e, 4);
        put(OSSL_PKEY_PARAM_RSA_D, key.u.rsa.d, n);
        put(OSSL_PKEY_PARAM_RSA_FACTOR1, key.u.rsa.p, n / 2);
        put(OSSL_PKEY_PARAM_RSA_FACTOR2, key.u.rsa.q, n / 2);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.u.rsa.dp, n / 2);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.u.rsa.dq, n / 2);
        put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.u.rsa.qinv, n / 2);
        return key;
    }
    key.keyLen = coordLen;
    // Room for the 0x04 marker and both coordinates. With 66-byte P-521 coordinates this is 133
    // bytes.
    Bytes point(1 + 2 * coordLen);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
    // A coordLen that does not belong to the key's curve shows up here, before the two copies
    // below split the point at the wrong place.
    EXPECT_EQ(len, point.size());
    memcpy(key.u.ecc.X, point.data() + 1, coordLen);
    memcpy(key.u.ecc.Y, point.data() + 1 + coordLen, coordLen);
    // The scalar is padded to the coordinate length too, since a random one can have leading zero
    // bytes that OpenSSL's number form drops.
    put(OSSL_PKEY_PARAM_PRIV_KEY, key.u.ecc.d, int(coordLen));
    return key;
}

// Gives the 32-byte digest itself. The signing calls and both verify helpers take a finished
// digest and do not hash the message again.
Bytes Sha256(const std::string& text)
{
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Checks a signature over a finished digest. The steps are chained through ok, so the first one
// that fails skips the rest and the context is still freed.
bool VerifyRsa(EVP_PKEY* key, int padding, const EVP_MD* md, const Bytes& digest, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // With a digest type, PKCS#1 padding is expected to hold a DigestInfo around the digest. With
    // md null OpenSSL compares the unpadded content directly with the 32 digest bytes, which is
    // the form the raw signing flag gives.
    if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    // The salt length can be set only once PSS padding is chosen. It has to equal the 32 that the
    // tests hand to CntRsaSign, or a good signature is turned down.
    if (ok && padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The token returns r and s joined at equal width, while OpenSSL verifies a DER sequence, so the
// signature is converted first.
bool VerifyEcdsa(EVP_PKEY* key, const Bytes& digest, const Bytes& rs)
{
    // Half of the buffer belongs to each number. A 132-byte P-521 signature splits into 66 and 66,
    // and the split is right only when the caller's buffer has exactly the signature's length.
    const uint32_t n = uint32_t(rs.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they
    // must not be freed here as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(n), nullptr), BN_bin2bn(rs.data() + n, int(n), nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the output itself. That buffer has to go back
    // through OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, size_t(len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// One row of the key matrix. In algSpec 0x02090105 the upper half 0x0209 is 521 bits and the lower
// half 0x0105 is the curve's type; 0x08000001 is RSA with 0x0800 = 2048 bits.
struct KeyCase {
    uint32_t algSpec;  // bits << 16 | KyKeyType
    bool imported;
    // Either XKEYSPEC_SIGNATURE or XKEYSPEC_EXCHANGE. Decryption and key agreement are tried on
    // exchange keys only.
    uint32_t spec;
};

// Builds the test's name from all three fields, as names within a suite must be unique. An
// imported P-256 signature key becomes P_256_Imported_Sign.
std::string CaseName(const ::testing::TestParamInfo<KeyCase>& info)
{
    const KeyCase& c = info.param;
    const uint32_t type = c.algSpec & 0xFFFF;
    std::string name = type == KY_KEYTYPE_RSA ? "Rsa" + std::to_string(c.algSpec >> 16) : GroupOf(type);
    // Test names may hold only letters, digits and underscores, so the dash of the curve names is
    // replaced.
    for (char& ch : name)
        if (ch == '-') ch = '_';
    name += c.imported ? "_Imported" : "_Generated";
    name += c.spec == XKEYSPEC_SIGNATURE ? "_Sign" : "_Exchange";
    return name;
}

// Gives each test its own simulated key with a freshly formatted token and the user logged in.
// Tests can therefore count on an empty container map and on index 0 for the first container they
// create.
class XTokenCntTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        // The configuration files read below belong to this simulated key, so it has to be running
        // before anything else is set up.
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        // Insert leaves an entry that is already there, so where both files hold a setting the
        // value from configPath wins.
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        ASSERT_EQ(pivtest::OpenDriverForAtr(conf_["reader.fs_atr"], &driver_), 0u);
        // This reference to the device is the fixture's own. Tests also hand it to other tokens,
        // wrappers and card sessions, and TearDown releases it once.
        device_ = pivtest::TakeReaderDevice(driver_, key_->fsReader());
        ASSERT_NE(device_, nullptr);
        // The token is reference counted. AddRef takes the reference that TearDown gives back with
        // Release, and no test deletes token_ directly.
        token_ = new CxToken;
        token_->AddRef();
        ASSERT_EQ(token_->Connect(device_, nullptr), 0u);
        ASSERT_EQ(token_->FormatDev("cnt", kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin), 0u);
        // Formatting has just set this PIN, so the login comes after it. Without the login,
        // deletions are answered with KY_ERR_SECURITY_STATUS, as DeleteWithoutLoginChangesNothing
        // shows.
        ASSERT_EQ(token_->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin), 0u);
    }
    // Runs even when SetUp stopped halfway, hence the null checks. It goes in the reverse order of
    // SetUp: the token before the device it talks through, then the driver, and the simulated key
    // last.
    void TearDown() override
    {
        if (token_) token_->Release();
        if (device_) device_->Release();
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }
    uint8_t Create(const char* name)
    {
        // 0xFF lies outside the indices 0 to 31, so a creation that fails without setting an index
        // cannot pass for a real container.
        uint8_t index = 0xFF;
        EXPECT_EQ(token_->CntCreate(name, &index, 0), 0u) << name;
        return index;
    }
    BlkCntInfoTag Info(uint8_t index)
    {
        // Zeroed first, so that a failed call leaves a description without keys rather than stack
        // content. The failure itself is reported, but the calling test goes on.
        BlkCntInfoTag info{};
        EXPECT_EQ(token_->CntGetInfo(index, &info), 0u);
        return info;
    }
    std::vector<uint8_t> List()
    {
        // One byte per container index, and 32 is the most the map holds. len goes in as the
        // capacity and comes back as the number of containers.
        uint8_t list[32];
        uint32_t len = sizeof list;
        EXPECT_EQ(token_->CntList(list, &len), 0u);
        return std::vector<uint8_t>(list, list + len);
    }

    // Owns the simulated card environment. It is reset last in TearDown, after everything that
    // talks to the card is closed.
    std::unique_ptr<kytest::SimkeyFixture> key_;
    // Settings of both configuration files merged. Tests that start another process take the
    // reader's ATR from here to open their own driver.
    std::map<std::string, std::string> conf_;
    DriverContext* driver_ = nullptr;
    IDevice* device_ = nullptr;
    CxToken* token_ = nullptr;
};

TEST_F(XTokenCntTest, CreateFindAndTheLimitsOfTheMap)
{
    EXPECT_EQ(Create("first"), 0u);
    uint8_t index = 0xFF;
    // Names are unique within the map, so a second container of the same name is refused and takes
    // no record.
    EXPECT_EQ(token_->CntCreate("first", &index, 0), KY_ERR_ALREADY_EXISTS);
    bool found = false;
    ASSERT_EQ(token_->CntFind("first", &found, &index), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0u);
    // Not finding a name is a normal answer: the call succeeds and only the found flag tells the
    // difference.
    ASSERT_EQ(token_->CntFind("other", &found, &index), 0u);
    EXPECT_FALSE(found);
    // Container 0 is taken by "first", so these 31 creations fill the indices 1 to 31. That makes
    // 32, and the next creation has no record to take.
    for (uint32_t i = 1; i < 32; ++i) EXPECT_EQ(Create(("c" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(List().size(), 32u);
    EXPECT_EQ(token_->CntCreate("c32", &index, 0), KY_ERR_NO_KEY_SLOT);
    // A freed record is the next one taken.
    ASSERT_EQ(token_->CntDelete(5, XCNT_DEL_ALL), 0u);
    EXPECT_EQ(Create("again"), 5u);
    BlkCntInfoTag info = Info(5);
    EXPECT_STREQ(info.m_szName, "again");
}

TEST_F(XTokenCntTest, ContainerMissingOnTheCardKeepsItsNameWithoutKeys)
{
    uint8_t index = Create("lost");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);
    // Bit 1 of the flags stands for the public half, bit 2 for the private half and bit 4 for a
    // certificate, so 3 means a complete pair without a certificate.
    EXPECT_EQ(Info(index).m_sigKey.m_u4Flags, 3u);
    // The minidriver's key-pair deletion removes the card's container and leaves the map.
    ASSERT_EQ(token_->MDCntDeleteKeyPair(index), 0u);
    ASSERT_EQ(token_->MDCntDeleteKeyPair(index), 0u);  // 6A91 now: still success
    BlkCntInfoTag info = Info(index);
    EXPECT_STREQ(info.m_szName, "lost");
    EXPECT_EQ(info.m_sigKey.m_u4Flags, 0u);
    EXPECT_EQ(info.m_exKey.m_u4Flags, 0u);
    // No container on the card: the card's own answer.
    EXPECT_EQ(token_->MDCntCheckKey(index, 0), KY_ERR_CARD_SW | 0x6A91);
}

// Both ways of deleting, the whole container and just its signature key, need the user's login.
// The refusal has to come before any change, so the list, the descriptor and the card are all
// checked afterwards.
TEST_F(XTokenCntTest, DeleteWithoutLoginChangesNothing)
{
    uint8_t index = Create("kept");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);
    ASSERT_EQ(token_->DeAuth(KY_PIN_ID_USER), 0u);
    EXPECT_EQ(token_->CntDelete(index, XCNT_DEL_ALL), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(token_->CntDelete(index, XCNT_DEL_KEY | XCNT_DEL_SIGNATURE), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(List(), std::vector<uint8_t>{index});
    EXPECT_EQ(Info(index).m_sigKey.m_u4Flags, 3u);
    EXPECT_EQ(token_->MDCntCheckKey(index, XKEYSPEC_SIGNATURE), 0u);
}

TEST_F(XTokenCntTest, DeleteFlagsTable)
{
    // The last three flags differ only in the bits that narrow the deletion: 0x0202 removes the
    // signature pair, 0x1202 only its public half and 0x2202 only its private half. The expected
    // descriptor is 3 without the deleted bits, so 3 - 1 = 2 and 3 - 2 = 1.
    struct Case {
        uint32_t flags;
        bool listed;           // the container is still in the map
        uint32_t sigFlags;     // the signature descriptor afterwards
        bool sizeKept;         // the record keeps the signature key's size
        bool typeFivePresent;  // Pkcs11CheckCntObject's key bit for the private key
        // The same key bit asked for the public key, whose object type is 4; the private key's
        // type is 5.
        bool typeFourPresent;
    } cases[] = {
        {0x1202, true, 2, true, true, false},   // public key only
        {0x2202, true, 1, true, false, true},   // private key only
        {0x1200, true, 3, true, true, true},    // no key spec: nothing
        {0x0202, true, 0, false, false, false}, // the pair
        {0x0303, false, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each row begins with an empty map, because the row before either removed its container
        // or deletes it at the end of the loop.
        uint8_t index = Create("table");
        KyKeyBlob pub;
        ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);
        ASSERT_EQ(token_->CntDelete(index, c.flags), 0u);
        std::vector<uint8_t> list = List();
        // The map holds at most this one container, so whether the list is empty tells whether the
        // container survived.
        ASSERT_EQ(!list.empty(), c.listed);
        if (!c.listed) {
            BlkCntInfoTag info;
            EXPECT_EQ(token_->CntGetInfo(index, &info), KY_ERR_NO_CONTAINER);
            continue;
        }
        EXPECT_EQ(Info(index).m_sigKey.m_u4Flags, c.sigFlags);
        // The container map is a file of up to 32 records of 86 bytes, read here as raw bytes.
        Bytes map(86 * 32);
        uint32_t len = uint32_t(map.size());
        ASSERT_EQ(token_->MDReadFile("mscp", "cmapfile", map.data(), &len), 0u);
        // The signature key's size in bits is kept low byte first at offset 82 of the record. A
        // 1024-bit key is stored as 00 04, and half a pair is enough to keep it.
        const uint16_t sigBits = uint16_t(map[86 * index + 82] | map[86 * index + 83] << 8);
        EXPECT_EQ(sigBits != 0, c.sizeKept) << sigBits;
        // The two results start at opposite values, so a call that leaves them untouched does not
        // match the answer for a key that is there without an object file.
        bool keyPresent = false, objectPresent = true;
        ASSERT_EQ(token_->Pkcs11CheckCntObject(index, XKEYSPEC_SIGNATURE, XOBJ_PRIVATE_KEY, &keyPresent, &objectPresent),
                  0u);
        EXPECT_EQ(keyPresent, c.typeFivePresent);
        EXPECT_FALSE(objectPresent);
        // The same question asked through an object id in place of index, key spec and type. Both
        // forms have to judge by the keys now on the card.
        ASSERT_EQ(token_->Pkcs11CheckCntObject(XObjId(XOBJ_PUBLIC_KEY, XKEYSPEC_SIGNATURE, index), &keyPresent,
                                               &objectPresent),
                  0u);
        EXPECT_EQ(keyPresent, c.typeFourPresent);
        ASSERT_EQ(token_->CntDelete(index, XCNT_DEL_ALL), 0u);
        EXPECT_TRUE(List().empty());
    }
}

TEST_F(XTokenCntTest, ObjectFilesNumberingAndIds)
{
    uint32_t id = 0;
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 4, &id), 0u);
    // The top byte of an id is the object's type and the low byte its number, so the first public
    // data object is 0x01000000.
    EXPECT_EQ(id, 0x01000000u);
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 4, &id), 0u);
    EXPECT_EQ(id, 0x01000001u);
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PRIVATE_DATA, 4, &id), 0u);
    // Numbers are counted per type. The first private object gets 00 although two public ones
    // exist, and the public count goes on at 02 afterwards.
    EXPECT_EQ(id, 0x02000000u);
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 4, &id), 0u);
    EXPECT_EQ(id, 0x01000002u);
    // A certificate belongs to a container and key spec, so this form of the call, which names
    // neither, refuses its type.
    EXPECT_EQ(token_->Pkcs11CreateObject(XOBJ_CERT, 4, &id), KY_ERR_INVALID_ARG);

    const uint8_t blob[4] = {1, 2, 3, 4};
    // Creating only reserves the file. Each object is written before the first listing, as a
    // listing removes files that were never written.
    for (uint32_t made : {0x01000000u, 0x01000001u, 0x02000000u, 0x01000002u})
        ASSERT_EQ(token_->Pkcs11WriteObject(made, blob, 4), 0u);
    uint32_t len = 0;
    // A null buffer asks only for the length. The value it returns is then the capacity for the
    // real read.
    ASSERT_EQ(token_->Pkcs11ReadObject(0x01000001, nullptr, &len), 0u);
    EXPECT_EQ(len, 4u);
    uint8_t back[4] = {};
    ASSERT_EQ(token_->Pkcs11ReadObject(0x01000001, back, &len), 0u);
    EXPECT_EQ(0, memcmp(back, blob, 4));

    uint32_t ids[16];
    // count goes in as the room in ids and comes back as the number found, so it is set to 16
    // again before each listing.
    uint32_t count = 16;
    ASSERT_EQ(token_->Pkcs11ListNonCntObject(false, ids, &count), 0u);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000, 0x01000001, 0x01000002}),
              std::vector<uint32_t>(ids, ids + count));
    count = 16;
    // The flag adds private objects to the listing: three public ones and one private make four.
    ASSERT_EQ(token_->Pkcs11ListNonCntObject(true, ids, &count), 0u);
    EXPECT_EQ(count, 4u);

    ASSERT_EQ(token_->Pkcs11DeleteObject(0x01000001), 0u);
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 4, &id), 0u);
    // The lowest free number is taken, so the gap at 01 is filled although 02 is still in use.
    EXPECT_EQ(id, 0x01000001u);
    // An object file whose write never ended holds no object: no read gives
    // it, no listing shows it, and the listing deletes it.
    uint8_t none[4] = {};
    len = sizeof none;
    EXPECT_EQ(token_->Pkcs11ReadObject(0x01000001, none, &len), KY_ERR_FILE_NOT_FOUND);
    count = 16;
    ASSERT_EQ(token_->Pkcs11ListNonCntObject(true, ids, &count), 0u);
    EXPECT_EQ((std::vector<uint32_t>{0x01000000, 0x01000002, 0x02000000}), std::vector<uint32_t>(ids, ids + count));
    // The listing above deleted the unfinished file, and asking only for its length gives the same
    // answer as reading it.
    EXPECT_EQ(token_->Pkcs11ReadObject(0x01000001, nullptr, &len), KY_ERR_FILE_NOT_FOUND);

    // Container objects: ids of the keys and certificate the card holds.
    uint8_t index = Create("objects");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    ASSERT_EQ(token_->Pkcs11CreateObject(index, XKEYSPEC_EXCHANGE, XOBJ_PRIVATE_KEY, 8, &id), 0u);
    // An id bound to a container also carries the key spec in its second lowest byte: type 5, spec
    // 1 for exchange, then the container's index.
    EXPECT_EQ(id, 0x05000100u | index);
    bool keyPresent = false, objectPresent = true;
    // The two answers are independent. The first tells whether the card holds the key, the second
    // whether a finished attribute file exists for it.
    ASSERT_EQ(token_->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
    EXPECT_TRUE(keyPresent);
    EXPECT_FALSE(objectPresent) << "made, not written yet";
    const uint8_t attributes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(token_->Pkcs11WriteObject(id, attributes, sizeof attributes), 0u);
    ASSERT_EQ(token_->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
    EXPECT_TRUE(objectPresent);
    count = 16;
    ASSERT_EQ(token_->Pkcs11ListCntObject(true, ids, &count), 0u);
    // Keys are listed because the card holds them: the public key appears although no attribute
    // file was made for it. Without private objects, in the next listing, only the public key
    // remains.
    EXPECT_EQ((std::vector<uint32_t>{0x04000100u | index, 0x05000100u | index}), std::vector<uint32_t>(ids, ids + count));
    count = 16;
    ASSERT_EQ(token_->Pkcs11ListCntObject(false, ids, &count), 0u);
    EXPECT_EQ((std::vector<uint32_t>{0x04000100u | index}), std::vector<uint32_t>(ids, ids + count));
    // A new key makes the old key's object files stale.
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    ASSERT_EQ(token_->Pkcs11CheckCntObject(id, &keyPresent, &objectPresent), 0u);
    EXPECT_FALSE(objectPresent);

    uint8_t cnt = 0, type = 0;
    uint32_t spec = 0;
    bool bound = false;
    // Type 1 is a free data object and has no key spec, so the 01 in its second lowest byte makes
    // the id malformed.
    EXPECT_EQ(token_->Pkcs11ParseObjectId(0x01000100, &cnt, &spec, &type, &bound), KY_ERR_INVALID_ARG);
    // Taken apart as type 3, spec 2 and container 3. Only the number is decoded: no container 3
    // exists in this test.
    ASSERT_EQ(token_->Pkcs11ParseObjectId(0x03000203, &cnt, &spec, &type, &bound), 0u);
    EXPECT_EQ(cnt, 3u);
    EXPECT_EQ(spec, 2u);
    EXPECT_EQ(type, 3u);
    EXPECT_TRUE(bound);
}

TEST_F(XTokenCntTest, ImportReplacesStaleObjectFiles)
{
    uint8_t index = Create("import");
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    KyKeyBlob blob = BlobOf(pkey, KY_CURVE_P256, 32);
    KyKeyBlob pub;
    // The container already has a generated signature key, so the import below has to replace a
    // key and not just fill an empty place.
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x01000103, &pub), 0u);
    uint32_t id = 0;
    ASSERT_EQ(token_->Pkcs11CreateObject(index, XKEYSPEC_SIGNATURE, XOBJ_PUBLIC_KEY, 8, &id), 0u);
    ASSERT_EQ(token_->Pkcs11CreateObject(index, XKEYSPEC_SIGNATURE, XOBJ_PRIVATE_KEY, 8, &id), 0u);
    ASSERT_EQ(token_->CntImportKeyPair(index, XKEYSPEC_SIGNATURE, &blob, 0), 0u);
    for (uint32_t type : {XOBJ_PUBLIC_KEY, XOBJ_PRIVATE_KEY}) {
        bool keyPresent = false, objectPresent = true;
        ASSERT_EQ(token_->Pkcs11CheckCntObject(index, XKEYSPEC_SIGNATURE, uint8_t(type), &keyPresent, &objectPresent),
                  0u);
        EXPECT_TRUE(keyPresent) << type;
        EXPECT_FALSE(objectPresent) << type;
    }
    ASSERT_EQ(token_->CntReadPubKey(index, XKEYSPEC_SIGNATURE, &pub), 0u);
    // The public half now on the card is the imported one. pub held the generated key until the
    // read above overwrote it.
    EXPECT_EQ(0, memcmp(pub.u.ecc.X, blob.u.ecc.X, 32));
    EVP_PKEY_free(pkey);
}

TEST_F(XTokenCntTest, CertificateFollowsItsKey)
{
    uint8_t index = Create("cert");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);
    Bytes cert(300);
    // The pattern wraps at 256, so the 300 bytes hold varied values and a shifted or cut
    // certificate does not compare equal.
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 3);
    // No exchange key: no place for its certificate.
    EXPECT_EQ(token_->CntWriteCert(index, XKEYSPEC_EXCHANGE, cert.data(), uint32_t(cert.size())), KY_ERR_FILE_NOT_FOUND);
    ASSERT_EQ(token_->CntWriteCert(index, XKEYSPEC_SIGNATURE, cert.data(), uint32_t(cert.size())), 0u);
    Bytes back(1024);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(token_->CntReadCert(index, XKEYSPEC_SIGNATURE, back.data(), &len), 0u);
    back.resize(len);
    EXPECT_EQ(back, cert);
    len = 1024;
    EXPECT_EQ(token_->CntReadCert(index, XKEYSPEC_EXCHANGE, back.data(), &len), KY_ERR_FILE_NOT_FOUND);
    BlkCntInfoTag info = Info(index);
    // The pair's 3 plus 4 for the certificate. The key length is in bytes, so 1024 bits are 128.
    EXPECT_EQ(info.m_sigKey.m_u4Flags, 7u);
    EXPECT_EQ(info.m_sigKey.m_u4CertLen, 300u);
    EXPECT_EQ(info.m_sigKey.m_u4KeyLen, 128u);

    uint32_t ids[8];
    uint32_t count = 8;
    ASSERT_EQ(token_->Pkcs11ListCntObject(false, ids, &count), 0u);
    // The certificate is a public object of type 3 and shares the key spec and index of its key,
    // here 2 for signature. It is listed after the public key.
    EXPECT_EQ((std::vector<uint32_t>{0x04000200u | index, 0x03000200u | index}), std::vector<uint32_t>(ids, ids + count));

    uint32_t found = 0;
    KyKeyBlob sign{}, exchange{};
    // This form finds out by itself which keys the container has. The result names the signature
    // key alone, and only the sign blob is compared.
    ASSERT_EQ(token_->CntReadPubKey(index, &found, &sign, &exchange), 0u);
    EXPECT_EQ(found, XKEYSPEC_SIGNATURE);
    EXPECT_EQ(0, memcmp(sign.u.rsa.n, pub.u.rsa.n, 128));

    ASSERT_EQ(token_->CntDelete(index, XCNT_DEL_CERT | XCNT_DEL_SIGNATURE), 0u);
    // Taking the certificate away clears bit 4 and leaves both halves of the key.
    EXPECT_EQ(Info(index).m_sigKey.m_u4Flags, 3u);
}

// Refused arguments answer before any command goes to the card.
TEST_F(XTokenCntTest, RefusalsSendNothing)
{
    // A plausible RSA blob, so that the import row is refused for its key spec and not for an
    // empty key.
    KyKeyBlob blob{};
    blob.keyType = KY_KEYTYPE_RSA;
    blob.keyLen = 128;
    uint8_t buf[256] = {1};
    uint32_t len = sizeof buf;
    uint32_t id = 0;
    uint64_t handle = 0;
    bool a = false, b = false;
    // Each row has one argument that must stop the call, with the error it gives. Among them,
    // 0x02000001 asks for 512-bit RSA (0x0200 = 512), and index 32 is one past the last container.
    struct Case {
        const char* what;
        KyResult expected;
        std::function<KyResult()> call;
    } cases[] = {
        {"CntGetInfo 32", KY_ERR_NO_CONTAINER, [&] { BlkCntInfoTag i; return token_->CntGetInfo(32, &i); }},
        {"CntDelete 32", KY_ERR_NO_CONTAINER, [&] { return token_->CntDelete(32, XCNT_DEL_ALL); }},
        {"CntDelete 0 flags", KY_ERR_NO_CONTAINER, [&] { return token_->CntDelete(0, 0); }},
        {"MDCntCheckKey 32", KY_ERR_NO_CONTAINER, [&] { return token_->MDCntCheckKey(32, 0); }},
        {"CntGenKeyPair spec 3", KY_ERR_INVALID_ARG, [&] { return token_->CntGenKeyPair(0, 3, 0x04000001, &blob); }},
        {"CntGenKeyPair alg", KY_ERR_INVALID_ARG, [&] { return token_->CntGenKeyPair(0, 2, 0x02000001, &blob); }},
        {"CntGenKeyPair 32", KY_ERR_NO_CONTAINER, [&] { return token_->CntGenKeyPair(32, 2, 0x04000001, &blob); }},
        {"GenTempKeyPair P-521", KY_ERR_INVALID_ARG, [&] { return token_->GenTempKeyPair(0x02090105, &blob); }},
        {"CntImportKeyPair spec 0", KY_ERR_INVALID_ARG, [&] { return token_->CntImportKeyPair(0, 0, &blob, 0); }},
        {"CntReadPubKey spec 3", KY_ERR_NO_CONTAINER, [&] { return token_->CntReadPubKey(0, 3, &blob); }},
        {"CntReadPubKey no blob", KY_ERR_NO_CONTAINER,
         [&] { uint32_t f; return token_->CntReadPubKey(0, &f, nullptr, nullptr); }},
        {"CntWriteCert empty", KY_ERR_INVALID_ARG, [&] { return token_->CntWriteCert(0, 2, buf, 0); }},
        {"CntRsaSign no data", KY_ERR_INVALID_ARG,
         [&] { return token_->CntRsaSign(0, 2, 0, 0, KY_HASH_SHA256, nullptr, 32, buf, &len); }},
        {"CntEccSign no hash", KY_ERR_INVALID_ARG, [&] { return token_->CntEccSign(0, 2, buf, 0, buf, &len); }},
        {"CntRsaDec no input", KY_ERR_INVALID_ARG, [&] { return token_->CntRsaDec(0, nullptr, 128, buf, &len); }},
        {"ECDH no peer", KY_ERR_INVALID_ARG, [&] { return token_->ECDH(0, nullptr, 64, buf, &len); }},
        {"ImportSessionKey 32", KY_ERR_INVALID_ARG,
         [&] { return token_->ImportSessionKey(32, 1, KY_SYMM_AES128, buf, 128, &handle); }},
        {"SKeyDecInit iv", KY_ERR_INVALID_ARG, [&] { return token_->SKeyDecInit(1, KY_SYMM_AES128, 1, nullptr, 16); }},
        {"SKeyDecFinal empty", KY_ERR_INVALID_ARG, [&] { return token_->SKeyDecFinal(1, buf, 0, buf); }},
        {"Pkcs11ReadObject type 8", KY_ERR_INVALID_ARG, [&] { return token_->Pkcs11ReadObject(0x08000000, buf, &len); }},
        {"Pkcs11DeleteObject type 0", KY_ERR_INVALID_ARG, [&] { return token_->Pkcs11DeleteObject(0x00000001); }},
        {"Pkcs11CreateObject type 4", KY_ERR_INVALID_ARG, [&] { return token_->Pkcs11CreateObject(4, 8, &id); }},
        {"Pkcs11CreateObject bound type 1", KY_ERR_INVALID_ARG,
         [&] { return token_->Pkcs11CreateObject(0, 2, 1, 8, &id); }},
        {"Pkcs11CreateObject bound len 0", KY_ERR_INVALID_ARG,
         [&] { return token_->Pkcs11CreateObject(0, 2, 5, 0, &id); }},
        {"Pkcs11CheckCntObject spec 0", KY_ERR_INVALID_ARG,
         [&] { return token_->Pkcs11CheckCntObject(0x04000001, &a, &b); }},
    };
    // Taking the commands also empties the record, so each call counts only what was sent since
    // the one before.
    auto sent = [&] { return int(pivtest::TakeSentApdus(*key_).size()); };
    // Throws away the commands SetUp sent while formatting and logging in. Otherwise the count
    // after the loop could not be 0.
    sent();
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(sent(), 0);
    // The log does see a command that is sent.
    uint32_t ids[8];
    uint32_t count = 8;
    ASSERT_EQ(token_->Pkcs11ListNonCntObject(false, ids, &count), 0u);
    // Without this step a command record that had stopped working would also give 0 above, and the
    // test would pass without having shown anything.
    EXPECT_GT(sent(), 0);
}

TEST_F(XTokenCntTest, TempKeyPairIsRsaOnly)
{
    KyKeyBlob pub;
    // The three curves the token does take for container keys are refused for a temporary pair:
    // P-256, P-384 and P-521.
    for (uint32_t spec : {0x01000103u, 0x01800104u, 0x02090105u}) EXPECT_EQ(token_->GenTempKeyPair(spec, &pub), KY_ERR_INVALID_ARG);
    ASSERT_EQ(token_->GenTempKeyPair(0x04000001, &pub), 0u);
    EXPECT_EQ(pub.keyType, KY_KEYTYPE_RSA);
    EXPECT_EQ(pub.keyLen, 128u);
}

TEST_F(XTokenCntTest, SessionKeyUnderTheExchangeKeyDecryptsAsOpensslEnc)
{
    uint8_t index = Create("session");
    KyKeyBlob exchange;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x08000001, &exchange), 0u);
    Bytes aes(16);
    for (size_t i = 0; i < aes.size(); ++i) aes[i] = uint8_t(0x30 + i);
    EVP_PKEY* pkey = PublicKey(exchange);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // PKCS#1 encryption gives one block of the modulus length, which is 2048 / 8 = 256 bytes.
    Bytes wrapped(256);
    size_t wrappedLen = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &wrappedLen, aes.data(), aes.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    Bytes cipher(48), iv(16);
    // Any bytes will do as ciphertext, since CBC turns every whole block into something. The 48
    // bytes are three AES blocks, and the expected text comes from OpenSSL rather than from a
    // known message.
    for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = uint8_t(i * 13 + 5);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = uint8_t(0xA0 + i);
    const std::string dir = key_->dir();
    const std::string cipherPath = dir + "/session.bin", plainPath = dir + "/session.out";
    pivtest::WriteFile(cipherPath, std::string(cipher.begin(), cipher.end()));
    // Sixteen bytes take 32 hex digits and a closing zero. Each snprintf below writes two digits
    // and a zero, and the next one overwrites that zero.
    char keyHex[33], ivHex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(keyHex + 2 * i, 3, "%02x", aes[i]);
        snprintf(ivHex + 2 * i, 3, "%02x", iv[i]);
    }
    // The openssl program decrypts the same bytes independently of the token. It needs -nopad
    // because the last block of arbitrary ciphertext would hardly ever end in valid padding and
    // the command would fail. The program has to be found through the path.
    const std::string cmd = std::string("openssl enc -d -aes-128-cbc -nopad -K ") + keyHex + " -iv " + ivHex +
                            " -in " + cipherPath + " -out " + plainPath;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string expected = pivtest::ReadFile(plainPath);

    uint64_t handle = 0;
    ASSERT_EQ(token_->ImportSessionKey(index, XKEYSPEC_EXCHANGE, KY_SYMM_AES128, wrapped.data(), uint32_t(wrappedLen),
                                       &handle),
              0u);
    ASSERT_EQ(token_->SKeyDecInit(handle, KY_SYMM_AES128, 1, iv.data(), 16), 0u);
    Bytes plain(48);
    // The first two blocks go through the update and the third through the final call, so the
    // result matches only if the chaining value is carried between them.
    ASSERT_EQ(token_->SKeyDecUpdate(handle, cipher.data(), 32, plain.data()), 0u);
    // The final call needs data of its own. The refusal does not end the session, and the correct
    // call that follows still finishes the decryption.
    EXPECT_EQ(token_->SKeyDecFinal(handle, nullptr, 0, plain.data() + 32), KY_ERR_INVALID_ARG);
    ASSERT_EQ(token_->SKeyDecFinal(handle, cipher.data() + 32, 16, plain.data() + 32), 0u);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
    ASSERT_EQ(token_->DestorySessionKey(handle), 0u);
}

// Text written into the log ring since the last drain.
std::string DrainLog(CKyShmLogger& reader)
{
    std::string all;
    static KyLogRecord rec;
    while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
    return all;
}

// Upper-case hex of the bytes, as a squashed log would show them.
std::string HexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half of the byte comes first, so 0xC3 gives "C3".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ImportSessionKey and CntRsaSign log the lengths of what they are given:
// the wrapped key, the session key inside it and the signature input (raw,
// DigestInfo and PSS) reach the log ring in no spelling.
TEST_F(XTokenCntTest, LogShowsLengthsNeverTheWrappedKeyOrTheInput)
{
    uint8_t index = Create("logged");
    KyKeyBlob exchange, signer;
    // One container gets both keys: the exchange key to unwrap the session key and the signature
    // key for the three signatures.
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x04000001, &exchange), 0u);
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &signer), 0u);
    Bytes aes(16);
    for (size_t i = 0; i < aes.size(); ++i) aes[i] = uint8_t(0xC3 ^ (i * 29));
    EVP_PKEY* pkey = PublicKey(exchange);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes wrapped(128);
    size_t wrappedLen = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &wrappedLen, aes.data(), aes.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    wrapped.resize(wrappedLen);
    // A raw input below the modulus, and a digest for the two padded forms.
    Bytes raw(128);
    // Raw RSA takes the input as a number that must be smaller than the modulus. The leading zero
    // byte ensures this whatever modulus the card generated.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i == 0 ? 0x00 : 0x5A ^ (i * 7));
    const Bytes digest = Sha256("logged message");

    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), KY_OK);
    // Empties the ring of what the set-up and key generation wrote, so the text examined later
    // comes from the calls under test.
    DrainLog(reader);
    uint64_t handle = 0;
    ASSERT_EQ(token_->ImportSessionKey(index, XKEYSPEC_EXCHANGE, KY_SYMM_AES128, wrapped.data(),
                                       uint32_t(wrapped.size()), &handle),
              0u);
    ASSERT_EQ(token_->DestorySessionKey(handle), 0u);
    // The raw form passes all 128 bytes of the modulus length, and the two padded forms pass the
    // 32-byte digest. Those are the two data lengths expected in the log.
    struct Form {
        uint32_t flags;
        const Bytes* input;
    } forms[] = {{XRSA_SIGN_RAW, &raw}, {0, &digest}, {XRSA_SIGN_PSS, &digest}};
    Bytes sig(128);
    for (const Form& f : forms) {
        uint32_t sigLen = uint32_t(sig.size());
        ASSERT_EQ(token_->CntRsaSign(index, XKEYSPEC_SIGNATURE, f.flags, 32, KY_HASH_SHA256, f.input->data(),
                                     uint32_t(f.input->size()), sig.data(), &sigLen),
                  0u)
            << f.flags;
    }
    const std::string text = DrainLog(reader);
    reader.Close();
    // The lines are there, with the lengths.
    EXPECT_NE(text.find("u4SKeyAlgId: " + std::to_string(KY_SYMM_AES128) + ", len: " +
                        std::to_string(wrapped.size())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("u4DataLen: 128"), std::string::npos) << text;
    EXPECT_NE(text.find("u4DataLen: 32"), std::string::npos) << text;
    std::string squashed;  // upper case, no separators: hex in any spacing
    // A dump written as "c3 de f9" or "C3:DE:F9" turns into C3DEF9 here, so one search covers
    // different separators and cases.
    for (char c : text)
        if (isalnum(static_cast<unsigned char>(c))) squashed += char(toupper(static_cast<unsigned char>(c)));
    // Each value is searched for whole and by its first and last twelve hex digits. Twelve digits
    // are six bytes, long enough not to appear by chance and short enough to catch a shortened
    // dump.
    for (const Bytes* secret : std::vector<const Bytes*>{&wrapped, &aes, &raw, &digest}) {
        const std::string hex = HexOf(*secret);
        SCOPED_TRACE(hex);
        EXPECT_EQ(squashed.find(hex), std::string::npos);
        EXPECT_EQ(squashed.find(hex.substr(0, 12)), std::string::npos);  // nor a leading part
        EXPECT_EQ(squashed.find(hex.substr(hex.size() - 12)), std::string::npos);  // nor the end
    }
}

// The frame of the token's operations: how deep each holds the card's lock,
// in how many transactions, and the enter and leave lines it writes (text
// and level), nested operations included.
TEST_F(XTokenCntTest, OperationsHoldTheLockAndLogTheirFrameAsPinned)
{
    pivtest::LogLines log;
    // Wraps the fixture's device and counts locks and transactions on the way through. The token
    // under test connects to this wrapper and not to device_, or nothing would be counted.
    KyRef<pivtest::LockDepthDevice> counted(new pivtest::LockDepthDevice(device_));
    counted->AddRef();
    KyRef<CxToken> t(new CxToken);
    t->AddRef();
    ASSERT_EQ(t->Connect(counted.get(), nullptr), 0u);
    // This token is separate from token_ and logs in by itself before it creates the container and
    // key that the calls below work on.
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin), 0u);
    uint8_t index = 0xFF;
    ASSERT_EQ(t->CntCreate("framed", &index, 0), 0u);
    KyKeyBlob pub;
    ASSERT_EQ(t->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);
    Bytes cert(300);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 5);
    // Shared by the reading calls. Each of them sets len to the buffer's size first, because the
    // call before has replaced it with the length it read.
    uint8_t buf[8192];
    uint32_t len = 0;
    const pivtest::FrameText frame("ViZevuDorera::CxToken::");
    auto enter = [&](const char* name) { return frame.Enter(name); };
    auto leave = [&](const char* name, KyResult r = KY_OK) { return frame.Leave(name, r); };
    // Each row holds the call, its result, the lock depth, the number of transactions and the
    // expected lines. The order matters: the certificate is written before it is read and deleted
    // last. A null argument is refused with the card never locked, while a second connect takes
    // the lock once before it is refused.
    const std::vector<pivtest::FramedCall> cases = {
        {"certificate import", [&] { return t->CntWriteCert(index, XKEYSPEC_SIGNATURE, cert.data(), 300); }, 0, 1, 1,
         {enter("CntWriteCert"), leave("CntWriteCert")}},
        {"certificate read", [&] { len = sizeof buf; return t->CntReadCert(index, XKEYSPEC_SIGNATURE, buf, &len); },
         0, 1, 1, {enter("CntReadCert"), leave("CntReadCert")}},
        {"container information", [&] { BlkCntInfoTag i{}; return t->CntGetInfo(index, &i); }, 0, 1, 1,
         {enter("CntGetInfo"), leave("CntGetInfo")}},
        {"container by name", [&] { bool f = false; uint8_t i = 0; return t->CntFind("framed", &f, &i); }, 0, 1, 1,
         {enter("CntFind"), leave("CntFind")}},
        {"file read", [&] { len = sizeof buf; return t->MDReadFile(nullptr, "cardcf", buf, &len); }, 0, 1, 1,
         {enter("MDReadFile"), leave("MDReadFile")}},
        {"random", [&] { len = 8; return t->GetProperty(KY_GETPROP_RANDOM, buf, &len, 0); }, 0, 1, 1,
         {enter("GetProperty"), leave("GetProperty")}},
        {"PIN information", [&] { BlkPinInfoTag i{}; return t->GetPinInfo(KY_PIN_ID_USER, &i, false); }, 0, 1, 1,
         {enter("GetPinInfo"), leave("GetPinInfo")}},
        {"certificate delete", [&] { return t->CntDelete(index, XCNT_DEL_CERT); }, 0, 1, 1,
         {enter("CntDelete"), leave("CntDelete")}},
        {"refused before the card", [&] { return t->CntGetInfo(index, nullptr); }, KY_ERR_INVALID_ARG, 0, 0,
         {enter("CntGetInfo"), leave("CntGetInfo", KY_ERR_INVALID_ARG)}},
        {"second connect", [&] { return t->Connect(counted.get(), nullptr); }, KY_ERR_ALREADY_EXISTS, 1, 1,
         {enter("Connect"), leave("Connect", KY_ERR_ALREADY_EXISTS)}},
    };
    pivtest::CheckFramedCalls(log, *counted.get(), cases);
    // A connect of a new token: its own frame, the card held once.
    KyRef<CxToken> fresh(new CxToken);
    fresh->AddRef();
    const pivtest::FramedCall connect = {"connect", [&] { return fresh->Connect(counted.get(), nullptr); }, 0, 1, 1,
                                          {enter("Connect"), leave("Connect")}};
    pivtest::CheckFramedCalls(log, *counted.get(), {connect});
}

// Every key size and curve, made on the card or imported, in both specs.
class XTokenKeyTest : public XTokenCntTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(XTokenKeyTest, SignsDecryptsAndAgreesAsOpensslChecks)
{
    const KeyCase& c = GetParam();
    const uint32_t type = c.algSpec & 0xFFFF;
    const bool rsa = type == KY_KEYTYPE_RSA;
    uint8_t index = Create("keys");
    KyKeyBlob pub{};
    EVP_PKEY* own = nullptr;
    if (c.imported) {
        own = rsa ? EVP_RSA_gen(c.algSpec >> 16) : EVP_EC_gen(GroupOf(type));
        ASSERT_NE(own, nullptr);
        // 521 bits do not fit in 65 bytes, which hold 520, so the coordinates take 66. For RSA the
        // value is unused, as BlobOf returns before it looks at it.
        const uint32_t coord = type == KY_CURVE_P256 ? 32 : type == KY_CURVE_P384 ? 48 : 66;
        KyKeyBlob blob = BlobOf(own, type, coord);
        ASSERT_EQ(token_->CntImportKeyPair(index, c.spec, &blob, 0), 0u);
    } else {
        ASSERT_EQ(token_->CntGenKeyPair(index, c.spec, c.algSpec, &pub), 0u);
    }
    KyKeyBlob read{};
    // The public key is read back from the container for both origins. Everything below is checked
    // against this answer, not against what generation returned.
    ASSERT_EQ(token_->CntReadPubKey(index, c.spec, &read), 0u);
    EXPECT_EQ(read.keyType, type);
    EVP_PKEY* key = PublicKey(read);
    ASSERT_NE(key, nullptr);
    if (own) {
        // For an imported key the card must give back the same public key that OpenSSL generated.
        EXPECT_EQ(EVP_PKEY_eq(key, own), 1);
    }
    BlkCntInfoTag info = Info(index);
    const BlkCntKeyInfoTag& desc = c.spec == XKEYSPEC_SIGNATURE ? info.m_sigKey : info.m_exKey;
    EXPECT_EQ(desc.m_u4Flags, 3u);
    EXPECT_EQ(desc.m_u4KeyType, type);
    EXPECT_EQ(token_->MDCntCheckKey(index, c.spec), 0u);
    // Asking for both specs at once succeeds only if both keys exist. This container has just one
    // of them.
    EXPECT_EQ(token_->MDCntCheckKey(index, XKEYSPEC_SIGNATURE | XKEYSPEC_EXCHANGE), KY_ERR_NO_CONTAINER);

    const Bytes digest = Sha256("message");
    // The modulus length for RSA and the coordinate length for a curve. The buffer sizes below
    // follow from it, such as 256 for RSA 2048 and 66 for P-521.
    const uint32_t n = read.keyLen;
    if (rsa) {
        uint32_t sigLen = 0;
        // A null output buffer asks for the signature's length, so sigLen may start at 0.
        ASSERT_EQ(token_->CntRsaSign(index, c.spec, 0, 0, KY_HASH_SHA256, digest.data(), 32, nullptr, &sigLen), 0u);
        EXPECT_EQ(sigLen, n);
        Bytes sig(n);
        // One byte too few has to be refused as too small a buffer and must not give a cut
        // signature.
        sigLen = n - 1;
        EXPECT_EQ(token_->CntRsaSign(index, c.spec, 0, 0, KY_HASH_SHA256, digest.data(), 32, sig.data(), &sigLen),
                  KY_ERR_MORE_DATA);
        // Each signing flag is paired with the padding and digest OpenSSL must assume. The raw
        // flag still gives PKCS#1 padding here, since the input is shorter than the modulus, but
        // without a DigestInfo, so it is verified with no digest type.
        struct Form {
            uint32_t flags;
            int padding;
            const EVP_MD* md;
        } forms[] = {{0, RSA_PKCS1_PADDING, EVP_sha256()},
                     {XRSA_SIGN_PSS, RSA_PKCS1_PSS_PADDING, EVP_sha256()},
                     {XRSA_SIGN_RAW, RSA_PKCS1_PADDING, nullptr}};
        for (const Form& f : forms) {
            sigLen = n;
            ASSERT_EQ(token_->CntRsaSign(index, c.spec, f.flags, 32, KY_HASH_SHA256, digest.data(), 32, sig.data(),
                                         &sigLen),
                      0u)
                << f.flags;
            EXPECT_TRUE(VerifyRsa(key, f.padding, f.md, digest, sig)) << f.flags;
        }
        if (c.spec == XKEYSPEC_EXCHANGE) {
            // A block below the modulus, encrypted raw by OpenSSL, comes back as it was.
            Bytes plain(n, 0x5A);
            // With a zero first byte the block is smaller than any modulus of n bytes, which
            // encryption without padding requires.
            plain[0] = 0;
            Bytes cipher(n);
            size_t cipherLen = n;
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
            ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
            ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLen, plain.data(), plain.size()), 1);
            EVP_PKEY_CTX_free(ctx);
            Bytes out(n);
            uint32_t outLen = n;
            // The card decrypts whole blocks only, so ciphertext one byte short is turned down.
            EXPECT_EQ(token_->CntRsaDec(index, cipher.data(), n - 1, out.data(), &outLen), KY_ERR_MORE_DATA);
            outLen = n - 1;
            EXPECT_EQ(token_->CntRsaDec(index, cipher.data(), n, out.data(), &outLen), KY_ERR_MORE_DATA);
            // After the refusal outLen holds the needed size, and the next call uses it as it
            // stands.
            EXPECT_EQ(outLen, n);
            ASSERT_EQ(token_->CntRsaDec(index, cipher.data(), n, out.data(), &outLen), 0u);
            out.resize(outLen);
            EXPECT_EQ(out, plain);
        }
        uint32_t len = 0;
        // The key type decides which signing call is accepted: an RSA key refuses the ECC call,
        // and the curve branch ends with the opposite check.
        EXPECT_EQ(token_->CntEccSign(index, c.spec, digest.data(), 32, nullptr, &len), KY_ERR_INVALID_ARG);
    } else {
        uint32_t sigLen = 0;
        ASSERT_EQ(token_->CntEccSign(index, c.spec, digest.data(), 32, nullptr, &sigLen), 0u);
        EXPECT_EQ(sigLen, 2 * n);
        Bytes sig(2 * n);
        ASSERT_EQ(token_->CntEccSign(index, c.spec, digest.data(), 32, sig.data(), &sigLen), 0u);
        // r and s are both given at full coordinate width, so P-256 gives 64 bytes, P-384 gives 96
        // and P-521 gives 2 * 66 = 132.
        EXPECT_EQ(sigLen, type == KY_CURVE_P521 ? 132u : 2 * n);
        EXPECT_TRUE(VerifyEcdsa(key, digest, sig));
        if (c.spec == XKEYSPEC_EXCHANGE) {
            EVP_PKEY* peer = EVP_EC_gen(GroupOf(type));
            KyKeyBlob peerBlob = BlobOf(peer, type, n);
            // The token takes the peer's point as X and Y alone, without the 0x04 marker OpenSSL
            // puts in front.
            Bytes point(peerBlob.u.ecc.X, peerBlob.u.ecc.X + n);
            point.insert(point.end(), peerBlob.u.ecc.Y, peerBlob.u.ecc.Y + n);
            Bytes secret(n);
            uint32_t secretLen = n;
            ASSERT_EQ(token_->ECDH(index, point.data(), uint32_t(point.size()), secret.data(), &secretLen), 0u);
            // The other side of the agreement: OpenSSL joins the peer's private key with the
            // card's public key, while the card did the reverse. Both give the X coordinate of the
            // shared point at full width, with no key derivation applied.
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
            Bytes expected(n);
            size_t expectedLen = n;
            ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, key), 1);
            ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &expectedLen), 1);
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(peer);
            EXPECT_EQ(secretLen, n);
            EXPECT_EQ(secret, expected);
        }
        uint32_t len = 0;
        EXPECT_EQ(token_->CntRsaSign(index, c.spec, 0, 0, KY_HASH_SHA256, digest.data(), 32, nullptr, &len),
                  KY_ERR_INVALID_ARG);
    }
    EVP_PKEY_free(key);
    // Null for a generated key, which EVP_PKEY_free accepts.
    EVP_PKEY_free(own);
}

std::vector<KeyCase> AllKeyCases()
{
    std::vector<KeyCase> out;
    // Four RSA sizes (0x0400, 0x0800, 0x0C00 and 0x1000 are 1024 to 4096 bits) and three curves,
    // each generated and imported in both specs, make 7 * 2 * 2 = 28 cases.
    for (uint32_t alg : {0x04000001u, 0x08000001u, 0x0C000001u, 0x10000001u, 0x01000103u, 0x01800104u, 0x02090105u})
        for (bool imported : {false, true})
            for (uint32_t spec : {XKEYSPEC_SIGNATURE, XKEYSPEC_EXCHANGE}) out.push_back({alg, imported, spec});
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllKeys, XTokenKeyTest, ::testing::ValuesIn(AllKeyCases()), CaseName);

}  // namespace

// Free object files of one type until the card takes no more: the card's
// refusal comes back unchanged, the refused object leaves nothing behind, the
// numbers made are 00 upwards without a gap, and a freed number is taken again.
// (The simulated card holds at most 256 files per application, its own
// layout's among them, so it refuses before a type's 256 numbers are used:
// the token's own KY_ERR_NO_KEY_SLOT is checked on listings in xtoken_obj_test.)
TEST_F(XTokenCntTest, ObjectFilesOfOneTypeUntilTheCardIsFull)
{
    uint32_t id = 0;
    KyResult r = KY_OK;
    std::vector<uint32_t> made;
    const uint8_t one = 1;
    // The size check lets through one object for each number from 0 to XOBJ_MAX_NUMBER, so the
    // loop also ends if the card never refuses.
    while (made.size() <= XOBJ_MAX_NUMBER && (r = token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 1, &id)) == KY_OK) {
        made.push_back(id);
        // A file that was never written is no object and would be deleted by the listing below, so
        // each one gets its single byte at once.
        ASSERT_EQ(token_->Pkcs11WriteObject(id, &one, 1), 0u);
    }
    // 0x6A84 is the smart card status for not enough memory space in the file, passed on in the
    // low half of the token's error.
    ASSERT_EQ(r, KY_ERR_CARD_SW | 0x6A84) << made.size() << " made";
    ASSERT_GT(made.size(), 200u);
    for (uint32_t i = 0; i < made.size(); ++i) ASSERT_EQ(made[i], XObjId(XOBJ_PUBLIC_DATA, 0, i));
    std::vector<uint32_t> ids(XOBJ_MAX_NUMBER + 1);
    uint32_t count = uint32_t(ids.size());
    ASSERT_EQ(token_->Pkcs11ListNonCntObject(true, ids.data(), &count), 0u);
    ids.resize(count);
    // An exact match shows both that every object made is still there and that the refused
    // creation left no entry.
    EXPECT_EQ(ids, made);
    // Another type finds the card as full; a freed number is the next one made.
    EXPECT_EQ(token_->Pkcs11CreateObject(XOBJ_PRIVATE_DATA, 1, &id), KY_ERR_CARD_SW | 0x6A84);
    ASSERT_EQ(token_->Pkcs11DeleteObject(made[17]), 0u);
    ASSERT_EQ(token_->Pkcs11CreateObject(XOBJ_PUBLIC_DATA, 1, &id), 0u);
    // made[17] is 0x01000011. It is the only free number below the last one made, so it has to be
    // chosen.
    EXPECT_EQ(id, made[17]);
}

// Reads of one certificate file (mscp/ksc or kxc and the index) among the commands.
size_t CertReads(const std::vector<std::string>& sent, const char* file)
{
    std::string hex;
    for (const char* c = file; *c; ++c) {
        char two[3];
        // The commands are recorded as hex text, so the file name is searched for in the same
        // form: "mscp" becomes 6D736370.
        snprintf(two, sizeof two, "%02X", unsigned(uint8_t(*c)));
        hex += two;
    }
    size_t n = 0;
    for (const std::string& apdu : sent) {
        std::string upper;
        for (char c : apdu) upper += char(toupper(static_cast<unsigned char>(c)));
        // The comparison adds 1 for a match and 0 otherwise. A match must begin with 8038, the
        // read command, so a write or deletion that carries the same file name is not counted.
        n += upper.rfind("8038", 0) == 0 && upper.find(hex) != std::string::npos;
    }
    return n;
}

// A container without a signature certificate: the card is asked for the
// missing file once, then the cache answers; writing the certificate, and
// deleting it again, are followed.
TEST_F(XTokenCntTest, MissingCertificateIsAskedOfTheCardOnce)
{
    uint8_t index = Create("nocert");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x01000103, &pub), 0u);
    char file[16];
    snprintf(file, sizeof file, "mscp/ksc%02x", index);
    // Drops the commands of the creation and key generation, so that the count below covers only
    // the three look-ups.
    pivtest::TakeSentApdus(*key_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Info(index).m_sigKey.m_u4Flags & 4, 0u);
    EXPECT_EQ(CertReads(pivtest::TakeSentApdus(*key_), file), 1u);
    Bytes cert(200);
    uint32_t len = uint32_t(cert.size());
    // After the look-ups this answer comes from the cache: no read of the file is counted at the
    // end of this step.
    EXPECT_EQ(token_->CntReadCert(index, XKEYSPEC_SIGNATURE, cert.data(), &len), KY_ERR_FILE_NOT_FOUND);
    // The minidriver's read of the file gets what the card would answer.
    len = uint32_t(cert.size());
    // Skipping five characters passes over "mscp/", which leaves the file's own name, such as
    // ksc00.
    EXPECT_EQ(token_->MDReadFile("mscp", file + 5, cert.data(), &len), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(CertReads(pivtest::TakeSentApdus(*key_), file), 0u);

    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(0x30 + i);
    ASSERT_EQ(token_->CntWriteCert(index, XKEYSPEC_SIGNATURE, cert.data(), uint32_t(cert.size())), 0u);
    // The record is emptied after the write, so what follows shows whether the new certificate is
    // answered without reading it back.
    pivtest::TakeSentApdus(*key_);
    BlkCntInfoTag info = Info(index);
    EXPECT_EQ(info.m_sigKey.m_u4Flags & 4, 4u);
    EXPECT_EQ(info.m_sigKey.m_u4CertLen, 200u);
    Bytes back(300);
    len = uint32_t(back.size());
    ASSERT_EQ(token_->CntReadCert(index, XKEYSPEC_SIGNATURE, back.data(), &len), 0u);
    back.resize(len);
    EXPECT_EQ(back, cert);
    EXPECT_EQ(CertReads(pivtest::TakeSentApdus(*key_), file), 0u) << "written through the cache";

    // Deleted again: the card is asked once more, then the cache answers.
    ASSERT_EQ(token_->CntDelete(index, XCNT_DEL_CERT | XCNT_DEL_SIGNATURE), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Info(index).m_sigKey.m_u4Flags & 4, 0u);
    EXPECT_EQ(CertReads(pivtest::TakeSentApdus(*key_), file), 1u);
}

namespace {

// Runs work on a token of its own in another process (another program using
// pivora on the same card); its exit code, 0 when all went well.
int InOtherProcess(kytest::SimkeyFixture& key, const std::string& atr, const std::function<uint32_t(CxToken*)>& work)
{
    // The child gets copies of the parent's token and driver but must not use them. It opens a
    // driver, device and token of its own, which makes it a separate user of the card.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Tells the stages apart: 100 when no driver or device was opened, 101 when the connect
        // failed and 102 when the work itself returned an error. A failed gtest check in the child
        // would not reach the parent, so work reports through its return value.
        int code = 100;
        DriverContext* driver = nullptr;
        if (pivtest::OpenDriverForAtr(atr, &driver) == 0) {
            if (IDevice* device = pivtest::TakeReaderDevice(driver, key.fsReader())) {
                CxToken* t = new CxToken;
                t->AddRef();
                code = t->Connect(device, nullptr) != 0 ? 101 : work(t) != 0 ? 102 : 0;
                t->Release();
                device->Release();
            }
            DriverClose(&driver);
        }
        // Leaves without running exit handlers or static destructors and without flushing copied
        // output buffers. Those belong to the parent, which still needs its simulated key and
        // would otherwise print its output twice.
        _exit(code);
    }
    int status = 0;
    // Waiting here means the other process has finished its change before the caller checks
    // anything. A child ended by a signal gives -2.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

size_t CountHead(const std::vector<std::string>& apdus, const std::string& head)
{
    size_t n = 0;
    // Compares only the beginning of each command. The case of head has to match the recorded
    // text, as nothing is converted here.
    for (const std::string& a : apdus) n += a.compare(0, head.size(), head) == 0 ? 1 : 0;
    return n;
}

}  // namespace

// Another program deletes the private half of a container's exchange key
// after this process kept the container's look-ups (both halves there); this
// process then deletes the public half. The deletion goes by the card's key
// flags as they are now: no half is left, so the map names no exchange key
// and the container, left without keys, goes.
TEST_F(XTokenCntTest, AKeyDeletionGoesByTheCardsKeysNow)
{
    const uint8_t index = Create("pair");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    // Makes this token look up the exchange key and keep the answer that both halves exist. The
    // deletion below must not rely on that answer.
    ASSERT_EQ(token_->MDCntCheckKey(index, XKEYSPEC_EXCHANGE), 0u);
    {
        CxTokenCos outside;  // no counters of ours
        outside.SetDevice(device_);
        uint16_t app = 0, cnt = 0;
        ASSERT_EQ(xcos::OpenApplication(outside, &app), KY_OK);
        ASSERT_EQ(xcos::OpenContainer(outside, app, XContainerName(index).c_str(), &cnt), KY_OK);
        // The two flags choose the public and the private half, so this removes only the private
        // one. It bypasses token_, whose kept look-ups are not told about it.
        ASSERT_EQ(xcos::DeleteKey(outside, app, cnt, XKEYSPEC_EXCHANGE, false, true), KY_OK);
        outside.SetDevice(nullptr);
    }
    // Asks for the public half only. By the kept look-ups a private half would remain and the
    // record would keep its size; by the card's present state nothing remains.
    ASSERT_EQ(token_->CntDelete(index, XCNT_DEL_KEY | XCNT_DEL_EXCHANGE | XCNT_DEL_PUBLIC_ONLY), 0u);
    Bytes map(32 * sizeof(XTokenCntRecord));
    uint32_t len = uint32_t(map.size());
    ASSERT_EQ(token_->MDReadFile("mscp", "cmapfile", map.data(), &len), 0u);
    // The file may hold fewer than 32 records, so the container's own record must lie inside what
    // was read before it is copied out.
    ASSERT_GT(len, uint32_t(index) * sizeof(XTokenCntRecord));
    XTokenCntRecord record;
    memcpy(&record, map.data() + index * sizeof(XTokenCntRecord), sizeof record);
    EXPECT_EQ(record.exKeyBits, 0u) << "the card holds no half of the exchange key";
    EXPECT_EQ(token_->MDCntCheckKey(index, 0), KY_ERR_CARD_SW | 0x6A91) << "the container without keys is gone";
}

// Another program changes a container's record on the card after this
// process loaded the map (here the size of a signature key it made); this
// process's generation and deletion of the exchange key then write the
// record as the card held it, with the other program's change kept.
TEST_F(XTokenCntTest, KeyWritesTakeTheRecordFromTheCardsMap)
{
    const uint8_t index = Create("shared");
    ASSERT_EQ(List(), std::vector<uint8_t>{index});  // the map loaded in the block
    // Plays the other program: reads the map file from the card, changes one size in one record
    // and writes the file back at the same length. It uses its own card session, so token_ still
    // holds the map it loaded before.
    auto outsideSetsSignatureBits = [&](uint16_t bits) {
        CxTokenCos outside;  // no counters of ours
        outside.SetDevice(device_);
        uint16_t app = 0;
        ASSERT_EQ(xcos::OpenApplication(outside, &app), KY_OK);
        Bytes map(32 * sizeof(XTokenCntRecord));
        uint32_t len = uint32_t(map.size());
        ASSERT_EQ(xcos::ReadFile(outside, app, "mscp", "cmapfile", map.data(), &len), KY_OK);
        ASSERT_GE(len, (index + 1u) * sizeof(XTokenCntRecord));
        XTokenCntRecord record;
        memcpy(&record, map.data() + index * sizeof record, sizeof record);
        record.sigKeyBits = bits;
        memcpy(map.data() + index * sizeof record, &record, sizeof record);
        ASSERT_EQ(xcos::WriteFile(outside, app, "mscp", "cmapfile", map.data(), len), KY_OK);
        outside.SetDevice(nullptr);
    };
    // Reads the record through a fresh session, so the result is what the card holds and not
    // token_'s own copy of the map.
    auto stored = [&] {
        Bytes map(32 * sizeof(XTokenCntRecord));
        uint32_t len = uint32_t(map.size());
        CxTokenCos reader;
        reader.SetDevice(device_);
        uint16_t app = 0;
        XTokenCntRecord record{};
        EXPECT_EQ(xcos::OpenApplication(reader, &app), KY_OK);
        EXPECT_EQ(xcos::ReadFile(reader, app, "mscp", "cmapfile", map.data(), &len), KY_OK);
        // A map too short to hold the record leaves it zeroed, and the comparison with the
        // expected size then fails.
        if (len >= (index + 1u) * sizeof record) memcpy(&record, map.data() + index * sizeof record, sizeof record);
        reader.SetDevice(nullptr);
        return record;
    };
    // The outside value changes from 2048 to 1024 between the steps, so a record written from an
    // older copy of the map is noticed in the second step too. The exchange size goes to 256 with
    // the P-256 key and back to 0 when it is deleted.
    const struct {
        const char* step;
        uint16_t outsideBits;
        std::function<uint32_t()> write;
        uint16_t exchangeBits;
    } steps[] = {
        {"generation", 2048,
         [&] {
             KyKeyBlob pub;
             return token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub);
         },
         256},
        {"deletion", 1024, [&] { return token_->CntDelete(index, XCNT_DEL_KEY | XCNT_DEL_EXCHANGE); }, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        outsideSetsSignatureBits(s.outsideBits);
        // A fatal check inside the lambda leaves only the lambda. Without this line the step would
        // go on with a map that was never changed.
        if (HasFatalFailure()) return;
        ASSERT_EQ(s.write(), 0u);
        const XTokenCntRecord record = stored();
        EXPECT_EQ(record.sigKeyBits, s.outsideBits) << "the other program's change kept";
        EXPECT_EQ(record.exKeyBits, s.exchangeBits);
    }
}

// Another program resets the card (its own PC/SC handle): the container
// opens and look-ups this token kept (handles the reset card no longer
// knows) are sent to the card again at its next call, then kept again.
TEST_F(XTokenCntTest, ACardResetByAnotherProgramIsAskedAgain)
{
    uint8_t index = Create("reset");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    const uint32_t keyType = Info(index).m_exKey.m_u4KeyType;
    ASSERT_NE(keyType, 0u);
    // Two calls that depend on the kept container handle and look-ups. They have to give the same
    // answers before and after the reset, so only the number of commands tells where the answers
    // came from.
    auto pass = [&] {
        EXPECT_EQ(Info(index).m_exKey.m_u4KeyType, keyType);
        EXPECT_EQ(token_->MDCntCheckKey(index, XKEYSPEC_EXCHANGE), 0u);
    };
    pass();
    pivtest::TakeSentApdus(*key_);
    // The round before filled what the token keeps, so this one must send nothing at all. That
    // makes the commands after the reset attributable to the reset.
    pass();
    ASSERT_EQ(pivtest::TakeSentApdus(*key_), std::vector<std::string>{}) << "the warm round";

    ASSERT_TRUE(key_->resetCard(key_->fsReader()));
    pass();
    const std::vector<std::string> sent = pivtest::TakeSentApdus(*key_);
    // At least one is enough, since a command sent with the old handle may be refused and
    // repeated.
    EXPECT_GE(CountHead(sent, "8042"), 1u) << "the container is opened again";
    EXPECT_GE(CountHead(sent, "804A"), 1u) << "its information is asked again";
    pass();
    EXPECT_EQ(pivtest::TakeSentApdus(*key_), std::vector<std::string>{}) << "kept again";
}

// What this token keeps (container look-ups, a private key's attribute
// file) is answered without the card while nothing changed, and each kind
// of change another process makes is seen at this one's next call.
TEST_F(XTokenCntTest, ChangesOfAnotherProcessAreSeenAtTheNextCall)
{
    uint8_t index = Create("shared");
    KyKeyBlob pub;
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    uint32_t id = 0;
    // Created for 8 bytes but written with 4. The reads below return the length that was written.
    ASSERT_EQ(token_->Pkcs11CreateObject(index, XKEYSPEC_EXCHANGE, XOBJ_PRIVATE_KEY, 8, &id), 0u);
    const Bytes attrs = {1, 2, 3, 4};
    ASSERT_EQ(token_->Pkcs11WriteObject(id, attrs.data(), uint32_t(attrs.size())), 0u);
    // Returns the attribute bytes and passes the status out through result. A failed read gives an
    // empty buffer, so leftover bytes cannot be taken for the object's content.
    auto read = [&](uint32_t* result) {
        Bytes out(64);
        uint32_t len = uint32_t(out.size());
        *result = token_->Pkcs11ReadObject(id, out.data(), &len);
        out.resize(*result == 0 ? len : 0);
        return out;
    };
    auto pass = [&] {
        Info(index);
        EXPECT_EQ(token_->MDCntCheckKey(index, XKEYSPEC_EXCHANGE), 0u);
        uint32_t r = 1;
        EXPECT_EQ(read(&r), attrs);
    };
    pass();
    pivtest::TakeSentApdus(*key_);
    pass();
    EXPECT_EQ(pivtest::TakeSentApdus(*key_), std::vector<std::string>{}) << "the warm round";

    // Differs from the first content in length as well as in bytes, so a kept length is noticed
    // too.
    const Bytes otherAttrs = {9, 8, 7};
    const Bytes newPin = {'6', '5', '4', '3', '2', '1'};
    Bytes cert(200);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 5);
    // change runs in the other process on its own token, and check then runs here on token_, which
    // gets no notice other than what it finds on the card.
    struct Case {
        const char* what;
        std::function<uint32_t(CxToken*)> change;
        std::function<void()> check;
    };
    // The rows build on each other and cannot be reordered freely. After the PIN change the other
    // process logs in with newPin, the object is deleted before its key is replaced, and the
    // format comes last because it empties the card.
    const Case cases[] = {
        {"object write",
         [&](CxToken* t) {
             uint32_t r = t->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin);
             return r ? r : t->Pkcs11WriteObject(id, otherAttrs.data(), uint32_t(otherAttrs.size()));
         },
         [&] {
             uint32_t r = 1;
             EXPECT_EQ(read(&r), otherAttrs);
         }},
        {"certificate write",
         [&](CxToken* t) {
             uint32_t r = t->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin);
             return r ? r : t->CntWriteCert(index, XKEYSPEC_EXCHANGE, cert.data(), uint32_t(cert.size()));
         },
         [&] {
             Bytes back(1024);
             uint32_t len = uint32_t(back.size());
             EXPECT_EQ(token_->CntReadCert(index, XKEYSPEC_EXCHANGE, back.data(), &len), 0u);
             back.resize(len);
             EXPECT_EQ(back, cert);
             EXPECT_EQ(Info(index).m_exKey.m_u4Flags & 4, 4u);
         }},
        {"verification state",
         [&](CxToken* t) { return t->DeAuth(KY_PIN_ID_USER); },
         [&] {
             pivtest::TakeSentApdus(*key_);
             uint32_t r = 1;
             read(&r);
             // The other process has ended the login on the card, so the kept copy of private data
             // may no longer be used. The result of the read is left open; only the command it
             // sends is checked.
             EXPECT_EQ(CountHead(pivtest::TakeSentApdus(*key_), "8038"), 1u)
                 << "the private key's attributes are read from the card again";
         }},
        {"PIN change",
         [&](CxToken* t) {
             return t->ChangePin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin, newPin.data(), uint32_t(newPin.size()), 0,
                                 0);
         },
         [&] { EXPECT_EQ(token_->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size())), 0u); }},
        {"object delete",
         [&](CxToken* t) {
             uint32_t r = t->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size()));
             return r ? r : t->Pkcs11DeleteObject(id);
         },
         [&] {
             // Starts as success, so the check holds only if the read reports an error.
             uint32_t r = 0;
             read(&r);
             EXPECT_NE(r, 0u) << "the deleted object";
         }},
        {"key generation",
         [&](CxToken* t) {
             KyKeyBlob key;
             uint32_t r = t->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size()));
             // Replaces the P-256 exchange key with 1024-bit RSA, so the key type alone shows
             // whether the new key is seen.
             return r ? r : t->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x04000001, &key);
         },
         [&] { EXPECT_EQ(Info(index).m_exKey.m_u4KeyType, uint32_t(KY_KEYTYPE_RSA)) << "the new RSA key"; }},
        {"key delete",
         [&](CxToken* t) {
             uint32_t r = t->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size()));
             return r ? r : t->MDCntDeleteKeyPair(index);
         },
         [&] { EXPECT_EQ(token_->MDCntCheckKey(index, 0), KY_ERR_CARD_SW | 0x6A91) << "no container on the card"; }},
        {"reset",
         [&](CxToken* t) { return t->FormatDev("again", kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin); },
         [&] { EXPECT_EQ(List(), std::vector<uint8_t>{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Later rows need the change made by this one, so a failure in the other process ends the
        // test here. The exit code tells which stage failed.
        ASSERT_EQ(InOtherProcess(*key_, conf_["reader.fs_atr"], c.change), 0);
        c.check();
    }
}
