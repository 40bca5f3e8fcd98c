// The handlers of the SSL 3.0 MACs: hash(secret | pad2 | hash(secret | pad1 |
// data)) with MD5 or SHA-1, cut to the MAC length the mechanism carries.
#include <string.h>

#include <memory>

#include "KyHash.h"
#include "P11Cipher.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// The inner hash under way.
struct Ssl3State : FamilyState {
    // Owned here and released by the destructor; null until Feed starts the hash.
    KyHashCtx* inner = nullptr;
    // Set only once the secret and the first pad are in the hash, so later data is added without
    // repeating them.
    bool started = false;
    ~Ssl3State() override
    {
        if (inner) KyHashFree(inner);
    }
};

CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

// An active operation's own mechanism wins over the one in the call. During initialisation the
// call's mechanism is used.
CK_MECHANISM_TYPE MechanismOf(const MechArgs& a)
{
    return a.ctx && a.ctx->active ? a.ctx->mechanism : a.mechanism ? a.mechanism->mechanism : 0;
}

uint32_t HashOf(CK_MECHANISM_TYPE m) { return m == CKM_SSL3_MD5_MAC ? KY_HASH_MD5 : KY_HASH_SHA1; }
// SSL 3.0 repeats the pad byte 48 times for MD5 and 40 times for SHA-1.
uint32_t PadLength(CK_MECHANISM_TYPE m) { return m == CKM_SSL3_MD5_MAC ? 48 : 40; }
uint32_t DigestLength(CK_MECHANISM_TYPE m) { return m == CKM_SSL3_MD5_MAC ? 16 : 20; }

// The MAC length the operation carries (its parameter).
CK_ULONG MacLength(const MechArgs& a)
{
    // Stays 0 unless the context or the call holds a parameter of exactly this size; the context
    // is asked first.
    CK_ULONG n = 0;
    if (a.ctx && a.ctx->param.size() == sizeof n) memcpy(&n, a.ctx->param.data(), sizeof n);
    else if (a.mechanism && a.mechanism->pParameter && a.mechanism->ulParameterLen == sizeof n)
        memcpy(&n, a.mechanism->pParameter, sizeof n);
    return n;
}

const AttrNode* Secret(const MechArgs& a)
{
    const AttrNode* value = nullptr;
    return a.key && attrTemplateFind(a.key->tmpl, CKA_VALUE, &value) ? value : nullptr;
}

KyResult HashPart(KyHashCtx* h, const uint8_t* p, size_t n)
{
    // Empty parts are skipped, so an empty message is valid. The length is narrowed to 32 bits,
    // which is why Feed refuses longer data.
    return n ? KyHashUpdate(h, p, uint32_t(n)) : KY_OK;
}

// hash(secret | pad) as the start of a hash.
KyResult StartWithPad(KyHashCtx** h, CK_MECHANISM_TYPE m, const AttrNode& secret, uint8_t padByte)
{
    // On a later failure *h may already hold a hash. The caller has to free it: Feed leaves that
    // to the state's destructor, and Finish does it directly.
    KyResult r = KyHashInit(h, nullptr, HashOf(m));
    if (r != KY_OK) return r;
    // Sized for MD5, the longer case; SHA-1 uses the first 40 bytes.
    uint8_t pad[48];
    memset(pad, padByte, sizeof pad);
    r = HashPart(*h, secret.value.data(), secret.value.size());
    if (r == KY_OK) r = HashPart(*h, pad, PadLength(m));
    return r;
}

// Returns the operation's state and creates it on first use, so an update and a one-shot call can
// both come first. State of another type in the family slot is replaced.
CK_RV State(MechArgs& a, Ssl3State** state)
{
    if (!a.ctx) return CKR_ARGUMENTS_BAD;
    *state = dynamic_cast<Ssl3State*>(a.ctx->family.get());
    if (*state) return CKR_OK;
    a.ctx->family = std::make_unique<Ssl3State>();
    *state = static_cast<Ssl3State*>(a.ctx->family.get());
    return CKR_OK;
}

