// HMAC: the key is prepared and padded once; the incremental form keeps an
// inner and an outer digest context, the one-shot form keeps both on the stack.
#include "KyHmac.h"

#include <stdlib.h>
#include <string.h>

#include "KyCommon.h"
#include "KyHashCtx.h"

// The inner context has absorbed the inner pad and then takes the message; the outer one holds
// only its pad until KyHmacFinal feeds it the inner digest. The pair owns both contexts.
struct KyHmacCtx {
    KyHashCtx* inner;
    KyHashCtx* outer;
};

namespace {

// Exceeds KY_HASH_MAX_BLOCK (144), so the pad of any listed digest fits.
constexpr uint32_t kPadRoom = 256;

struct HmacPads {
    uint8_t inner[kPadRoom];
    uint8_t outer[kPadRoom];
    uint32_t blockSize;
    uint32_t digestSize;
};

// Fills the inner and outer pads from the key; a key longer than the block
// is replaced by its digest.
KyResult MakePads(uint32_t hashAlgId, const uint8_t* key, uint32_t keyLen, HmacPads* pads) {
    KyResult r = KyHashGetAlgInfo(hashAlgId, &pads->blockSize, nullptr, &pads->digestSize);
    if (r != KY_OK) return r;
    if (pads->blockSize > kPadRoom) return KYR_BAD_PARAM;
    uint8_t prepared[kPadRoom] = {0};
    uint32_t preparedLen = 0;
    // Only a key strictly longer than the block is hashed: with SHA-256 (block 64) a 64-byte key
    // is copied as it is, while a 65-byte key becomes its 32-byte digest. A null key counts as an
    // empty one whatever keyLen says.
    if (key && keyLen > pads->blockSize) {
        preparedLen = KyHash(hashAlgId, key, keyLen, prepared);
        if (preparedLen == 0) return KYR_BAD_PARAM;
    } else if (key && keyLen) {
        memcpy(prepared, key, keyLen);
        preparedLen = keyLen;
    }
    // Bytes past the key count as zero, so the pads end in plain 0x36 and 0x5C. A key byte 0x0B
    // gives 0x3D in the inner pad and 0x57 in the outer.
    for (uint32_t i = 0; i < pads->blockSize; ++i) {
        const uint8_t k = i < preparedLen ? prepared[i] : 0;
        pads->inner[i] = (uint8_t)(k ^ 0x36);
        pads->outer[i] = (uint8_t)(k ^ 0x5C);
    }
    KySecureZero(prepared, sizeof(prepared));
    return KY_OK;
}

// Takes a half-built pair too: KyHmacInit allocates with calloc, so a context that was not reached
// is still null.
void FreePair(KyHmacCtx* pair) {
    if (!pair) return;
    if (pair->inner) KyHashFree(pair->inner);
    if (pair->outer) KyHashFree(pair->outer);
    free(pair);
}

// Stops at the first failure and leaves what it made in the pair; the caller must then call
// FreePair.
KyResult StartPair(uint32_t hashAlgId, const uint8_t* state, const HmacPads& pads, KyHmacCtx* pair) {
    KyResult r = KyHashInit(&pair->inner, state, hashAlgId);
    if (r == KY_OK) r = KyHashInit(&pair->outer, state, hashAlgId);
    if (r == KY_OK) r = KyHashUpdate(pair->inner, pads.inner, pads.blockSize);
    if (r == KY_OK) r = KyHashUpdate(pair->outer, pads.outer, pads.blockSize);
    return r;
}

}  // namespace

// *ctx is written only on success, so the caller's variable keeps its old value on every error.
KyResult KyHmacInit(uint32_t hashAlgId, const uint8_t* state, const uint8_t* key, uint32_t keyLen,
                    KyHmacCtx** ctx) {
    if (!ctx) return KYR_BAD_PARAM;
    HmacPads pads;
    KyResult r = MakePads(hashAlgId, key, keyLen, &pads);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        KySecureZero(&pads, sizeof(pads));
        return r;
    }
    KyHmacCtx* pair = (KyHmacCtx*)calloc(1, sizeof(KyHmacCtx));
    if (!pair) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        KySecureZero(&pads, sizeof(pads));
        return KYR_NO_MEMORY;
    }
    r = StartPair(hashAlgId, state, pads, pair);
    // Wiped before the result is looked at, so the key-derived pads are cleared on both outcomes.
    KySecureZero(&pads, sizeof(pads));
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        FreePair(pair);
        return r;
    }
    *ctx = pair;
    return KY_OK;
}

