// PBKDF2 and PBES2. The derived key is as long as the cipher's key, whatever
// the PRF's output length.
#include "KyP5.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "KyHmac.h"
#include "KyOid.h"
#include "KySymm.h"

#include <string.h>

#include <vector>

namespace {

struct PrfRow {
    const char* oid;
    uint32_t hash;
};

// Maps the HMAC identifiers accepted as PRF to the hash KyHmac is given. To support another PRF,
// add its row here.
const PrfRow kPrfRows[] = {
    {"1.2.840.113549.2.6", KY_HASH_MD5},     {"1.2.840.113549.2.7", KY_HASH_SHA1},
    {"1.2.840.113549.2.9", KY_HASH_SHA256},  {"1.2.840.113549.2.10", KY_HASH_SHA384},
    {"1.2.840.113549.2.11", KY_HASH_SHA512},
};

KyResult PrfHash(const KyBerNode* prf, uint32_t* hash)
{
    const KyBerNode* oid = KyBerChildAt(prf, 0);
    if (!prf || prf->tag != 0x30 || !oid) return KYR_BAD_DATA;
    for (const PrfRow& row : kPrfRows) {
        if (KyDerOidIs(oid, row.oid)) {
            *hash = row.hash;
            return KY_OK;
        }
    }
    // A PRF outside the table is an error and does not fall back to the SHA-1 default, which would
    // give a wrong key without notice.
    return KYR_BAD_DATA;
}

// One block T_b = U_1 ^ ... ^ U_c.
KyResult Block(const uint8_t* pw, uint32_t pwLen, std::vector<uint8_t>& saltIndex, uint32_t iterations,
               uint32_t hash, uint8_t* t, uint32_t hLen)
{
    uint8_t u[KY_HASH_MAX_DIGEST];
    // n carries the size of u into KyHmac and may be changed by it, so it is set again before each
    // call.
    uint32_t n = hLen;
    KyResult r = KyHmac(hash, pw, pwLen, saltIndex.data(), uint32_t(saltIndex.size()), u, &n);
    if (r != KY_OK) return r;
    // T starts as U_1, which is why the loop begins at 1 and runs iterations - 1 times.
    memcpy(t, u, hLen);
    for (uint32_t j = 1; j < iterations; ++j) {
        n = hLen;
        // Each U is the HMAC of the one before, with u as both input and output. The password is
        // the HMAC key throughout.
        r = KyHmac(hash, pw, pwLen, u, hLen, u, &n);
        if (r != KY_OK) break;
        for (uint32_t k = 0; k < hLen; ++k) t[k] ^= u[k];
    }
    KySecureZero(u, sizeof u);
    return r;
}


} // namespace

KyResult KyPbkdf2(uint32_t dkLen, const char* password, const uint8_t* salt, uint32_t saltLen,
                  uint32_t iterations, uint32_t hashAlgId, uint8_t* out)
{
    if (!out || dkLen == 0 || iterations == 0 || (!salt && saltLen)) return KYR_BAD_PARAM;
    // Zero was refused above, and a count over the limit stops here before the first HMAC.
    KyResult r = KyPbeCheckIterations(iterations);
    if (r != KY_OK) return r;
    uint32_t hLen = 0;
    r = KyHashGetAlgInfo(hashAlgId, nullptr, nullptr, &hLen);
    if (r != KY_OK || hLen == 0 || hLen > KY_HASH_MAX_DIGEST) return KYR_BAD_PARAM;
    const uint8_t* pw = reinterpret_cast<const uint8_t*>(password);
    uint32_t pwLen = password ? uint32_t(strlen(password)) : 0;
    std::vector<uint8_t> saltIndex(salt, salt + saltLen);
    // Leaves four bytes after the salt for the block number, so the salt is copied once and only
    // these bytes change per block.
    saltIndex.resize(saltLen + 4);
    uint8_t t[KY_HASH_MAX_DIGEST];
    // Block numbers start at 1, as PBKDF2 requires. For dkLen = 32 and SHA-1, block 1 gives 20
    // bytes and block 2 the remaining 12.
    for (uint32_t b = 1, done = 0; done < dkLen; ++b) {
        // The number is stored big-endian, so block 1 appends 00 00 00 01. Another byte order
        // would change the whole key.
        saltIndex[saltLen] = uint8_t(b >> 24);
        saltIndex[saltLen + 1] = uint8_t(b >> 16);
        saltIndex[saltLen + 2] = uint8_t(b >> 8);
        saltIndex[saltLen + 3] = uint8_t(b);
        r = Block(pw, pwLen, saltIndex, iterations, hashAlgId, t, hLen);
        if (r != KY_OK) break;
        uint32_t take = dkLen - done < hLen ? dkLen - done : hLen;
        memcpy(out + done, t, take);
        done += take;
    }
    KySecureZero(t, sizeof t);
    return r;
}

