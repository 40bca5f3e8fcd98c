// PKCS#12 import. Every SafeBag of the first eight ContentInfos is looked at;
// a key and a certificate are handed out only as a pair whose localKeyId
// values are equal.
#include "KyP12.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyEcc.h"
#include "KyOid.h"
#include "KyP7.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Skipped ContentInfos count towards this limit too.
#define KY_P12_MAX_CONTENT_INFOS 8u
// The outermost SafeContents is depth 0, so depths 0 to 3 are walked. It bounds the recursion
// between HandleBag and WalkSafeContents.
#define KY_P12_BAG_DEPTH_MAX     4u

// The bag OIDs differ in their last arc, which HandleBag reads as a single digit behind this
// prefix.
const char kOidBagPrefix[] = "1.2.840.113549.1.12.10.1.";
const char kOidLocalKeyId[] = "1.2.840.113549.1.9.21";
const char kOidX509Cert[] = "1.2.840.113549.1.9.22.1";
const char kOidPrimeField[] = "1.2.840.10045.1.1";

// The values equal the last arc of the bag OID, 1 to 6, so the order must not change.
enum BagType { kKeyBag = 1, kShroudedKeyBag, kCertBag, kCrlBag, kSecretBag, kSafeContentsBag };

// A decoded private key with the localKeyId it was marked with. The key is in the clear, so each
// holder has to wipe it.
struct FoundKey {
    std::vector<uint8_t> id;
    KyKeyBlob key;
};

struct FoundCert {
    std::vector<uint8_t> id;
    // The certificate bytes as they stood in the bag; they are not parsed here.
    std::vector<uint8_t> der;
};

// What the walk has found so far.
struct ImportState {
    // NULL stands for no password. It is borrowed from the caller of Import and not copied.
    const char* password = nullptr;  // the password in force
    std::vector<FoundKey> keys;
    std::vector<FoundCert> certs;
    ~ImportState()
    {
        // Runs on each return from Import once the walk has begun, so the keys that were not
        // handed out are wiped as well.
        for (FoundKey& k : keys) KySecureZero(&k.key, sizeof k.key);
    }
};

std::string OidText(const KyBerNode* node)
{
    char text[KY_OID_TEXT_MAX + 1];
    // A missing or undecodable OID becomes an empty string, which fails the prefix test in
    // HandleBag.
    if (!node || KyDerDecodeOidNode(node, text, sizeof text) != KY_OK) return std::string();
    return text;
}

// The localKeyId of a bag's attributes; false when the bag has none.
bool LocalKeyId(const KyBerNode* attributes, std::vector<uint8_t>& id)
{
    if (!attributes || attributes->tag != 0x31) return false;
    for (const KyBerNode* attr = attributes->child; attr; attr = attr->next) {
        const KyBerNode* type = KyBerChildAt(attr, 0);
        const KyBerNode* values = KyBerChildAt(attr, 1);
        if (attr->tag != 0x30 || !KyDerOidIs(type, kOidLocalKeyId)) continue;
        const KyBerNode* v = values ? values->child : nullptr;
        // A malformed localKeyId ends the search: the bag counts as unmarked, and later attributes
        // are not tried.
        if (!values || values->tag != 0x31 || !v || v->tag != 0x04) return false;
        // The first value of the SET is taken. An empty OCTET STRING counts as an id of length
        // zero.
        id.assign(v->value, v->value + v->length);
        return true;
    }
    return false;
}

// ---- PrivateKeyInfo ----

bool IsUnsignedInteger(const KyBerNode* n) { return n && n->tag == 0x02 && n->length > 0 && n->value; }

// Big-endian bytes without one leading zero byte.
void Strip(const KyBerNode* n, const uint8_t*& p, uint32_t& len)
{
    p = n->value;
    len = n->length;
    // DER puts a 00 in front of a positive number whose top bit is set, so a 256-bit prime arrives
    // as 33 bytes and leaves as 32. A lone zero byte is kept.
    if (len > 1 && p[0] == 0) {
        ++p;
        --len;
    }
}

