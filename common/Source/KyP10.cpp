// PKCS#10 requests. Attribute values are SET OF, as RFC 2986 has them.
#include "KyP10.h"
#include "KyAlgOid.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerKey.h"
#include "KyDerKeyInfo.h"
#include "KyDerName.h"
#include "KyLasting.h"
#include "KyDerSignature.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyOid.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Attribute types written by NewAttributes when a second key is given.
const char kOidChallengePassword[] = "1.2.840.113549.1.9.7";
const char kOidSecondKey[] = "1.2.840.113549.1.9.63";
// The arc above the ECDSA-with-SHA-2 OIDs; it names no particular hash and is used when the caller
// passes hash id 0 for an ECC key.
const char kOidEcdsaNoHash[] = "1.2.840.10045.4.3";

// Guards the string behind ChallengeText. Whoever calls ChallengeText holds this lock for as long
// as the reference is in use.
std::mutex g_challengeLock;
// Never destroyed: a host may still call in from its exit handlers.
std::string& ChallengeText()
{
    static KyLasting<std::string> challenge(KY_P10_CHALLENGE_DEFAULT);
    return challenge.get();
}

std::string Challenge()
{
    // Returns a copy made under the lock, so a request being built keeps its text even if another
    // thread changes the setting meanwhile.
    std::lock_guard<std::mutex> lock(g_challengeLock);
    return ChallengeText();
}

bool IsPrintable(char c)
{
    // The character set of the ASN.1 PrintableString. strchr also matches its terminator, so a NUL
    // would pass here; the text checked comes from a C string and contains none.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr(" '()+,-./:=?", c) != nullptr;
}

KyResult CheckKey(const KyKeyBlob* key)
{
    switch (key->keyType) {
    case KY_KEYTYPE_RSA:
        // Modulus lengths in bytes: 1024, 2048, 3072 and 4096 bits.
        return (key->keyLen == 128 || key->keyLen == 256 || key->keyLen == 384 || key->keyLen == 512)
                   ? KY_OK : KYR_BAD_PARAM;
    case KY_KEYTYPE_SM2:
        return key->keyLen == 32 ? KY_OK : KYR_BAD_PARAM;
    default:
        // Other types must carry the ECC bit and the length their curve prescribes. The test
        // against 0 keeps an empty key from passing should the curve's length be 0 too.
        return (key->keyType & KY_CURVE_ECC_BIT) && key->keyLen == KyEccGetKeyLen(key->keyType) &&
                       key->keyLen != 0
                   ? KY_OK : KYR_BAD_PARAM;
    }
}

// keyData of the second key: RSAPublicKey, or the 136-byte SM2 record.
KyResult SecondKeyData(const KyKeyBlob* key, std::vector<uint8_t>& data)
{
    // Asks for the size first, then encodes into a buffer of exactly that size.
    if (key->keyType == KY_KEYTYPE_RSA) {
        uint32_t n = 0;
        KyResult r = KyDerEncodePublicKey(key, nullptr, &n);
        if (r != KY_OK) return r;
        data.resize(n);
        return KyDerEncodePublicKey(key, data.data(), &n);
    }
    // An ECC second key is refused here; CheckKey looks at the first key alone.
    if (key->keyType != KY_KEYTYPE_SM2) return KYR_BAD_DATA;
    data = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    // Each 32-byte coordinate is followed by 32 zero bytes, so X and Y take 64 bytes apiece: 8 +
    // 64 + 64 = 136.
    data.insert(data.end(), key->u.sm2.X, key->u.sm2.X + 32);
    data.insert(data.end(), 32, 0);
    data.insert(data.end(), key->u.sm2.Y, key->u.sm2.Y + 32);
    data.insert(data.end(), 32, 0);
    return KY_OK;
}

