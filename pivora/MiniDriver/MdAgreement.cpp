// ECDH secret agreements of a context (16 slots in its record) and the keys
// derived from them ("HASH" and "HMAC").
#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyHmac.h"
#include "MdKeyOps.h"
#include "MiniResult.h"

namespace kymd::pivora {

namespace {

// Keeps ECDH secrets in the slots of the context's record and derives hash or HMAC values from
// them. Constructing an agreement lets the token write the secret into a free slot and returns an
// index that names the slot. Deriving finds the slot by that index, reads the caller's parameter
// list and digests prepend, secret and append in that order. A slot stays in use across
// derivations until it is destroyed, which wipes it; the secret itself is not returned to the
// caller.
const uint32_t kSecretRoom = 132;
const uint32_t kEccBlobHeader = sizeof(BCRYPT_ECCKEY_BLOB);
const DWORD kKnownDeriveFlags = KDF_USE_SECRET_AS_HMAC_KEY_FLAG | CARD_RETURN_KEY_HANDLE | CARD_BUFFER_SIZE_ONLY;
const uint32_t kTokenPinUser = 2;

// The slot an agreement index names (high nibble F, slot in use), or null.
MDAgreementSlot* SlotOfIndex(MDVenderSpec* spec, BYTE index)
{
    // Index 0xF3 names slot 3, while 0x03 is refused. The low nibble can only give 0 to 15, so the
    // lookup stays within the 16 slots.
    if ((index & 0xF0) != CARD_SECRET_AGREEMENT_SLOTS_FLAG) return nullptr;
    MDAgreementSlot* slot = &spec->agreements[index & 0x0F];
    return slot->u4InUse ? slot : nullptr;
}

// Asks the token for its login state on each call instead of remembering one, so a logout in
// between takes effect. A failed query is returned as it is; a clear user bit becomes a security
// violation.
uint32_t RequireUserPin(IMiniToken* token)
{
    uint32_t state = 0;
    uint32_t r = token->GetAuthState(&state);
    if (r != 0) return r;
    return (state & kTokenPinUser) ? 0u : uint32_t(scard::W_SECURITY_VIOLATION);
}

// A wide name of a parameter buffer: at most cbBuffer bytes, NUL-terminated within them.
bool BufferNameIs(const NCryptBuffer& buf, const char* ascii)
{
    const auto* text = static_cast<const char16_t*>(buf.pvBuffer);
    if (!text) return false;
    // Room is counted in 16-bit characters, so an odd trailing byte is ignored.
    const uint32_t room = buf.cbBuffer / 2;
    uint32_t i = 0;
    for (; i < room && ascii[i]; ++i)
        if (text[i] != char16_t(static_cast<unsigned char>(ascii[i]))) return false;
    // Both names must end together. For "SHA1", 8 bytes without a terminator match and so do 10
    // bytes with one; "SHA" fails because ascii still has a character left, and "SHA12" fails
    // because the text goes on. Case matters.
    return !ascii[i] && (i == room || text[i] == 0);
}

// A borrowed view that owns nothing: it points into the caller's parameter buffers or into an
// agreement slot and must not outlive them.
struct Span {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};

// The defaults apply when the list leaves an item out: SHA-1 as the hash, and empty spans, which
// Digest skips.
struct DeriveParams {
    uint32_t hashAlgId = KY_HASH_SHA1;
    Span prepend, append, hmacKey;
};

// Fills p from the list without copying the buffers. A null list is valid and leaves the defaults;
// if a type occurs twice, the later buffer wins.
uint32_t ReadParams(const NCryptBufferDesc* list, DeriveParams* p)
{
    if (!list) return 0;
    if (list->cBuffers && !list->pBuffers) return scard::E_INVALID_PARAMETER;
    static const struct {
        const char* name;
        uint32_t id;
    } kHashes[] = {{"SHA1", KY_HASH_SHA1}, {"SHA256", KY_HASH_SHA256}, {"SHA384", KY_HASH_SHA384},
                   {"SHA512", KY_HASH_SHA512}};
    for (ULONG i = 0; i < list->cBuffers; ++i) {
        const NCryptBuffer& buf = list->pBuffers[i];
        KY_LOG(KY_LOG_TRACE, "pBuf->BufferType: 0x%08X", unsigned(buf.BufferType));
        // A null buffer is fine with length 0 and becomes an empty span; with a length it would be
        // read through a null pointer later.
        if (buf.cbBuffer && !buf.pvBuffer) return scard::E_INVALID_PARAMETER;
        const Span span{static_cast<const uint8_t*>(buf.pvBuffer), buf.cbBuffer};
        switch (buf.BufferType) {
        case KDF_HASH_ALGORITHM: {
            bool known = false;
            for (const auto& h : kHashes)
                if (BufferNameIs(buf, h.name)) {
                    p->hashAlgId = h.id;
                    known = true;
                }
            if (!known) return scard::E_INVALID_PARAMETER;
            break;
        }
        case KDF_SECRET_PREPEND: p->prepend = span; break;
        case KDF_SECRET_APPEND: p->append = span; break;
        case KDF_HMAC_KEY: p->hmacKey = span; break;
        // An unknown type fails the call. Skipping it would give the caller a key derived from
        // other inputs than it asked for.
        default: return scard::E_INVALID_PARAMETER;
        }
    }
    return 0;
}

// Runs prepend, secret and append through one hash or HMAC. Only the HMAC branch passes outLen on,
// so for a plain hash the caller must know the length from the algorithm. The key is unused there.
uint32_t Digest(bool hmac, const DeriveParams& p, const Span& key, const Span& secret, uint8_t* out, uint32_t* outLen)
{
    const Span parts[] = {p.prepend, secret, p.append};
    if (!hmac) {
        KyHashCtx* ctx = nullptr;
        // Each later step runs only while r is 0, so the first error is kept and control still
        // reaches the free below.
        uint32_t r = KyHashInit(&ctx, nullptr, p.hashAlgId);
        for (const Span& s : parts)
            if (r == 0 && s.len) r = KyHashUpdate(ctx, s.data, s.len);
        if (r == 0) r = KyHashFinal(ctx, out);
        if (ctx) KyHashFree(ctx);
        return r;
    }
    KyHmacCtx* ctx = nullptr;
    uint32_t r = KyHmacInit(p.hashAlgId, nullptr, key.data, key.len, &ctx);
    for (const Span& s : parts)
        if (r == 0 && s.len) r = KyHmacUpdate(ctx, s.data, s.len);
    if (r == 0) r = KyHmacFinal(ctx, out, outLen);
    if (ctx) KyHmacFree(ctx);
    return r;
}

uint32_t ConstructAgreement(CARD_DATA* pCardData, CARD_DH_AGREEMENT_INFO* info)
{
    KY_LOG(KY_LOG_TRACE, "pAgreementInfo: %p", static_cast<void*>(info));
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !info || !info->pbPublicKey || info->dwFlags != 0) return scard::E_INVALID_PARAMETER;
    KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwFlags: 0x%08x", unsigned(info->bContainerIndex),
           unsigned(info->dwFlags));
    KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, info->pbPublicKey, info->dwPublicKey);
    // Version 1 and versions above the current one are refused; version 0 passes.
    if (info->dwVersion == 1 || info->dwVersion > CARD_DH_AGREEMENT_INFO_VERSION) return ERROR_REVISION_MISMATCH;
    // The blob header comes off before the token sees X || Y.
    if (info->dwPublicKey <= kEccBlobHeader) return scard::E_INVALID_PARAMETER;
    IMiniToken* token = nullptr;
    uint32_t r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    MDAgreementSlot* slots = spec->agreements;
    // Takes the lowest free slot. With all slots in use the call fails before the token computes
    // anything.
    uint32_t free = 0;
    while (free < kMdAgreementSlots && slots[free].u4InUse) ++free;
    if (free == kMdAgreementSlots) return KY_ERR_NO_KEY_SLOT;
    MDAgreementSlot& slot = slots[free];
    // Goes in as the room available and comes back as the length of the secret.
    uint32_t len = kSecretRoom;
    // For a P-256 key the blob is 72 bytes: the 8-byte header is skipped and 64 bytes of X and Y
    // go to the token. The secret lands directly in the slot, which still counts as free at this
    // point.
    r = token->ECDH(info->bContainerIndex, info->pbPublicKey + kEccBlobHeader, info->dwPublicKey - kEccBlobHeader,
                    slot.secret, &len);
    if (r == 0 && len > kSecretRoom) r = scard::E_INSUFFICIENT_BUFFER;
    if (r != 0) {
        // A failed call may have left part of a secret in the slot, so the whole slot is cleared
        // and stays free.
        KySecureZero(&slot, sizeof slot);
        return r;
    }
    // The slot is marked only after the secret has arrived, so SlotOfIndex cannot find a
    // half-filled one.
    slot.u4InUse = 1;
    slot.u4SecretLen = len;
    // Slot 3 becomes 0xF3, the form SlotOfIndex expects back.
    info->bSecretAgreementIndex = BYTE(CARD_SECRET_AGREEMENT_SLOTS_FLAG | free);
    KY_LOG(KY_LOG_TRACE, "pAgreementInfo->bSecretAgreementIndex: 0x%02X", unsigned(info->bSecretAgreementIndex));
    return 0;
}