bool PutHex(char* field, size_t room, const uint8_t* p, uint32_t n)
{
    // size carries the room in; a field too small for the digits makes the conversion fail, and
    // the curve is refused.
    uint32_t size = uint32_t(room);
    return KyBinToHex(p, n, field, &size) == KY_OK;
}

uint16_t BitLength(const uint8_t* p, uint32_t n)
{
    while (n && *p == 0) {
        ++p;
        --n;
    }
    if (!n) return 0;
    // Full bytes below the top one count 8 bits each, then the loop adds the used bits of the top
    // byte: 01 FF gives 8 + 1 = 9.
    uint16_t bits = uint16_t(8 * (n - 1));
    for (uint8_t top = *p; top; top >>= 1) ++bits;
    return bits;
}

// SpecifiedECDomain ::= SEQUENCE { version, FieldID { fieldType, prime }, Curve { a, b, seed OPTIONAL },
//                                  base, order, cofactor }
KyResult ExplicitCurve(const KyBerNode* domain, uint32_t* keyType)
{
    // Explicit parameters are accepted just as another way of naming a known curve: they are
    // checked for shape, turned into hex parameters, and the ECC code is asked for the matching
    // curve id.
    const KyBerNode* field = KyBerChildAt(domain, 1);
    const KyBerNode* curve = KyBerChildAt(domain, 2);
    const KyBerNode* base = KyBerChildAt(domain, 3);
    const KyBerNode* order = KyBerChildAt(domain, 4);
    const KyBerNode* cofactor = KyBerChildAt(domain, 5);
    const KyBerNode* prime = KyBerChildAt(field, 1);
    if (!field || field->tag != 0x30 || !IsUnsignedInteger(prime)) return KYR_BAD_DATA;
    // A well-formed field of another kind is reported as unavailable, not as bad data. 257 bytes
    // are a 256-byte prime plus its leading zero.
    if (!KyDerOidIs(KyBerChildAt(field, 0), kOidPrimeField) || prime->length > 257) return KYR_ALG_UNAVAILABLE;
    const uint8_t* p;
    uint32_t L;
    Strip(prime, p, L);
    const KyBerNode* a = KyBerChildAt(curve, 0);
    const KyBerNode* b = KyBerChildAt(curve, 1);
    // a and b must have exactly the prime's length, and the base point must be uncompressed, 04 ||
    // x || y: 65 bytes for L = 32. The length is compared before value[0] is read.
    if (!curve || curve->tag != 0x30 || !a || a->tag != 0x04 || a->length != L || !b || b->tag != 0x04 ||
        b->length != L || !base || base->tag != 0x04 || base->length != 2 * L + 1 || base->value[0] != 0x04 ||
        !IsUnsignedInteger(order) || !IsUnsignedInteger(cofactor) || cofactor->length != 1)
        return KYR_BAD_DATA;
    const uint8_t* n;
    uint32_t nLen;
    Strip(order, n, nLen);
    // The order of a curve lies close to its prime but may be slightly larger, hence one byte
    // more.
    if (nLen > L + 1) return KYR_BAD_DATA;
    KyEccParams params;
    memset(&params, 0, sizeof params);
    params.bits = BitLength(p, L);
    params.bytes = uint16_t(L);
    params.fieldType = KY_ECC_FIELD_PRIME;
    params.cofactor = cofactor->value[0];
    if (!PutHex(params.p, sizeof params.p, p, L) || !PutHex(params.a, sizeof params.a, a->value, L) ||
        !PutHex(params.b, sizeof params.b, b->value, L) ||
        !PutHex(params.gx, sizeof params.gx, base->value + 1, L) ||
        !PutHex(params.gy, sizeof params.gy, base->value + 1 + L, L) || !PutHex(params.n, sizeof params.n, n, nLen))
        return KYR_BAD_DATA;
    KyEccKey* ecc = nullptr;
    KyResult r = KyEccNewFromParams(&params, &ecc);
    if (r != KY_OK) return KYR_ALG_UNAVAILABLE;
    uint32_t id = KyEccGetCurveId(ecc);
    KyEccFree(&ecc);
    // Valid parameters that match no named curve are refused, because the key blob records its
    // curve by id alone.
    if (id == KY_CURVE_EXPLICIT) return KYR_ALG_UNAVAILABLE;
    *keyType = id;
    return KY_OK;
}

