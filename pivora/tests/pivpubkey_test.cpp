// Public keys of every PIV algorithm, made by OpenSSL, answered by a scripted
// card as 7F49 and read back through the command layer: the key blob must be
// the key OpenSSL made. An RSA key whose exponent is not 65537 is refused.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "KyDerKey.h"
#include "MiniResult.h"
#include "PivToken/PivCos.h"
#include "PivToken/PivTlv.h"
#include "ScriptedDevice.h"

using namespace ViZevuDorera;
using pivtest::ScriptedDevice;

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public exponent is a parameter so that a test can ask for 3 or 17 as well as the usual
// 65537. A failure in any OpenSSL step gives an empty Pkey, so callers check the result with
// ASSERT_TRUE before they use it.
Pkey GenerateRsa(unsigned bits, unsigned exponent)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    // The context takes its own copy of e (a set1 call), so e still belongs to this function and
    // is freed below whether or not the generation worked.
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) <= 0 || EVP_PKEY_generate(ctx, &key) <= 0)
        key = nullptr;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key, EVP_PKEY_free);
}

std::vector<uint8_t> BnParam(const EVP_PKEY* key, const char* name)
{
    // OpenSSL allocates the number only when the pointer it is given is null, so bn must start as
    // null. The caller then owns it, hence the BN_free below.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // The bytes are big-endian without leading zeros: 65537 comes out as 01 00 01, and a 1024-bit
    // modulus as 128 bytes.
    std::vector<uint8_t> out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Builds 7F49 { 81 modulus, 82 exponent }. The inner elements are put together first because the
// outer header needs their total length.
std::vector<uint8_t> RsaAnswer(const EVP_PKEY* key)
{
    KyWipedBytes inner, answer;
    auto n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
    PivTlvPut(inner, 0x81, n.data(), uint32_t(n.size()));
    PivTlvPut(inner, 0x82, e.data(), uint32_t(e.size()));
    PivTlvPut(answer, 0x7F49, inner.data(), uint32_t(inner.size()));
    return std::vector<uint8_t>(answer.begin(), answer.end());
}

std::vector<uint8_t> EcPoint(const EVP_PKEY* key)
{
    // Room to spare: an uncompressed P-384 point takes 1 + 2 * 48 = 97 bytes. The vector is cut to
    // the length OpenSSL reports.
    std::vector<uint8_t> point(200);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    point.resize(len);
    return point;
}

std::vector<uint8_t> EcAnswer(const EVP_PKEY* key)
{
    KyWipedBytes inner, answer;
    auto point = EcPoint(key);
    PivTlvPut(inner, 0x86, point.data(), uint32_t(point.size()));
    PivTlvPut(answer, 0x7F49, inner.data(), uint32_t(inner.size()));
    return std::vector<uint8_t>(answer.begin(), answer.end());
}

// The blob as OpenSSL reads it: RSAPublicKey DER, or the curve's point.
Pkey BlobToPkey(const KyKeyBlob& blob, const char* group)
{
    // An RSA blob needs no group, so the RSA cases pass null for it. A failed encoding becomes an
    // empty Pkey, which the callers' ASSERT_TRUE catches.
    if (blob.keyType == KY_KEYTYPE_RSA) {
        std::vector<uint8_t> der(2048);
        uint32_t len = uint32_t(der.size());
        if (KyDerEncodePublicKey(&blob, der.data(), &len) != KY_OK) return Pkey(nullptr, EVP_PKEY_free);
        // d2i_PublicKey moves the pointer it is given past what it read, so it gets a copy and not
        // the buffer's own address.
        const unsigned char* p = der.data();
        return Pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(len)), EVP_PKEY_free);
    }
    // The blob holds bare coordinates, while OpenSSL wants the uncompressed form 04 X Y: 65 bytes
    // for P-256 (keyLen 32), 97 for P-384 (keyLen 48).
    std::vector<uint8_t> point{0x04};
    point.insert(point.end(), blob.u.ecc.X, blob.u.ecc.X + blob.keyLen);
    point.insert(point.end(), blob.u.ecc.Y, blob.u.ecc.Y + blob.keyLen);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The builder refers to the pushed buffers without copying them until this call, so point must
    // stay alive and unchanged up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key, EVP_PKEY_free);
}

class PivPublicKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = new ScriptedDevice;
        dev->AddRef();
        cos.SetDevice(dev);
    }
    void TearDown() override
    {
        // cos is a member and outlives TearDown, so it lets go of the device before the fixture
        // drops its own reference.
        cos.SetDevice(nullptr);
        dev->Release();
    }
    ScriptedDevice* dev = nullptr;
    CPivCos cos;
};

TEST_F(PivPublicKeys, EachAlgorithmReadsAsTheKeyOpenSslMade)
{
    struct Case {
        uint8_t alg;
        unsigned rsaBits;   // 0 for a curve
        const char* group;
        // keyLen counts bytes: of the modulus for RSA (2048 bits give 256), of one coordinate for
        // a curve.
        uint32_t keyType, keyLen;
    };
    const Case cases[] = {
        {0x06, 1024, nullptr, 1, 128}, {0x07, 2048, nullptr, 1, 256}, {0x05, 3072, nullptr, 1, 384},
        {0x16, 4096, nullptr, 1, 512}, {0x11, 0, "P-256", 259, 32},   {0x14, 0, "P-384", 260, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.alg));
        Pkey made = c.rsaBits ? GenerateRsa(c.rsaBits, 65537) : Pkey(EVP_EC_gen(c.group), EVP_PKEY_free);
        ASSERT_TRUE(made);
        // The answer has to be queued before GenerateKey runs, since the call reads it from the
        // scripted card.
        dev->Script(c.rsaBits ? RsaAnswer(made.get()) : EcAnswer(made.get()));
        PivPubKeyRecord record;
        ASSERT_EQ(piv::GenerateKey(cos, 0x9A, c.alg, &record), KY_OK);
        EXPECT_EQ(uint32_t(record.keyType), c.keyType);
        EXPECT_EQ(uint32_t(record.keyLen), c.keyLen);
        KyKeyBlob blob;
        PubKeyRecordToBlob(record, &blob);
        Pkey read = BlobToPkey(blob, c.group);
        ASSERT_TRUE(read);
        // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when it
        // cannot compare them, so the test asks for exactly 1.
        EXPECT_EQ(EVP_PKEY_eq(made.get(), read.get()), 1);
    }
}

TEST_F(PivPublicKeys, AnRsaExponentOtherThan65537IsBadData)
{
    // The modulus has the 1024 bits that algorithm 06 calls for, which leaves the exponent as the
    // only thing to refuse.
    for (unsigned exponent : {3u, 17u}) {
        Pkey made = GenerateRsa(1024, exponent);
        ASSERT_TRUE(made);
        dev->Script(RsaAnswer(made.get()));
        PivPubKeyRecord record;
        EXPECT_EQ(piv::GenerateKey(cos, 0x9A, 0x06, &record), KY_ERR_BAD_DATA) << exponent;
    }
}

TEST_F(PivPublicKeys, MetadataKeysReadAsTheKeyOpenSslMade)
{
    Pkey made(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(made);
    auto point = EcPoint(made.get());
    // Three elements come before the key: 01 holds the algorithm 11 (P-256), 02 the two policy
    // bytes 00 01, and 03 one byte of origin. The point is then wrapped twice, as 04 { 86 point }.
    KyWipedBytes key, answer{0x01, 0x01, 0x11, 0x02, 0x02, 0x00, 0x01, 0x03, 0x01, 0x01};
    PivTlvPut(key, 0x86, point.data(), uint32_t(point.size()));
    PivTlvPut(answer, 0x04, key.data(), uint32_t(key.size()));
    dev->Script(std::vector<uint8_t>(answer.begin(), answer.end()));
    PivKeyMetadata meta;
    ASSERT_EQ(piv::GetKeyMetadata(cos, 0x9C, &meta), KY_OK);
    // Neither policy byte in the answer is 3: the expected value comes out of resolving the card's
    // policy for slot 9C, which is why the slot is passed in.
    EXPECT_EQ(PinPolicyFromMetadata(meta.pinPolicy, 0x9C), 3);
    KyKeyBlob blob;
    PubKeyRecordToBlob(meta.publicKey, &blob);
    Pkey read = BlobToPkey(blob, "P-256");
    ASSERT_TRUE(read);
    EXPECT_EQ(EVP_PKEY_eq(made.get(), read.get()), 1);
}

}  // namespace
