// The token bridge of RSA and elliptic-curve keys: private-key operations of
// a container key on the card, public-key operations in software with the
// public key the card gives out. Key ids are token object ids: container
// index, key spec and object type (4 public key, 5 private key).
#include <openssl/crypto.h>
#include <string.h>

#include "KyEcc.h"
#include "KyRsa.h"
#include "MiniResult.h"
#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Turns a key id into a container index and key spec, then either passes the request to the card
// or reads the public key from it and computes in software. The token-facing functions share one
// path: PkTokenCall wraps the body, ParseKeyId demands the object type the operation needs, and
// the token call follows. Verification splits by key type: PubKeyVerifyWith sends RSA keys to
// VerifyRsa and curve keys to VerifyEc. It works on a key blob alone, so a caller that already
// holds the public key can skip the read.
constexpr uint8_t kPublicKeyObject = 4;
constexpr uint8_t kPrivateKeyObject = 5;

// Filled by ParseKeyId and meaningful only when that returned CKR_OK. The index selects the
// container and spec the key inside it.
struct KeyRef {
    uint8_t index = 0;
    uint32_t spec = 0;
};

// Splits a key id; an id of another object type names no key of this kind.
CK_RV ParseKeyId(IMiniToken* token, uint32_t keyId, uint8_t wantType, KeyRef* ref)
{
    uint8_t type = 0;
    bool container = false;
    CK_RV rv = token->Pkcs11ParseObjectId(keyId, &ref->index, &ref->spec, &type, &container);
    // Whatever the parse error was, the caller sees an invalid object handle. The type test below
    // keeps a public key id from reaching a private-key operation, and the reverse.
    if (rv != CKR_OK) return CKR_OBJECT_HANDLE_INVALID;
    return type == wantType ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

bool IsEcKey(const KyKeyBlob& key)
{
    // The upper bound on keyLen is what lets VerifyEc copy coordinates and digest into fixed
    // buffers without checking again. A zero length is refused because an empty signature would
    // then pass its length test.
    return (key.keyType & KY_CURVE_ECC_BIT) != 0 && key.keyLen > 0 && key.keyLen <= KY_ECC_MAX_COORD;
}

CK_RV VerifyEc(const KyKeyBlob& key, const uint8_t* digest, uint32_t digestLen, const uint8_t* signature,
               uint32_t sigLen)
{
    const uint32_t c = key.keyLen;
    // The signature is two values of coordinate length, so 64 bytes when c is 32.
    if (sigLen != 2 * c) return CKR_SIGNATURE_LEN_RANGE;
    // The digest fitted to the coordinate length: right-aligned when
    // shorter, its leftmost bytes when longer.
    uint8_t fitted[KY_ECC_MAX_COORD] = {};
    // With c = 32, a 20-byte digest lands at offset 12 behind twelve zero bytes, and a 48-byte
    // digest keeps its first 32 bytes.
    if (digestLen >= c)
        memcpy(fitted, digest, c);
    else
        memcpy(fitted + (c - digestLen), digest, digestLen);
    uint8_t xy[132];
    memcpy(xy, key.u.ecc.X, c);
    memcpy(xy + c, key.u.ecc.Y, c);
    KyEccKey* ecc = nullptr;
    KyResult r = KyEccNew(key.keyType, &ecc);
    // Failure to set up the curve is passed on as it is; a failed check below becomes
    // KY_ERR_AUTH_FAILED.
    if (r != KY_OK) return r;
    r = KyEccVerify(ecc, xy, fitted, signature);
    KyEccFree(&ecc);
    return r == KY_OK ? CKR_OK : KY_ERR_AUTH_FAILED;
}

CK_RV VerifyRsa(const KyKeyBlob& key, const uint8_t* data, uint32_t dataLen, CK_MECHANISM_TYPE hashMech,
                uint32_t flags, uint32_t saltLen, const uint8_t* signature, uint32_t sigLen)
{
    const uint32_t n = key.keyLen;
    // Key length is in bytes. The limit of 512, a 4096-bit modulus, matches the size of block
    // below.
    if (n == 0 || n > 512) return CKR_KEY_HANDLE_INVALID;
    if (sigLen != n) return CKR_SIGNATURE_LEN_RANGE;
    const KyRsaKeyMaterial& rsa = key.u.rsa;
    uint8_t block[512];
    // Without a hash the data is the whole encoded block: the signature is opened with the public
    // key and must equal it byte for byte. The length is tested first, so the comparison never
    // reads past the end of data.
    if (hashMech == kMechNoHash) {
        KyResult r = KyRsaPubKeyDecrypt(n, rsa.n, rsa.e, rsa.exponentLen, signature, block);
        if (r != KY_OK) return KY_ERR_AUTH_FAILED;
        return dataLen == n && CRYPTO_memcmp(block, data, n) == 0 ? CKR_OK : KY_ERR_AUTH_FAILED;
    }
    uint32_t hashId = 0;
    CK_RV rv = PKLib_GetHashAlg(hashMech, &hashId);
    if (rv != CKR_OK) return rv;
    // Only the exact value kRsaFlagPss selects PSS; any other flags fall through to PKCS#1 v1.5.
    // In both cases data is the finished digest, not the message.
    if (flags == kRsaFlagPss) {
        if (KyRsaPubKeyDecrypt(n, rsa.n, rsa.e, rsa.exponentLen, signature, block) != KY_OK) return KY_ERR_AUTH_FAILED;
        return PssVerifyBlock(n, block, data, dataLen, hashId, saltLen);
    }
    // PKCS#1 v1.5: the whole block's data is DigestInfo || digest.
    uint8_t expected[KY_HASH_MAX_DIGEST + 32];
    // The null buffer asks for the prefix length alone, so the size can be checked before anything
    // is written. For SHA-256 that is 19 bytes, which with the 32-byte digest makes 51.
    const uint32_t prefix = KyHashGetDigestInfo(hashId, nullptr);
    if (prefix == 0 || prefix + dataLen > sizeof expected) return CKR_DATA_LEN_RANGE;
    KyHashGetDigestInfo(hashId, expected);
    memcpy(expected + prefix, data, dataLen);
    KyResult r = KyRsaPubKeyVerify(n, rsa.n, rsa.e, rsa.exponentLen, expected, prefix + dataLen, signature, sigLen);
    return r == KY_OK ? CKR_OK : KY_ERR_AUTH_FAILED;
}

}  // namespace

