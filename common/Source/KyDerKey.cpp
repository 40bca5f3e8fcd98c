// Key encodings. Every number read from DER is checked against the field it
// goes into; curves are identified by their OID through the curve table.
#include "KyDerKey.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyEcc.h"
#include "KyOid.h"

#include <string.h>

#include <vector>

namespace {

// Moves keys between a KyKeyBlob and their DER bytes. An RSA key travels as a SEQUENCE of
// INTEGERs, and a curve or SM2 public key as the bare point. The public decoder writes straight
// into the caller's zeroed blob. The private decoder parses a node tree, picks a reader by the
// root tag and content length, fills a local blob, and copies it out on success. The readers rely
// on a zeroed blob for their padding, and keyType must be set before the coordinate helpers are
// used, since they choose the union member by it.
#define KY_RSA_FIELD_MAX 512u
#define KY_CRT_FIELD_MAX 256u
#define KY_EC_PRIV_MAX   256u

bool IsCurveType(uint32_t keyType) { return (keyType & KY_CURVE_ECC_BIT) != 0; }

// INTEGER content without one leading zero byte.
bool IntegerBytes(const KyBerNode* n, const uint8_t*& p, uint32_t& len)
{
    // Also the null check for the callers: a missing child fails here, so they may follow n->next
    // once this has returned true.
    if (!n || n->tag != 0x02 || n->constructed || n->length == 0) return false;
    p = n->value;
    len = n->length;
    // DER puts 00 in front when the top bit is set, so 00 80 becomes the single byte 80. A lone 00
    // is kept, so the length handed back is at least 1.
    if (len > 1 && p[0] == 0) {
        ++p;
        --len;
    }
    return true;
}

// A number right-aligned in the first width bytes of field.
bool PutNumber(const KyBerNode* n, uint8_t* field, uint32_t width, uint32_t max)
{
    const uint8_t* p;
    uint32_t len;
    // max is the caller's cap for the field and width the slot within it. A len above width would
    // wrap the offset below. With width 256 and 255 bytes of number, the copy starts at offset 1
    // after one zero.
    if (!IntegerBytes(n, p, len) || len > max || len > width) return false;
    memset(field, 0, width);
    memcpy(field + width - len, p, len);
    return true;
}

// SM2 keys and other curve keys keep their numbers in different union members, so these three give
// the right place only after keyType is set.
uint8_t* PointX(KyKeyBlob* key) { return key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.X : key->u.ecc.X; }
uint8_t* PointY(KyKeyBlob* key) { return key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.Y : key->u.ecc.Y; }
uint8_t* PrivD(KyKeyBlob* key) { return key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.d : key->u.ecc.d; }
// The const forms borrow the lookup above; the cast is used to find the address and nothing is
// written through it.
const uint8_t* PointX(const KyKeyBlob* key) { return PointX(const_cast<KyKeyBlob*>(key)); }
const uint8_t* PointY(const KyKeyBlob* key) { return PointY(const_cast<KyKeyBlob*>(key)); }

// 04 || X || Y into the blob; len must be exactly 2 * coordinate length + 1.
KyResult PutPoint(const uint8_t* data, uint32_t len, KyKeyBlob* key)
{
    // Takes the type from the blob, so the caller sets keyType first. For SM2 the coordinate
    // length is 32 and the point must be 65 bytes.
    uint32_t c = KyDerKeyCoordLen(key->keyType);
    if (c == 0) return KYR_BAD_DATA;
    // The length is compared first, so data[0] is not read from an empty buffer.
    if (len != 2 * c + 1 || data[0] != 0x04) return KYR_BAD_DATA;
    memcpy(PointX(key), data + 1, c);
    memcpy(PointY(key), data + 1 + c, c);
    key->keyLen = c;
    return KY_OK;
}

KyResult CheckRsa(const KyKeyBlob* key)
{
    // These lengths come from the caller's blob and later say how many bytes are read from n and
    // e, so they are bounded before any encoding.
    const KyRsaKeyMaterial& m = key->u.rsa;
    if (key->keyLen == 0 || key->keyLen > KY_RSA_FIELD_MAX || m.exponentLen == 0 ||
        m.exponentLen > KY_RSA_FIELD_MAX)
        return KYR_BAD_PARAM;
    return KY_OK;
}

KyResult AppendInteger(KyBerNode* seq, const uint8_t* bytes, uint32_t len)
{
    KyBerNode* n = nullptr;
    KyResult r = KyDerNewInteger(bytes, len, &n);
    // KyDerAppend takes the node even when it fails, so there is nothing to free here.
    if (r == KY_OK) r = KyDerAppend(seq, &n);
    return r;
}

KyResult EncodeIntegers(const std::vector<std::pair<const uint8_t*, uint32_t>>& numbers,
                        std::vector<uint8_t>& der)
{
    KyBerNode* raw = nullptr;
    KyResult r = KyDerNewSequence(&raw);
    if (r != KY_OK) return r;
    // From here the owner frees the partly filled SEQUENCE on each early return.
    KyBerNodePtr seq(raw);
    for (const auto& n : numbers) {
        r = AppendInteger(seq.get(), n.first, n.second);
        if (r != KY_OK) return r;
    }
    return KyDerEncodeToVector(seq.get(), der);
}

KyResult DecodeRsaPublic(const uint8_t* data, uint32_t len, KyKeyBlob* key)
{
    // n and e will point into this tree, so their bytes must be copied out before it goes out of
    // scope.
    KyBerNodePtr tree;
    if (KyDerDecodeTree(data, len, tree) != KY_OK || tree->tag != 0x30) return KYR_BAD_DATA;
    const uint8_t *n, *e;
    uint32_t nLen, eLen;
    if (!IntegerBytes(KyBerChildAt(tree.get(), 0), n, nLen) ||
        !IntegerBytes(KyBerChildAt(tree.get(), 1), e, eLen))
        return KYR_BAD_DATA;
    // Both lengths are checked before the first write, so a refused key leaves the blob as the
    // caller zeroed it.
    if (nLen > KY_RSA_FIELD_MAX || eLen > KY_RSA_FIELD_MAX) return KYR_BAD_DATA;
    key->keyType = KY_KEYTYPE_RSA;
    key->keyLen = nLen;
    key->u.rsa.exponentLen = eLen;
    // The modulus and exponent sit at the start of their fields with their lengths stored beside
    // them, unlike the private numbers, which PutNumber right-aligns to a fixed width.
    memcpy(key->u.rsa.n, n, nLen);
    memcpy(key->u.rsa.e, e, eLen);
    return KY_OK;
}

KyResult DecodeRsaPrivate(const KyBerNode* seq, KyKeyBlob* key)
{
    const KyBerNode* version = KyBerChildAt(seq, 0);
    if (!version || version->tag != 0x02) return KYR_BAD_DATA;
    // The numbers are reached by walking siblings from the version; each one is checked for null
    // before its next is followed.
    const KyBerNode* n = version->next;
    const uint8_t *nb, *eb;
    uint32_t nLen, eLen;
    if (!IntegerBytes(n, nb, nLen) || nLen > KY_RSA_FIELD_MAX) return KYR_BAD_DATA;
    const KyBerNode* e = n->next;
    if (!IntegerBytes(e, eb, eLen) || eLen > KY_RSA_FIELD_MAX) return KYR_BAD_DATA;
    KyRsaKeyMaterial& m = key->u.rsa;
    key->keyType = KY_KEYTYPE_RSA;
    key->keyLen = nLen;
    m.exponentLen = eLen;
    memcpy(m.n, nb, nLen);
    memcpy(m.e, eb, eLen);
    const KyBerNode* d = e->next;
    // d is padded to the modulus length because the encoder reads keyLen bytes of it.
    if (!PutNumber(d, m.d, nLen, KY_RSA_FIELD_MAX)) return KYR_BAD_DATA;
    // The order must match the INTEGERs that follow d in RSAPrivateKey; EncodeIntegers is given
    // the same order when writing.
    uint8_t* crt[5] = {m.p, m.q, m.dp, m.dq, m.qinv};
    const KyBerNode* c = d->next;
    for (uint8_t* field : crt) {
        // Each CRT number gets half the modulus length: with a 256-byte modulus, a 127-byte prime
        // lands in 128 bytes behind one zero. A longer number is refused.
        if (!PutNumber(c, field, nLen / 2, KY_CRT_FIELD_MAX)) return KYR_BAD_DATA;
        c = c->next;
    }
    return KY_OK;
}

// ECPrivateKey ::= SEQUENCE { version, privateKey OCTET STRING,
//                             [0] namedCurve OID, [1] publicKey BIT STRING }
KyResult DecodeEcPrivate(const KyBerNode* seq, KyKeyBlob* key)
{
    const KyBerNode* version = KyBerChildAt(seq, 0);
    const KyBerNode* priv = KyBerChildAt(seq, 1);
    const KyBerNode* params = KyBerChildAt(seq, 2);
    const KyBerNode* pub = KyBerChildAt(seq, 3);
    // Both tagged fields must be present and in this order, so an ECPrivateKey without its curve
    // or its public point is refused.
    if (!version || version->tag != 0x02 || !priv || priv->tag != 0x04 || !params ||
        params->tag != 0xA0 || !pub || pub->tag != 0xA1)
        return KYR_BAD_DATA;
    const KyBerNode* oid = params->child;
    uint32_t cls = 0;
    if (!oid || oid->tag != 0x06 || KyDerOidToAlg(oid, &cls, nullptr) != KY_OK) return KYR_BAD_DATA;
    uint32_t coord = KyDerKeyCoordLen(cls);
    // The OID may be known and still not name a curve, so the class is tested as well as the
    // length.
    if (coord == 0 || (cls != KY_KEYTYPE_SM2 && !IsCurveType(cls))) return KYR_BAD_DATA;
    // The limit by coord keeps the offset of the private copy below from wrapping.
    if (priv->length == 0 || priv->length > KY_EC_PRIV_MAX || priv->length > coord) return KYR_BAD_DATA;
    const KyBerNode* bits = pub->child;
    // The first content byte of a BIT STRING counts unused bits; a point is whole bytes, so it
    // must be 0 with at least one byte after it.
    if (!bits || bits->tag != 0x03 || bits->length < 2 || bits->value[0] != 0) return KYR_BAD_DATA;
    // Must come before PutPoint and PrivD, which both look at keyType.
    key->keyType = cls;
    KyResult r = PutPoint(bits->value + 1, bits->length - 1, key);
    if (r != KY_OK) return r;
    // Right-aligned: a 30-byte key on a 32-byte curve starts at offset 2, and the two bytes before
    // it are zero because the caller cleared the blob.
    memcpy(PrivD(key) + coord - priv->length, priv->value, priv->length);
    return KY_OK;
}

KyResult DecodeSm2Private(const KyBerNode* integer, KyKeyBlob* key)
{
    const uint8_t* p;
    uint32_t len;
    // The limit applies after the sign byte is dropped, so 00 followed by 32 bytes is accepted.
    if (!IntegerBytes(integer, p, len) || len > 32) return KYR_BAD_DATA;
    key->keyType = KY_KEYTYPE_SM2;
    key->keyLen = 32;
    // A 31-byte number starts at offset 1. The INTEGER carries no point, so the public coordinates
    // stay zero.
    memcpy(key->u.sm2.d + 32 - len, p, len);
    return KY_OK;
}

} // namespace

