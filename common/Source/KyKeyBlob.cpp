// Key generation and the public-key dispatchers over KyKeyBlob: RSA through
// the raw operations and PKCS#1 v1.5 blocks, SM2 and the other curves through
// the curve layer.
#include "KyKeyBlob.h"

#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyRsa.h"
#include "KyRsaInternal.h"
#include "KySm2.h"

namespace {

// Upper limit for the coordinate length of a curve used here: the public point buffers are 2 * 66
// = 132 bytes and are filled by the length the curve object reports.
constexpr uint32_t kMaxEccCoord = 66;
constexpr uint32_t kSm2Coord = 32;

// KY_KEYTYPE_RSA (1) and KY_KEYTYPE_SM2 (2) lack this bit, so neither is taken for a curve id.
bool IsEccType(uint32_t keyType) { return (keyType & KY_CURVE_ECC_BIT) != 0; }

// Ties the curve object to a scope, so the early returns of the functions below need no release of
// their own.
struct EccObject {
    KyEccKey* ecc = nullptr;
    ~EccObject() { KyEccFree(&ecc); }
};

KyResult GenerateRsa(KyKeyBlob* key) {
    // keyLen is an input for RSA and counts bytes: 128, 256 and 512 stand for 1024, 2048 and 4096
    // bits.
    if (key->keyLen != 128 && key->keyLen != 256 && key->keyLen != 512) return KYR_BAD_PARAM;
    KyRsaKeyMaterial& m = key->u.rsa;
    // Records that e takes four bytes of its field; KyPubKeyEncrypt later passes this length on
    // with e.
    m.exponentLen = 4;
    return KyRsaGenKey(key->keyLen * 8, m.n, m.e, m.d, m.p, m.q, m.dp, m.dq, m.qinv);
}

// Fills X, Y and d of a curve key; the coordinate length goes to coordLen.
KyResult GenerateOnCurve(uint32_t curveId, uint8_t* x, uint8_t* y, uint8_t* d, uint32_t* coordLen) {
    EccObject obj;
    KyResult r = KyEccNew(curveId, &obj.ecc);
    if (r != KY_OK) return r;
    const uint32_t c = KyEccGetCoordLen(obj.ecc);
    uint8_t pub[2 * kMaxEccCoord];
    // The private number goes straight into the caller's field, while the public point comes back
    // as X || Y and is split below. With 32-byte coordinates, Y starts at pub + 32.
    r = KyEccGenKeyPair(obj.ecc, d, pub);
    if (r != KY_OK) return r;
    memcpy(x, pub, c);
    memcpy(y, pub + c, c);
    *coordLen = c;
    return KY_OK;
}

// The curve object of an ECC blob whose keyLen and signature length fit the curve.
KyResult OpenEccKey(const KyKeyBlob* key, uint32_t signatureLen, EccObject* obj, uint8_t* pubXY) {
    KyResult r = KyEccNew(key->keyType, &obj->ecc);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    const uint32_t c = KyEccGetCoordLen(obj->ecc);
    // The signature is two numbers of coordinate length, so a 32-byte curve needs keyLen 32 and a
    // 64-byte signature. This must precede the copies, which take c bytes from each field.
    if (key->keyLen != c || signatureLen != 2 * c) return KYR_BAD_PARAM;
    // The record keeps X and Y in separate 256-byte fields, but the curve layer takes them back to
    // back.
    memcpy(pubXY, key->u.ecc.X, c);
    memcpy(pubXY + c, key->u.ecc.Y, c);
    return KY_OK;
}

// Applies the public operation to the signature, strips the signature padding and compares what is
// left with a DigestInfo built here from the caller's digest.
KyResult VerifyRsaDigest(const KyKeyBlob* key, uint32_t hashAlgId, const uint8_t* digest,
                         const uint8_t* signature, uint32_t signatureLen) {
    if (signatureLen != key->keyLen) return KYR_BAD_PARAM;
    uint8_t block[1024];
    uint32_t blockLen = sizeof(block);
    KyResult r = KyPubKeyEncrypt(key, signature, signatureLen, block, &blockLen);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    const uint8_t* data = nullptr;
    uint32_t dataLen = 0;
    r = KyRsaOpenSignatureBlock(block, blockLen, &data, &dataLen);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // expected = DigestInfo || digest; the MD5 + SHA-1 pair has no prefix.
    uint8_t expected[32 + KY_HASH_MAX_DIGEST];
    uint32_t expectedLen;
    // 36 bytes are the 16 of MD5 followed by the 20 of SHA-1, the order in which DigestForVerify
    // lays them out.
    if (hashAlgId == KY_HASH_MD5_SHA1) {
        memcpy(expected, digest, 36);
        expectedLen = 36;
    } else {
        const uint32_t prefixLen = KyHashGetDigestInfo(hashAlgId, expected);
        if (prefixLen == 0) return KYR_BAD_PARAM;
        // A DigestInfo prefix ends with the length byte of the octet string that holds the digest,
        // so the digest length is read from there. For SHA-256 the last byte is 0x20: 32 digest
        // bytes follow the 19-byte prefix, 51 in all.
        const uint32_t digestLen = expected[prefixLen - 1];
        memcpy(expected + prefixLen, digest, digestLen);
        expectedLen = prefixLen + digestLen;
    }
    // The lengths must agree first: bytes left over after the digest make the check fail, and
    // memcmp stays inside the recovered data.
    if (dataLen != expectedLen || memcmp(data, expected, expectedLen) != 0) return KYR_VERIFY_FAILED;
    return KY_OK;
}

KyResult VerifySm2Digest(const KyKeyBlob* key, uint32_t hashAlgId, const uint8_t* digest,
                         const uint8_t* signature, uint32_t signatureLen) {
    // SM2 is paired with SM3 alone here; the 64 bytes are two 32-byte halves, passed separately
    // below.
    if (signatureLen != 64 || hashAlgId != KY_HASH_SM3) return KYR_BAD_PARAM;
    return KySm2Verify(key->u.sm2.X, key->u.sm2.Y, digest, signature, signature + 32);
}

KyResult VerifyEccDigest(const KyKeyBlob* key, const uint8_t* digest, const uint8_t* signature,
                         uint32_t signatureLen) {
    EccObject obj;
    uint8_t pubXY[2 * kMaxEccCoord];
    const KyResult r = OpenEccKey(key, signatureLen, &obj, pubXY);
    if (r != KY_OK) return r;
    return KyEccVerify(obj.ecc, pubXY, digest, signature);
}

// The digest KyPubKeyVerifyData checks for a non-ECC key.
KyResult DigestForVerify(const KyKeyBlob* key, uint32_t useZ, uint32_t hashAlgId, const uint8_t* data,
                         uint32_t len, uint8_t* digest) {
    // SM3 takes this path for RSA keys too, but useZ counts only with an SM2 key; for RSA the
    // result is the plain SM3 of the data.
    if (hashAlgId == KY_HASH_SM3) {
        const bool withZ = useZ && key->keyType == KY_KEYTYPE_SM2;
        return KySm2DigestWithZ(withZ ? 1 : 0, key, data, len, digest) == 32 ? KY_OK : KYR_BAD_PARAM;
    }
    if (hashAlgId == KY_HASH_MD5_SHA1) {
        return KyHash(KY_HASH_MD5, data, len, digest) == 16 && KyHash(KY_HASH_SHA1, data, len, digest + 16) == 20
                   ? KY_OK
                   : KYR_BAD_PARAM;
    }
    // KyHash returns the digest length, so any nonzero value is success.
    return KyHash(hashAlgId, data, len, digest) ? KY_OK : KYR_BAD_PARAM;
}

}  // namespace

