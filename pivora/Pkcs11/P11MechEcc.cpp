// The handlers of elliptic-curve and SM2 keys: ECDSA signatures on the card,
// their verification in software, and the SM2 cipher steps, which hand their
// data to the RSA-only bridge and so fail for SM2 keys.
#include <openssl/crypto.h>
#include <string.h>

#include "KyEcc.h"
#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Runs the steps of elliptic-curve operations behind one table of function pointers, which
// EccKeyAlgTable hands out. Signing and verifying share DigestOf, which turns the input into the
// bytes to be signed, and pass the result with the key's id to the PKLib bridge. The cipher steps
// pass their data to the bridge directly. Their update forms collect input in the context's
// pending buffer, send on whole chunks and leave a tail there for the final form to take up, so
// both have to work on the same context.
constexpr CK_ULONG kMaxEcdsaInput = 64;
constexpr CK_MECHANISM_TYPE kSm2Encrypt = 0x10001;
constexpr CK_MECHANISM_TYPE kSm2Cipher = 0x10003;
constexpr size_t kSm2EncryptChunk = 64;
constexpr size_t kSm2DecryptChunk = 128;

// The coordinate length of the key's curve (P-256, P-384, P-521), or 0.
uint32_t CoordLen(const Template& tmpl)
{
    const AttrNode* params = nullptr;
    if (!attrTemplateFind(tmpl, CKA_EC_PARAMS, &params) || params->value.empty()) return 0;
    uint32_t curve = 0, len = 0;
    if (pkCurveFromEcParams(params->value.data(), params->value.size(), &curve, &len) != CKR_OK) return 0;
    // Any other curve counts as unknown even when its parameters parse, and eccSign turns the 0
    // into CKR_GENERAL_ERROR.
    return curve == KY_CURVE_P256 || curve == KY_CURVE_P384 || curve == KY_CURVE_P521 ? len : 0;
}

// The digest a signature covers: the data itself for CKM_ECDSA, the hash of
// everything fed for CKM_ECDSA_SHA1.
CK_RV DigestOf(MechArgs& args, uint8_t* digest, uint32_t* len)
{
    if (args.ctx->mechanism == CKM_ECDSA) {
        // Raw ECDSA input is copied unhashed into the caller's fixed array, so its length is
        // bounded before the memcpy: 64 bytes pass, 65 are refused.
        if (args.inLen > kMaxEcdsaInput) return CKR_DATA_LEN_RANGE;
        if (args.inLen) memcpy(digest, args.in, args.inLen);
        *len = uint32_t(args.inLen);
        return CKR_OK;
    }
    const CK_MECHANISM_TYPE hash = mechSignHash(args.ctx->mechanism);
    if (hash == kMechNoHash) return CKR_MECHANISM_INVALID;
    // Input carried by the current step goes into the hash before it is closed, which lets the
    // one-shot and final forms share one function.
    CK_RV rv = PkHashUpdate(args, hash);
    if (rv != CKR_OK) return rv;
    *len = KY_HASH_MAX_DIGEST;
    return PKLib_HashFinal(len, args.ctx->hash, digest);
}

CK_RV eccInit(MechArgs& args)
{
    CK_ULONG len = 0;
    PkParam(args, &len);
    if (len != 0) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG keyType = 0;
    const AttrNode* node = nullptr;
    if (!args.key || !attrTemplateFind(args.key->tmpl, CKA_KEY_TYPE, &node) || !ReadUlong(*node, &keyType) ||
        keyType != kCkkSm2)
        return CKR_KEY_TYPE_INCONSISTENT;
    // The operation has to be exactly one of these four flags; two combined end in the default.
    switch (args.operation) {
    case CKF_ENCRYPT:
    case CKF_DECRYPT:
    case CKF_SIGN:
    case CKF_VERIFY: return CKR_OK;
    default: return CKR_GENERAL_ERROR;
    }
}

CK_RV eccSign(MechArgs& args)
{
    CK_RV rv = PkCheckUserSession(args);
    if (rv != CKR_OK) return rv;
    // A session key has no card to sign with: the answer RSA gives.
    if (!IsAttributeTrue(args.key->tmpl, CKA_TOKEN)) return CKR_FUNCTION_NOT_SUPPORTED;
    const uint32_t c = CoordLen(args.key->tmpl);
    if (c == 0) return CKR_GENERAL_ERROR;
    // The size is settled before DigestOf runs, because DigestOf closes the hash and a caller who
    // only asked for the length has to be able to call again. The length is twice the coordinate:
    // 2 * 32 = 64 bytes for P-256, 2 * 66 = 132 for P-521.
    if (PkSizeAnswered(2 * c, args, &rv)) return rv;
    uint8_t digest[KY_HASH_MAX_DIGEST];
    uint32_t len = 0;
    rv = DigestOf(args, digest, &len);
    if (rv != CKR_OK) return rv;
    uint32_t sigLen = 2 * c;
    rv = PKLib_EccPriKeySign(&sigLen, args.slot->token, PkKeyId(args), args.out, digest, len);
    if (rv != CKR_OK) return rv;
    *args.outLen = sigLen;
    return CKR_OK;
}

// Only CKM_ECDSA_SHA1 hashes across updates; raw ECDSA is one-shot.
CK_RV eccUpdate(MechArgs& args)
{
    if (args.ctx->mechanism == CKM_ECDSA) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_MECHANISM_TYPE hash = mechSignHash(args.ctx->mechanism);
    if (hash == kMechNoHash) return CKR_MECHANISM_INVALID;
    return PkHashUpdate(args, hash);
}

