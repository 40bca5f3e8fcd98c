// The handlers of HMACs: HMAC-MD5 and HMAC-SHA-1 over the common library,
// signed and verified in one part or several. The other HMACs of the
// mechanism table are refused at initialisation.
#include <string.h>

#include <memory>

#include "KyHmac.h"
#include "P11Cipher.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// The HMAC under way, kept in the operation context until the final step.
struct HmacState : FamilyState {
    // Owned by this object and freed with it, so resetting the context's family pointer ends the
    // HMAC. It is null until KyHmacInit fills it in.
    KyHmacCtx* hmac = nullptr;
    ~HmacState() override
    {
        if (hmac) KyHmacFree(hmac);
    }
};

// Hands rv back so that a refusal can be logged and returned in one statement; the code tells the
// refusals apart in the log.
CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

CK_MECHANISM_TYPE MechanismOf(const MechArgs& a)
{
    // An active operation's mechanism wins over the one in the call, and 0 stands for neither
    // being there.
    return a.ctx && a.ctx->active ? a.ctx->mechanism : a.mechanism ? a.mechanism->mechanism : 0;
}

uint32_t HashOf(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD5_HMAC ? KY_HASH_MD5 : m == CKM_SHA_1_HMAC ? KY_HASH_SHA1 : 0;
}

uint32_t MacLength(CK_MECHANISM_TYPE m)
{
    // The 20 is right for SHA-1 alone. It relies on State and hmacInit having refused mechanisms
    // other than the two HashOf knows.
    return m == CKM_MD5_HMAC ? 16 : 20;
}

CK_RV hmacCheckParams(const CK_MECHANISM& mechanism, const Template& key)
{
    const CK_MECHANISM_TYPE m = mechanism.mechanism;
    // MD2 passes this check, but hmacInit refuses it afterwards under a log code of its own.
    if (m != CKM_MD2_HMAC && m != CKM_MD5_HMAC && m != CKM_SHA_1_HMAC) return LogCode(50, CKR_MECHANISM_INVALID);
    // A parameter counts only if it has both a pointer and a length.
    if (mechanism.pParameter && mechanism.ulParameterLen) return LogCode(51, CKR_MECHANISM_PARAM_INVALID);
    const AttrNode* node = nullptr;
    CK_ULONG type = 0;
    if (!attrTemplateFind(key, CKA_KEY_TYPE, &node) || !ReadUlong(*node, &type) || type != CKK_GENERIC_SECRET)
        return LogCode(52, CKR_KEY_TYPE_INCONSISTENT);
    return CKR_OK;
}

// Starts the HMAC with the key's value; a key without one is refused.
CK_RV StartHmac(MechArgs& a, CK_MECHANISM_TYPE m)
{
    const AttrNode* value = nullptr;
    if (!a.key || !attrTemplateFind(a.key->tmpl, CKA_VALUE, &value)) return LogCode(53, CKR_KEY_SIZE_RANGE);
    // The state reaches the context only after KyHmacInit succeeds; on failure the unique_ptr
    // frees it and the context keeps what it had.
    auto state = std::make_unique<HmacState>();
    KyResult r = KyHmacInit(HashOf(m), nullptr, value->value.data(), uint32_t(value->value.size()), &state->hmac);
    if (r != KY_OK) return r;
    a.ctx->family = std::move(state);
    return CKR_OK;
}

// The HMAC of the operation, started at the first step that needs it.
CK_RV State(MechArgs& a, HmacState** state)
{
    if (!a.ctx) return CKR_ARGUMENTS_BAD;
    *state = dynamic_cast<HmacState*>(a.ctx->family.get());
    if (*state) return CKR_OK;
    const CK_MECHANISM_TYPE m = MechanismOf(a);
    if (!HashOf(m)) return CKR_MECHANISM_INVALID;
    CK_RV rv = StartHmac(a, m);
    if (rv != CKR_OK) return rv;
    *state = static_cast<HmacState*>(a.ctx->family.get());
    return CKR_OK;
}