// The caller sets keyType beforehand, and for RSA keyLen as well. The generated numbers are
// written into the record itself.
KyResult KyGenKeyPair(KyKeyBlob* key) {
    if (!key) return KYR_BAD_PARAM;
    KyResult r;
    uint32_t coordLen = 0;
    if (key->keyType == KY_KEYTYPE_RSA) {
        r = GenerateRsa(key);
    } else if (key->keyType == KY_KEYTYPE_SM2) {
        // The coordinate length is not stored for SM2: keyLen stays as the caller set it, and
        // KyPubKeyEncrypt and KySm2DigestWithZ accept only 32 there.
        r = GenerateOnCurve(KY_CURVE_SM2, key->u.sm2.X, key->u.sm2.Y, key->u.sm2.d, &coordLen);
    } else if (IsEccType(key->keyType)) {
        r = GenerateOnCurve(key->keyType, key->u.ecc.X, key->u.ecc.Y, key->u.ecc.d, &coordLen);
        // OpenEccKey later requires keyLen to equal the curve's coordinate length, so it is filled
        // in here.
        if (r == KY_OK) key->keyLen = coordLen;
    } else {
        return KYR_ALG_UNAVAILABLE;
    }
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult KyPubKeyEncrypt(const KyKeyBlob* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t* outLen) {
    if (!key || !in || !outLen) return KYR_BAD_PARAM;
    if (key->keyType == KY_KEYTYPE_RSA) {
        const KyRsaKeyMaterial& m = key->u.rsa;
        // Both lengths come from the record, so they are held against the array sizes before n and
        // e are read.
        if (inLen != key->keyLen || m.exponentLen > sizeof(m.e) || key->keyLen > sizeof(m.n)) {
            return KYR_BAD_PARAM;
        }
        if (!out) {
            *outLen = key->keyLen;
            return KY_OK;
        }
        if (*outLen < key->keyLen) {
            *outLen = key->keyLen;
            return KYR_BUFFER_TOO_SMALL;
        }
        const KyResult r = KyRsaPubKeyEncrypt(key->keyLen, m.n, m.e, m.exponentLen, in, out);
        if (r == KY_OK) *outLen = key->keyLen;
        return r;
    }
    if (key->keyType == KY_KEYTYPE_SM2) {
        if (key->keyLen != kSm2Coord) return KYR_BAD_PARAM;
        return KySm2Encrypt(key->u.sm2.X, key->u.sm2.Y, in, inLen, out, outLen, KY_SM2_ORDER_C1C3C2);
    }
    // Keys on the other curves end here too: they can verify but not encrypt.
    return KYR_ALG_UNAVAILABLE;
}

uint8_t KySm2DigestWithZ(uint32_t useZ, const KyKeyBlob* key, const uint8_t* data, uint32_t len,
                         uint8_t* out) {
    if (!data || len == 0 || !out) return 0;
    // Without Z the key is not looked at, so it may be null or of another type.
    if (!useZ) return KyHash(KY_HASH_SM3, data, len, out);
    if (!key || key->keyType != KY_KEYTYPE_SM2 || key->keyLen != kSm2Coord) return 0;
    return KyEccHashForSign(KY_CURVE_SM2, KY_HASH_SM3, key->u.sm2.X, key->u.sm2.Y, data, len, out) == KY_OK
               ? 32
               : 0;
}

KyResult KyPubKeyVerifyDigest(const KyKeyBlob* key, uint32_t hashAlgId, const uint8_t* digest,
                              const uint8_t* signature, uint32_t signatureLen) {
    if (!key || !digest || !signature || signatureLen == 0) return KYR_BAD_PARAM;
    if (key->keyType == KY_KEYTYPE_RSA) return VerifyRsaDigest(key, hashAlgId, digest, signature, signatureLen);
    if (key->keyType == KY_KEYTYPE_SM2) return VerifySm2Digest(key, hashAlgId, digest, signature, signatureLen);
    if (IsEccType(key->keyType)) return VerifyEccDigest(key, digest, signature, signatureLen);
    return KYR_ALG_UNAVAILABLE;
}

// Curve keys leave the hashing to the curve layer and ignore useZ; RSA and SM2 keys are hashed
// here and then go through KyPubKeyVerifyDigest.
KyResult KyPubKeyVerifyData(const KyKeyBlob* key, uint32_t useZ, uint32_t hashAlgId, const uint8_t* data,
                            uint32_t len, const uint8_t* signature, uint32_t signatureLen) {
    if (!key || !data || len == 0) return KYR_BAD_PARAM;
    if (IsEccType(key->keyType)) {
        // Needed on this branch only; for the other key types KyPubKeyVerifyDigest refuses a null
        // signature.
        if (!signature) return KYR_BAD_PARAM;
        EccObject obj;
        uint8_t pubXY[2 * kMaxEccCoord];
        KyResult r = OpenEccKey(key, signatureLen, &obj, pubXY);
        if (r == KY_OK) r = KyEccHashAndVerify(obj.ecc, pubXY, hashAlgId, data, len, signature);
        return r;
    }
    uint8_t digest[KY_HASH_MAX_DIGEST];
    KyResult r = DigestForVerify(key, useZ, hashAlgId, data, len, digest);
    if (r == KY_OK) r = KyPubKeyVerifyDigest(key, hashAlgId, digest, signature, signatureLen);
    if (r != KY_OK) KY_LOG_RESULT(r);
    KySecureZero(digest, sizeof(digest));
    return r;
}
