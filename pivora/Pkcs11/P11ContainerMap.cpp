// How a key or certificate object maps onto the token's key containers: its
// public key, its container (named by CKA_LABEL) and key spec, the key blob
// of a private key, the curves' parameters and the CKA_ID every object built
// from a container shares (SHA-1 of the public key).
#include <string.h>

#include <string>

#include "KyCert.h"
#include "KyCertKeyUsage.h"
#include "KyDerKey.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "MiniResult.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Plain constants, with nothing to destroy at exit.
struct Curve {
    uint32_t keyType;  // its sizes are the common curve table's
    // Number of bytes of oid in use. Shorter encodings leave zeros behind them, so a comparison
    // has to stop here: P-384 uses 7 of the 10 bytes.
    size_t oidLen;
    uint8_t oid[10];  // DER of the named curve's OID
};

// Both lookups, DER to curve and curve to DER, walk this one table, so a new curve needs a single
// row, and a wider oid array if its encoding exceeds 10 bytes. Curves given by explicit parameters
// match no row and are refused.
const Curve kCurves[] = {
    {KY_CURVE_P256, 10, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {KY_CURVE_P384, 7, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
    {KY_CURVE_P521, 7, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
    {KY_KEYTYPE_SM2, 10, {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}},
};

// The pointer leads into tmpl's own node, so it is good only while that attribute stays in place.
// Null means absent; a present but empty value comes back as an empty buffer, which callers test
// separately where it matters.
const KyWipedBytes* Value(const Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    const AttrNode* node = nullptr;
    return attrTemplateFind(tmpl, type, &node) ? &node->value : nullptr;
}

// A number into a field of width bytes, right-aligned; false when it does not fit.
bool RightAlign(const KyWipedBytes& number, uint8_t* field, size_t width)
{
    size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) ++skip;
    const size_t len = number.size() - skip;
    if (len > width) return false;
    memset(field, 0, width);
    if (len) memcpy(field + width - len, number.data() + skip, len);
    return true;
}

// A big-endian number starting at byte 0 of its field (the key blob's form).
bool LeftAlign(const KyWipedBytes& number, uint8_t* field, size_t width, uint32_t* len)
{
    size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) ++skip;
    if (number.size() - skip > width) return false;
    *len = uint32_t(number.size() - skip);
    if (*len) memcpy(field, number.data() + skip, *len);
    return true;
}

// CKA_EC_POINT in either form: BIT STRING 03 len 00 04 X Y, or OCTET STRING 04 len 04 X Y.
CK_RV PointFromEcPoint(const KyWipedBytes& der, uint32_t coordLen, KyKeyBlob* key)
{
    if (der.size() < 3 || (der[0] != 0x03 && der[0] != 0x04)) return CKR_DATA_INVALID;
    size_t at = 1, len = der[1];
    // Long-form length: the low seven bits count the length bytes that follow. One or two are
    // accepted; the indefinite form 80 is not. With 66-byte coordinates an OCTET STRING starts 04
    // 81 85, so n is 1, len is 133 and the content starts at offset 3.
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 2 || der.size() < 2 + n) return CKR_DATA_INVALID;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | der[2 + i];
        at += n;
    }
    ++at;
    // Header and content must fill the buffer exactly, so trailing bytes are refused. This and the
    // next length test together guarantee that both coordinate copies stay inside der.
    if (der.size() - at != len) return CKR_DATA_INVALID;
    const bool bitString = der[0] == 0x03;
    // The extra bytes are the 04 that marks an uncompressed point and, in a BIT STRING, the count
    // of unused bits before it. For 32-byte coordinates that makes 66 (03 42 00 04 ...) or 65 (04
    // 41 04 ...).
    if (len != 2 * coordLen + (bitString ? 2 : 1)) return CKR_DATA_INVALID;
    if (bitString && der[at++] != 0x00) return CKR_DATA_INVALID;
    if (der[at++] != 0x04) return CKR_DATA_INVALID;
    uint8_t* x = key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.X : key->u.ecc.X;
    uint8_t* y = key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.Y : key->u.ecc.Y;
    memcpy(x, der.data() + at, coordLen);
    memcpy(y, der.data() + at + coordLen, coordLen);
    return CKR_OK;
}

