// The handlers of RSA keys: PKCS#1 v1.5, raw blocks, PSS and OAEP. Signing
// and decryption run on the card; verification, encryption and recovery run
// in software with the key's public half.
#include <openssl/crypto.h>
#include <string.h>

#include "KyCommon.h"
#include "KyRsa.h"
#include "MiniResult.h"
#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Carries RSA steps between the caller's MechArgs and the card or the software library. rsaInit
// checks parameter, key type and operation, and keeps a copy of an OAEP label in the context for
// the later steps. Signing and verification both go through FormatSignInput, so the two sides
// build the same data, flags, digest and salt length; updates feed ctx->hash, which
// FormatSignInput then finalises. Padding for encryption and its removal after decryption happen
// here as well. The block buffers hold 512 bytes, so a handler must hold its key length against
// kMaxModulus before it fills one.
constexpr uint32_t kMaxModulus = 512;

bool IsPss(CK_MECHANISM_TYPE mech)
{
    return mechSchemeOf(mech) == MechScheme::kPss;
}

// PKCS#1 v1.5 padding: CKM_RSA_PKCS and the hashing PKCS#1 mechanisms.
bool IsPkcs1(CK_MECHANISM_TYPE mech)
{
    return mechSchemeOf(mech) == MechScheme::kPkcs1;
}

// Modulus length of the key object: CKA_MODULUS, else CKA_MODULUS_BITS / 8, else 0.
// A ciphertext is a number below the modulus; without the modulus the card judges.
bool BelowModulus(const Template& tmpl, const uint8_t* in, uint32_t n)
{
    const AttrNode* node = nullptr;
    // The byte comparison below equals a numeric one only because both numbers are big-endian and
    // equally long. A missing modulus, or one of another length, therefore counts as passed.
    if (!attrTemplateFind(tmpl, CKA_MODULUS, &node) || node->value.size() != n) return true;
    return memcmp(in, node->value.data(), n) < 0;
}

// The length of the stored modulus wins over the bit count, so 2048 bits give 256 only when the
// modulus itself is missing or empty. The callers treat 0 as an unusable key and return
// CKR_GENERAL_ERROR.
uint32_t ModulusLen(const Template& tmpl)
{
    const AttrNode* node = nullptr;
    if (attrTemplateFind(tmpl, CKA_MODULUS, &node) && !node->value.empty()) return uint32_t(node->value.size());
    CK_ULONG bits = 0;
    if (attrTemplateFind(tmpl, CKA_MODULUS_BITS, &node) && ReadUlong(*node, &bits)) return uint32_t(bits / 8);
    return 0;
}

// Takes the parameter from the call's mechanism or else from the context, and accepts it only at
// the exact size of the structure. The bytes are copied because the context holds them as a plain
// byte vector.
CK_RV PssParams(const MechArgs& args, CK_RSA_PKCS_PSS_PARAMS* out)
{
    CK_ULONG len = 0;
    const uint8_t* p = PkParam(args, &len);
    if (!p || len != sizeof *out) return CKR_MECHANISM_PARAM_INVALID;
    memcpy(out, p, sizeof *out);
    return CKR_OK;
}

// The OAEP label, copied at initialisation: the parameter's pointer is the caller's.
struct OaepLabel : FamilyState {
    // Owned by the context through its family pointer, so it stays valid for as long as that state
    // is kept.
    std::vector<uint8_t> bytes;
};

CK_RV OaepParams(const MechArgs& args, CK_RSA_PKCS_OAEP_PARAMS* out)
{
    CK_ULONG len = 0;
    const uint8_t* p = PkParam(args, &len);
    if (!p || len != sizeof *out) return CKR_MECHANISM_PARAM_INVALID;
    memcpy(out, p, sizeof *out);
    // At a step the label comes from the copy, never through the caller's pointer.
    if (const auto* label = dynamic_cast<const OaepLabel*>(args.ctx->family.get())) {
        // The structure's field is not const, hence the cast; the handlers here only read through
        // it. The pointer refers into the context's copy and must not be used after ctx->family is
        // replaced.
        out->pSourceData = const_cast<uint8_t*>(label->bytes.data());
        out->ulSourceDataLen = label->bytes.size();
    } else if (args.ctx->active) {
        // Initialisation makes no copy when the label is empty, so an active operation without one
        // has no label. The stored parameter may still carry the caller's old pointer, which is
        // dropped here.
        out->pSourceData = nullptr;
        out->ulSourceDataLen = 0;
    }
    return CKR_OK;
}

