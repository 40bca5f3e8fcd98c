// The digest layer: one table of algorithms drives the context functions,
// the sizes and the DigestInfo prefixes. MD5, SHA-1, SHA-2 and RIPEMD-160 run
// on OpenSSL's cores, SM3 and the Keccak sponge on our own.
#include "KyHash.h"

#include <stdlib.h>
#include <string.h>

#include "KyCommon.h"
#include "KyHashCtx.h"
#include "tinycrypto/ByteOrder.h"

namespace {

// Computes digests from one table whose rows name the core that runs an id, its sizes and its
// DigestInfo prefix. KyHashCtxSetup stores the row in the context and starts the core; update and
// final then switch on that row, so both reach the same union member. Heap contexts pass from
// KyHashInit through KyHashUpdate and KyHashFinal to KyHashFree, while KyHash takes the same path
// on a stack context. A state given to the setup replaces the standard initial value. Empty rows
// can be set up but refuse data, and InfoOnly rows serve only the prefix lookup.
enum class Core { Md5, Sha1, Sha256, Sha384, Sha512, Sm3, Ripemd160, Sha3, Keccak, Empty, InfoOnly };

// DER DigestInfo up to and including the OCTET STRING header.
const uint8_t kInfoMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kInfoSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kInfoSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kInfoSha384[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kInfoSha512[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const uint8_t kInfoSm3[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                            0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
const uint8_t kInfoSha3_224[] = {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x07, 0x05, 0x00, 0x04, 0x1C};
const uint8_t kInfoSha3_256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20};
const uint8_t kInfoSha3_384[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04, 0x30};
const uint8_t kInfoSha3_512[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x0A, 0x05, 0x00, 0x04, 0x40};
#if !KY_BUILD_FIDOLANE
const uint8_t kInfo64[] = {0x30, 0x4D, 0x30, 0x09, 0x06, 0x05, 0x3B, 0x1E,
                           0x13, 0x12, 0x2A, 0x05, 0x00, 0x04, 0x40};
#endif

}  // namespace

struct KyHashAlgRow {
    uint32_t id;
    Core core;
    // For the sponge rows this is the rate, 200 - 2 * digestSize: SHA3-256 has 200 - 64 = 136.
    uint32_t blockSize;
    // Size of the chaining value, which can exceed the digest: SHA-384 keeps 64 bytes of state for
    // a 48-byte digest.
    uint32_t stateSize;
    uint32_t digestSize;
    const uint8_t* info;
    // Zero marks a row without a prefix; KyHashGetDigestInfo tests this length, not the pointer.
    uint8_t infoLen;
};

namespace {

// Fills two fields, info and infoLen. The argument must be an array, since sizeof on a pointer
// would give the pointer's size.
#define KY_INFO(a) a, (uint8_t)sizeof(a)

// Ids must be unique, because the search stops at the first match. The MD5/SHA-1 pair reports 16 +
// 20 = 36 bytes but has no core here, so only its sizes can be queried. The SM3 aliases hash like
// SM3 yet carry no prefix.
const KyHashAlgRow kAlgs[] = {
    {KY_HASH_MD5, Core::Md5, 64, 16, 16, KY_INFO(kInfoMd5)},
    {KY_HASH_SHA1, Core::Sha1, 64, 20, 20, KY_INFO(kInfoSha1)},
    {KY_HASH_SHA256, Core::Sha256, 64, 32, 32, KY_INFO(kInfoSha256)},
    {KY_HASH_SHA384, Core::Sha384, 128, 64, 48, KY_INFO(kInfoSha384)},
    {KY_HASH_SHA512, Core::Sha512, 128, 64, 64, KY_INFO(kInfoSha512)},
    {KY_HASH_SM3, Core::Sm3, 64, 32, 32, KY_INFO(kInfoSm3)},
    {KY_HASH_MD5_SHA1, Core::Empty, 64, 36, 36, nullptr, 0},
    {KY_HASH_RIPEMD160, Core::Ripemd160, 64, 20, 20, nullptr, 0},
    {KY_HASH_SHA3_224, Core::Sha3, 144, 200, 28, KY_INFO(kInfoSha3_224)},
    {KY_HASH_SHA3_256, Core::Sha3, 136, 200, 32, KY_INFO(kInfoSha3_256)},
    {KY_HASH_SHA3_384, Core::Sha3, 104, 200, 48, KY_INFO(kInfoSha3_384)},
    {KY_HASH_SHA3_512, Core::Sha3, 72, 200, 64, KY_INFO(kInfoSha3_512)},
    {KY_HASH_KECCAK_224, Core::Keccak, 144, 200, 28, nullptr, 0},
    {KY_HASH_KECCAK_256, Core::Keccak, 136, 200, 32, nullptr, 0},
    {KY_HASH_KECCAK_384, Core::Keccak, 104, 200, 48, nullptr, 0},
    {KY_HASH_KECCAK_512, Core::Keccak, 72, 200, 64, nullptr, 0},
#if !KY_BUILD_FIDOLANE
    {KY_HASH_SM3_ALIAS1, Core::Sm3, 64, 32, 32, nullptr, 0},
    {KY_HASH_SM3_ALIAS2, Core::Sm3, 64, 32, 32, nullptr, 0},
    {KY_HASH_INFO_64, Core::InfoOnly, 0, 0, 0, KY_INFO(kInfo64)},
#endif
    {KY_HASH_NONE, Core::Empty, 64, 0, 0, nullptr, 0},
};

#undef KY_INFO

// Rows that cannot hash are returned too, so callers have to check the core before they use one.
const KyHashAlgRow* FindAlg(uint32_t id) {
    for (const KyHashAlgRow& row : kAlgs) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Accepts null, so a failed FindAlg result or the row of a wiped context can be passed straight
// in.
bool CanHash(const KyHashAlgRow* alg) {
    return alg && alg->core != Core::Empty && alg->core != Core::InfoOnly;
}

// Standard initial value. Only the cores with data are started.
void StartCore(KyHashCtx* ctx) {
    switch (ctx->alg->core) {
    case Core::Md5: MD5_Init(&ctx->u.md5); break;
    case Core::Sha1: SHA1_Init(&ctx->u.sha1); break;
    case Core::Sha256: SHA256_Init(&ctx->u.sha256); break;
    // SHA-384 is SHA-512 with other initial values and a shorter output, hence the shared context
    // member in every switch.
    case Core::Sha384: SHA384_Init(&ctx->u.sha512); break;
    case Core::Sha512: SHA512_Init(&ctx->u.sha512); break;
    case Core::Ripemd160: RIPEMD160_Init(&ctx->u.ripemd160); break;
    case Core::Sm3: tiny::Sm3Init(&ctx->u.sm3); break;
    // The suffix is the only difference between SHA-3 and Keccak. It is fixed here, which lets the
    // later switches treat both alike.
    case Core::Sha3:
        tiny::KeccakInit(&ctx->u.keccak, ctx->alg->digestSize, tiny::kKeccakSuffixSha3);
        break;
    case Core::Keccak:
        tiny::KeccakInit(&ctx->u.keccak, ctx->alg->digestSize, tiny::kKeccakSuffixKeccak);
        break;
    case Core::Empty:
    case Core::InfoOnly: break;
    }
}

// Overwrites the chaining value after the standard start; counters and
// buffers start empty, so the final length covers only what follows.
void ResumeCore(KyHashCtx* ctx, const uint8_t* s) {
    switch (ctx->alg->core) {
    case Core::Md5: {
        MD5_CTX& c = ctx->u.md5;
        // MD5 and RIPEMD-160 define their words as little-endian and the SHA family as big-endian;
        // the wrong loader would resume from a different state.
        c.A = tiny::Load32Le(s); c.B = tiny::Load32Le(s + 4);
        c.C = tiny::Load32Le(s + 8); c.D = tiny::Load32Le(s + 12);
        c.Nl = c.Nh = 0; c.num = 0;
        break;
    }
    case Core::Sha1: {
        SHA_CTX& c = ctx->u.sha1;
        c.h0 = tiny::Load32Be(s); c.h1 = tiny::Load32Be(s + 4); c.h2 = tiny::Load32Be(s + 8);
        c.h3 = tiny::Load32Be(s + 12); c.h4 = tiny::Load32Be(s + 16);
        c.Nl = c.Nh = 0; c.num = 0;
        break;
    }
    case Core::Sha256: {
        SHA256_CTX& c = ctx->u.sha256;
        for (int i = 0; i < 8; ++i) c.h[i] = tiny::Load32Be(s + 4 * i);
        c.Nl = c.Nh = 0; c.num = 0;
        break;
    }
    // Both read eight 64-bit words, 64 bytes in all, so a 48-byte SHA-384 digest cannot serve as
    // the state.
    case Core::Sha384:
    case Core::Sha512: {
        SHA512_CTX& c = ctx->u.sha512;
        for (int i = 0; i < 8; ++i) c.h[i] = tiny::Load64Be(s + 8 * i);
        c.Nl = c.Nh = 0; c.num = 0;
        break;
    }
    case Core::Ripemd160: {
        RIPEMD160_CTX& c = ctx->u.ripemd160;
        c.A = tiny::Load32Le(s); c.B = tiny::Load32Le(s + 4); c.C = tiny::Load32Le(s + 8);
        c.D = tiny::Load32Le(s + 12); c.E = tiny::Load32Le(s + 16);
        c.Nl = c.Nh = 0; c.num = 0;
        break;
    }
    case Core::Sm3: tiny::Sm3SetState(&ctx->u.sm3, s); break;
    case Core::Sha3:
    case Core::Keccak: tiny::KeccakSetState(&ctx->u.keccak, s); break;
    case Core::Empty:
    case Core::InfoOnly: break;
    }
}

// Callers rule out cores that cannot hash first; for those the switch would silently drop the
// data.
void UpdateCore(KyHashCtx* ctx, const uint8_t* data, uint32_t len) {
    switch (ctx->alg->core) {
    case Core::Md5: MD5_Update(&ctx->u.md5, data, len); break;
    case Core::Sha1: SHA1_Update(&ctx->u.sha1, data, len); break;
    case Core::Sha256: SHA256_Update(&ctx->u.sha256, data, len); break;
    case Core::Sha384: SHA384_Update(&ctx->u.sha512, data, len); break;
    case Core::Sha512: SHA512_Update(&ctx->u.sha512, data, len); break;
    case Core::Ripemd160: RIPEMD160_Update(&ctx->u.ripemd160, data, len); break;
    case Core::Sm3: tiny::Sm3Update(&ctx->u.sm3, data, len); break;
    case Core::Sha3:
    case Core::Keccak: tiny::KeccakUpdate(&ctx->u.keccak, data, len); break;
    case Core::Empty:
    case Core::InfoOnly: break;
    }
}

// No output length is passed, so out must have room for the row's digestSize bytes.
void FinalCore(KyHashCtx* ctx, uint8_t* out) {
    switch (ctx->alg->core) {
    case Core::Md5: MD5_Final(out, &ctx->u.md5); break;
    case Core::Sha1: SHA1_Final(out, &ctx->u.sha1); break;
    case Core::Sha256: SHA256_Final(out, &ctx->u.sha256); break;
    case Core::Sha384: SHA384_Final(out, &ctx->u.sha512); break;
    case Core::Sha512: SHA512_Final(out, &ctx->u.sha512); break;
    case Core::Ripemd160: RIPEMD160_Final(out, &ctx->u.ripemd160); break;
    case Core::Sm3: tiny::Sm3Final(&ctx->u.sm3, out); break;
    case Core::Sha3:
    case Core::Keccak: tiny::KeccakFinal(&ctx->u.keccak, out); break;
    case Core::Empty:
    case Core::InfoOnly: break;
    }
}

}  // namespace

// Clears the row pointer along with the hash state, so the context needs a new setup before it can
// hash again.
void KyHashCtxWipe(KyHashCtx* ctx) {
    KySecureZero(ctx, (uint32_t)sizeof(*ctx));
}

// The context may be uninitialised memory, as it is zeroed first. A state comes without a length,
// so the caller must supply the full stateSize bytes of the algorithm.
KyResult KyHashCtxSetup(KyHashCtx* ctx, const uint8_t* state, uint32_t hashAlgId) {
    memset(ctx, 0, sizeof(*ctx));
    const KyHashAlgRow* alg = FindAlg(hashAlgId);
    // Empty rows pass, which is what lets the size queries answer for them.
    if (!alg || alg->core == Core::InfoOnly) return KYR_BAD_PARAM;
    // The 36-byte pair has no chaining state to resume from; the none id ignores one.
    if (state && hashAlgId == KY_HASH_MD5_SHA1) return KYR_BAD_PARAM;
    ctx->alg = alg;
    StartCore(ctx);
    // Resuming must follow StartCore: it replaces only the chaining value and counters, while the
    // OpenSSL SHA-2 contexts also hold the output length set by their init call.
    if (state && CanHash(alg)) ResumeCore(ctx, state);
    return KY_OK;
}

// The caller's pointer is written only on success. The new context then belongs to the caller and
// is released with KyHashFree.
KyResult KyHashInit(KyHashCtx** ctx, const uint8_t* state, uint32_t hashAlgId) {
    if (!ctx) return KYR_BAD_PARAM;
    KyHashCtx* fresh = (KyHashCtx*)calloc(1, sizeof(KyHashCtx));
    if (!fresh) return KYR_NO_MEMORY;
    const KyResult r = KyHashCtxSetup(fresh, state, hashAlgId);
    if (r != KY_OK) {
        // Setup fails before any core starts, so there is no hash state to wipe.
        free(fresh);
        return r;
    }
    *ctx = fresh;
    return KY_OK;
}

KyResult KyHashUpdate(KyHashCtx* ctx, const uint8_t* data, uint32_t len) {
    if (!ctx || !data) return KYR_BAD_PARAM;
    // Zero length succeeds even for an id that cannot hash, but a null data pointer has already
    // been refused, whatever the length.
    if (len == 0) return KY_OK;
    if (!CanHash(ctx->alg)) return KYR_BAD_PARAM;
    UpdateCore(ctx, data, len);
    return KY_OK;
}

// Neither frees nor restarts the context: KyHashFree is still due, and another message needs a
// fresh setup.
KyResult KyHashFinal(KyHashCtx* ctx, uint8_t* out) {
    if (!ctx || !out || !CanHash(ctx->alg)) return KYR_BAD_PARAM;
    FinalCore(ctx, out);
    return KY_OK;
}

// Only for heap contexts from KyHashInit; a stack context takes KyHashCtxWipe instead. The
// caller's own pointer is left dangling.
KyResult KyHashFree(KyHashCtx* ctx) {
    if (!ctx) return KYR_BAD_PARAM;
    KyHashCtxWipe(ctx);
    free(ctx);
    return KY_OK;
}

// Each output is optional; pass null for a size that is not needed.
KyResult KyHashGetInfo(KyHashCtx* ctx, uint32_t* blockSize, uint32_t* stateSize, uint32_t* digestSize) {
    if (!ctx || !ctx->alg) return KYR_BAD_PARAM;
    if (blockSize) *blockSize = ctx->alg->blockSize;
    if (stateSize) *stateSize = ctx->alg->stateSize;
    if (digestSize) *digestSize = ctx->alg->digestSize;
    return KY_OK;
}

KyResult KyHashGetAlgInfo(uint32_t hashAlgId, uint32_t* blockSize, uint32_t* stateSize,
                          uint32_t* digestSize) {
    KyHashCtx ctx;
    // Going through the setup gives this query the same id rules as KyHashInit: the MD5/SHA-1 pair
    // yields its sizes, while an InfoOnly id is an error rather than three zeros.
    KyResult r = KyHashCtxSetup(&ctx, nullptr, hashAlgId);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    r = KyHashGetInfo(&ctx, blockSize, stateSize, digestSize);
    KyHashCtxWipe(&ctx);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Returns the digest length, or 0 for any failure. An empty message counts as a failure here; its
// digest can be had from KyHashInit followed directly by KyHashFinal.
uint8_t KyHash(uint32_t hashAlgId, const uint8_t* data, uint32_t len, uint8_t* out) {
    if (!data || len == 0 || !out || !CanHash(FindAlg(hashAlgId))) return 0;
    KyHashCtx ctx;
    if (KyHashCtxSetup(&ctx, nullptr, hashAlgId) != KY_OK) return 0;
    UpdateCore(&ctx, data, len);
    FinalCore(&ctx, out);
    // Must be read before the wipe clears the row pointer. The largest digest in the table is 64
    // bytes, so the cast loses nothing.
    const uint8_t digestSize = (uint8_t)ctx.alg->digestSize;
    KyHashCtxWipe(&ctx);
    return digestSize;
}

// Looks the row up directly instead of through the setup, so InfoOnly ids work here.
uint8_t KyHashGetDigestInfo(uint32_t hashAlgId, uint8_t* out) {
    const KyHashAlgRow* alg = FindAlg(hashAlgId);
    if (!alg || alg->infoLen == 0) return 0;
    // A null out asks for the length alone, so a caller can size its buffer first. For SHA-256 the
    // prefix is 19 bytes, and with the 32-byte digest appended the DigestInfo takes 51.
    if (out) memcpy(out, alg->info, alg->infoLen);
    return alg->infoLen;
}
