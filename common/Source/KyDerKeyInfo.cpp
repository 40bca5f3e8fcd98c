// Algorithm identifiers and SubjectPublicKeyInfo. Curve labels come from the
// key type through the curve OID table, never from the key's size.
#include "KyDerKeyInfo.h"
#include "KyAlgOid.h"
#include "KyBer.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyDerSignature.h"
#include "KyEcc.h"
#include "KyLog.h"
#include "KyOid.h"

#include <string.h>

#include <vector>

namespace {

// Builds and reads the algorithm identifier and the key bits that together make a
// SubjectPublicKeyInfo. When building, the key type chooses the OIDs, the key is encoded into a
// BIT STRING, and the two nodes are wrapped in one SEQUENCE. When reading, the OID gives a key
// type, a general EC identifier is narrowed to the curve in its parameter, and that type decides
// how the bits are decoded. The builders set *node on success and free their partial nodes on
// failure.
#define KY_SPKI_KEY_MAX 1024u

// SM2 has a key type of its own, so it is tested separately from the curve bit.
bool IsCurveClass(uint32_t cls) { return cls == KY_KEYTYPE_SM2 || (cls & KY_CURVE_ECC_BIT); }

// The key type named by the parameter OID of an EC identifier, or 0.
KyResult CurveOfParameter(const KyBerNode* param, uint32_t* keyType)
{
    if (!param || param->tag != 0x06) return KYR_BAD_DATA;
    uint32_t cls = 0;
    KyResult r = KyDerOidToAlg(param, &cls, nullptr);
    if (r != KY_OK) return r;
    // A known OID of another kind is refused. *keyType is written only past this point, which
    // KyDerParseAlgId relies on to keep its own value.
    if (!IsCurveClass(cls)) return KYR_BAD_DATA;
    *keyType = cls;
    return KY_OK;
}

KyResult CurveOidText(uint32_t keyType, char* text)
{
    // No buffer size is passed, so text must have room for KY_OID_TEXT_MAX + 1 characters, as in
    // KyDerBuildKeyAlgId.
    if (keyType == KY_KEYTYPE_SM2) {
        strcpy(text, KY_OID_SM2_CURVE);
        return KY_OK;
    }
    return KyDerCurveOid(keyType, text);
}

KyResult BuildRsaPublicKey(const KyKeyBlob* key, KyBerNode** node)
{
    // The lengths come from the blob and set how much of n and e is read, so they are checked
    // first.
    if (key->keyLen == 0 || key->keyLen > 512 || key->u.rsa.exponentLen == 0 ||
        key->u.rsa.exponentLen > 512)
        return KYR_BAD_PARAM;
    KyBerNode* n = nullptr;
    KyBerNode* e = nullptr;
    KyResult r = KyDerNewInteger(key->u.rsa.n, key->keyLen, &n);
    if (r == KY_OK) r = KyDerNewInteger(key->u.rsa.e, key->u.rsa.exponentLen, &e);
    // On success n becomes the SEQUENCE and e is set to NULL, so n alone is handed out.
    if (r == KY_OK) r = KyDerWrap2(0x30, &n, &e);
    if (r != KY_OK) {
        KyBerDeleteTree(n);
        KyBerDeleteTree(e);
        return r;
    }
    *node = n;
    return KY_OK;
}

KyResult BuildPoint(const KyKeyBlob* key, KyBerNode** node)
{
    // Room for the 04 byte and two coordinates of up to 256 bytes. len goes in as the capacity and
    // comes back as the bytes used.
    uint8_t der[2 * 256 + 1];
    uint32_t len = sizeof der;
    KyResult r = KyDerEncodePublicKey(key, der, &len);
    if (r != KY_OK) return r;
    return KyDerNewBitString(der, len, node);
}

// The BIT STRING of a SubjectPublicKeyInfo.
KyResult BuildKeyBits(const KyKeyBlob* key, KyBerNode** node)
{
    // A curve key puts its raw point in the BIT STRING, while an RSA key puts a whole DER SEQUENCE
    // in it, which is why RSA needs the extra encoding step below.
    if (key->keyType != KY_KEYTYPE_RSA) return BuildPoint(key, node);
    KyBerNode* raw = nullptr;
    KyResult r = BuildRsaPublicKey(key, &raw);
    if (r != KY_OK) return r;
    KyBerNodePtr rsa(raw);
    std::vector<uint8_t> der;
    r = KyDerEncodeToVector(rsa.get(), der);
    if (r != KY_OK) return r;
    return KyDerNewBitString(der.data(), uint32_t(der.size()), node);
}

KyResult DecodeKeyBits(const KyBerNode* bits, uint32_t keyType, KyKeyBlob* key)
{
    if (!bits) return KYR_BAD_DATA;
    // A 512-byte modulus with its top bit set and a 3-byte exponent need 526 bytes as
    // RSAPublicKey, so such a key fits.
    uint8_t bytes[KY_SPKI_KEY_MAX];
    uint32_t n = sizeof bytes;
    KyResult r = KyDerReadBitStringNode(bits, bytes, &n);
    // The buffer that was too small is the local one. The caller could not help by passing a
    // larger one, so the result becomes bad data.
    if (r == KYR_BUFFER_TOO_SMALL) return KYR_BAD_DATA;
    if (r != KY_OK) return r;
    if (n == 0) return KYR_BAD_DATA;
    return KyDerDecodePublicKey(bytes, n, keyType, key);
}

} // namespace