KyResult KeyTypeOf(const KyBerNode* algorithm, uint32_t* keyType)
{
    const KyBerNode* oid = KyBerChildAt(algorithm, 0);
    if (!algorithm || algorithm->tag != 0x30 || !oid) return KYR_BAD_DATA;
    uint32_t cls = 0;
    KyResult r = KyDerOidToAlg(oid, &cls, nullptr);
    if (r != KY_OK) return r;
    // RSA needs no parameters, so whatever follows the OID is not looked at.
    if (cls == KY_KEYTYPE_RSA) {
        *keyType = cls;
        return KY_OK;
    }
    // For the other keys the curve stands in the parameters, either as an OID or as an explicit
    // SEQUENCE. Absent or NULL parameters leave the curve unknown and are refused.
    const KyBerNode* param = oid->next;
    if (param && param->tag == 0x06) {
        r = KyDerOidToAlg(param, &cls, nullptr);
        if (r != KY_OK) return r;
        // The lookup also knows digests and signatures; this test keeps them from being taken for
        // a curve.
        if (cls != KY_KEYTYPE_SM2 && !(cls & KY_CURVE_ECC_BIT)) return KYR_BAD_DATA;
        *keyType = cls;
        return KY_OK;
    }
    if (param && param->tag == 0x30) return ExplicitCurve(param, keyType);
    return KYR_BAD_DATA;
}

// ECPrivateKey ::= SEQUENCE { version, privateKey OCTET STRING (L bytes), ... }
KyResult EcPrivateKey(const KyBerNode* octets, uint32_t keyType, KyKeyBlob* key)
{
    uint32_t L = KyDerKeyCoordLen(keyType);
    KyEccKey* ecc = nullptr;
    // A key type without a coordinate length or without curve support ends here, before anything
    // has been allocated that needs freeing.
    if (L == 0 || KyEccNew(keyType, &ecc) != KY_OK) return KYR_ALG_UNAVAILABLE;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(octets->value, octets->length, tree);
    const KyBerNode* priv = r == KY_OK ? KyBerChildAt(tree.get(), 1) : nullptr;
    // The private value has to be exactly L bytes long, so 31 bytes on a 32-byte curve are refused
    // and not padded.
    if (r != KY_OK || tree->tag != 0x30 || !priv || priv->tag != 0x04 || priv->length != L) r = KYR_BAD_DATA;
    uint8_t xy[2 * 256];
    // The public point is computed from the private value, so a public key stored in the structure
    // is not used and cannot disagree with it. x takes the first L bytes of xy and y the next L.
    if (r == KY_OK) r = KyEccGetPublicKey(ecc, priv->value, xy);
    if (r == KY_OK) {
        key->keyType = keyType;
        key->keyLen = L;
        bool sm2 = keyType == KY_KEYTYPE_SM2;
        // SM2 and the other curves keep their numbers in different members of the union.
        memcpy(sm2 ? key->u.sm2.d : key->u.ecc.d, priv->value, L);
        memcpy(sm2 ? key->u.sm2.X : key->u.ecc.X, xy, L);
        memcpy(sm2 ? key->u.sm2.Y : key->u.ecc.Y, xy + L, L);
    }
    KyEccFree(&ecc);
    // The decoded tree holds a copy of the private value. It is empty when decoding failed, hence
    // the test.
    if (tree) KyDerWipeValues(tree.get());
    return r;
}

// PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, privateKey OCTET STRING, ... }
KyResult PrivateKeyInfo(const uint8_t* der, uint32_t len, KyKeyBlob* key)
{
    KyBerNodePtr tree;
    if (KyDerDecodeTree(der, len, tree) != KY_OK) return KYR_BAD_DATA;
    const KyBerNode* version = KyBerChildAt(tree.get(), 0);
    const KyBerNode* algorithm = KyBerChildAt(tree.get(), 1);
    const KyBerNode* octets = KyBerChildAt(tree.get(), 2);
    KyResult r = KY_OK;
    if (tree->tag != 0x30 || !version || version->tag != 0x02 || !algorithm || !octets || octets->tag != 0x04 ||
        !octets->value)
        r = KYR_BAD_DATA;
    uint32_t keyType = 0;
    if (r == KY_OK) r = KeyTypeOf(algorithm, &keyType);
    // Cleared before either decoder fills it, so the members a key type does not use are zero.
    memset(key, 0, sizeof *key);
    if (r == KY_OK && keyType == KY_KEYTYPE_RSA) {
        r = KyDerDecodePrivateKey(octets->value, octets->length, key);
        // The inner structure has to be of the type that the AlgorithmIdentifier announced.
        if (r == KY_OK && key->keyType != KY_KEYTYPE_RSA) r = KYR_BAD_DATA;
    } else if (r == KY_OK) {
        r = EcPrivateKey(octets, keyType, key);
    }
    // A decoder may have filled part of the key before it failed.
    if (r != KY_OK) KySecureZero(key, sizeof *key);
    KyDerWipeValues(tree.get());
    return r;
}

// ---- SafeBags ----

KyResult WalkSafeContents(const uint8_t* der, uint32_t len, ImportState& state, uint32_t depth);

KyResult TakeKey(const KyBerNode* value, bool shrouded, std::vector<uint8_t>& id, ImportState& state)
{
    FoundKey found;
    found.id = id;
    KyResult r;
    if (!shrouded) {
        std::vector<uint8_t> der;
        // The unencrypted key is a node already; encoding it again lets both kinds of bag go
        // through PrivateKeyInfo, which takes bytes.
        r = KyDerEncodeToVector(value, der);
        if (r == KY_OK) r = PrivateKeyInfo(der.data(), uint32_t(der.size()), &found.key);
        KySecureZero(der.data(), uint32_t(der.size()));
    } else {
        // EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm, encryptedData OCTET STRING }
        const KyBerNode* algorithm = KyBerChildAt(value, 0);
        // Nothing secret has been decoded yet, so this return needs no wiping.
        if (value->tag != 0x30 || !algorithm) return KYR_BAD_DATA;
        uint8_t* plain = nullptr;
        uint32_t plainLen = 0;
        r = KyP7DecryptContent(algorithm, state.password, &plain, &plainLen);
        if (r == KY_OK) r = PrivateKeyInfo(plain, plainLen, &found.key);
        // The decrypted text is the private key itself, so it is wiped before the buffer is freed,
        // whether or not it could be parsed.
        if (plain) KySecureZero(plain, plainLen);
        KyBufFree(&plain);
    }
    if (r == KY_OK) state.keys.push_back(found);
    // push_back made its own copy; this clears the local one.
    KySecureZero(&found.key, sizeof found.key);
    return r;
}

// CertBag ::= SEQUENCE { certId OID, [0] { OCTET STRING certificate } }
KyResult TakeCert(const KyBerNode* value, std::vector<uint8_t>& id, ImportState& state)
{
    const KyBerNode* certId = KyBerChildAt(value, 0);
    const KyBerNode* wrapper = KyBerChildAt(value, 1);
    if (value->tag != 0x30 || !certId || !wrapper || wrapper->tag != 0xA0) return KYR_BAD_DATA;
    // Another certificate type is passed over without an error, so it does not stop the import.
    if (!KyDerOidIs(certId, kOidX509Cert)) return KY_OK;
    const KyBerNode* octets = wrapper->child;
    if (!octets || octets->tag != 0x04 || octets->length == 0) return KYR_BAD_DATA;
    state.certs.push_back({id, std::vector<uint8_t>(octets->value, octets->value + octets->length)});
    return KY_OK;
}