// The length limit of the two block mechanisms.
CK_RV CheckInput(CK_MECHANISM_TYPE mech, CK_ULONG len, uint32_t n, bool signing)
{
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves 245 for the data.
    // The test on n keeps the unsigned subtraction from wrapping for tiny keys.
    const CK_ULONG limit = mech == CKM_RSA_PKCS ? (n > 11 ? n - 11 : 0) : n;
    if (len <= limit) return CKR_OK;
    if (signing) KyLog(kLogError, __FILE__, __LINE__, "Error: %s", "check io param err");
    return CKR_DATA_LEN_RANGE;
}

// What the card signs (or the verification compares): the data formatted
// for the mechanism, with the token's flags, digest and salt length.
struct SignInput {
    uint8_t data[kMaxModulus];
    uint32_t len = 0;
    uint32_t flags = 0;
    uint32_t saltLen = 0;
    CK_MECHANISM_TYPE hashMech = kMechNoHash;

    // Runs on each way out of rsaSign and rsaVerify, including the error returns, so the formatted
    // data does not stay on the stack.
    ~SignInput() { OPENSSL_cleanse(data, sizeof data); }
};

// Fills s in one of three ways: a full block of n bytes padded here, a caller's digest for PSS, or
// a digest finished here from ctx->hash. The third way uses up the running hash, so a caller must
// settle size queries and length errors first. n must not exceed kMaxModulus.
CK_RV FormatSignInput(MechArgs& args, uint32_t n, bool signing, SignInput* s)
{
    const CK_MECHANISM_TYPE mech = args.ctx->mechanism;
    if (mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509) {
        CK_RV rv = CheckInput(mech, args.inLen, n, signing);
        if (rv != CKR_OK) return rv;
        s->len = n;
        const KyPadType pad = mech == CKM_RSA_PKCS ? KY_PAD_PKCS1_BT1 : KY_PAD_ZERO_LEFT;
        // s->len goes in as the room available and must come back as n, because the block has to
        // fill the modulus exactly.
        if (KyPadData(args.in, uint32_t(args.inLen), pad, n, s->data, &s->len) != KY_OK || s->len != n) {
            KyLogHex(kLogError, __FILE__, __LINE__, s->data, n);
            return CKR_DATA_INVALID;
        }
        s->flags = kRsaFlagBlock;
        s->hashMech = kMechNoHash;
        return CKR_OK;
    }
    if (mech == CKM_RSA_PKCS_PSS) {
        CK_RSA_PKCS_PSS_PARAMS params;
        CK_RV rv = PssParams(args, &params);
        if (rv != CKR_OK) return rv;
        // For plain PSS the input already is the digest. The bound keeps the copy inside s->data
        // and makes the narrowing of the length harmless.
        if (args.inLen > KY_HASH_MAX_DIGEST) return CKR_DATA_LEN_RANGE;
        memcpy(s->data, args.in, args.inLen);
        s->len = uint32_t(args.inLen);
        s->flags = kRsaFlagPss;
        s->hashMech = params.hashAlg;
        s->saltLen = uint32_t(params.sLen);
        return CKR_OK;
    }
    const CK_MECHANISM_TYPE hash = mechSignHash(mech);
    if (hash == kMechNoHash) return CKR_FUNCTION_NOT_SUPPORTED;
    // Adds the input of this call before finishing. PkHashUpdate creates the hash if no update
    // came before, which lets one function serve both the one-shot call and the final step.
    CK_RV rv = PkHashUpdate(args, hash);
    if (rv != CKR_OK) return rv;
    s->len = sizeof s->data;
    rv = PKLib_HashFinal(&s->len, args.ctx->hash, s->data);
    if (rv != CKR_OK) return rv;
    if (IsPss(mech)) {
        CK_RSA_PKCS_PSS_PARAMS params;
        rv = PssParams(args, &params);
        if (rv != CKR_OK) return rv;
        s->flags = kRsaFlagPss;
        s->hashMech = params.hashAlg;
        s->saltLen = uint32_t(params.sLen);
    } else {
        // No block flag here: s->data holds the bare digest, and hashMech names the hash it came
        // from.
        s->flags = 0;
        s->hashMech = hash;
    }
    return CKR_OK;
}

