// Key records on curves: generation by key type checked by OpenSSL, the
// verification dispatch for ECC keys with OpenSSL signatures, and the codes
// for key types and sizes that are not served.
#include <gtest/gtest.h>

#include <string.h>

#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"
#include "alg_test_pk.h"
#include "alg_test_util.h"

using namespace algtest;

namespace {

// Exchanges elliptic-curve keys with OpenSSL in both directions, using a record whose keyType
// selects the curve. Generated pairs are taken out of the record and checked by PairIsValid;
// OpenSSL keys are put into a record by BlobFromKey, and their signatures are then verified from
// the message and from its digest. The table kCurveTypes drives both directions, with SM2 handled
// separately in the generation test. The last test separates the code for an unserved key type
// from the one for a bad argument.
class KeyBlobTest : public LibraryStarted {};

// group is the name OpenSSL knows the curve by. coordLen is the size in bytes of one coordinate,
// and also of the private value and of each signature half.
struct CurveType {
    uint32_t keyType;
    const char* group;
    uint32_t coordLen;
};

// Lengths round up to whole bytes: P-521 needs 66, because 65 bytes hold only 520 bits.
const CurveType kCurveTypes[] = {{KY_CURVE_P192, "P-192", 24},         {KY_CURVE_P224, "P-224", 28},
                                 {KY_CURVE_P256, "P-256", 32},         {KY_CURVE_P384, "P-384", 48},
                                 {KY_CURVE_P521, "P-521", 66},         {KY_CURVE_SECP192K1, "secp192k1", 24},
                                 {KY_CURVE_SECP224K1, "secp224k1", 28}, {KY_CURVE_SECP256K1, "secp256k1", 32}};

KyKeyBlob EmptyBlob(uint32_t keyType, uint32_t keyLen) {
    KyKeyBlob blob;
    // Zeroing the whole record also clears the key union, so a field that a test does not fill
    // reads as zero.
    memset(&blob, 0, sizeof(blob));
    blob.keyType = keyType;
    blob.keyLen = keyLen;
    return blob;
}

// xy holds X followed by Y at equal length. Values that OpenSSL cannot turn into a key count as an
// invalid pair.
bool PairIsValid(const char* group, const Bytes& xy, const Bytes& d) {
    Pkey key = EcKeyFrom(group, xy, d);
    if (!key) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // Only 1 means success; errors may come back as 0 or as a negative number, so a plain truth
    // test would accept some of them.
    const bool ok = EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

TEST_F(KeyBlobTest, GeneratesCurveKeysOpenSslAccepts) {
    for (const CurveType& c : kCurveTypes) {
        SCOPED_TRACE(c.group);
        // keyLen goes in as 0, which shows that generation takes the length from the curve and
        // writes it back.
        KyKeyBlob blob = EmptyBlob(c.keyType, 0);
        ASSERT_EQ(KyGenKeyPair(&blob), KY_OK);
        EXPECT_EQ(blob.keyLen, c.coordLen) << "the coordinate length is set";
        // Each value starts at the first byte of its array and takes coordLen bytes, so only that
        // part is passed on.
        const Bytes xy = Cat(Bytes(blob.u.ecc.X, blob.u.ecc.X + c.coordLen), Bytes(blob.u.ecc.Y, blob.u.ecc.Y + c.coordLen));
        EXPECT_TRUE(PairIsValid(c.group, xy, Bytes(blob.u.ecc.d, blob.u.ecc.d + c.coordLen)));
    }
    // SM2 uses its own member of the union, and here its length is set to 32 before the call.
    KyKeyBlob sm2 = EmptyBlob(KY_KEYTYPE_SM2, 32);
    ASSERT_EQ(KyGenKeyPair(&sm2), KY_OK);
    EXPECT_EQ(sm2.keyLen, 32u);
    EXPECT_TRUE(PairIsValid("SM2", Cat(Bytes(sm2.u.sm2.X, sm2.u.sm2.X + 32), Bytes(sm2.u.sm2.Y, sm2.u.sm2.Y + 32)),
                            Bytes(sm2.u.sm2.d, sm2.u.sm2.d + 32)));
    // A curve id outside the table is refused by the curve layer.
    KyKeyBlob unknown = EmptyBlob(0x1FF, 0);
    EXPECT_EQ(KyGenKeyPair(&unknown), KYR_BAD_PARAM);
}

// Copies only the public point. The private value stays zero, which is enough because the record
// is used for verification alone.
KyKeyBlob BlobFromKey(const CurveType& c, EVP_PKEY* key) {
    KyKeyBlob blob = EmptyBlob(c.keyType, c.coordLen);
    const Bytes xy = EcPublicXY(key, c.coordLen);
    memcpy(blob.u.ecc.X, xy.data(), c.coordLen);
    memcpy(blob.u.ecc.Y, xy.data() + c.coordLen, c.coordLen);
    return blob;
}

TEST_F(KeyBlobTest, VerifiesEcdsaSignaturesByOpenSsl) {
    Random rnd(21);
    for (const CurveType& c : kCurveTypes) {
        SCOPED_TRACE(c.group);
        Pkey key = NewEcKey(c.group);
        const KyKeyBlob blob = BlobFromKey(c, key.get());
        const Bytes msg = rnd.Data(1 + rnd.Below(200));
        const uint32_t sigLen = 2 * c.coordLen;
        // secp224k1 signs SHA-1 whole (see the curve tests); the others SHA-256.
        const bool sha1 = c.keyType == KY_CURVE_SECP224K1;
        Bytes rs = SignMessage(key.get(), sha1 ? "SHA1" : "SHA256", msg, c.coordLen);
        const uint32_t hashId = sha1 ? KY_HASH_SHA1 : KY_HASH_SHA256;
        EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, hashId, msg.data(), (uint32_t)msg.size(), rs.data(), sigLen), KY_OK);
        // A signature one byte short is a bad argument, not a failed verification, so the two
        // outcomes remain distinct.
        EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, hashId, msg.data(), (uint32_t)msg.size(), rs.data(), sigLen - 1),
                  KYR_BAD_PARAM);
        // Through the digest the curve covers.
        Bytes digest(c.coordLen);
        // The digest buffer has the coordinate length, not the hash length: 66 bytes for P-521
        // although SHA-256 yields 32.
        ASSERT_EQ(KyEccHashForSign(c.keyType, hashId, nullptr, nullptr, msg.data(), (uint32_t)msg.size(),
                                   digest.data()),
                  KY_OK);
        EXPECT_EQ(KyPubKeyVerifyDigest(&blob, hashId, digest.data(), rs.data(), sigLen), KY_OK);
        // Flipping the top bit of the first half keeps the length valid, so the call must get past
        // the size check and fail in the verification itself.
        rs[0] ^= 0x80;
        EXPECT_EQ(KyPubKeyVerifyData(&blob, 0, hashId, msg.data(), (uint32_t)msg.size(), rs.data(), sigLen),
                  KYR_VERIFY_FAILED);
        // keyLen must be the curve's coordinate length.
        KyKeyBlob wrongLen = blob;
        // The signature length passed below grows along with keyLen, so the two agree with each
        // other and only the mismatch with the curve is left to refuse.
        wrongLen.keyLen = c.coordLen + 1;
        EXPECT_EQ(KyPubKeyVerifyDigest(&wrongLen, hashId, digest.data(), rs.data(), 2 * (c.coordLen + 1)),
                  KYR_BAD_PARAM);
    }
}