// SafeBag ::= SEQUENCE { bagId OID, [0] bagValue, bagAttributes SET OPTIONAL }
KyResult HandleBag(const KyBerNode* bag, ImportState& state, uint32_t depth)
{
    const KyBerNode* bagId = KyBerChildAt(bag, 0);
    const KyBerNode* wrapper = KyBerChildAt(bag, 1);
    if (bag->tag != 0x30 || !bagId || !wrapper || wrapper->tag != 0xA0 || !wrapper->child) return KYR_BAD_DATA;
    std::string oid = OidText(bagId);
    size_t prefix = sizeof kOidBagPrefix - 1;
    // Exactly one digit from 1 to 6 may follow the prefix: ...10.1.3 is a certificate bag, while
    // ...10.1.7 and ...10.1.12 are refused, which ends the import.
    if (oid.compare(0, prefix, kOidBagPrefix) != 0 || oid.size() != prefix + 1 || oid[prefix] < '1' ||
        oid[prefix] > '6')
        return KYR_ALG_UNAVAILABLE;
    int type = oid[prefix] - '0';
    const KyBerNode* value = wrapper->child;
    if (type == kSafeContentsBag) {
        // At depth 3 the sum is 4, so a further level is refused.
        if (depth + 1 >= KY_P12_BAG_DEPTH_MAX) return KYR_BAD_DATA;
        // Nested contents come before the localKeyId test, so the enclosing bag needs no mark of
        // its own; the bags inside are judged one by one.
        std::vector<uint8_t> der;
        KyResult r = KyDerEncodeToVector(value, der);
        return r == KY_OK ? WalkSafeContents(der.data(), uint32_t(der.size()), state, depth + 1) : r;
    }
    std::vector<uint8_t> id;
    // Only bags marked with a localKeyId count.
    if (!LocalKeyId(wrapper->next, id)) return KY_OK;
    if (type == kKeyBag || type == kShroudedKeyBag) return TakeKey(value, type == kShroudedKeyBag, id, state);
    if (type == kCertBag) return TakeCert(value, id, state);
    // CRL and secret bags are accepted and ignored.
    return KY_OK;
}

// SafeContents ::= SEQUENCE OF SafeBag
KyResult WalkSafeContents(const uint8_t* der, uint32_t len, ImportState& state, uint32_t depth)
{
    KyBerNodePtr tree;
    if (KyDerDecodeTree(der, len, tree) != KY_OK || tree->tag != 0x30) return KYR_BAD_DATA;
    KyResult r = KY_OK;
    // Stops at the first bag that fails, and Import then gives up as well.
    for (const KyBerNode* bag = tree->child; bag && r == KY_OK; bag = bag->next) r = HandleBag(bag, state, depth);
    // Unencrypted key bags sit in this tree in the clear.
    KyDerWipeValues(tree.get());
    return r;
}

// The first key (in order found) with a certificate of equal localKeyId; the
// last such certificate wins.
bool FindPair(const ImportState& state, const FoundKey** key, const FoundCert** cert)
{
    // *cert must be NULL on entry, because it doubles as the sign that the inner loop found a
    // match. The inner loop does not break, which is how the last certificate wins.
    for (const FoundKey& k : state.keys) {
        for (const FoundCert& c : state.certs)
            if (c.id == k.id) *cert = &c;
        if (*cert) {
            *key = &k;
            return true;
        }
    }
    return false;
}

KyResult ContentOctets(const KyBerNode* contentInfo, const char* password, uint8_t** buf, uint32_t* len)
{
    // Plain data is tried first and decryption second, so the error reported is that of the
    // decryption. On success the caller wipes and frees the buffer.
    KyResult r = KyP7GetData(contentInfo, buf, len);
    if (r == KY_OK) return r;
    return KyP7DecryptEncryptedData(contentInfo, password, buf, len);
}

// Step 3: which password is in force, decided by the MAC.
KyResult ChoosePassword(const KyBerNode* authSafe, const KyBerNode* macData, const char* password,
                        const char** inForce)
{
    // Without a MAC nothing can confirm the password, so an empty one is simply taken as none.
    if (!macData) {
        *inForce = *password ? password : nullptr;
        return KY_OK;
    }
    if (*password) {
        *inForce = password;
        return KyP12CheckMac(authSafe, macData, password, uint32_t(strlen(password)));
    }
    // An empty password can mean no password or a string of length zero, and the two are passed to
    // the MAC check differently. Both are tried, and the form that matches is the one used for
    // decryption later.
    KyResult r = KyP12CheckMac(authSafe, macData, nullptr, 0);
    *inForce = nullptr;
    if (r == KY_OK) return r;
    *inForce = password;
    return KyP12CheckMac(authSafe, macData, password, 0);
}

