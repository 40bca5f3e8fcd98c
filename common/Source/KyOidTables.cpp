// The OID tables of algorithms, ciphers and named curves.
#include "KyBer.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyLog.h"
#include "KyOid.h"
#include "KySymm.h"

#include <string.h>

namespace {

// One algorithm OID and what it says about key and hash. FindRow needs the member name oid, which
// CipherRow shares.
struct AlgRow {
    const char* oid;
    // A key type, a curve id or one of the KY_OID_CLASS values; callers tell them apart by
    // comparing, as the PKCS#12 import does to find the key type.
    uint32_t cls;
    // 0 where the row names no hash, as for plain key types and curves.
    uint32_t hash;
};

// Searched from the top for an exact text, so the order of the rows does not matter as long as no
// OID is listed twice. A signature OID fills both columns: 1.2.840.10045.4.3.2 gives
// KY_OID_CLASS_EC with KY_HASH_SHA256, and the curve has to come from elsewhere.
const AlgRow kAlgRows[] = {
    {"1.2.840.113549.1.1.1", 1, 0},
    {"1.3.14.3.2.26", 0, KY_HASH_SHA1},
    {"1.2.156.10197.1.301", 2, 0},
    {"1.2.156.10197.1.301.1", 2, 0},
    {"1.2.156.10197.1.301.3", 2, 0},
    {"1.2.156.10197.1.301.2", 2, 0},
    {"1.2.156.10197.1.401", 0, KY_HASH_SM3},
    {"1.2.840.113549.1.1.5", 1, KY_HASH_SHA1},
    {"1.3.14.3.2.29", 1, KY_HASH_SHA1},
    {"1.2.840.113549.1.1.4", 1, KY_HASH_MD5},
    {"1.2.840.113549.1.1.11", 1, KY_HASH_SHA256},
    {"1.2.840.113549.1.1.12", 1, KY_HASH_SHA384},
    {"1.2.840.113549.1.1.13", 1, KY_HASH_SHA512},
    {"1.2.156.10197.1.501", 2, KY_HASH_SM3},
    {"1.2.156.10197.1.504", 1, KY_HASH_SM3},
    {"1.3.6.1.4.1.4929.1.7", 4, 0},
    {"1.2.840.113549.2.5", 1, KY_HASH_MD5},
    {"2.16.840.1.101.3.4.2.1", 0, KY_HASH_SHA256},
    {"2.16.840.1.101.3.4.2.2", 0, KY_HASH_SHA384},
    {"2.16.840.1.101.3.4.2.3", 0, KY_HASH_SHA512},
    {"1.2.840.10045.2.1", KY_OID_CLASS_EC, 0},
    {"1.3.132.0.31", KY_CURVE_SECP192K1, 0},
    {"1.2.840.10045.3.1.1", KY_CURVE_P192, 0},
    {"1.3.132.0.32", KY_CURVE_SECP224K1, 0},
    {"1.3.132.0.33", KY_CURVE_P224, 0},
    {"1.3.132.0.10", KY_CURVE_SECP256K1, 0},
    {"1.2.840.10045.3.1.7", KY_CURVE_P256, 0},
    {"1.3.132.0.34", KY_CURVE_P384, 0},
    {"1.3.132.0.35", KY_CURVE_P521, 0},
    {"1.2.840.10045.4.1", KY_OID_CLASS_EC, KY_HASH_SHA1},
    {"1.2.840.10045.4.3.2", KY_OID_CLASS_EC, KY_HASH_SHA256},
    {"1.2.840.10045.4.3.3", KY_OID_CLASS_EC, KY_HASH_SHA384},
    {"1.2.840.10045.4.3.4", KY_OID_CLASS_EC, KY_HASH_SHA512},
    {"1.3.840.113549.1.1.5", 241, KY_HASH_SHA1},
    {"1.4.840.113549.1.1.5", 242, KY_HASH_SHA1},
    {"1.5.840.113549.1.1.5", 243, KY_HASH_SHA1},
    {"1.6.840.113549.1.1.5", 244, KY_HASH_SHA1},
};

// One encryption OID split into hash, cipher and mode.
struct CipherRow {
    const char* oid;
    // Set for the password-based schemes, which derive their key through this hash; 0 for a bare
    // cipher, whose key is given directly.
    uint32_t hash;
    uint32_t symm;
    // RC4 is a stream cipher, so the mode in its row describes no chaining.
    uint32_t mode;
};

const CipherRow kCipherRows[] = {
    {"1.2.840.113549.1.12.1.1", KY_HASH_SHA1, KY_SYMM_RC4, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.12.1.2", KY_HASH_SHA1, KY_SYMM_SIZES_ONLY, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.12.1.3", KY_HASH_SHA1, KY_SYMM_3DES_3KEY, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.12.1.4", KY_HASH_SHA1, KY_SYMM_3DES_2KEY, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.12.1.5", KY_HASH_SHA1, KY_SYMM_RC2_128, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.5.11", KY_HASH_SHA1, KY_SYMM_RC2_128, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.12.1.6", KY_HASH_SHA1, KY_SYMM_RC2_40, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.5.3", KY_HASH_MD5, KY_SYMM_DES, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.5.6", KY_HASH_MD5, KY_SYMM_RC2_128, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.1.5.10", KY_HASH_SHA1, KY_SYMM_DES, KY_CIPHER_MODE_CBC},
    {"2.16.840.1.101.3.4.1.2", 0, KY_SYMM_AES128, KY_CIPHER_MODE_CBC},
    {"2.16.840.1.101.3.4.1.1", 0, KY_SYMM_AES128, KY_CIPHER_MODE_ECB},
    {"2.16.840.1.101.3.4.1.22", 0, KY_SYMM_AES192, KY_CIPHER_MODE_CBC},
    {"2.16.840.1.101.3.4.1.21", 0, KY_SYMM_AES192, KY_CIPHER_MODE_ECB},
    {"2.16.840.1.101.3.4.1.41", 0, KY_SYMM_AES256, KY_CIPHER_MODE_ECB},
    {"2.16.840.1.101.3.4.1.42", 0, KY_SYMM_AES256, KY_CIPHER_MODE_CBC},
    {"1.3.14.3.2.6", 0, KY_SYMM_DES, KY_CIPHER_MODE_ECB},
    {"1.3.14.3.2.7", 0, KY_SYMM_DES, KY_CIPHER_MODE_CBC},
    {"1.2.840.113549.3.7", 0, KY_SYMM_3DES_3KEY, KY_CIPHER_MODE_CBC},
};

// The way back from a curve id to its OID, used by KyDerCurveOid.
struct CurveRow {
    uint32_t curveId;
    const char* oid;
};

// The same eight pairs stand in kAlgRows for the opposite direction. A curve added to one table
// belongs in the other as well, or its OID could be written but not read back, or the reverse.
const CurveRow kCurveOids[] = {
    {KY_CURVE_P192, "1.2.840.10045.3.1.1"}, {KY_CURVE_P224, "1.3.132.0.33"},
    {KY_CURVE_P256, "1.2.840.10045.3.1.7"}, {KY_CURVE_P384, "1.3.132.0.34"},
    {KY_CURVE_P521, "1.3.132.0.35"},        {KY_CURVE_SECP192K1, "1.3.132.0.31"},
    {KY_CURVE_SECP224K1, "1.3.132.0.32"},   {KY_CURVE_SECP256K1, "1.3.132.0.10"},
};

// The dotted text of an OID node; failures are logged.
KyResult NodeText(const KyBerNode* oid, char (&text)[KY_OID_TEXT_MAX + 1])
{
    // The parameter is a reference to an array, so sizeof gives the full 64 bytes and not a
    // pointer's size. Longer text arrives cut to 63 characters, which is longer than any row, so
    // it finds no match.
    KyResult r = KyDerDecodeOidNode(oid, text, sizeof text);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

template <typename Row, size_t N>
const Row* FindRow(const Row (&rows)[N], const char* text)
{
    // The whole text has to match, so 1.2.156.10197.1.301 does not stand in for
    // 1.2.156.10197.1.301.1. The result points into the constant table and is not to be freed.
    for (const Row& row : rows) {
        if (strcmp(row.oid, text) == 0) return &row;
    }
    return nullptr;
}

} // namespace

KyResult KyDerOidToAlg(const KyBerNode* oid, uint32_t* cls, uint32_t* hashAlgId)
{
    if (!oid) return KYR_BAD_PARAM;
    char text[KY_OID_TEXT_MAX + 1];
    KyResult r = NodeText(oid, text);
    if (r != KY_OK) return r;
    const AlgRow* row = FindRow(kAlgRows, text);
    // An OID that decodes well but is not in the table gives the same code as a malformed one;
    // just the malformed one is logged, by NodeText.
    if (!row) return KYR_BAD_DATA;
    // Either output may be NULL when the caller has no use for it. Both are written after the row
    // is found, so a failure leaves them as they were.
    if (cls) *cls = row->cls;
    if (hashAlgId) *hashAlgId = row->hash;
    return KY_OK;
}

KyResult KyDerOidToCipher(const KyBerNode* oid, uint32_t* hashAlgId, uint32_t* symmAlgId,
                          uint32_t* mode)
{
    if (!oid) return KYR_BAD_PARAM;
    char text[KY_OID_TEXT_MAX + 1];
    KyResult r = NodeText(oid, text);
    if (r != KY_OK) return r;
    // 2.16.840.1.101.3.4.1.42, for example, yields hash 0, KY_SYMM_AES256 and KY_CIPHER_MODE_CBC.
    const CipherRow* row = FindRow(kCipherRows, text);
    if (!row) return KYR_BAD_DATA;
    if (hashAlgId) *hashAlgId = row->hash;
    if (symmAlgId) *symmAlgId = row->symm;
    if (mode) *mode = row->mode;
    return KY_OK;
}

KyResult KyDerCurveOid(uint32_t curveId, char* out)
{
    if (!out) return KYR_BAD_PARAM;
    for (const CurveRow& row : kCurveOids) {
        if (row.curveId == curveId) {
            // The longest text in kCurveOids has 19 characters, so it fits the buffer the header
            // asks for; a longer row must keep to KY_OID_TEXT_MAX.
            strcpy(out, row.oid);
            return KY_OK;
        }
    }
    // An unknown id is the caller's argument, hence a parameter error where the OID lookups report
    // bad data.
    return KYR_BAD_PARAM;
}
