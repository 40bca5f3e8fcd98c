// The digest bridges of the hash-and-sign mechanisms: PKCS#11 hash
// mechanisms to the common library's digest ids, resumable digests kept in
// an operation context, and MGF1 for the OAEP and PSS encodings.
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

CK_RV PKLib_GetHashAlg(CK_MECHANISM_TYPE hashMech, uint32_t* id)
{
    const DigestRow* row = digestFindRow(hashMech);
    *id = row ? row->alg : 0;
    return row ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV PKLib_HashInit(CK_MECHANISM_TYPE hashMech, KyHashCtx** ctx)
{
    uint32_t id = 0;
    CK_RV rv = PKLib_GetHashAlg(hashMech, &id);
    if (rv != CKR_OK) return rv;
    return KyHashInit(ctx, nullptr, id);
}

CK_RV PKLib_HashUpdate(uint32_t len, const uint8_t* data, KyHashCtx* ctx)
{
    if (!data || len == 0) return CKR_OK;
    if (!ctx) return CKR_ARGUMENTS_BAD;
    return KyHashUpdate(ctx, data, len);
}

CK_RV PKLib_HashFinal(uint32_t* len, KyHashCtx* ctx, uint8_t* out)
{
    if (!ctx || !len) return CKR_ARGUMENTS_BAD;
    uint32_t digestLen = 0;
    CK_RV rv = KyHashGetInfo(ctx, nullptr, nullptr, &digestLen);
    if (rv != CKR_OK) return rv;
    if (*len < digestLen) {
        *len = digestLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = KyHashFinal(ctx, out);
    if (rv != CKR_OK) return rv;
    *len = digestLen;
    return CKR_OK;
}

// Hash(seed || C) for C = 0, 1, ... as 4-byte big-endian counters, cut to outLen.
CK_RV PKLib_Mgf1(uint32_t outLen, const uint8_t* seed, uint32_t hashId, uint32_t seedLen, uint8_t* out)
{
    uint32_t hLen = 0;
    if (!out || (!seed && seedLen) || KyHashGetAlgInfo(hashId, nullptr, nullptr, &hLen) != KY_OK || hLen == 0 ||
        hLen > KY_HASH_MAX_DIGEST)
        return CKR_ARGUMENTS_BAD;
    KyWipedBytes input(size_t(seedLen) + 4);
    if (seedLen) memcpy(input.data(), seed, seedLen);
    uint8_t digest[KY_HASH_MAX_DIGEST];
    for (uint32_t done = 0, counter = 0; done < outLen; done += hLen, ++counter) {
        uint8_t* c = input.data() + seedLen;
        c[0] = uint8_t(counter >> 24);
        c[1] = uint8_t(counter >> 16);
        c[2] = uint8_t(counter >> 8);
        c[3] = uint8_t(counter);
        if (KyHash(hashId, input.data(), uint32_t(input.size()), digest) != hLen) return CKR_FUNCTION_FAILED;
        memcpy(out + done, digest, std::min(hLen, outLen - done));
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