// Unlike eccSign, this asks for no user session and no token key, since verification needs the
// public key alone.
CK_RV eccVerify(MechArgs& args)
{
    uint8_t digest[KY_HASH_MAX_DIGEST];
    uint32_t len = 0;
    CK_RV rv = DigestOf(args, digest, &len);
    if (rv != CKR_OK) return rv;
    // The bridge reads the digest mechanism only for an RSA key.
    rv = PKLib_PubKeyVerify(args.slot->token, digest, CKM_SHA_1, PkKeyId(args), 0, 0, args.signature,
                            uint32_t(args.signatureLen), len);
    return PkVerifyResult(rv);
}

bool Sm2Cipher(CK_MECHANISM_TYPE mech)
{
    return mech == kSm2Encrypt || mech == kSm2Cipher;
}

CK_RV sm2Encrypt(MechArgs& args)
{
    if (!Sm2Cipher(args.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    if (args.inLen > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    // The bridge works with a 32-bit length, so a local stands in for the caller's and is written
    // back whatever the outcome, failures included.
    uint32_t outLen = uint32_t(*args.outLen);
    CK_RV rv = PKLib_PubKeyEnc(&outLen, args.slot->token, PkKeyId(args), args.out, args.in, uint32_t(args.inLen));
    *args.outLen = outLen;
    return rv;
}

CK_RV sm2Decrypt(MechArgs& args)
{
    if (!Sm2Cipher(args.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    CK_RV rv = PkCheckUserSession(args);
    if (rv != CKR_OK) return rv;
    if (!IsAttributeTrue(args.key->tmpl, CKA_TOKEN)) return CKR_FUNCTION_NOT_SUPPORTED;
    if (args.inLen > 0xFFFFFFFFu) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // A size query is answered with the input length, an upper bound because SM2 plaintext is
    // shorter than its ciphertext. The card key is not used for it.
    if (!args.out) {
        *args.outLen = args.inLen;
        return CKR_OK;
    }
    uint32_t outLen = uint32_t(*args.outLen);
    rv = PKLib_PriKeyDec(&outLen, args.slot->token, PkKeyId(args), args.out, args.in, uint32_t(args.inLen));
    *args.outLen = outLen;
    return rv;
}

// The update forms hold back the last 1 to chunk bytes for the next step;
// the first update only stores its data.
CK_RV sm2Update(MechArgs& args, size_t chunk, CK_RV (*step)(MechArgs&), bool dropErrors)
{
    KyWipedBytes& held = args.ctx->pending;
    const bool first = !args.ctx->multiPart && held.empty();
    held.insert(held.end(), args.in, args.in + args.inLen);
    if (first) {
        *args.outLen = 0;
        return CKR_OK;
    }
    size_t keep = held.size() % chunk;
    // A full last chunk is held back too, so that the final step has data. With chunk 64, 100
    // bytes stored and 28 added make 128: the remainder is 0, keep becomes 64 and 64 bytes go on.
    // With 30 added, 130 leave a remainder of 2 and 128 go on.
    if (keep == 0) keep = chunk;
    // The bytes to pass on are copied out before the erase, which leaves just the tail in the
    // context.
    KyWipedBytes pass(held.begin(), held.end() - keep);
    held.erase(held.begin(), held.end() - keep);
    if (pass.empty()) {
        *args.outLen = 0;
        return CKR_OK;
    }
    // The copy differs from args in its input alone. It shares the context and the output
    // pointers, so the step writes straight to the caller's buffer and length.
    MechArgs part = args;
    part.in = pass.data();
    part.inLen = pass.size();
    CK_RV rv = step(part);
    if (rv != CKR_OK && dropErrors) {
        held.clear();
        *args.outLen = 0;
        return CKR_OK;
    }
    return rv;
}

CK_RV sm2Final(MechArgs& args, CK_RV (*step)(MechArgs&))
{
    KyWipedBytes held;
    held.swap(args.ctx->pending);
    MechArgs part = args;
    part.in = held.data();
    part.inLen = held.size();
    CK_RV rv = step(part);
    // The held bytes go back if the caller only asked for the size or gave too little room, so the
    // call can be repeated. After any other result they are dropped.
    if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !args.out)) held.swap(args.ctx->pending);
    return rv;
}

CK_RV sm2EncryptUpdate(MechArgs& args) { return sm2Update(args, kSm2EncryptChunk, sm2Encrypt, true); }
CK_RV sm2EncryptFinal(MechArgs& args) { return sm2Final(args, sm2Encrypt); }
CK_RV sm2DecryptUpdate(MechArgs& args) { return sm2Update(args, kSm2DecryptChunk, sm2Decrypt, false); }
CK_RV sm2DecryptFinal(MechArgs& args) { return sm2Final(args, sm2Decrypt); }

}  // namespace

const keyAlgFuncPtr& EccKeyAlgTable()
{
    // Built once, at the first call; the language makes that initialisation thread-safe.
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0xF3;
        t.m_pfnMechInit = eccInit;
        t.m_pfnMechEnc = sm2Encrypt;
        t.m_pfnMechEncUpdate = sm2EncryptUpdate;
        t.m_pfnMechEncFinal = sm2EncryptFinal;
        t.m_pfnMechDec = sm2Decrypt;
        t.m_pfnMechDecUpdate = sm2DecryptUpdate;
        t.m_pfnMechDecFinal = sm2DecryptFinal;
        t.m_pfnMechSign = eccSign;
        t.m_pfnMechSignUpdate = eccUpdate;
        t.m_pfnMechSignFinal = eccSign;
        t.m_pfnMechVerify = eccVerify;
        t.m_pfnMechVerifyUpdate = eccUpdate;
        t.m_pfnMechVerifyFinal = eccVerify;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