// Computes the public point from the private scalar, for private key objects that carry no
// CKA_EC_POINT. The scalar is padded on the left to coordLen first, because the curve code takes a
// bare pointer with no length.
CK_RV EcPublicFromPrivate(const KyWipedBytes& value, uint32_t coordLen, KyKeyBlob* key)
{
    uint8_t d[KY_ECC_MAX_COORD] = {};
    if (value.empty() || !RightAlign(value, d, coordLen)) return CKR_DATA_INVALID;
    KyEccKey* ecc = nullptr;
    KyResult rv = KyEccNew(key->keyType, &ecc);
    uint8_t xy[132];
    if (rv == 0) rv = KyEccGetPublicKey(ecc, d, xy);
    KyEccFree(&ecc);
    memset(d, 0, sizeof d);
    if (rv != 0) return rv;
    memcpy(key->u.ecc.X, xy, coordLen);
    memcpy(key->u.ecc.Y, xy + coordLen, coordLen);
    return CKR_OK;
}

// The curve comes first, since its coordinate length decides how the point or the scalar is read.
// A point that is present but malformed is an error; only a missing or empty one falls back to
// CKA_VALUE.
CK_RV EcKeyFromObject(const Template& tmpl, KyKeyBlob* key)
{
    const KyWipedBytes* params = Value(tmpl, CKA_EC_PARAMS);
    if (!params) return CKR_TEMPLATE_INCOMPLETE;
    uint32_t coordLen = 0;
    CK_RV rv = pkCurveFromEcParams(params->data(), params->size(), &key->keyType, &coordLen);
    if (rv != CKR_OK) return rv;
    key->keyLen = coordLen;
    const KyWipedBytes* point = Value(tmpl, CKA_EC_POINT);
    if (point && !point->empty()) return PointFromEcPoint(*point, coordLen, key);
    const KyWipedBytes* d = Value(tmpl, CKA_VALUE);
    if (!d) return CKR_DATA_INVALID;
    return EcPublicFromPrivate(*d, coordLen, key);
}

// Here keyLen is the modulus length without leading zeros, so a 257-byte modulus with a 00 in
// front gives 256. The exponent may have at most 4 significant bytes.
CK_RV RsaKeyFromObject(const Template& tmpl, KyKeyBlob* key)
{
    const KyWipedBytes* n = Value(tmpl, CKA_MODULUS);
    const KyWipedBytes* e = Value(tmpl, CKA_PUBLIC_EXPONENT);
    if (!n || !e) return CKR_TEMPLATE_INCOMPLETE;
    key->keyType = KY_KEYTYPE_RSA;
    if (!LeftAlign(*n, key->u.rsa.n, 512, &key->keyLen) || key->keyLen == 0) return CKR_DATA_INVALID;
    if (!LeftAlign(*e, key->u.rsa.e, 4, &key->u.rsa.exponentLen) || key->u.rsa.exponentLen == 0)
        return CKR_DATA_INVALID;
    return CKR_OK;
}

CK_ULONG KeyTypeOf(const Template& tmpl)
{
    const AttrNode* node = nullptr;
    // All ones stands for "no key type". pkPrivateKeyBlobFromAttrs tests for it by name; elsewhere
    // it has to fall through the type comparisons to the final error.
    CK_ULONG type = ~CK_ULONG(0);
    if (attrTemplateFind(tmpl, CKA_KEY_TYPE, &node)) ReadUlong(*node, &type);
    return type;
}

std::string LabelOf(const Template& tmpl)
{
    const KyWipedBytes* label = Value(tmpl, CKA_LABEL);
    return label ? std::string(label->begin(), label->end()) : std::string();
}

// Equal moduli and exponents (leading zeros aside), or equal coordinates.
bool pkContainerKeyMatches(const KyKeyBlob& a, const KyKeyBlob& b)
{
    uint8_t da[1024], db[1024];
    uint32_t la = sizeof da, lb = sizeof db;
    if (KyDerEncodePublicKey(&a, da, &la) != 0 || KyDerEncodePublicKey(&b, db, &lb) != 0) return false;
    return la == lb && memcmp(da, db, la) == 0;
}

}  // namespace

CK_RV pkCurveFromEcParams(const uint8_t* der, size_t len, uint32_t* curve, uint32_t* coordLen)
{
    for (const Curve& c : kCurves) {
        // Lengths are compared first, so memcmp never reads past the caller's der.
        if (c.oidLen != len || memcmp(c.oid, der, len) != 0) continue;
        *curve = c.keyType;
        *coordLen = KyEccGetKeyLen(c.keyType);
        return CKR_OK;
    }
    return CKR_KEY_INDIGESTIBLE;
}