KyResult KyPbes2DeriveKey(const KyBerNode* algId, const char* password, uint32_t* symmAlgId,
                          uint32_t* mode, uint8_t* key, uint32_t* keyLen, uint8_t* iv, uint32_t* ivLen)
{
    if (!algId || !symmAlgId || !mode || !keyLen || !ivLen) return KYR_BAD_PARAM;
    const KyBerNode* oid = KyBerChildAt(algId, 0);
    if (algId->tag != 0x30 || !KyDerOidIs(oid, KY_OID_PBES2)) return KYR_ALG_UNAVAILABLE;
    // PBES2-params ::= SEQUENCE { keyDerivationFunc, encryptionScheme }
    const KyBerNode* params = oid->next;
    const KyBerNode* kdf = KyBerChildAt(params, 0);
    const KyBerNode* scheme = KyBerChildAt(params, 1);
    if (!params || params->tag != 0x30 || !kdf || kdf->tag != 0x30 || !scheme || scheme->tag != 0x30)
        return KYR_BAD_DATA;
    if (!KyDerOidIs(KyBerChildAt(kdf, 0), KY_OID_PBKDF2)) return KYR_BAD_DATA;
    // PBKDF2-params ::= SEQUENCE { salt, iterationCount, keyLength OPTIONAL, prf DEFAULT hmacWithSHA1 }
    const KyBerNode* p = KyBerChildAt(kdf, 1);
    const KyBerNode* salt = KyBerChildAt(p, 0);
    const KyBerNode* count = KyBerChildAt(p, 1);
    if (!p || p->tag != 0x30 || !salt || salt->tag != 0x04 || salt->length == 0 || !count)
        return KYR_BAD_DATA;
    int32_t iterations = 0, statedKeyLen = -1;
    if (KyBerGetInt(count, &iterations) != KY_OK || iterations < 1) return KYR_BAD_DATA;
    // keyLength and prf are both optional and are told apart by tag: an INTEGER here is keyLength
    // and prf is the node after it, anything else is taken as prf itself.
    const KyBerNode* prf = count->next;
    if (prf && prf->tag == 0x02) {
        if (KyBerGetInt(prf, &statedKeyLen) != KY_OK || statedKeyLen < 1) return KYR_BAD_DATA;
        prf = prf->next;
    }
    // prf is DEFAULT hmacWithSHA1, so DER leaves it out for SHA-1.
    uint32_t hash = KY_HASH_SHA1;
    KyResult r = prf ? PrfHash(prf, &hash) : KY_OK;
    if (r != KY_OK) return r;
    uint32_t symm = 0, m = 0, cipherKeyLen = 0;
    r = KyDerOidToCipher(KyBerChildAt(scheme, 0), nullptr, &symm, &m);
    if (r == KY_OK) r = KySymmGetInfo(symm, nullptr, &cipherKeyLen);
    if (r != KY_OK || cipherKeyLen == 0) return r != KY_OK ? r : KYR_ALG_UNAVAILABLE;
    // The cipher sets the key length. A stated length must agree: 16 stated for a cipher with a
    // 32-byte key is refused. The -1 means none was stated.
    if (statedKeyLen != -1 && uint32_t(statedKeyLen) != cipherKeyLen) return KYR_BAD_DATA;
    const KyBerNode* ivNode = KyBerChildAt(scheme, 1);
    uint32_t ivSize = 0;
    const uint8_t* ivBytes = nullptr;
    // Only an OCTET STRING counts as an IV. With other or absent parameters the IV length is
    // reported as 0.
    if (ivNode && ivNode->tag == 0x04) {
        ivSize = ivNode->length;
        ivBytes = ivNode->value;
    }
    if (ivSize > KY_PBE_IV_MAX) return KYR_BUFFER_TOO_SMALL;
    if (!key || *keyLen < cipherKeyLen || !iv || *ivLen < ivSize) {
        // Passing neither buffer is a size query and returns KY_OK. One missing or short buffer is
        // an error, though both lengths are still set. In either case symmAlgId and mode stay
        // unwritten.
        bool query = !key && !iv;
        *keyLen = cipherKeyLen;
        *ivLen = ivSize;
        return query ? KY_OK : KYR_BUFFER_TOO_SMALL;
    }
    // The iteration limit is applied inside this call, so a size query does not reveal that a
    // count is too high.
    r = KyPbkdf2(cipherKeyLen, password, salt->value, salt->length, uint32_t(iterations), hash, key);
    if (r != KY_OK) return r;
    // ivBytes may be null when there is no IV, so the copy is skipped for length 0.
    if (ivSize) memcpy(iv, ivBytes, ivSize);
    *keyLen = cipherKeyLen;
    *ivLen = ivSize;
    *symmAlgId = symm;
    *mode = m;
    return KY_OK;
}