CK_RV Feed(HmacState& state, const MechArgs& a)
{
    // A final step without data is normal and leaves the HMAC as it stands.
    if (!a.in || !a.inLen) return CKR_OK;
    if (a.inLen > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    return KyHmacUpdate(state.hmac, a.in, uint32_t(a.inLen));
}

CK_RV Finish(MechArgs& a, HmacState& state, uint8_t* mac, uint32_t* macLen)
{
    *macLen = KY_HASH_MAX_DIGEST;
    KyResult r = KyHmacFinal(state.hmac, mac, macLen);
    // The HMAC is freed whether or not the final call succeeded, so the caller's state reference
    // is dead after this and must not be used again.
    a.ctx->family.reset();
    return r;
}

// Sign one-shot and final: feed, then the size rules, then the MAC.
CK_RV SignStep(MechArgs& a)
{
    HmacState* state = nullptr;
    CK_RV rv = State(a, &state);
    if (rv != CKR_OK) return rv;
    if (!a.outLen) return CKR_ARGUMENTS_BAD;
    // Size questions are settled before Feed, so a repeated call does not count its data twice.
    // HMAC-SHA-1 with room for 16 bytes gets the length 20 and CKR_BUFFER_TOO_SMALL, and the HMAC
    // stays open.
    const uint32_t need = MacLength(MechanismOf(a));
    if (!a.out) {
        *a.outLen = need;
        return CKR_OK;
    }
    if (*a.outLen < need) {
        *a.outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = Feed(*state, a);
    if (rv != CKR_OK) return rv;
    // Finish announces room for KY_HASH_MAX_DIGEST bytes, while the caller's buffer is only known
    // to hold need, so the MAC passes through a local array.
    uint8_t mac[KY_HASH_MAX_DIGEST];
    uint32_t macLen = 0;
    rv = Finish(a, *state, mac, &macLen);
    if (rv != CKR_OK) return rv;
    memcpy(a.out, mac, macLen);
    *a.outLen = macLen;
    return CKR_OK;
}

CK_RV hmacInit(MechArgs& a)
{
    if (!a.mechanism || !a.key || !a.ctx) return CKR_ARGUMENTS_BAD;
    CK_RV rv = hmacCheckParams(*a.mechanism, a.key->tmpl);
    if (rv != CKR_OK) return rv;
    if (a.mechanism->mechanism == CKM_MD2_HMAC) return LogCode(54, CKR_MECHANISM_INVALID);
    return StartHmac(a, a.mechanism->mechanism);
}

CK_RV hmacUpdate(MechArgs& a)
{
    HmacState* state = nullptr;
    CK_RV rv = State(a, &state);
    return rv == CKR_OK ? Feed(*state, a) : rv;
}

CK_RV hmacVerify(MechArgs& a)
{
    HmacState* state = nullptr;
    CK_RV rv = State(a, &state);
    if (rv == CKR_OK) rv = Feed(*state, a);
    if (rv != CKR_OK) return rv;
    uint8_t mac[KY_HASH_MAX_DIGEST];
    uint32_t macLen = 0;
    // The MAC is finished before the signature is looked at, so a wrong signature ends the HMAC
    // just as a right one does.
    rv = Finish(a, *state, mac, &macLen);
    if (rv != CKR_OK) return rv;
    // The length has to match before SameBytes compares macLen bytes of the signature. Shortened
    // MACs are refused: 10 bytes against a 20-byte SHA-1 MAC give CKR_SIGNATURE_LEN_RANGE.
    if (a.signatureLen != macLen) return CKR_SIGNATURE_LEN_RANGE;
    return a.signature && SameBytes(mac, a.signature, macLen) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

const keyAlgFuncPtr& HmacKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0xF0;
        t.m_pfnMechInit = hmacInit;
        // One-shot and final share SignStep, since it feeds whatever data the call brings, if
        // there is some, before it finishes. Verification shares hmacVerify in the same way.
        t.m_pfnMechSign = SignStep;
        t.m_pfnMechSignUpdate = hmacUpdate;
        t.m_pfnMechSignFinal = SignStep;
        t.m_pfnMechVerify = hmacVerify;
        t.m_pfnMechVerifyUpdate = hmacUpdate;
        t.m_pfnMechVerifyFinal = hmacVerify;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