uint32_t KyDerKeyCoordLen(uint32_t keyType)
{
    if (keyType == KY_KEYTYPE_SM2) return 32;
    return IsCurveType(keyType) ? KyEccGetKeyLen(keyType) : 0;
}

KyResult KyDerEncodePublicKey(const KyKeyBlob* key, uint8_t* out, uint32_t* outLen)
{
    if (!key || !outLen) return KYR_BAD_PARAM;
    std::vector<uint8_t> der;
    if (key->keyType == KY_KEYTYPE_RSA) {
        KyResult r = CheckRsa(key);
        if (r == KY_OK) r = EncodeIntegers({{key->u.rsa.n, key->keyLen}, {key->u.rsa.e, key->u.rsa.exponentLen}}, der);
        if (r != KY_OK) return r;
    } else if (uint32_t c = KyDerKeyCoordLen(key->keyType)) {
        // A blob whose stored length disagrees with its curve is refused. This path and a bad RSA
        // length leave *outLen as it was; an unsupported key type sets it to 0.
        if (key->keyLen != c) return KYR_BAD_PARAM;
        der.push_back(0x04);
        der.insert(der.end(), PointX(key), PointX(key) + c);
        der.insert(der.end(), PointY(key), PointY(key) + c);
    } else {
        *outLen = 0;
        return KYR_BAD_PARAM;
    }
    return KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
}