// Attribute ::= SEQUENCE { type OID, values SET OF value }
KyResult NewAttribute(const char* oid, KyBerNode* value, KyBerNode** node)
{
    // Takes over value, also on failure, so the caller must not free it afterwards. The wrap calls
    // put the new parent into their first pointer: value becomes the SET, and type ends up as the
    // finished SEQUENCE.
    KyBerNode* type = nullptr;
    KyResult r = KyDerWrap(0x31, &value);
    if (r == KY_OK) r = KyDerNewOid(oid, &type);
    if (r == KY_OK) r = KyDerWrap2(0x30, &type, &value);
    if (r != KY_OK) {
        KyBerDeleteTree(type);
        KyBerDeleteTree(value);
        return r;
    }
    *node = type;
    return KY_OK;
}

KyResult NewSecondKeyAttribute(const KyKeyBlob* secondKey, KyBerNode** node)
{
    // The attribute value is an OCTET STRING whose content is itself DER: SEQUENCE { INTEGER 1,
    // OCTET STRING keyData }. That is why the inner tree is encoded to bytes first and then
    // wrapped again.
    std::vector<uint8_t> keyData, inner;
    KyResult r = SecondKeyData(secondKey, keyData);
    if (r != KY_OK) return r;
    KyBerNode *version = nullptr, *octets = nullptr, *value = nullptr;
    r = KyDerNewIntegerU32(1, &version);
    if (r == KY_OK) r = KyDerNewOctetString(keyData.data(), uint32_t(keyData.size()), &octets);
    if (r == KY_OK) r = KyDerWrap2(0x30, &version, &octets);
    if (r == KY_OK) r = KyDerEncodeToVector(version, inner);
    if (r == KY_OK) r = KyDerNewOctetString(inner.data(), uint32_t(inner.size()), &value);
    // The inner tree was needed just for its encoding. It is released before r is tested so that
    // success and failure share the cleanup.
    KyBerDeleteTree(version);
    KyBerDeleteTree(octets);
    if (r != KY_OK) return r;
    return NewAttribute(kOidSecondKey, value, node);
}

// [0] attributes: empty, or challengePassword and the second key.
KyResult NewAttributes(const KyKeyBlob* secondKey, KyBerNode** node)
{
    KyBerNode* attrs = nullptr;
    // RFC 2986 does not make the attributes field optional, so without a second key an empty [0]
    // is still returned.
    KyResult r = KyDerNewNode(0xA0, &attrs);
    if (r != KY_OK || !secondKey) {
        *node = attrs;
        return r;
    }
    // Frees the half-built attributes on the error returns; release() below hands them over once
    // both are in place.
    KyBerNodePtr owner(attrs);
    KyBerNode* password = nullptr;
    KyBerNode* attr = nullptr;
    // The temporary string lives until the call ends, which keeps c_str() valid for it.
    r = KyDerNewPrintableString(Challenge().c_str(), &password);
    if (r == KY_OK) r = NewAttribute(kOidChallengePassword, password, &attr);
    if (r == KY_OK) r = KyDerAppend(attrs, &attr);
    if (r == KY_OK) r = NewSecondKeyAttribute(secondKey, &attr);
    if (r == KY_OK) r = KyDerAppend(attrs, &attr);
    if (r != KY_OK) return r;
    *node = owner.release();
    return KY_OK;
}

KyResult NewSubject(const char* subjectText, KyBerNode** node)
{
    // The name builder delivers DER while the request needs a node, so the text is encoded (size
    // first, then data) and decoded again.
    uint32_t n = 0;
    KyResult r = KyCertNameFromText(subjectText, nullptr, &n);
    if (r != KY_OK) return r;
    std::vector<uint8_t> der(n);
    r = KyCertNameFromText(subjectText, der.data(), &n);
    if (r != KY_OK) return r;
    return KyBerDecode(der.data(), n, node);
}

