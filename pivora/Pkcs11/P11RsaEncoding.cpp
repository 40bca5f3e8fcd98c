// The RSA encodings worked in software: EME-OAEP both ways, the check of an
// EMSA-PSS block, and the removal of block type 2 padding after a card's
// decryption.
#include <openssl/crypto.h>
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "MiniResult.h"
#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

uint32_t DigestLength(uint32_t hashId)
{
    uint32_t len = 0;
    if (KyHashGetAlgInfo(hashId, nullptr, nullptr, &len) != KY_OK) return 0;
    return len;
}

void XorMask(uint8_t* target, const uint8_t* mask, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) target[i] ^= mask[i];
}

// Hash(L); an absent label is the empty string.
bool LabelHash(uint32_t hashId, const uint8_t* label, uint32_t labelLen, uint8_t* out)
{
    KyHashCtx* ctx = nullptr;
    if (KyHashInit(&ctx, nullptr, hashId) != KY_OK) return false;
    bool ok = !label || labelLen == 0 || KyHashUpdate(ctx, label, labelLen) == KY_OK;
    ok = ok && KyHashFinal(ctx, out) == KY_OK;
    KyHashFree(ctx);
    return ok;
}

}  // namespace

CK_RV OaepEncode(uint32_t k, const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t hashId, uint8_t* em)
{
    const uint32_t hLen = DigestLength(hashId);
    if (hLen == 0 || (!msg && msgLen)) return CKR_MECHANISM_PARAM_INVALID;
    if (uint64_t(msgLen) + 2 * hLen + 2 > k) return CKR_DATA_LEN_RANGE;
    const uint32_t dbLen = k - hLen - 1;
    uint8_t* seed = em + 1;
    uint8_t* db = em + 1 + hLen;
    em[0] = 0;
    if (!LabelHash(hashId, label, labelLen, db)) return CKR_FUNCTION_FAILED;
    memset(db + hLen, 0, dbLen - hLen - msgLen - 1);
    db[dbLen - msgLen - 1] = 0x01;
    if (msgLen) memcpy(db + dbLen - msgLen, msg, msgLen);
    if (KyGenRandom(seed, hLen) != KY_OK) return CKR_FUNCTION_FAILED;
    std::vector<uint8_t> mask(dbLen);
    CK_RV rv = PKLib_Mgf1(dbLen, seed, hashId, hLen, mask.data());
    if (rv != CKR_OK) return rv;
    XorMask(db, mask.data(), dbLen);
    uint8_t seedMask[KY_HASH_MAX_DIGEST];
    rv = PKLib_Mgf1(hLen, db, hashId, dbLen, seedMask);
    if (rv != CKR_OK) return rv;
    XorMask(seed, seedMask, hLen);
    return CKR_OK;
}

// Any mismatch is one answer, whichever byte it was, found by one pass over
// every byte of the block.
CK_RV OaepDecode(uint32_t k, const uint8_t* em, const uint8_t* label, uint32_t labelLen, uint32_t hashId,
                 uint8_t* msg, uint32_t* msgLen)
{
    const uint32_t hLen = DigestLength(hashId);
    if (hLen == 0) return CKR_MECHANISM_PARAM_INVALID;
    if (k < 2 * hLen + 2) return CKR_ENCRYPTED_DATA_INVALID;
    const uint32_t dbLen = k - hLen - 1;
    KyWipedBytes seed(em + 1, em + 1 + hLen), db(em + 1 + hLen, em + k), mask(dbLen);
    CK_RV rv = PKLib_Mgf1(hLen, db.data(), hashId, dbLen, mask.data());
    if (rv != CKR_OK) return rv;
    XorMask(seed.data(), mask.data(), hLen);
    rv = PKLib_Mgf1(dbLen, seed.data(), hashId, hLen, mask.data());
    if (rv != CKR_OK) return rv;
    XorMask(db.data(), mask.data(), dbLen);
    uint8_t lHash[KY_HASH_MAX_DIGEST];
    if (!LabelHash(hashId, label, labelLen, lHash)) return CKR_FUNCTION_FAILED;
    unsigned bad = (em[0] != 0) | (CRYPTO_memcmp(lHash, db.data(), hLen) != 0);
    // The first non-zero byte after lHash must be 01; it ends the padding.
    unsigned found = 0;
    uint32_t at = 0;
    for (uint32_t i = hLen; i < dbLen; ++i) {
        const unsigned first = (db[i] != 0) & !found;
        bad |= first & (db[i] != 0x01);
        at |= uint32_t(0u - first) & i;
        found |= first;
    }
    bad |= !found;
    if (!bad) {
        *msgLen = dbLen - at - 1;  // may be 0: an empty message decodes as it encodes
        if (*msgLen) memcpy(msg, db.data() + at + 1, *msgLen);
    }
    return bad ? CKR_ENCRYPTED_DATA_INVALID : CKR_OK;
}