// Validates and stores only; no hash is started and the card is not used. Either the call's
// mechanism or the one in the context may supply the type and parameter.
CK_RV rsaInit(MechArgs& args)
{
    if (!args.ctx->active) args.ctx->pending.clear();
    CK_ULONG len = 0;
    PkParam(args, &len);
    const CK_MECHANISM_TYPE mech = args.mechanism ? args.mechanism->mechanism : args.ctx->mechanism;
    // The match is exact in both directions: OAEP and PSS need their full structure, and the other
    // mechanisms must come without a parameter.
    const CK_ULONG want = mech == CKM_RSA_PKCS_OAEP ? sizeof(CK_RSA_PKCS_OAEP_PARAMS)
                          : IsPss(mech)            ? sizeof(CK_RSA_PKCS_PSS_PARAMS)
                                                   : 0;
    if (len != want) return CKR_MECHANISM_PARAM_INVALID;
    if (mech == CKM_RSA_PKCS_OAEP) {
        CK_RSA_PKCS_OAEP_PARAMS params;
        // PkParam cannot return null at this point, since it reports length 0 for a null parameter
        // and the check above has just required the structure's size.
        memcpy(&params, PkParam(args, &len), sizeof params);
        if (params.pSourceData && params.ulSourceDataLen) {
            auto label = std::make_unique<OaepLabel>();
            const uint8_t* bytes = static_cast<const uint8_t*>(params.pSourceData);
            // The caller's label memory is read here, during initialisation, because nothing
            // guarantees that it still exists at a later step.
            label->bytes.assign(bytes, bytes + params.ulSourceDataLen);
            args.ctx->family = std::move(label);
        }
    }
    CK_ULONG keyType = 0;
    const AttrNode* node = nullptr;
    if (!args.key || !attrTemplateFind(args.key->tmpl, CKA_KEY_TYPE, &node) || !ReadUlong(*node, &keyType) ||
        keyType != CKK_RSA)
        return CKR_KEY_TYPE_INCONSISTENT;
    switch (args.operation) {
    case CKF_ENCRYPT:
    case CKF_DECRYPT:
    case CKF_SIGN:
    case CKF_VERIFY:
    case CKF_SIGN_RECOVER:
    case CKF_VERIFY_RECOVER: return CKR_OK;
    default: return CKR_GENERAL_ERROR;
    }
}

// Serves the one-shot call, the final step and sign-recover. Login, key location and length are
// settled before any data is formatted.
CK_RV rsaSign(MechArgs& args)
{
    CK_RV rv = PkCheckUserSession(args);
    if (rv != CKR_OK) return rv;
    if (!IsAttributeTrue(args.key->tmpl, CKA_TOKEN)) return CKR_FUNCTION_NOT_SUPPORTED;
    const uint32_t n = ModulusLen(args.key->tmpl);
    if (n == 0 || n > kMaxModulus) return CKR_GENERAL_ERROR;
    const CK_MECHANISM_TYPE mech = args.ctx->mechanism;
    if (mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509) {
        // Checked ahead of the size answer so that an overlong input is refused even when only the
        // length is asked for. FormatSignInput repeats the check because rsaVerify reaches it
        // without this one.
        rv = CheckInput(mech, args.inLen, n, true);
        if (rv != CKR_OK) return rv;
    }
    // Must come before FormatSignInput, which finishes the running hash. A size query or a short
    // buffer thus leaves ctx->hash intact, and the caller can repeat the final step.
    if (PkSizeAnswered(n, args, &rv)) return rv;
    SignInput input;
    rv = FormatSignInput(args, n, true, &input);
    if (rv != CKR_OK) return rv;
    uint32_t sigLen = n;
    rv = PKLib_RsaPriKeySign(&sigLen, args.slot->token, input.hashMech, PkKeyId(args), input.flags, input.saltLen,
                             args.out, input.data, input.len);
    if (rv != CKR_OK) return rv;
    *args.outLen = n;
    return CKR_OK;
}

// Feeds the digest of a hash-and-sign mechanism; the one-shot mechanisms
// take no update.
CK_RV rsaUpdate(MechArgs& args)
{
    // The digest stays in ctx->hash between calls, for signing and verification alike, until
    // rsaSign or rsaVerify finishes it.
    const CK_MECHANISM_TYPE hash = mechSignHash(args.ctx->mechanism);
    if (hash == kMechNoHash) return CKR_FUNCTION_NOT_SUPPORTED;
    return PkHashUpdate(args, hash);
}