KyResult BuildRequestInfo(const KyKeyBlob* key, const KyKeyBlob* secondKey, const char* subjectText,
                          std::vector<uint8_t>& der)
{
    KyBerNode* seq = nullptr;
    KyResult r = KyDerNewSequence(&seq);
    if (r != KY_OK) return r;
    // Owns the sequence on each path out, including success, since the result is the bytes in der.
    KyBerNodePtr owner(seq);
    KyBerNode* part = nullptr;
    // Version 0, subject, public key, attributes: RFC 2986 fixes this order, and KeyOfRequestInfo
    // reads the fields by position. Each part is appended before part is used for the next one,
    // and after the first error the remaining steps are skipped.
    r = KyDerNewIntegerU32(0, &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = NewSubject(subjectText, &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = KyDerBuildPublicKeyInfo(key, &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = NewAttributes(secondKey, &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = KyDerEncodeToVector(seq, der);
    return r;
}

// The public key of a CertificationRequestInfo spanning exactly len bytes.
KyResult KeyOfRequestInfo(const uint8_t* der, uint32_t len, KyKeyBlob* key)
{
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return KYR_BAD_DATA;
    const KyBerNode* version = KyBerChildAt(tree.get(), 0);
    const KyBerNode* subject = KyBerChildAt(tree.get(), 1);
    const KyBerNode* spki = KyBerChildAt(tree.get(), 2);
    // Just the fields in front of and including the key are checked; the attributes are not
    // examined.
    if (tree->tag != 0x30 || !version || version->tag != 0x02 || !subject || subject->tag != 0x30 ||
        !spki || spki->tag != 0x30)
        return KYR_BAD_DATA;
    std::vector<uint8_t> spkiDer;
    // The key parser takes bytes, so the node is encoded once more.
    r = KyDerEncodeToVector(spki, spkiDer);
    if (r != KY_OK) return r;
    r = KyDerParsePublicKeyInfo(spkiDer.data(), uint32_t(spkiDer.size()), key);
    return r == KY_OK ? KY_OK : KYR_BAD_DATA;
}

KyResult RequestSignatureOid(uint32_t keyType, uint32_t hashAlgId, char* text)
{
    // Comes before the table of pairs, in which hash 0 is never allowed.
    if ((keyType & KY_CURVE_ECC_BIT) && hashAlgId == 0) {
        strcpy(text, kOidEcdsaNoHash);
        return KY_OK;
    }
    // Stays false for a key type or hash outside the pairs below, so such a pair is refused before
    // any OID is looked up. SM2, for instance, goes with SM3 alone.
    bool allowed = false;
    if (keyType == KY_KEYTYPE_RSA)
        allowed = hashAlgId == KY_HASH_MD5 || hashAlgId == KY_HASH_SHA1 || hashAlgId == KY_HASH_SHA256 ||
                  hashAlgId == KY_HASH_SHA384 || hashAlgId == KY_HASH_SHA512 || hashAlgId == KY_HASH_SM3;
    else if (keyType == KY_KEYTYPE_SM2)
        allowed = hashAlgId == KY_HASH_SM3;
    else if (keyType & KY_CURVE_ECC_BIT)
        allowed = hashAlgId == KY_HASH_SHA1 || hashAlgId == KY_HASH_SHA256 || hashAlgId == KY_HASH_SHA384 ||
                  hashAlgId == KY_HASH_SHA512;
    if (!allowed) return KYR_BAD_PARAM;
    return KyAlgGetOid(keyType, hashAlgId, text, KY_OID_TEXT_MAX + 1);
}

KyResult SignatureBits(const KyKeyBlob* key, const uint8_t* signature, std::vector<uint8_t>& bits)
{
    if (key->keyType == KY_KEYTYPE_RSA) {
        // An RSA signature goes into the BIT STRING unchanged, keyLen bytes of it.
        bits.assign(signature, signature + key->keyLen);
        return KY_OK;
    }
    // The raw form is r || s, 64 bytes for 32-byte coordinates; the request carries it as a DER
    // structure. The length is derived from the key, so the caller's buffer must hold that many
    // bytes.
    uint32_t rsLen = 2 * KyDerKeyCoordLen(key->keyType);
    if (rsLen == 0) return KYR_BAD_PARAM;
    uint32_t n = 0;
    KyResult r = KyDerEncodeEccSignature(signature, rsLen, nullptr, &n);
    if (r != KY_OK) return r;
    bits.resize(n);
    return KyDerEncodeEccSignature(signature, rsLen, bits.data(), &n);
}

KyResult BuildRequest(const uint8_t* requestInfo, uint32_t len, const uint8_t* signature,
                      uint32_t hashAlgId, std::vector<uint8_t>& der)
{
    // The key is read back from the request info. It decides how many signature bytes are read and
    // which hashes are allowed, so the caller does not pass the key again.
    KyKeyBlob key;
    KyResult r = KeyOfRequestInfo(requestInfo, len, &key);
    if (r != KY_OK) return r;
    char oid[KY_OID_TEXT_MAX + 1];
    r = RequestSignatureOid(key.keyType, hashAlgId, oid);
    if (r != KY_OK) return r;
    std::vector<uint8_t> bits;
    r = SignatureBits(&key, signature, bits);
    if (r != KY_OK) return r;
    KyBerNode* seq = nullptr;
    r = KyDerNewSequence(&seq);
    if (r != KY_OK) return r;
    KyBerNodePtr owner(seq);
    KyBerNode* part = nullptr;
    r = KyBerDecode(requestInfo, len, &part);
    // The signed request is the info, the signature algorithm and the signature bits, in this
    // order.
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = KyDerNewAlgId(oid, nullptr, &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = KyDerNewBitString(bits.data(), uint32_t(bits.size()), &part);
    if (r == KY_OK) r = KyDerAppend(seq, &part);
    if (r == KY_OK) r = KyDerEncodeToVector(seq, der);
    return r;
}

} // namespace

KyResult KyP10GenRequestInfo(const KyKeyBlob* key, const KyKeyBlob* secondKey, const char* subjectText,
                             uint8_t* out, uint32_t* outLen)
{
    if (!key || !subjectText || !outLen) return KYR_BAD_PARAM;
    KyResult r = CheckKey(key);
    if (r != KY_OK) return r;
    // The whole request info is built on each call, a size query included. Changing the challenge
    // password between the query and the real call can therefore change the size.
    std::vector<uint8_t> der;
    r = BuildRequestInfo(key, secondKey, subjectText, der);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    return KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
}

KyResult KyP10GenRequest(const uint8_t* requestInfo, uint32_t len, const uint8_t* signature,
                         uint32_t hashAlgId, uint8_t* out, uint32_t* outLen)
{
    if (!requestInfo || len == 0 || !signature || !outLen) return KYR_BAD_PARAM;
    std::vector<uint8_t> der;
    KyResult r = BuildRequest(requestInfo, len, signature, hashAlgId, der);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // A DER-encoded r and s can differ in length from one signature to the next, so a size
    // obtained for one ECC signature need not fit another.
    return KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
}

KyResult KyP10SetChallengePassword(const char* text)
{
    std::string value = text ? text : KY_P10_CHALLENGE_DEFAULT;
    // An empty text is refused; going back to the default takes NULL.
    if (value.empty() || value.size() > KY_P10_CHALLENGE_MAX) return KYR_BAD_PARAM;
    for (char c : value)
        if (!IsPrintable(c)) return KYR_BAD_PARAM;
    // The lock is taken after the checks, so a refused text leaves the old setting in force. The
    // setting is shared by the whole process.
    std::lock_guard<std::mutex> lock(g_challengeLock);
    ChallengeText() = value;
    return KY_OK;
}

KyResult KyP10GetChallengePassword(char* out, uint32_t* outLen)
{
    // Works on a copy, so the length and the characters belong to the same setting. The
    // six-character default asks for 7 bytes with its NUL.
    std::string value = Challenge();
    return KyCopyStringOut(value.c_str(), uint32_t(value.size()), out, outLen);
}