KyResult KyDerDecodePublicKey(const uint8_t* data, uint32_t len, uint32_t keyType, KyKeyBlob* key)
{
    if (!data || len == 0 || !key) return KYR_BAD_PARAM;
    memset(key, 0, sizeof *key);
    if (keyType == KY_KEYTYPE_RSA) return DecodeRsaPublic(data, len, key);
    // PutPoint looks up the coordinate length from this field. A type without one fails there and
    // the blob is cleared again, type included.
    key->keyType = keyType;
    KyResult r = PutPoint(data, len, key);
    if (r != KY_OK) memset(key, 0, sizeof *key);
    return r;
}

KyResult KyDerEncodePrivateKey(const KyKeyBlob* key, uint8_t* out, uint32_t* outLen)
{
    if (!key || !outLen) return KYR_BAD_PARAM;
    std::vector<uint8_t> der;
    KyResult r = KY_OK;
    if (key->keyType == KY_KEYTYPE_RSA) {
        r = CheckRsa(key);
        const KyRsaKeyMaterial& m = key->u.rsa;
        uint32_t k = key->keyLen, h = key->keyLen / 2;
        // The version INTEGER that opens RSAPrivateKey, written as 02 01 00.
        const uint8_t zero = 0;
        if (r == KY_OK)
            r = EncodeIntegers({{&zero, 1}, {m.n, k}, {m.e, m.exponentLen}, {m.d, k}, {m.p, h}, {m.q, h},
                                {m.dp, h}, {m.dq, h}, {m.qinv, h}},
                               der);
    } else if (key->keyType == KY_KEYTYPE_SM2) {
        KyBerNode* raw = nullptr;
        // The INTEGER is minimal, so its size varies: with the top bit of d set, the content is 33
        // bytes and the DER 35.
        r = KyDerNewInteger(key->u.sm2.d, 32, &raw);
        KyBerNodePtr integer(raw);
        if (r == KY_OK) r = KyDerEncodeToVector(integer.get(), der);
    } else {
        *outLen = 0;
        return KYR_BAD_PARAM;
    }
    if (r == KY_OK) r = KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
    // The buffer holds private numbers, so it is cleared whether or not the copy out worked.
    KySecureZero(der.data(), uint32_t(der.size()));
    return r;
}