uint32_t DeriveKey(CARD_DATA* pCardData, CARD_DERIVE_KEY* info)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !info) return scard::E_INVALID_PARAMETER;
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"bSecretAgreementIndex: %u dwFlags: 0x%08X pwszKDF: %ls",
           unsigned(info->bSecretAgreementIndex), unsigned(info->dwFlags), info->pwszKDF ? info->pwszKDF : u"");
    if (info->dwVersion != CARD_DERIVE_KEY_VERSION) return ERROR_REVISION_MISMATCH;
    if (info->dwFlags & ~kKnownDeriveFlags) return scard::E_INVALID_PARAMETER;
    MDAgreementSlot* slot = SlotOfIndex(spec, info->bSecretAgreementIndex);
    if (!slot) return scard::E_INVALID_PARAMETER;
    const bool hmac = MDWideEquals(info->pwszKDF, u"HMAC");
    if (!hmac && !MDWideEquals(info->pwszKDF, u"HASH")) return scard::E_INVALID_PARAMETER;
    DeriveParams p;
    uint32_t r = ReadParams(static_cast<const NCryptBufferDesc*>(info->pParameterList), &p);
    if (r != 0) return r;
    KY_LOG(KY_LOG_TRACE, "u4HashAlg: 0x%08X cbPrepend: %u cbAppend: %u cbHmacKey: %u", unsigned(p.hashAlgId),
           unsigned(p.prepend.len), unsigned(p.append.len), unsigned(p.hmacKey.len));
    IMiniToken* token = nullptr;
    // The token is needed here for the login state; the secret is already in the slot.
    if ((r = MDNeedToken(pCardData, &token)) != 0) return r;
    if ((r = RequireUserPin(token)) != 0) return r;
    uint32_t digestLen = 0;
    if ((r = KyHashGetAlgInfo(p.hashAlgId, nullptr, nullptr, &digestLen)) != 0) return r;
    // A size query returns the digest length, 32 for SHA-256, and allocates nothing. It comes
    // after the parameter and PIN checks, so it fails where the real call would fail on them.
    if (info->dwFlags & CARD_BUFFER_SIZE_ONLY) {
        info->cbDerivedKey = digestLen;
        return 0;
    }
    const Span secret{slot->secret, slot->u4SecretLen};
    // With the flag, the secret is the HMAC key and also remains part of the message, since Digest
    // feeds it in either way. For "HASH" the choice has no effect.
    const Span key = (info->dwFlags & KDF_USE_SECRET_AS_HMAC_KEY_FLAG) ? secret : p.hmacKey;
    uint8_t digest[KY_HASH_MAX_DIGEST];
    uint32_t len = sizeof digest;
    r = Digest(hmac, p, key, secret, digest, &len);
    if (r == 0) {
        // The result lives in memory from the host's allocator, because the host keeps it after
        // this call. The info fields are set only once the allocation has succeeded.
        PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(digestLen));
        if (out) {
            memcpy(out, digest, digestLen);
            info->pbDerivedKey = out;
            info->cbDerivedKey = digestLen;
        } else {
            r = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    // Reached on success, digest failure and failed allocation alike, so the derived key does not
    // stay on the stack.
    KySecureZero(digest, sizeof digest);
    return r;
}

}  // namespace