// The result points into the static table and must not be freed. For an unknown curve it is null
// and *len is not written.
const uint8_t* pkEcParamsOfCurve(uint32_t keyType, size_t* len)
{
    for (const Curve& c : kCurves) {
        if (c.keyType != keyType) continue;
        *len = c.oidLen;
        return c.oid;
    }
    return nullptr;
}

// The blob is cleared before anything else, since the field helpers and the callers rely on unused
// bytes being zero. A certificate gives the key in its body; other classes are chosen by
// CKA_KEY_TYPE.
CK_RV pkPublicKeyFromObject(CK_ULONG cls, const Template& tmpl, KyKeyBlob* key)
{
    memset(key, 0, sizeof *key);
    if (cls == CKO_CERTIFICATE) {
        const KyWipedBytes* cert = Value(tmpl, CKA_VALUE);
        if (!cert || cert->empty()) return CKR_DATA_INVALID;
        KyCertInfo info{};
        KyResult rv = KyCertParse(cert->data(), uint32_t(cert->size()), nullptr, 0, &info);
        if (rv != 0) return rv;
        *key = info.publicKey;
        return CKR_OK;
    }
    const CK_ULONG type = KeyTypeOf(tmpl);
    if (type == CKK_RSA) return RsaKeyFromObject(tmpl, key);
    if (type == CKK_EC) return EcKeyFromObject(tmpl, key);
    if (type == kCkkSm2) {
        const KyWipedBytes* x = Value(tmpl, kCkaSm2X);
        const KyWipedBytes* y = Value(tmpl, kCkaSm2Y);
        key->keyType = KY_KEYTYPE_SM2;
        key->keyLen = 32;
        if (!x || !y || !RightAlign(*x, key->u.sm2.X, 32) || !RightAlign(*y, key->u.sm2.Y, 32))
            return CKR_DATA_INVALID;
        return CKR_OK;
    }
    return CKR_DATA_INVALID;
}

// A key with both signing and decrypting allowed goes to the exchange half, and one with none of
// the tested attributes goes to the signature half. CKA_DERIVE counts for private keys only. A
// certificate is judged by its keyUsage bits instead: one that allows digitalSignature alone gives
// kAtSignature.
CK_RV pkKeySpecForObject(CK_ULONG cls, const Template& tmpl, uint32_t* keySpec)
{
    if (cls != CKO_CERTIFICATE) {
        // The token decrypts and derives with the exchange half only.
        const bool exchange = IsAttributeTrue(tmpl, CKA_ENCRYPT) || IsAttributeTrue(tmpl, CKA_DECRYPT) ||
                              (cls == CKO_PRIVATE_KEY && IsAttributeTrue(tmpl, CKA_DERIVE));
        *keySpec = exchange ? kAtKeyExchange : kAtSignature;
        return CKR_OK;
    }
    const KyWipedBytes* cert = Value(tmpl, CKA_VALUE);
    if (!cert || cert->empty()) return CKR_DATA_INVALID;
    KyCertInfo info{};
    info.depth = 1;
    KyResult rv = KyCertParse(cert->data(), uint32_t(cert->size()), nullptr, 0, &info);
    uint32_t bits = 0xFFFFFFFF;  // no keyUsage extension: usable for both
    if (rv == 0) rv = KyCertGetKeyUsage(info.extensions, info.extensionsLen, &bits);
    if (rv != 0) {
        KyLog(kLogWarn, __FILE__, __LINE__, "u4Result = %08X", unsigned(rv));
        return rv;
    }
    const uint32_t exchange = KY_KU_KEY_ENCIPHERMENT | KY_KU_DATA_ENCIPHERMENT | KY_KU_KEY_AGREEMENT |
                              KY_KU_ENCIPHER_ONLY | KY_KU_DECIPHER_ONLY;
    *keySpec = (bits & exchange) ? kAtKeyExchange : kAtSignature;
    return CKR_OK;
}