// The first call puts the secret and the 0x36 pad ahead of the data; later calls add data only. A
// null input adds nothing, which suits a final step without data.
CK_RV Feed(MechArgs& a, Ssl3State& state)
{
    const AttrNode* secret = Secret(a);
    if (!secret) return LogCode(60, CKR_KEY_SIZE_RANGE);
    if (!state.started) {
        KyResult r = StartWithPad(&state.inner, MechanismOf(a), *secret, 0x36);
        if (r != KY_OK) return r;
        state.started = true;
    }
    if (a.inLen > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    return a.in ? HashPart(state.inner, a.in, a.inLen) : KY_OK;
}

// The full MAC over what was fed; the operation's state is gone afterwards.
CK_RV Finish(MechArgs& a, Ssl3State& state, uint8_t mac[KY_HASH_MAX_DIGEST])
{
    const CK_MECHANISM_TYPE m = MechanismOf(a);
    uint8_t inner[KY_HASH_MAX_DIGEST];
    KyResult r = KyHashFinal(state.inner, inner);
    KyHashCtx* outer = nullptr;
    // The secret is read again for the outer hash. It cannot be null here, because Feed has found
    // it earlier in the same Run.
    if (r == KY_OK) r = StartWithPad(&outer, m, *Secret(a), 0x5C);
    if (r == KY_OK) r = HashPart(outer, inner, DigestLength(m));
    if (r == KY_OK) r = KyHashFinal(outer, mac);
    if (outer) KyHashFree(outer);
    // Destroys the object that state refers to, so neither this function nor Run may touch it
    // afterwards.
    a.ctx->family.reset();
    return r;
}

// Does the one-shot call and the final step for signing and verification. Length questions are
// answered before Feed, so a size query or a short buffer leaves the inner hash as it was and the
// call can be repeated.
CK_RV Run(MechArgs& a, bool verify)
{
    Ssl3State* state = nullptr;
    CK_RV rv = State(a, &state);
    if (rv != CKR_OK) return rv;
    const CK_ULONG macLen = MacLength(a);
    if (!verify) {
        if (!a.outLen) return CKR_ARGUMENTS_BAD;
        if (!a.out) {
            *a.outLen = macLen;
            return CKR_OK;
        }
        if (*a.outLen < macLen) {
            *a.outLen = macLen;
            return CKR_BUFFER_TOO_SMALL;
        }
    }
    rv = Feed(a, *state);
    uint8_t mac[KY_HASH_MAX_DIGEST];
    if (rv == CKR_OK) rv = Finish(a, *state, mac);
    // Needed when Feed fails and Finish never runs; after Finish the pointer is already empty.
    a.ctx->family.reset();
    if (rv != CKR_OK) return rv;
    if (verify) {
        // Compared first so that SameBytes reads macLen bytes from both sides and never runs past
        // the signature.
        if (a.signatureLen != macLen) return CKR_SIGNATURE_LEN_RANGE;
        return a.signature && SameBytes(mac, a.signature, macLen) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    // Only the leading bytes are handed out: a MAC length of 8 with MD5 gives the first 8 of 16.
    memcpy(a.out, mac, macLen);
    *a.outLen = macLen;
    return CKR_OK;
}

// Checks only. The inner hash starts with the first data, not here.
CK_RV ssl3Init(MechArgs& a)
{
    if (!a.mechanism || !a.key) return CKR_ARGUMENTS_BAD;
    CK_RV rv = sslMacCheckParams(*a.mechanism, a.key->tmpl);
    if (rv != CKR_OK) return rv;
    return Secret(a) ? CKR_OK : LogCode(60, CKR_KEY_SIZE_RANGE);
}

CK_RV ssl3Sign(MechArgs& a) { return Run(a, false); }
CK_RV ssl3Verify(MechArgs& a) { return Run(a, true); }

CK_RV ssl3Update(MechArgs& a)
{
    Ssl3State* state = nullptr;
    CK_RV rv = State(a, &state);
    if (rv == CKR_OK) rv = Feed(a, *state);
    if (rv != CKR_OK) a.ctx->family.reset();
    return rv;
}

}  // namespace

CK_RV sslMacCheckParams(const CK_MECHANISM& mechanism, const Template& key)
{
    CK_ULONG macLen = 0;
    if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof macLen) return LogCode(61, CKR_MECHANISM_PARAM_INVALID);
    memcpy(&macLen, mechanism.pParameter, sizeof macLen);
    // Allows 4 to 16 bytes for MD5 and 4 to 20 for SHA-1. Run relies on the upper limit when it
    // copies or compares macLen bytes of the digest.
    if (macLen < 4 || macLen > DigestLength(mechanism.mechanism)) return LogCode(62, CKR_MECHANISM_PARAM_INVALID);
    const AttrNode* node = nullptr;
    CK_ULONG cls = 0, type = 0;
    // The codes 61 to 64 differ so that the log tells which check refused the key or the
    // parameter.
    if (!attrTemplateFind(key, CKA_CLASS, &node) || !ReadUlong(*node, &cls) || cls != CKO_SECRET_KEY)
        return LogCode(63, CKR_KEY_TYPE_INCONSISTENT);
    if (!attrTemplateFind(key, CKA_KEY_TYPE, &node) || !ReadUlong(*node, &type) || type != CKK_GENERIC_SECRET)
        return LogCode(64, CKR_KEY_TYPE_INCONSISTENT);
    return CKR_OK;
}

const keyAlgFuncPtr& Ssl3MacKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0xF0;
        t.m_pfnMechInit = ssl3Init;
        t.m_pfnMechSign = ssl3Sign;
        t.m_pfnMechSignUpdate = ssl3Update;
        // The final steps reuse the one-shot handlers, since Feed starts a hash only when none is
        // under way.
        t.m_pfnMechSignFinal = ssl3Sign;
        t.m_pfnMechVerify = ssl3Verify;
        t.m_pfnMechVerifyUpdate = ssl3Update;
        t.m_pfnMechVerifyFinal = ssl3Verify;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