DWORD CardConstructDHAgreement(CARD_DATA* pCardData, CARD_DH_AGREEMENT_INFO* pAgreementInfo)
{
    return MDCall("CardConstructDHAgreement",
                      [&]() -> uint32_t { return ConstructAgreement(pCardData, pAgreementInfo); });
}

DWORD CardDestroyDHAgreement(CARD_DATA* pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags)
{
    return MDCall("CardDestroyDHAgreement", [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "bSecretAgreementIndex: %u, dwFlags: 0x%08x", unsigned(bSecretAgreementIndex),
               unsigned(dwFlags));
        MDVenderSpec* spec = MDRecord(pCardData);
        // This return comes before the wipe: a call with non-zero dwFlags leaves the agreement in
        // use.
        if (!spec || dwFlags != 0) return scard::E_INVALID_PARAMETER;
        MDAgreementSlot* slot = SlotOfIndex(spec, bSecretAgreementIndex);
        IMiniToken* token = nullptr;
        uint32_t r = MDNeedToken(pCardData, &token);
        // An index that names no slot is reported only when the token could be reached; otherwise
        // the token's error comes back.
        if (r == 0) r = slot ? RequireUserPin(token) : uint32_t(scard::E_INVALID_PARAMETER);
        // The caller is done with the secret: it goes whatever the login state
        // or the card says, and the result still tells them.
        if (slot) KySecureZero(slot, sizeof *slot);
        return r;
    });
}

DWORD CardDeriveKey(CARD_DATA* pCardData, CARD_DERIVE_KEY* pAgreementInfo)
{
    return MDCall("CardDeriveKey", [&]() -> uint32_t { return DeriveKey(pCardData, pAgreementInfo); });
}

}  // namespace kymd::pivora