CK_RV PssVerifyBlock(uint32_t k, const uint8_t* em, const uint8_t* mHash, uint32_t mHashLen, uint32_t hashId,
                     uint32_t saltLen)
{
    const uint32_t hLen = DigestLength(hashId);
    if (hLen == 0 || mHashLen != hLen) return kRvMalformed;
    if (em[k - 1] != 0xBC || uint64_t(k) < uint64_t(hLen) + saltLen + 2) return kRvMalformed;
    const uint32_t dbLen = k - hLen - 1;
    const uint8_t* h = em + dbLen;
    std::vector<uint8_t> db(em, em + dbLen), mask(dbLen);
    CK_RV rv = PKLib_Mgf1(dbLen, h, hashId, hLen, mask.data());
    if (rv != CKR_OK) return rv;
    XorMask(db.data(), mask.data(), dbLen);
    db[0] &= 0x7F;  // the bit above a 1024/2048/4096-bit modulus's top bit
    const uint32_t one = dbLen - saltLen - 1;
    if (db[one] != 0x01) return KY_ERR_AUTH_FAILED;
    for (uint32_t i = 0; i < one; ++i)
        if (db[i] != 0) return KY_ERR_AUTH_FAILED;
    std::vector<uint8_t> m(8 + hLen + saltLen, 0);
    memcpy(m.data() + 8, mHash, hLen);
    if (saltLen) memcpy(m.data() + 8 + hLen, db.data() + one + 1, saltLen);
    uint8_t hPrime[KY_HASH_MAX_DIGEST];
    if (KyHash(hashId, m.data(), uint32_t(m.size()), hPrime) != hLen) return CKR_FUNCTION_FAILED;
    return CRYPTO_memcmp(hPrime, h, hLen) == 0 ? CKR_OK : KY_ERR_AUTH_FAILED;
}

// 00 02, at least 8 non-zero padding bytes, 00, a message of at least one
// byte; every bad block gives the same answer after the same pass over all
// its bytes.
CK_RV Pkcs1Type2Unpad(const uint8_t* block, uint32_t len, uint32_t* msgAt, uint32_t* msgLen)
{
    const uint32_t kMinPadding = 8;
    if (len < 3) return CKR_ENCRYPTED_DATA_INVALID;
    unsigned bad = (block[0] != 0x00) | (block[1] != 0x02);
    unsigned found = 0;
    uint32_t at = 0;
    for (uint32_t i = 2; i < len; ++i) {
        const unsigned first = (block[i] == 0) & !found;
        at |= uint32_t(0u - first) & i;
        found |= first;
    }
    // no separator, too little padding before it, or nothing after it
    bad |= !found | (at < 2 + kMinPadding) | (at == len - 1);
    if (bad) return CKR_ENCRYPTED_DATA_INVALID;
    *msgAt = at + 1;
    *msgLen = len - at - 1;
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