CK_RV PKLib_PriKeyDec(uint32_t* outLen, IMiniToken* token, uint32_t keyId, uint8_t* out, const uint8_t* in,
                      uint32_t inLen)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPrivateKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        // Decryption requires the key-exchange bit in the key spec, so a key without it is refused
        // before the card is asked. The signing functions below have no such test.
        if (!(ref.spec & kAtKeyExchange)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        return token->CntRsaDec(ref.index, in, inLen, out, outLen);
    });
}

CK_RV PKLib_RsaPriKeySign(uint32_t* sigLen, IMiniToken* token, CK_MECHANISM_TYPE hashMech, uint32_t keyId,
                          uint32_t flags, uint32_t saltLen, uint8_t* sig, const uint8_t* data, uint32_t len)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPrivateKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        uint32_t hashId = 0;
        // The mechanism is translated to a hash id before the card is involved, so one that
        // PKLib_GetHashAlg rejects ends here with its error.
        rv = PKLib_GetHashAlg(hashMech, &hashId);
        if (rv != CKR_OK) return rv;
        return token->CntRsaSign(ref.index, ref.spec, flags, saltLen, hashId, data, len, sig, sigLen);
    });
}

CK_RV PKLib_EccPriKeySign(uint32_t* sigLen, IMiniToken* token, uint32_t keyId, uint8_t* sig, const uint8_t* digest,
                          uint32_t digestLen)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPrivateKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        return token->CntEccSign(ref.index, ref.spec, digest, digestLen, sig, sigLen);
    });
}

CK_RV PKLib_ReadPubKey(KyKeyBlob* blob, IMiniToken* token, uint32_t keyId)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPublicKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        rv = token->CntReadPubKey(ref.index, ref.spec, blob);
        if (rv != CKR_OK) return rv;
        // Only RSA keys are given out here. A curve key is refused even though the read succeeded,
        // which is why PKLib_PubKeyVerify reads the key for itself.
        return blob->keyType == KY_KEYTYPE_RSA ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    });
}

CK_RV PKLib_PubKeyEnc(uint32_t* outLen, IMiniToken* token, uint32_t keyId, uint8_t* out, const uint8_t* in,
                      uint32_t inLen)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPublicKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        KyKeyBlob key;
        rv = token->CntReadPubKey(ref.index, ref.spec, &key);
        if (rv != CKR_OK) return rv;
        if (key.keyType != KY_KEYTYPE_RSA || key.keyLen == 0 || key.keyLen > 512) return CKR_KEY_HANDLE_INVALID;
        const uint32_t n = key.keyLen;
        // The input must already be a full padded block, since no padding is added here: a
        // 2048-bit key takes exactly 256 bytes.
        if (inLen != n) return CKR_DATA_LEN_RANGE;
        // On entry *outLen is the room in out. When that is too small, the needed length is stored
        // and nothing is encrypted, so the caller can retry with a larger buffer.
        if (*outLen < n) {
            *outLen = n;
            return KY_ERR_MORE_DATA;
        }
        rv = KyRsaPubKeyEncrypt(n, key.u.rsa.n, key.u.rsa.e, key.u.rsa.exponentLen, in, out);
        if (rv != CKR_OK) return rv;
        *outLen = n;
        return CKR_OK;
    });
}

// The hash mechanism, flags and salt length matter only to RSA. For a curve key, data is taken as
// the digest whatever mechanism is named.
CK_RV PubKeyVerifyWith(const KyKeyBlob& key, const uint8_t* data, uint32_t dataLen, CK_MECHANISM_TYPE hashMech,
                       uint32_t flags, uint32_t saltLen, const uint8_t* signature, uint32_t sigLen)
{
    if (key.keyType == KY_KEYTYPE_RSA) return VerifyRsa(key, data, dataLen, hashMech, flags, saltLen, signature, sigLen);
    if (IsEcKey(key)) return VerifyEc(key, data, dataLen, signature, sigLen);
    return CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV PKLib_PubKeyVerify(IMiniToken* token, const uint8_t* data, CK_MECHANISM_TYPE hashMech, uint32_t keyId,
                         uint32_t flags, uint32_t saltLen, const uint8_t* signature, uint32_t sigLen,
                         uint32_t dataLen)
{
    return PkTokenCall(__func__, token, [&]() -> CK_RV {
        KeyRef ref;
        CK_RV rv = ParseKeyId(token, keyId, kPublicKeyObject, &ref);
        if (rv != CKR_OK) return rv;
        KyKeyBlob key;
        rv = token->CntReadPubKey(ref.index, ref.spec, &key);
        if (rv != CKR_OK) return rv;
        return PubKeyVerifyWith(key, data, dataLen, hashMech, flags, saltLen, signature, sigLen);
    });
}

}  // namespace p11
}  // namespace ViZevuDorera