KyResult KyDerParseAlgId(const KyBerNode* algId, uint32_t* keyType, uint32_t* hashAlgId)
{
    if (!algId) return KYR_BAD_PARAM;
    const KyBerNode* oid = KyBerChildAt(algId, 0);
    if (algId->tag != 0x30 || !oid) return KYR_BAD_DATA;
    uint32_t cls = 0, hash = 0;
    KyResult r = KyDerOidToAlg(oid, &cls, &hash);
    if (r != KY_OK) return r;
    // The result is dropped on purpose: if the parameter names no curve, cls keeps the general EC
    // class and the call still succeeds. KyDerParseKeyAlgId is the strict form.
    if (cls == KY_OID_CLASS_EC) CurveOfParameter(oid->next, &cls);
    // Either output may be null when the caller does not need it, and neither is written on
    // failure.
    if (keyType) *keyType = cls;
    if (hashAlgId) *hashAlgId = hash;
    return KY_OK;
}

KyResult KyDerParseKeyAlgId(const KyBerNode* algId, uint32_t* keyType)
{
    if (!algId || !keyType) return KYR_BAD_PARAM;
    const KyBerNode* oid = KyBerChildAt(algId, 0);
    if (algId->tag != 0x30 || !oid) return KYR_BAD_DATA;
    uint32_t cls = 0;
    KyResult r = KyDerOidToAlg(oid, &cls, nullptr);
    if (r != KY_OK) return r;
    if (cls == KY_OID_CLASS_EC) {
        // Here a missing or unknown curve ends the parse, because the key bits cannot be decoded
        // without the coordinate length.
        r = CurveOfParameter(oid->next, &cls);
        if (r != KY_OK) return r;
    }
    *keyType = cls;
    return KY_OK;
}

KyResult KyDerBuildKeyAlgId(uint32_t keyType, uint32_t hashAlgId, KyBerNode** node)
{
    if (!node) return KYR_BAD_PARAM;
    char text[KY_OID_TEXT_MAX + 1];
    if (keyType == KY_KEYTYPE_RSA) {
        // The hash matters for RSA alone; the curve branch below ignores hashAlgId.
        KyResult r = KyAlgGetOid(KY_KEYTYPE_RSA, hashAlgId, text, sizeof text);
        if (r != KY_OK) return r;
        return KyDerNewAlgId(text, nullptr, node);
    }
    KyResult r = CurveOidText(keyType, text);
    if (r != KY_OK) return r;
    KyBerNode* param = nullptr;
    r = KyDerNewOid(text, &param);
    if (r != KY_OK) return r;
    // The identifier takes param, so it is not freed here.
    return KyDerNewAlgId(KY_OID_EC_PUBLIC_KEY, param, node);
}

KyResult KyDerBuildPublicKey(const KyKeyBlob* key, KyBerNode** node)
{
    if (!key || !node) return KYR_BAD_PARAM;
    if (key->keyType == KY_KEYTYPE_RSA) return BuildRsaPublicKey(key, node);
    if (KyDerKeyCoordLen(key->keyType) == 0) return KYR_BAD_PARAM;
    // The same BIT STRING that goes into a SubjectPublicKeyInfo; the RSA form above is the bare
    // SEQUENCE instead.
    return BuildPoint(key, node);
}

KyResult KyDerBuildPublicKeyInfo(const KyKeyBlob* key, KyBerNode** node)
{
    if (!key || !node) return KYR_BAD_PARAM;
    if (key->keyType != KY_KEYTYPE_RSA && KyDerKeyCoordLen(key->keyType) == 0) return KYR_BAD_PARAM;
    KyBerNode* alg = nullptr;
    KyBerNode* bits = nullptr;
    KyResult r = KyDerBuildKeyAlgId(key->keyType, 0, &alg);
    if (r == KY_OK) r = BuildKeyBits(key, &bits);
    // The algorithm must come first, as the parsers read child 0 as the algorithm and its next
    // sibling as the key.
    if (r == KY_OK) r = KyDerWrap2(0x30, &alg, &bits);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        KyBerDeleteTree(alg);
        KyBerDeleteTree(bits);
        return r;
    }
    *node = alg;
    return KY_OK;
}

KyResult KyDerParsePublicKeyInfo(const uint8_t* der, uint32_t len, KyKeyBlob* key)
{
    if (!der || len == 0 || !key) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return r;
    const KyBerNode* alg = KyBerChildAt(tree.get(), 0);
    if (tree->tag != 0x30 || !alg) return KYR_BAD_DATA;
    uint32_t keyType = 0;
    r = KyDerParseKeyAlgId(alg, &keyType);
    // The key is not touched until the algorithm is understood. After that, a failed decode may
    // leave it zeroed.
    if (r == KY_OK) r = DecodeKeyBits(alg->next, keyType, key);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult KyDerParseCertKey(const KyBerNode* spki, KyKeyBlob* key)
{
    if (!spki || !key) return KYR_BAD_PARAM;
    const KyBerNode* alg = KyBerChildAt(spki, 0);
    if (spki->tag != 0x30 || !alg) return KYR_BAD_DATA;
    uint32_t keyType = 0;
    // Uses the lenient parser without asking for the hash. spki stays the caller's, and the key
    // receives copies of its bytes.
    KyResult r = KyDerParseAlgId(alg, &keyType, nullptr);
    if (r == KY_OK) r = DecodeKeyBits(alg->next, keyType, key);
    if (r == KY_OK && key->keyType != keyType) r = KYR_BAD_DATA;
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}