// Key and label are checked before the token is touched, so a bad object creates no container.
// Private and public keys create a missing container; a certificate needs an existing one that
// already holds its key.
CK_RV pkContainerForObject(CK_ULONG cls, const Template& tmpl, IMiniToken* token, uint8_t* index,
                           uint32_t* keySpec)
{
    KyKeyBlob key;
    CK_RV rv = pkPublicKeyFromObject(cls, tmpl, &key);
    if (rv != CKR_OK) return rv;
    if (!attrTemplateFind(tmpl, CKA_LABEL)) return Refuse("no CKA_LABEL", CKR_DATA_INVALID);
    const std::string name = LabelOf(tmpl);
    if (name.empty()) return Refuse("empty CKA_LABEL", CKR_DATA_INVALID);
    // The token gets the name as a C string, so an embedded NUL would cut it short: a label of A,
    // NUL, B would select container A.
    if (name.size() > kMaxContainerName || name.find('\0') != std::string::npos)
        return Refuse("CKA_LABEL too long for a container name", KY_ERR_BUFFER_TOO_SMALL);
    bool found = false;
    rv = token->CntFind(name.c_str(), &found, index);
    if (rv != CKR_OK) return rv;
    // A public key or certificate goes to the half whose key it matches.
    auto matchingHalf = [&]() {
        // The signature half is tried first and wins if both halves hold the same key. A half that
        // can't be read is skipped like an empty one.
        for (uint32_t spec : {kAtSignature, kAtKeyExchange}) {
            KyKeyBlob held;
            memset(&held, 0, sizeof held);
            if (token->CntReadPubKey(*index, spec, &held) != 0) continue;
            if (!pkContainerKeyMatches(held, key)) continue;
            *keySpec = spec;
            return true;
        }
        return false;
    };
    if (cls != CKO_CERTIFICATE) {
        if (!found) {
            rv = token->CntCreate(name.c_str(), index, 0);
            if (rv != CKR_OK) return rv;
        }
        // A private key doesn't look for a matching half; its attributes alone decide. A public
        // key that matches neither half is placed by its attributes too.
        if (found && cls == CKO_PUBLIC_KEY && matchingHalf()) return CKR_OK;
        return pkKeySpecForObject(cls, tmpl, keySpec);
    }
    if (!found) return Refuse("no container of that name", CKR_FUNCTION_FAILED);
    if (matchingHalf()) return CKR_OK;
    return Refuse("certificate matches no container key", CKR_FUNCTION_FAILED);
}