// Only the inner digest sees the message. Null data is refused even when len is 0.
KyResult KyHmacUpdate(KyHmacCtx* ctx, const uint8_t* data, uint32_t len) {
    if (!ctx || !data) return KYR_BAD_PARAM;
    return KyHashUpdate(ctx->inner, data, len);
}

KyResult KyHmacFinal(KyHmacCtx* ctx, uint8_t* out, uint32_t* outLen) {
    if (!ctx || !outLen) return KYR_BAD_PARAM;
    uint32_t digestSize = 0;
    KyResult r = KyHashGetInfo(ctx->inner, nullptr, nullptr, &digestSize);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // The size query and the short-buffer case both return before a digest is finished, so the
    // caller can call again with a larger buffer and still get the MAC.
    if (!out) {
        *outLen = digestSize;
        return KY_OK;
    }
    if (*outLen < digestSize) {
        *outLen = digestSize;
        KY_LOG_RESULT(KYR_BUFFER_TOO_SMALL);
        return KYR_BUFFER_TOO_SMALL;
    }
    uint8_t inner[KY_HASH_MAX_DIGEST];
    // From here the contexts are consumed: the inner digest is closed, appended to the outer pad,
    // and the outer digest becomes the MAC.
    r = KyHashFinal(ctx->inner, inner);
    if (r == KY_OK) r = KyHashUpdate(ctx->outer, inner, digestSize);
    if (r == KY_OK) r = KyHashFinal(ctx->outer, out);
    KySecureZero(inner, sizeof(inner));
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    *outLen = digestSize;
    return KY_OK;
}

KyResult KyHmacFree(KyHmacCtx* ctx) {
    FreePair(ctx);
    return KY_OK;
}

KyResult KyHmac(uint32_t hashAlgId, const uint8_t* key, uint32_t keyLen, const uint8_t* data,
                uint32_t dataLen, uint8_t* out, uint32_t* outLen) {
    if (!data || dataLen == 0 || !outLen) return KYR_BAD_PARAM;
    HmacPads pads;
    KyResult r = MakePads(hashAlgId, key, keyLen, &pads);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        KySecureZero(&pads, sizeof(pads));
        return r;
    }
    // Tested after MakePads because the digest size comes from there; an unknown algorithm id
    // therefore fails even for a size query. With SHA-256, an *outLen of 20 comes back as 32.
    if (!out || *outLen < pads.digestSize) {
        // A short buffer is a bad argument here, unlike in KyHmacFinal.
        r = out ? KYR_BAD_PARAM : KY_OK;
        *outLen = pads.digestSize;
        KySecureZero(&pads, sizeof(pads));
        if (r != KY_OK) KY_LOG_RESULT(r);
        return r;
    }
    const uint32_t digestSize = pads.digestSize;
    KyHashCtx ctx;
    uint8_t inner[KY_HASH_MAX_DIGEST];
    // One stack context serves both passes in turn, which works because the inner digest is
    // already saved in inner when the second setup overwrites the context.
    r = KyHashCtxSetup(&ctx, nullptr, hashAlgId);
    if (r == KY_OK) r = KyHashUpdate(&ctx, pads.inner, pads.blockSize);
    if (r == KY_OK) r = KyHashUpdate(&ctx, data, dataLen);
    if (r == KY_OK) r = KyHashFinal(&ctx, inner);
    if (r == KY_OK) r = KyHashCtxSetup(&ctx, nullptr, hashAlgId);
    if (r == KY_OK) r = KyHashUpdate(&ctx, pads.outer, pads.blockSize);
    if (r == KY_OK) r = KyHashUpdate(&ctx, inner, digestSize);
    if (r == KY_OK) r = KyHashFinal(&ctx, out);
    // Reached on success and on failure alike, since each step above is skipped once r holds an
    // error.
    KyHashCtxWipe(&ctx);
    KySecureZero(inner, sizeof(inner));
    KySecureZero(&pads, sizeof(pads));
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    *outLen = digestSize;
    return KY_OK;
}