TEST_F(KeyBlobTest, TypesNotServed) {
    const Bytes data(32, 1), sig(64, 2);
    uint8_t out[256];
    uint32_t len = sizeof(out);
    // Every operation must answer these types with KYR_ALG_UNAVAILABLE. The unknown curve id 0x1FF
    // in the generation test gives KYR_BAD_PARAM instead.
    for (uint32_t type : {0u, 3u, 0xFFu, 241u}) {
        KyKeyBlob blob = EmptyBlob(type, 32);
        EXPECT_EQ(KyPubKeyEncrypt(&blob, data.data(), 32, out, &len), KYR_ALG_UNAVAILABLE) << type;
        EXPECT_EQ(KyPubKeyVerifyDigest(&blob, KY_HASH_SHA256, data.data(), sig.data(), 64), KYR_ALG_UNAVAILABLE);
        EXPECT_EQ(KyGenKeyPair(&blob), KYR_ALG_UNAVAILABLE);
    }
    // Curve keys have no encryption here.
    KyKeyBlob p256 = EmptyBlob(KY_CURVE_P256, 32);
    EXPECT_EQ(KyPubKeyEncrypt(&p256, data.data(), 32, out, &len), KYR_ALG_UNAVAILABLE);
    EXPECT_EQ(KyPubKeyEncrypt(nullptr, data.data(), 32, out, &len), KYR_BAD_PARAM);
    // The same key with valid arguments gave KYR_ALG_UNAVAILABLE above, so the null check has to
    // come before the choice by key type.
    EXPECT_EQ(KyPubKeyEncrypt(&p256, nullptr, 32, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyEncrypt(&p256, data.data(), 32, out, nullptr), KYR_BAD_PARAM);
    // Here the pointers are valid and the message length is 0; two lines further down it is the
    // signature length. Both count as bad arguments.
    EXPECT_EQ(KyPubKeyVerifyData(&p256, 0, KY_HASH_SHA256, data.data(), 0, sig.data(), 64), KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyVerifyData(nullptr, 0, KY_HASH_SHA256, data.data(), 4, sig.data(), 64), KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyVerifyDigest(&p256, KY_HASH_SHA256, data.data(), sig.data(), 0), KYR_BAD_PARAM);
    EXPECT_EQ(KyPubKeyVerifyDigest(&p256, KY_HASH_SHA256, nullptr, sig.data(), 64), KYR_BAD_PARAM);
}

}  // namespace