KyResult KyDerDecodePrivateKey(const uint8_t* der, uint32_t len, KyKeyBlob* key)
{
    if (!der || len == 0 || !key) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return KYR_BAD_DATA;
    // Parsing into a local blob keeps the caller's key unchanged when a later field turns out to
    // be bad.
    KyKeyBlob parsed;
    memset(&parsed, 0, sizeof parsed);
    // The content length tells the two SEQUENCE forms apart. A 256-bit curve key with an 8-byte
    // curve OID has 119 bytes of content, while RSA with a 128-byte modulus has well over 500.
    if (tree->tag == 0x30 && tree->length >= 256) r = DecodeRsaPrivate(tree.get(), &parsed);
    else if (tree->tag == 0x30) r = DecodeEcPrivate(tree.get(), &parsed);
    else if (tree->tag == 0x02) r = DecodeSm2Private(tree.get(), &parsed);
    else r = KYR_BAD_DATA;
    if (r == KY_OK) memcpy(key, &parsed, sizeof parsed);
    else KY_LOG_RESULT(r);
    // Reached on success and failure alike, since a failed parse may already have stored part of
    // the private key.
    KySecureZero(&parsed, sizeof parsed);
    KyDerWipeValues(tree.get());  // the tree held private numbers too
    return r;
}