KyResult Import(const uint8_t* pfx, uint32_t len, const char* password, KyKeyBlob* key,
                std::vector<uint8_t>& cert)
{
    KyBerNodePtr tree;
    if (KyDerDecodeTree(pfx, len, tree) != KY_OK) return KYR_BAD_DATA;
    // PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData MacData OPTIONAL }
    const KyBerNode* version = KyBerChildAt(tree.get(), 0);
    const KyBerNode* authSafe = KyBerChildAt(tree.get(), 1);
    const KyBerNode* macData = KyBerChildAt(tree.get(), 2);
    // macData has to be the last element when present.
    if (tree->tag != 0x30 || !version || version->tag != 0x02 || !authSafe || authSafe->tag != 0x30 ||
        (macData && (macData->tag != 0x30 || macData->next)))
        return KYR_BAD_DATA;
    ImportState state;
    // The MAC is checked before any of the protected content is decoded, so a wrong password for a
    // file with a MAC ends here.
    KyResult r = ChoosePassword(authSafe, macData, password, &state.password);
    if (r != KY_OK) return r;
    uint8_t* octets = nullptr;
    uint32_t octetsLen = 0;
    // The outer content must be plain data; there is no attempt to decrypt it.
    r = KyP7GetData(authSafe, &octets, &octetsLen);
    KyBerNodePtr safes;
    if (r == KY_OK) r = KyDerDecodeTree(octets, octetsLen, safes);
    KyBufFree(&octets);
    if (r != KY_OK || safes->tag != 0x30) return KYR_BAD_DATA;
    // A well-formed file without any content has its own code; one without a matching pair ends as
    // bad data below.
    if (!safes->child) return KYR_NOT_FOUND;
    uint32_t index = 0;
    for (const KyBerNode* ci = safes->child; ci && index < KY_P12_MAX_CONTENT_INFOS; ci = ci->next, ++index) {
        uint8_t* content = nullptr;
        uint32_t contentLen = 0;
        // A ContentInfo that is neither data nor decryptable is skipped.
        if (ContentOctets(ci, state.password, &content, &contentLen) != KY_OK) continue;
        r = WalkSafeContents(content, contentLen, state, 0);
        KySecureZero(content, contentLen);
        KyBufFree(&content);
        if (r != KY_OK) return r;
        const FoundKey* k = nullptr;
        const FoundCert* c = nullptr;
        // Looks through everything found so far, so a certificate from the first ContentInfo pairs
        // with a key from the second. The first pair ends the import, and later ContentInfos stay
        // unread.
        if (FindPair(state, &k, &c)) {
            memcpy(key, &k->key, sizeof *key);
            cert = c->der;
            return KY_OK;
        }
    }
    return KYR_BAD_DATA;
}

} // namespace

KyResult KyP12Import(const uint8_t* pfx, uint32_t len, const char* password, KyKeyBlob* key,
                     uint8_t* certOut, uint32_t* certLen)
{
    // An empty password is allowed, NULL is not. certOut may be NULL to ask for the size.
    if (!password || !key || !certLen) return KYR_BAD_PARAM;
    KyResult r = KYR_BAD_DATA;
    std::vector<uint8_t> cert;
    if (pfx && len) r = Import(pfx, len, password, key, cert);
    // A size query succeeds and fills key as well; the next call repeats the whole import.
    if (r == KY_OK) r = KyCopyBytesOut(cert.data(), uint32_t(cert.size()), certOut, certLen);
    if (r != KY_OK) {
        // This covers a certificate buffer that is too small: certLen then holds the needed size,
        // but the key is cleared and has to be imported again.
        KySecureZero(key, sizeof *key);
        KY_LOG_RESULT(r);
    }
    return r;
}