// Needs no login, since only the public half of the key is used. Serves the one-shot call and the
// final step.
CK_RV rsaVerify(MechArgs& args)
{
    const uint32_t n = ModulusLen(args.key->tmpl);
    if (n == 0 || n > kMaxModulus) return CKR_GENERAL_ERROR;
    // An RSA signature is as long as the modulus, so another length is refused before the hash is
    // finished.
    if (args.signatureLen != n) return CKR_SIGNATURE_LEN_RANGE;
    SignInput input;
    CK_RV rv = FormatSignInput(args, n, false, &input);
    if (rv != CKR_OK) return rv;
    rv = PKLib_PubKeyVerify(args.slot->token, input.data, input.hashMech, PkKeyId(args), input.flags, input.saltLen,
                            args.signature, uint32_t(args.signatureLen), input.len);
    // Turns a failed comparison and a malformed block into CKR_SIGNATURE_INVALID; other codes pass
    // through.
    return PkVerifyResult(rv);
}

CK_RV rsaVerifyRecover(MechArgs& args)
{
    const uint32_t n = ModulusLen(args.key->tmpl);
    if (n == 0 || n > kMaxModulus) return CKR_GENERAL_ERROR;
    // The signature arrives as the step's input.
    const uint8_t* sig = args.signature ? args.signature : args.in;
    const CK_ULONG sigLen = args.signature ? args.signatureLen : args.inLen;
    if (sigLen != n) return CKR_SIGNATURE_LEN_RANGE;
    const AttrNode *modulus = nullptr, *exponent = nullptr;
    if (!attrTemplateFind(args.key->tmpl, CKA_MODULUS, &modulus) ||
        !attrTemplateFind(args.key->tmpl, CKA_PUBLIC_EXPONENT, &exponent) || exponent->value.empty())
        return CKR_GENERAL_ERROR;
    const CK_MECHANISM_TYPE mech = args.ctx->mechanism;
    // Decides between handing out the whole block and stripping type 1 padding from it.
    const bool unpad = IsPkcs1(mech);
    if (!unpad && mech != CKM_RSA_X_509 && mech != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
    uint8_t block[kMaxModulus];
    if (KyRsaPubKeyDecrypt(n, modulus->value.data(), exponent->value.data(), uint32_t(exponent->value.size()), sig,
                           block) != KY_OK)
        return CKR_SIGNATURE_INVALID;
    if (!unpad) return PkCopyOut(block, n, args);
    uint8_t data[kMaxModulus];
    uint32_t len = sizeof data;
    // The length of the recovered data is known only after unpadding, so a size query also runs
    // the public-key operation and is answered by PkCopyOut.
    if (KyUnpadData(block, n, KY_PAD_PKCS1_BT1, n, data, &len) != KY_OK) return CKR_SIGNATURE_INVALID;
    return PkCopyOut(data, len, args);
}

CK_RV rsaEncrypt(MechArgs& args)
{
    KyKeyBlob key;
    CK_RV rv = PKLib_ReadPubKey(&key, args.slot->token, PkKeyId(args));
    if (rv != CKR_OK) return rv;
    // The length comes from the public key read from the token, not from the object's attributes
    // as in the other handlers.
    const uint32_t n = key.keyLen;
    if (n == 0 || n > kMaxModulus) return CKR_GENERAL_ERROR;
    const CK_MECHANISM_TYPE mech = args.ctx->mechanism;
    const bool bt2 = IsPkcs1(mech);
    if (!bt2 && mech != CKM_RSA_X_509 && mech != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
    if (mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509) {
        rv = CheckInput(mech, args.inLen, n, false);
        if (rv != CKR_OK) return rv;
    }
    // Answered before padding, so a size query costs no more than reading the key.
    if (PkSizeAnswered(n, args, &rv)) return rv;
    uint8_t block[kMaxModulus];
    uint32_t len = n;
    if (bt2) {
        // The hashing PKCS#1 mechanisms also get here but skip CheckInput above, so the length is
        // bounded again before it is narrowed to 32 bits.
        if (args.inLen > n || KyPadData(args.in, uint32_t(args.inLen), KY_PAD_PKCS1_BT2, n, block, &len) != KY_OK)
            return CKR_DATA_LEN_RANGE;
    } else if (mech == CKM_RSA_X_509) {
        // Right-aligns the number: with n = 256 and 200 bytes of input, 56 zero bytes come first
        // and the data starts at offset 56. CheckInput has made sure that n - inLen cannot wrap.
        memset(block, 0, n - args.inLen);
        memcpy(block + (n - args.inLen), args.in, args.inLen);
    } else {
        CK_RSA_PKCS_OAEP_PARAMS params;
        rv = OaepParams(args, &params);
        if (rv != CKR_OK) return rv;
        uint32_t hashId = 0;
        rv = PKLib_GetHashAlg(params.hashAlg, &hashId);
        if (rv != CKR_OK) return CKR_MECHANISM_PARAM_INVALID;
        // Keeps the narrowing of the length below from cutting a longer input.
        if (args.inLen > n) return CKR_DATA_LEN_RANGE;
        rv = OaepEncode(n, args.in, uint32_t(args.inLen), static_cast<const uint8_t*>(params.pSourceData),
                        uint32_t(params.ulSourceDataLen), hashId, block);
        if (rv != CKR_OK) return rv;
    }
    uint32_t outLen = n;
    rv = KyPubKeyEncrypt(&key, block, n, args.out, &outLen);
    // The block holds the padded plaintext, so it is wiped before the result is examined, on
    // failure too.
    OPENSSL_cleanse(block, sizeof block);
    if (rv != CKR_OK) return rv;
    *args.outLen = outLen;
    return CKR_OK;
}

CK_RV rsaDecrypt(MechArgs& args)
{
    CK_RV rv = PkCheckUserSession(args);
    if (rv != CKR_OK) return rv;
    // The private key of a session object is not on the card.
    if (!IsAttributeTrue(args.key->tmpl, CKA_TOKEN)) return CKR_FUNCTION_NOT_SUPPORTED;
    const uint32_t n = ModulusLen(args.key->tmpl);
    if (n == 0 || n > kMaxModulus) return CKR_GENERAL_ERROR;
    if (args.inLen != n) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // A ciphertext at or above the modulus is refused without using the card. A size query skips
    // this, as its input need not be read.
    if (args.out && !BelowModulus(args.key->tmpl, args.in, n)) return CKR_ENCRYPTED_DATA_INVALID;
    // A size query is answered from the key: the card's decryption may cost a PIN verification.
    if (!args.out) {
        *args.outLen = n;
        return CKR_OK;
    }
    uint8_t plain[1024], message[1024];
    uint32_t len = sizeof plain;
    rv = PKLib_PriKeyDec(&len, args.slot->token, PkKeyId(args), plain, args.in, uint32_t(args.inLen));
    // These defaults hand out the whole result from offset 0, which is what the raw mechanism
    // needs.
    uint32_t at = 0, msgLen = len;
    const CK_MECHANISM_TYPE mech = args.ctx->mechanism;
    // Padding is removed only from a result as long as the ciphertext; a shorter one is copied out
    // as it stands.
    if (rv == CKR_OK && len == args.inLen) {
        if (mech == CKM_RSA_PKCS) {
            // Yields a position inside plain rather than a copy: a 100-byte message in a 256-byte
            // block gives at = 156 and msgLen = 100.
            rv = Pkcs1Type2Unpad(plain, len, &at, &msgLen);
        } else if (mech == CKM_RSA_PKCS_OAEP) {
            CK_RSA_PKCS_OAEP_PARAMS params;
            uint32_t hashId = 0;
            rv = OaepParams(args, &params);
            if (rv == CKR_OK && PKLib_GetHashAlg(params.hashAlg, &hashId) != CKR_OK) rv = CKR_MECHANISM_PARAM_INVALID;
            if (rv == CKR_OK)
                rv = OaepDecode(len, plain, static_cast<const uint8_t*>(params.pSourceData),
                                uint32_t(params.ulSourceDataLen), hashId, message, &msgLen);
            if (rv == CKR_OK) {
                // Moves the decoded message to the start of plain, where at is still 0, so the
                // copy below serves all mechanisms.
                memcpy(plain, message, msgLen);
                OPENSSL_cleanse(message, sizeof message);
            }
        }
    }
    // The message may be shorter than the n bytes a size query reports; outLen receives its real
    // length here. A short buffer is noticed only now, after the card has decrypted.
    if (rv == CKR_OK) rv = PkCopyOut(plain + at, msgLen, args);
    OPENSSL_cleanse(plain, sizeof plain);
    return rv;
}

}  // namespace

// The table is built once, on first use, and shared by reference. Operations without a handler,
// such as encryption in parts, keep the empty entry from t{}.
const keyAlgFuncPtr& RsaKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0x3F3;
        t.m_pfnMechInit = rsaInit;
        t.m_pfnMechEnc = rsaEncrypt;
        t.m_pfnMechDec = rsaDecrypt;
        t.m_pfnMechSign = rsaSign;
        t.m_pfnMechSignUpdate = rsaUpdate;
        t.m_pfnMechSignFinal = rsaSign;
        t.m_pfnMechVerify = rsaVerify;
        t.m_pfnMechVerifyUpdate = rsaUpdate;
        t.m_pfnMechVerifyFinal = rsaVerify;
        t.m_pfnMechSignRecover = rsaSign;
        t.m_pfnMechVerifyRecover = rsaVerifyRecover;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
