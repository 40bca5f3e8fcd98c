// The digest table, and the digest family: the digest mechanisms of the
// mechanism table (MD5, SHA-1, SHA-256/384/512 and SM3 of the common library),
// run in the session's digest context (and for the frame's SSL3 MACs).
#include "P11Mech.h"

#include <string.h>

#include <algorithm>

namespace ViZevuDorera {
namespace p11 {

namespace {

// Maps digest mechanisms to the library's algorithm ids and output lengths, and runs a digest in
// an operation context. hashInitForMech looks the mechanism up, replaces the context's hash and
// records the digest length that later steps check buffers against. Updates feed that hash and the
// final step closes it, while the one-shot form does both. Callers get these steps as a table from
// algGetHashTable.
const DigestRow kDigests[] = {
    {CKM_MD5, KY_HASH_MD5, 16},
    {CKM_SHA_1, KY_HASH_SHA1, 20},
    {CKM_SHA256, KY_HASH_SHA256, 32},
    {CKM_SHA384, KY_HASH_SHA384, 48},
    {CKM_SHA512, KY_HASH_SHA512, 64},
    {kCkmSm3, KY_HASH_SM3, 32},
    {kMechNoHash, KY_HASH_NONE, 0},
    {kMechMd5Sha1, KY_HASH_MD5_SHA1, 36},
};

// KyHashUpdate takes 32-bit lengths.
CK_RV Feed(KyHashCtx* hash, const CK_BYTE* in, CK_ULONG len)
{
    while (len) {
        // The cap keeps the cast from cutting the length: 0x50000000 bytes go as 0x40000000 and
        // then 0x10000000. Empty input makes no call and succeeds.
        const uint32_t part = uint32_t(std::min<CK_ULONG>(len, 0x40000000u));
        KyResult r = KyHashUpdate(hash, in, part);
        if (r != 0) return r;
        in += part;
        len -= part;
    }
    return CKR_OK;
}

// The size rules of an output, then the digest.
CK_RV Finish(OpContext& ctx, CK_BYTE* out, CK_ULONG* outLen)
{
    if (!ctx.hash) return CKR_OPERATION_NOT_INITIALIZED;
    if (!out) {
        *outLen = ctx.digestLen;
        return CKR_OK;
    }
    // Like the size query above, this returns before KyHashFinal, so the hash stays open for a
    // retry. SHA-256 with room for 20 bytes gets the length 32 back.
    if (*outLen < ctx.digestLen) {
        *outLen = ctx.digestLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    uint8_t digest[KY_HASH_MAX_DIGEST];
    KyResult r = KyHashFinal(ctx.hash, digest);
    if (r != 0) return r;
    memcpy(out, digest, ctx.digestLen);
    *outLen = ctx.digestLen;
    return CKR_OK;
}

CK_RV hashFamilyInit(OpContext& ctx, CK_MECHANISM_TYPE digestMech)
{
    return hashInitForMech(ctx, digestMech);
}

CK_RV hashFamilyDigest(OpContext& ctx, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen)
{
    // Size questions are answered before any data is fed; otherwise the repeated call would hash
    // the same input twice.
    if (!out || *outLen < ctx.digestLen) return Finish(ctx, out, outLen);
    CK_RV rv = Feed(ctx.hash, in, inLen);
    return rv == CKR_OK ? Finish(ctx, out, outLen) : rv;
}

CK_RV hashFamilyUpdate(OpContext& ctx, const CK_BYTE* in, CK_ULONG inLen)
{
    if (!ctx.hash) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = Feed(ctx.hash, in, inLen);
    if (rv == CKR_OK) ctx.multiPart = true;
    return rv;
}

CK_RV hashFamilyFinal(OpContext& ctx, CK_BYTE* out, CK_ULONG* outLen)
{
    return Finish(ctx, out, outLen);
}

const HashFamilyTable kHashFamily = {hashFamilyInit, hashFamilyDigest, hashFamilyUpdate, hashFamilyFinal};

}  // namespace

const DigestRow* digestFindRow(CK_MECHANISM_TYPE hashMech)
{
    for (const DigestRow& row : kDigests)
        if (row.mechanism == hashMech) return &row;
    return nullptr;
}

uint32_t hashAlgOfMech(CK_MECHANISM_TYPE digestMech, uint32_t* digestLen)
{
    const MechRow* mech = mechFindRow(digestMech);
    // Both tables have to agree: the mechanism table must class it as a digest and kDigests must
    // name it. A row alone is not enough, as kMechNoHash has one too.
    const DigestRow* row = mech && mech->family == MechFamily::kDigest ? digestFindRow(digestMech) : nullptr;
    if (!row) return 0;
    if (digestLen) *digestLen = row->length;
    return row->alg;
}

CK_RV hashInitForMech(OpContext& ctx, CK_MECHANISM_TYPE digestMech)
{
    uint32_t length = 0;
    const uint32_t alg = hashAlgOfMech(digestMech, &length);
    if (!alg) return CKR_MECHANISM_INVALID;
    // An unknown mechanism has already returned, leaving the old hash in place. From here on the
    // old one is gone, and the pointer is cleared so that a failed start leaves nothing stale
    // behind.
    if (ctx.hash) KyHashFree(ctx.hash);
    ctx.hash = nullptr;
    KyResult r = KyHashInit(&ctx.hash, nullptr, alg);
    // A success that yields no context is treated as a failure too, reported as CKR_HOST_MEMORY.
    if (r != 0 || !ctx.hash) {
        ctx.hash = nullptr;
        return r != 0 ? CK_RV(r) : CKR_HOST_MEMORY;
    }
    ctx.digestLen = length;
    return CKR_OK;
}

const HashFamilyTable* algGetHashTable(CK_MECHANISM_TYPE digestMech)
{
    return hashAlgOfMech(digestMech, nullptr) ? &kHashFamily : nullptr;
}

}  // namespace p11
}  // namespace ViZevuDorera
