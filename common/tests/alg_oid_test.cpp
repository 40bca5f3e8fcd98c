// Signature-algorithm OIDs: the fixed table, the numbered key types, and the
// hash OIDs read back from DigestInfo prefixes checked against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <string.h>

#include "KyAlgOid.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"

namespace {

// Checks KyAlgGetOid, which turns a key type and hash id into dotted OID text, in four steps:
// fixed answers, refused pairs, hash OIDs and output buffer rules. The helper makes one call into
// a zero-filled buffer, checks the result code and returns the text. Tests that expect a refusal
// therefore call it just for its built-in check and drop the string.
std::string Oid(uint32_t keyType, uint32_t hashId, KyResult want = KY_OK) {
    char out[64];
    memset(out, 0, sizeof(out));
    EXPECT_EQ(KyAlgGetOid(keyType, hashId, out, sizeof(out)), want) << keyType << " " << hashId;
    return out;
}

TEST(KyAlgGetOid, FixedTable) {
    struct Row {
        uint32_t keyType, hashId;
        const char* oid;
    };
    // Hash id 0 asks for the OID of the key type itself. Types 241 to 244 are paired with
    // unrelated hash values, even 0x12345, and still give their fixed strings.
    const Row rows[] = {
        {KY_KEYTYPE_RSA, 0, "1.2.840.113549.1.1.1"},
        {KY_KEYTYPE_RSA, KY_HASH_MD5, "1.2.840.113549.1.1.4"},
        {KY_KEYTYPE_RSA, KY_HASH_SHA1, "1.2.840.113549.1.1.5"},
        {KY_KEYTYPE_RSA, KY_HASH_SHA256, "1.2.840.113549.1.1.11"},
        {KY_KEYTYPE_RSA, KY_HASH_SHA384, "1.2.840.113549.1.1.12"},
        {KY_KEYTYPE_RSA, KY_HASH_SHA512, "1.2.840.113549.1.1.13"},
        {KY_KEYTYPE_RSA, KY_HASH_SM3, "1.2.156.10197.1.504"},
        {KY_KEYTYPE_SM2, 0, "1.2.156.10197.1.301.1"},
        {KY_KEYTYPE_SM2, KY_HASH_SM3, "1.2.156.10197.1.501"},
        {KY_CURVE_P256, 0, "1.2.840.10045.4.3"},
        {KY_CURVE_P384, KY_HASH_SHA1, "1.2.840.10045.4.1"},
        {KY_CURVE_SECP256K1, KY_HASH_SHA256, "1.2.840.10045.4.3.2"},
        {KY_CURVE_P521, KY_HASH_SHA384, "1.2.840.10045.4.3.3"},
        {KY_CURVE_P192, KY_HASH_SHA512, "1.2.840.10045.4.3.4"},
        {241, KY_HASH_SHA256, "1.3.840.113549.1.1.5"},
        {242, 0, "1.4.840.113549.1.1.5"},
        {243, KY_HASH_MD5, "1.5.840.113549.1.1.5"},
        {244, 0x12345u, "1.6.840.113549.1.1.5"},
    };
    for (const Row& row : rows) EXPECT_EQ(Oid(row.keyType, row.hashId), row.oid);
}

TEST(KyAlgGetOid, OtherHashesForKnownKeysAreRefused) {
    // An unsupported hash on a known key type is KYR_BAD_PARAM, while under an unlisted key type
    // the same RIPEMD-160 id is KYR_NOT_FOUND.
    Oid(KY_KEYTYPE_RSA, KY_HASH_RIPEMD160, KYR_BAD_PARAM);
    Oid(KY_KEYTYPE_RSA, KY_HASH_SHA3_256, KYR_BAD_PARAM);
    Oid(KY_KEYTYPE_SM2, KY_HASH_SHA256, KYR_BAD_PARAM);
    Oid(KY_CURVE_P256, KY_HASH_MD5, KYR_BAD_PARAM);
    Oid(KY_CURVE_P256, KY_HASH_SM3, KYR_BAD_PARAM);
}

// Any other key type names the hash's own OID, taken from its DigestInfo.
TEST(KyAlgGetOid, HashOidFromDigestInfo) {
    for (uint32_t id : {KY_HASH_MD5, KY_HASH_SHA1, KY_HASH_SHA256, KY_HASH_SHA384, KY_HASH_SHA512, KY_HASH_SM3,
                        KY_HASH_SHA3_224, KY_HASH_SHA3_256, KY_HASH_SHA3_384, KY_HASH_SHA3_512}) {
        uint8_t info[32];
        const uint8_t n = KyHashGetDigestInfo(id, info);
        // Bytes 4 and 5 are read below, so the prefix must reach past them.
        ASSERT_GT(n, 6);
        // OpenSSL's reading of the same OBJECT IDENTIFIER.
        const unsigned char* p = info + 4;
        // info[5] is the OID's content length, and the 2 adds its tag and length bytes: a 9-byte
        // OID is read as 11 bytes.
        ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, info[5] + 2);
        ASSERT_NE(obj, nullptr);
        char text[80];
        // The last argument 1 asks for dotted digits instead of a registered name, which would
        // never match.
        ASSERT_GT(OBJ_obj2txt(text, sizeof(text), obj, 1), 0);
        ASN1_OBJECT_free(obj);
        EXPECT_EQ(Oid(7, id), text) << id;
    }
#if KY_BUILD_FIDOLANE
    Oid(7, KY_HASH_INFO_64, KYR_NOT_FOUND);
#else
    EXPECT_EQ(Oid(7, KY_HASH_INFO_64), "1.19.30.19.18.42");
#endif
    Oid(7, 0, KYR_NOT_FOUND);
    Oid(7, KY_HASH_RIPEMD160, KYR_NOT_FOUND);
    Oid(0x200, KY_HASH_KECCAK_256, KYR_NOT_FOUND);
}

TEST(KyAlgGetOid, OutputBuffer) {
    char small[10];
    EXPECT_EQ(KyAlgGetOid(KY_KEYTYPE_RSA, KY_HASH_SHA256, small, sizeof(small)), KYR_BUFFER_TOO_SMALL);
    // The text has 21 characters, so 22 bytes is the smallest buffer that fits.
    char exact[22];   // "1.2.840.113549.1.1.11" and its NUL
    EXPECT_EQ(KyAlgGetOid(KY_KEYTYPE_RSA, KY_HASH_SHA256, exact, sizeof(exact)), KY_OK);
    EXPECT_STREQ(exact, "1.2.840.113549.1.1.11");
    // A null buffer or zero size is a bad argument, not a buffer that is too small.
    EXPECT_EQ(KyAlgGetOid(KY_KEYTYPE_RSA, KY_HASH_SHA256, nullptr, 64), KYR_BAD_PARAM);
    EXPECT_EQ(KyAlgGetOid(KY_KEYTYPE_RSA, KY_HASH_SHA256, exact, 0), KYR_BAD_PARAM);
}

}  // namespace