// Builds the complete private key blob. The private parts are copied one after another, so a
// failure partway leaves those already copied in key.
CK_RV pkPrivateKeyBlobFromAttrs(const Template& tmpl, KyKeyBlob* key)
{
    memset(key, 0, sizeof *key);
    const CK_ULONG type = KeyTypeOf(tmpl);
    if (type == ~CK_ULONG(0)) return CKR_DATA_INVALID;
    if (type == CKK_RSA) {
        const KyWipedBytes* n = Value(tmpl, CKA_MODULUS);
        if (!n) return CKR_FUNCTION_FAILED;
        CK_ULONG bits = 0;
        const AttrNode* node = nullptr;
        if (!attrTemplateFind(tmpl, CKA_MODULUS_BITS, &node) || !ReadUlong(*node, &bits)) {
            size_t len = n->size();
            for (size_t i = 0; i < n->size() && (*n)[i] == 0; ++i) --len;
            bits = len * 8;
        }
        // Rounds up to a multiple of 256 bits, because a modulus may have its top bits clear: 1023
        // gives 1278 / 256 = 4, hence 1024. A size of 3072 survives the rounding and is then
        // refused.
        bits = (bits + 255) / 256 * 256;
        if (bits != 1024 && bits != 2048 && bits != 4096) return CKR_FUNCTION_FAILED;
        const size_t full = bits / 8, half = full / 2;
        KyRsaKeyMaterial& m = key->u.rsa;
        struct Part {
            CK_ATTRIBUTE_TYPE type;
            uint8_t* field;
            size_t width;
        } parts[] = {{CKA_MODULUS, m.n, full},       {CKA_PRIVATE_EXPONENT, m.d, full}, {CKA_PRIME_1, m.p, half},
                     {CKA_PRIME_2, m.q, half},       {CKA_EXPONENT_1, m.dp, half},      {CKA_EXPONENT_2, m.dq, half},
                     {CKA_COEFFICIENT, m.qinv, half}};
        // Each part is required, the CRT values included. For 2048 bits n and d get 256 bytes and
        // the others 128. A CKA_MODULUS_BITS too small for the real modulus is caught here, as
        // RightAlign finds no room.
        for (const Part& part : parts) {
            const KyWipedBytes* v = Value(tmpl, part.type);
            if (!v || v->empty() || !RightAlign(*v, part.field, part.width)) return CKR_FUNCTION_FAILED;
        }
        const KyWipedBytes* e = Value(tmpl, CKA_PUBLIC_EXPONENT);
        if (!e || !LeftAlign(*e, m.e, 4, &m.exponentLen) || m.exponentLen == 0) return CKR_FUNCTION_FAILED;
        key->keyType = KY_KEYTYPE_RSA;
        key->keyLen = uint32_t(full);
        return CKR_OK;
    }
    if (type == CKK_EC) {
        CK_RV rv = EcKeyFromObject(tmpl, key);
        if (rv != CKR_OK) return rv;
        const KyWipedBytes* d = Value(tmpl, CKA_VALUE);
        if (!d || !RightAlign(*d, key->u.ecc.d, key->keyLen)) return CKR_FUNCTION_FAILED;
        return CKR_OK;
    }
    if (type == kCkkSm2) {
        const KyWipedBytes* x = Value(tmpl, kCkaSm2X);
        const KyWipedBytes* y = Value(tmpl, kCkaSm2Y);
        const KyWipedBytes* d = Value(tmpl, kCkaSm2D);
        // Exact lengths are required here, whereas pkPublicKeyFromObject pads shorter SM2
        // coordinates.
        if (!x || !y || !d || x->size() != 32 || y->size() != 32 || d->size() != 32) return CKR_FUNCTION_FAILED;
        key->keyType = KY_KEYTYPE_SM2;
        key->keyLen = 32;
        memcpy(key->u.sm2.X, x->data(), 32);
        memcpy(key->u.sm2.Y, y->data(), 32);
        memcpy(key->u.sm2.d, d->data(), 32);
        return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

// Only the public part is hashed, so a private key, its public key and its certificate arrive at
// the same id.
CK_RV pkPublicKeyId(const KyKeyBlob* key, uint8_t id[20])
{
    uint8_t der[1100];
    uint32_t len = sizeof der;
    KyResult rv = KyDerEncodePublicKey(key, der, &len);
    if (rv != 0) return rv;
    return KyHash(KY_HASH_SHA1, der, len, id) == 20 ? CKR_OK : CKR_FUNCTION_FAILED;
}

void pkRsaPublicAttributes(const KyKeyBlob* key, Template& tmpl)
{
    attrTemplateAdd(tmpl, AttrNode(CKA_MODULUS, key->u.rsa.n, key->keyLen));
    AttrNode e(CKA_PUBLIC_EXPONENT, key->u.rsa.e, key->u.rsa.exponentLen);
    objStripLeadingZeros(e);
    attrTemplateAdd(tmpl, std::move(e));
}

// Counts significant bits: eight for each byte after the leading zeros, less the zero bits at the
// top of the first. For 128 bytes starting 5A that is 1024 - 1 = 1023. Without a modulus nothing
// is added.
void pkRsaModulusBits(Template& tmpl)
{
    const AttrNode* modulus = nullptr;
    if (!attrTemplateFind(tmpl, CKA_MODULUS, &modulus)) return;
    const KyWipedBytes& n = modulus->value;
    size_t at = 0;
    while (at < n.size() && n[at] == 0) ++at;
    CK_ULONG bits = CK_ULONG(n.size() - at) * 8;
    for (uint8_t top = at < n.size() ? n[at] : 0x80; bits && !(top & 0x80); top <<= 1) --bits;
    attrTemplateAdd(tmpl, UlongAttribute(CKA_MODULUS_BITS, bits));
}

CK_RV pkEcPublicAttributes(const KyKeyBlob* key, Template& tmpl)
{
    // Room for the largest point: 1 + 2 * 66 = 133 bytes with 66-byte coordinates, plus the DER
    // header.
    uint8_t point[140];
    uint32_t len = sizeof point;
    CK_RV rv = objEncodeEcPoint(point, key, &len);
    if (rv != CKR_OK) return rv;
    attrTemplateAdd(tmpl, AttrNode(CKA_EC_POINT, point, len));
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
