// The key-management entry points C_GenerateKey, C_WrapKey, C_UnwrapKey and
// C_DeriveKey with their logic: secret keys from the token's random bytes,
// wrapping and unwrapping through the session's own cipher context, and ECDH
// with a private key on the card. Each holds the session lock with the token.
#include <openssl/crypto.h>
#include <string.h>

#include "P11Cipher.h"
#include "P11KeyMgmt.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

constexpr size_t kUnwrapMax = 4096;   // a 4096-bit key's PrivateKeyInfo, padded
// Room for the raw ECDH secret; mechDeriveKey passes it to the token call as the capacity of its
// output buffer.
constexpr size_t kDeriveMax = 512;
constexpr uint8_t kRsaAlgorithmOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kDsaAlgorithmOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

// Logs at error level and hands rv back, so a refusal fits in one return statement. Some callers
// pass 0 and drop the result, because they want only the log line and settle the code themselves.
CK_RV LogText(const char* text, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "%s", text);
    return rv;
}

// The number goes to the log alone; the caller's result is rv.
CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

// The first attribute of the type decides, even when a later one is better formed. False means
// either absent or malformed (null value or a length other than sizeof(CK_ULONG)), and *value is
// then left as it was. A caller that must tell the two apart asks ArrayFind first, as
// keyGenTemplateClass does.
bool ArrayUlong(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    for (CK_ULONG i = 0; array && i < count; ++i) {
        if (array[i].type != type) continue;
        if (!array[i].pValue || array[i].ulValueLen != sizeof(CK_ULONG)) return false;
        // Copied bytewise, because the application's pointer need not be aligned for a CK_ULONG.
        memcpy(value, array[i].pValue, sizeof(CK_ULONG));
        return true;
    }
    return false;
}

// Gives a pointer into the caller's array, with the value not yet checked: pValue may be null and
// ulValueLen may be anything. A null array counts as empty.
const CK_ATTRIBUTE* ArrayFind(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; array && i < count; ++i)
        if (array[i].type == type) return &array[i];
    return nullptr;
}

// A key made from outside bytes keeps the application's CKA_SENSITIVE and
// CKA_EXTRACTABLE; only where it gave none do the unwrap defaults stand.
void KeepApplicationFlags(const CK_ATTRIBUTE* array, CK_ULONG count, Template& tmpl)
{
    // A flag with a null value or a length other than one CK_BBOOL is passed over, so the default
    // stands for it. Any nonzero byte is stored as true. This has to run after attrKeyFromUnwrap
    // and before attrCheckPrivacy, which judges the flags in their final form.
    for (CK_ATTRIBUTE_TYPE type : {CKA_SENSITIVE, CKA_EXTRACTABLE}) {
        const CK_ATTRIBUTE* given = ArrayFind(array, count, type);
        if (given && given->pValue && given->ulValueLen == sizeof(CK_BBOOL))
            attrTemplateAdd(tmpl, BoolAttribute(type, *static_cast<const CK_BBOOL*>(given->pValue) != 0));
    }
}

// ---- Generation ----

// The template's key type, when it gives one (CKK_RSA is 0, so presence is kept apart).
CK_RV keyGenTemplateClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* keyType, bool* given)
{
    CK_ULONG cls = 0;
    // A template may leave CKA_CLASS out, since the mechanism already implies a secret key. If it
    // is there, it must be well formed and name exactly that class.
    if (ArrayFind(array, count, CKA_CLASS) && (!ArrayUlong(array, count, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY))
        return Refuse("class not a secret key", CKR_TEMPLATE_INCONSISTENT);
    *keyType = 0;
    *given = ArrayFind(array, count, CKA_KEY_TYPE) != nullptr;
    if (*given && !ArrayUlong(array, count, CKA_KEY_TYPE, keyType)) return Refuse("key type", CKR_TEMPLATE_INCONSISTENT);
    return CKR_OK;
}

// The mechanism alone fixes the key type; the template's type only has to agree. CKM_AES_KEY_GEN
// with CKK_DES3 in the template is refused. With no type in the template, noted is 0 and given is
// false, so the comparison is skipped; an explicit CKK_RSA is also 0, but given is true and it is
// refused.
CK_RV keyGenKeyType(const CK_MECHANISM& m, CK_ULONG noted, bool given, CK_ULONG* keyType)
{
    switch (m.mechanism) {
    case CKM_DES_KEY_GEN: *keyType = CKK_DES; break;
    case CKM_DES2_KEY_GEN: *keyType = CKK_DES2; break;
    case CKM_DES3_KEY_GEN: *keyType = CKK_DES3; break;
    case CKM_GENERIC_SECRET_KEY_GEN: *keyType = CKK_GENERIC_SECRET; break;
    case CKM_SSL3_PRE_MASTER_KEY_GEN:
        // sslPreMasterKeyGen reads the parameter as a CK_VERSION without testing it again, so the
        // pointer and the exact size have to be settled here.
        if (!m.pParameter || m.ulParameterLen != sizeof(CK_VERSION))
            return Refuse("pre-master parameter", CKR_MECHANISM_PARAM_INVALID);
        *keyType = CKK_GENERIC_SECRET;
        break;
    case CKM_AES_KEY_GEN: *keyType = CKK_AES; break;
    case kCkmVendor16KeyGen: *keyType = kCkkVendor16; break;
    case kCkmVendor32KeyGen: *keyType = kCkkVendor32; break;
    default: return Refuse("key generation mechanism", CKR_MECHANISM_INVALID);
    }
    if (given && noted != *keyType) return Refuse("key type of the mechanism", CKR_TEMPLATE_INCONSISTENT);
    return CKR_OK;
}

// Makes a 48-byte secret and then writes the protocol version over its first two bytes, which
// leaves 46 random ones. For version {3, 0} the value starts 03 00. The length goes into the
// template first because genericSecretKeyGen receives no length argument.
CK_RV sslPreMasterKeyGen(IMiniToken* token, const CK_MECHANISM& m, Template& tmpl)
{
    CK_RV rv = attrTemplateAdd(tmpl, UlongAttribute(CKA_VALUE_LEN, 48));
    if (rv == CKR_OK) rv = genericSecretKeyGen(token, tmpl);
    if (rv != CKR_OK) return rv;
    const AttrNode* value = nullptr;
    if (!attrTemplateFind(tmpl, CKA_VALUE, &value) || value->value.size() < sizeof(CK_VERSION)) return CKR_GENERAL_ERROR;
    const CK_VERSION* version = static_cast<const CK_VERSION*>(m.pParameter);
    // The edit is made in a copy, since value points into the very template that attrTemplateAdd
    // is about to change. The size test above keeps the two index writes within the bytes.
    KyWipedBytes bytes = value->value;
    bytes[0] = version->major;
    bytes[1] = version->minor;
    rv = attrTemplateAdd(tmpl, objNewAttribute(CKA_VALUE, bytes.data(), bytes.size()));
    return rv;
}

// Has the same set of mechanisms as keyGenKeyType. A new mechanism needs a case in both: with one
// only there, generation would get as far as building the object and then fail here.
CK_RV keyGenValue(IMiniToken* token, const CK_MECHANISM& m, Template& tmpl)
{
    switch (m.mechanism) {
    case CKM_DES_KEY_GEN: case CKM_DES2_KEY_GEN: case CKM_DES3_KEY_GEN: return desKeyGen(token, m.mechanism, tmpl);
    case CKM_GENERIC_SECRET_KEY_GEN: return genericSecretKeyGen(token, tmpl);
    case CKM_SSL3_PRE_MASTER_KEY_GEN: return sslPreMasterKeyGen(token, m, tmpl);
    case CKM_AES_KEY_GEN: return aesKeyGen(token, tmpl);
    case kCkmVendor16KeyGen: return randomKey16Gen(token, tmpl);
    case kCkmVendor32KeyGen: return randomKey32Gen(token, tmpl);
    default: return CKR_MECHANISM_INVALID;
    }
}

// Settles the key type before anything is built, builds the object from the template, lets
// keyGenValue add the value to that object's template and stores it last. The handle is set to 0
// at the start and again on failure, so the caller gets a nonzero handle only with CKR_OK.
CK_RV mechGenerateKey(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, Session& session, SlotRecord& slot,
                      const CK_MECHANISM& m, CK_OBJECT_HANDLE* phKey)
{
    *phKey = 0;
    CK_ULONG noted = 0, keyType = 0;
    bool given = false;
    CK_RV rv = keyGenTemplateClass(pTemplate, ulCount, &noted, &given);
    if (rv == CKR_OK) rv = keyGenKeyType(m, noted, given, &keyType);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<P11Object> object;
    rv = objBuildTemplate(pTemplate, ulCount, opkind::kGenerate, CKO_SECRET_KEY, keyType, object);
    if (rv != CKR_OK) return rv;
    attrTemplateAdd(object->tmpl, BoolAttribute(CKA_LOCAL, true));
    rv = keyGenValue(slot.token, m, object->tmpl);
    // Ownership of the object moves into the store, so object must not be used after this line.
    if (rv == CKR_OK) rv = objCreateObject_InGlobalLock(std::move(object), phKey, slot, session);
    if (rv != CKR_OK) *phKey = 0;  // a failed store leaves nothing on the token
    return rv;
}

// ---- Wrapping ----

bool IsPaddedCipher(CK_MECHANISM_TYPE m)
{
    return m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD || m == CKM_AES_CBC_PAD;
}

// Modes without padding, and RSA. An unpadded block mode takes whole blocks only and RSA at most
// one modulus length, which does not suit the long, uneven encoding of a private key.
bool IsSecretOnlyWrap(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES3_ECB: case CKM_DES3_CBC:
    case CKM_AES_ECB: case CKM_AES_CBC:
        return true;
    default:
        return false;
    }
}

// The key must be extractable whatever the mechanism is. Beyond that, a padded CBC mode takes a
// key of either class, while the others take secret keys only: an extractable private key passes
// with CKM_AES_CBC_PAD and is refused with CKM_AES_CBC.
CK_RV wrapKeyAllowed(const Template& key, CK_MECHANISM_TYPE m)
{
    CK_ULONG cls = 0, subtype = 0;
    const bool allowed = IsAttributeTrue(key, CKA_EXTRACTABLE) && attrTemplateGetClass(key, &cls, &subtype) &&
                         (IsPaddedCipher(m) || (IsSecretOnlyWrap(m) && cls == CKO_SECRET_KEY));
    return allowed ? CKR_OK : LogText("Wrap Object can not ben Wraped \n", CKR_KEY_NOT_WRAPPABLE);
}

// Wrapping is an ordinary encryption of the key's bytes: both handles are resolved and their
// attributes tested, attrGetWrapValue gives the plaintext, and the session's encrypt operation is
// started, run in one step and reset. It therefore uses the same kOpEncrypt slot as the session's
// own encryption.
CK_RV mechWrapKey(Session& session, SlotRecord& slot, const CK_MECHANISM& m, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    if (hWrappingKey == 0) return LogText(" Invalid Wrap Key handle error !\n", CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (hKey == 0) return LogText(" Invalid Key handle error !\n", CKR_KEY_HANDLE_INVALID);
    ObjectRef wrapping, key;
    CK_RV rv = objGetKey_InGlobalLock(hWrappingKey, slot, wrapping, CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (rv == CKR_OK) rv = objGetKey_InGlobalLock(hKey, slot, key, CKR_KEY_HANDLE_INVALID);
    if (rv != CKR_OK) return rv;
    if (!IsAttributeTrue(wrapping.object->tmpl, CKA_WRAP)) return Refuse("CKA_WRAP", CKR_KEY_FUNCTION_NOT_PERMITTED);
    rv = wrapKeyAllowed(key.object->tmpl, m.mechanism);
    if (rv != CKR_OK) return rv;
    // Holds the key's plaintext. io.in points into it, so it has to live until the step has run.
    KyWipedBytes bytes;
    rv = attrGetWrapValue(key.object->tmpl, bytes);
    if (rv != CKR_OK) return LogText(" Can not get Wrap Data \n", rv);
    rv = mechInit_InGlobalLock(slot, session, kOpEncrypt, hWrappingKey, &m, CKA_WRAP);
    if (rv != CKR_OK) return LogText(" encrypt Key error \n", rv);
    StepIo io;
    io.in = bytes.data();
    io.inLen = bytes.size();
    // C_WrapKey tests the length pointer but not this one, so a null buffer, the standard's way to
    // ask for the length, reaches the step as it came.
    io.out = pWrappedKey;
    io.outLen = pulWrappedKeyLen;
    rv = mechStep_InGlobalLock(slot, session, Step::kEncrypt, io);
    // Reset whatever the step returned, a too small buffer included, so no encrypt operation stays
    // behind in the session. Each C_WrapKey call starts afresh.
    mechResetContext(session, kOpEncrypt);
    return rv == CKR_OK ? rv : LogText(" encrypt Key error \n", rv);
}

// ---- Unwrapping ----

CK_RV unwrapTemplateClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* keyType)
{
    *keyType = 0;
    // The class is required. The key type is required too, except for a private key: there it
    // stays 0 until mechUnwrapKey reads the real type from the decrypted PrivateKeyInfo.
    if (!ArrayUlong(array, count, CKA_CLASS, cls) ||
        (*cls != CKO_PRIVATE_KEY && !ArrayUlong(array, count, CKA_KEY_TYPE, keyType)))
        return LogText(" unwrap template incomplete error \n", CKR_TEMPLATE_INCOMPLETE);
    return CKR_OK;
}

// Wider than the test for wrapping: a private key may come in under an unpadded mode such as
// CKM_AES_CBC, though wrapKeyAllowed lets one out under padded modes only. The LogText calls with
// 0 just write a line; the refusal itself is made at the return.
CK_RV unwrapMechanismAllowed(CK_MECHANISM_TYPE m, CK_ULONG cls)
{
    bool allowed = false;
    switch (m) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509:
        allowed = cls == CKO_SECRET_KEY;
        if (!allowed) LogText(" can support Key \n", 0);
        break;
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES3_ECB: case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD:
        allowed = true;
        break;
    default:
        LogText(" invalid mechanism used by unwrap error !\n", 0);
        break;
    }
    return allowed ? CKR_OK : LogText("Wrapping Object can not do Wrapping \n", CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
}

CK_RV unwrapPrivateKeyType(const uint8_t* plain, size_t len, CK_ULONG* keyType)
{
    Asn1Item algorithm, privateKey;
    CK_RV rv = asn1DecodePrivateKeyInfo(plain, len, algorithm, privateKey);
    if (rv != CKR_OK) LogCode(102, rv);
    // Compares a prefix only, because the algorithm item can carry parameters after the
    // identifier. The length test comes first so that memcmp never reads beyond a short item.
    auto startsWith = [&](const uint8_t* oid, size_t n) {
        return algorithm.contentLen >= n && memcmp(algorithm.content, oid, n) == 0;
    };
    if (rv == CKR_OK && startsWith(kRsaAlgorithmOid, sizeof kRsaAlgorithmOid)) {
        *keyType = CKK_RSA;
    } else if (rv == CKR_OK && startsWith(kDsaAlgorithmOid, sizeof kDsaAlgorithmOid)) {
        *keyType = CKK_DSA;
    } else {
        // A failed decoding was already logged with its own number above, so this one marks input
        // that decoded well but names neither algorithm. Both cases end in the same result.
        if (rv == CKR_OK) LogCode(48, CKR_FUNCTION_FAILED);
        LogText(" unformat data error !\n", 0);
        return LogText(" Unwrapping key Type inconsistent error!\n", CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
    }
    return CKR_OK;
}

// The decryption's refusal of its input is the wrapped key's fault; the
// card's and the session's failures pass as they are.
CK_RV UnwrapDecryptResult(CK_RV rv)
{
    // For example, CKR_DATA_INVALID becomes CKR_WRAPPED_KEY_INVALID, while CKR_DEVICE_REMOVED
    // falls to the default and stays what it is.
    switch (rv) {
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_DATA_LEN_RANGE:
    case CKR_BUFFER_TOO_SMALL:  // more than any key's bytes
        return CKR_WRAPPED_KEY_LEN_RANGE;
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_DATA_INVALID:
    case CKR_FUNCTION_FAILED:
    case CKR_GENERAL_ERROR:
        return CKR_WRAPPED_KEY_INVALID;
    default:
        return rv;
    }
}

// Template class and mechanism are tested before any decryption. The decrypted bytes then give a
// private key its type, the object is built for that class and type, attrKeyFromUnwrap fills in
// the key, and the application's flags and the privacy check follow. Storing comes last, so an
// earlier failure creates no object.
CK_RV mechUnwrapKey(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, Session& session, SlotRecord& slot,
                    const CK_MECHANISM& m, CK_OBJECT_HANDLE hUnwrappingKey, const CK_ATTRIBUTE* pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey)
{
    if (!phKey || !pWrappedKey) return LogText(" Param  invalid error!\n", CKR_ARGUMENTS_BAD);
    if (hUnwrappingKey == 0) return LogText(" wrapping key  invalid error!\n", CKR_WRAPPING_KEY_HANDLE_INVALID);
    ObjectRef unwrapping;
    CK_RV rv = objGetKey_InGlobalLock(hUnwrappingKey, slot, unwrapping, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    if (rv != CKR_OK) return LogText(" Get Template error ! \n", rv);
    if (!IsAttributeTrue(unwrapping.object->tmpl, CKA_UNWRAP)) return Refuse("CKA_UNWRAP", CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_ULONG cls = 0, keyType = 0;
    rv = unwrapTemplateClass(pTemplate, ulCount, &cls, &keyType);
    if (rv == CKR_OK) rv = unwrapMechanismAllowed(m.mechanism, cls);
    if (rv != CKR_OK) return rv;
    rv = mechInit_InGlobalLock(slot, session, kOpDecrypt, hUnwrappingKey, &m, CKA_UNWRAP);
    if (rv != CKR_OK) return LogText(" encrypt Key error \n", CKR_WRAPPED_KEY_INVALID);
    KyWipedBytes plain(kUnwrapMax);
    // Goes in as the buffer's capacity, 4096, and comes back as the plaintext's length. From the
    // step on, plainLen is the size to use, not plain.size().
    CK_ULONG plainLen = plain.size();
    StepIo io;
    io.in = pWrappedKey;
    io.inLen = ulWrappedKeyLen;
    io.out = plain.data();
    io.outLen = &plainLen;
    rv = mechStep_InGlobalLock(slot, session, Step::kDecrypt, io);
    // Done before the result is looked at, so a failed decryption does not leave the session with
    // a decrypt operation under way.
    mechResetContext(session, kOpDecrypt);
    if (rv != CKR_OK) return LogText(" decrypt Key error in unwrapkey \n", UnwrapDecryptResult(rv));
    if (cls == CKO_PRIVATE_KEY) {
        rv = unwrapPrivateKeyType(plain.data(), plainLen, &keyType);
        if (rv != CKR_OK) return rv;
    }
    std::unique_ptr<P11Object> object;
    rv = objBuildTemplate(pTemplate, ulCount, opkind::kUnwrap, cls, keyType, object);
    if (rv != CKR_OK) return LogText(" create unwrap key object error\n", rv);
    // The last argument singles out raw RSA. Its plaintext is as long as the modulus, 256 bytes
    // for a 2048-bit key, and not as long as the wrapped key, say 16 bytes for AES-128.
    rv = attrKeyFromUnwrap(plain.data(), plainLen, keyType, object->tmpl, cls, m.mechanism == CKM_RSA_X_509);
    if (rv != CKR_OK) return rv;
    KeepApplicationFlags(pTemplate, ulCount, object->tmpl);
    // The flags as they end up decide whether the key must be private.
    rv = attrCheckPrivacy(object->tmpl);
    if (rv != CKR_OK) return rv;
    rv = objCreateObject_InGlobalLock(std::move(object), phKey, slot, session);
    return rv == CKR_OK ? rv : LogText(" create unwrap key object error\n", CKR_FUNCTION_FAILED);
}

// ---- Derivation ----

CK_RV ReadEcdhParams(const CK_MECHANISM& m, CK_ECDH1_DERIVE_PARAMS* params)
{
    // The size must match exactly, since the whole struct is copied out below. The copy is
    // shallow: pPublicData and pSharedData still point into the application's memory.
    if (m.mechanism != CKM_ECDH1_DERIVE || !m.pParameter || m.ulParameterLen != sizeof *params)
        return Refuse("derivation parameter", CKR_MECHANISM_PARAM_INVALID);
    memcpy(params, m.pParameter, sizeof *params);
    if (params->kdf != CKD_NULL && params->kdf != CKD_SHA1_KDF) return Refuse("kdf", CKR_FUNCTION_NOT_SUPPORTED);
    if (!params->pPublicData || !params->ulPublicDataLen) return Refuse("public data", CKR_MECHANISM_PARAM_INVALID);
    return CKR_OK;
}

// The coordinate length of the base key's curve.
CK_RV CoordLength(const Template& key, size_t* coordLen)
{
    // Only the length is passed on; the curve's id is dropped. Missing parameters and a curve that
    // cannot be recognised give the same refusal.
    const AttrNode* params = nullptr;
    uint32_t curve = 0, len = 0;
    if (!attrTemplateFind(key, CKA_EC_PARAMS, &params) ||
        pkCurveFromEcParams(params->value.data(), params->value.size(), &curve, &len) != CKR_OK)
        return LogCode(21, CKR_KEY_TYPE_INCONSISTENT);
    *coordLen = len;
    return CKR_OK;
}

// Checks the base key and the parameters, has the card compute the shared secret with the peer's
// point, and turns that into key bytes either as they are or through the SHA-1 KDF. From there it
// goes the way of an unwrapped key: class and type from the template, attrKeyFromUnwrap, the
// application's flags, the privacy check and the store.
CK_RV mechDeriveKey(Session& session, SlotRecord& slot, const CK_MECHANISM& m, CK_OBJECT_HANDLE hBaseKey,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey)
{
    ObjectRef base;
    CK_RV rv = objGetKey_InGlobalLock(hBaseKey, slot, base, CKR_KEY_HANDLE_INVALID);
    if (rv != CKR_OK) return LogText(" Get Template error ! \n", rv);
    const Template& key = base.object->tmpl;
    if (!IsAttributeTrue(key, CKA_DERIVE)) return Refuse("CKA_DERIVE", CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_ULONG type = 0;
    const AttrNode* node = nullptr;
    if (!attrTemplateFind(key, CKA_KEY_TYPE, &node) || !ReadUlong(*node, &type) || type != CKK_EC)
        return LogCode(20, CKR_KEY_TYPE_INCONSISTENT);
    CK_ECDH1_DERIVE_PARAMS params;
    rv = ReadEcdhParams(m, &params);
    if (rv != CKR_OK) return rv;
    // The card finds its private key by base.id, so a key that exists only in the session cannot
    // be used for the token call below.
    if (!base.token) return Refuse("session key, not on the card", CKR_FUNCTION_NOT_SUPPORTED);
    size_t coordLen = 0;
    std::vector<uint8_t> xy;
    rv = CoordLength(key, &coordLen);
    if (rv == CKR_OK) rv = ecdhPeerPoint(params.pPublicData, params.ulPublicDataLen, coordLen, xy);
    if (rv != CKR_OK) return rv;
    KyWipedBytes z(kDeriveMax);
    // In: the buffer's capacity of 512. Out: the secret's length, which bounds every later use of
    // z.
    uint32_t zLen = uint32_t(z.size());
    rv = PKLib_PriKeyEcdhDerive(&zLen, slot.token, base.id, xy.data(), uint32_t(xy.size()), z.data());
    if (rv != CKR_OK) return rv;
    KyWipedBytes derived;
    if (params.kdf == CKD_NULL) {
        // Takes the secret alone and not the rest of the buffer: on P-256 that is 32 bytes out of
        // 512.
        derived.assign(z.begin(), z.begin() + zLen);
    } else {
        // One SHA-1 digest is 20 bytes, and this branch gives that many whatever the curve.
        derived.resize(20);
        // Without a shared data pointer the length is forced to 0, so a stray ulSharedDataLen
        // cannot make the KDF read through null.
        rv = ecdhSha1Kdf(params.pSharedData, params.pSharedData ? params.ulSharedDataLen : 0, z.data(), zLen,
                         derived.data());
        if (rv != CKR_OK) return rv;
    }
    CK_ULONG cls = 0, keyType = 0;
    rv = unwrapTemplateClass(pTemplate, ulCount, &cls, &keyType);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<P11Object> object;
    rv = objBuildTemplate(pTemplate, ulCount, opkind::kUnwrap, cls, keyType, object);
    if (rv != CKR_OK) return LogText(" create unwrap key object error\n", rv);
    // The flag is true for both KDFs, because the 20 digest bytes or the zLen raw ones need not
    // match the length of the key wanted.
    rv = attrKeyFromUnwrap(derived.data(), derived.size(), keyType, object->tmpl, cls, true);
    if (rv != CKR_OK) return rv;
    KeepApplicationFlags(pTemplate, ulCount, object->tmpl);
    rv = attrCheckPrivacy(object->tmpl);
    if (rv != CKR_OK) return rv;
    rv = objCreateObject_InGlobalLock(std::move(object), phKey, slot, session);
    return rv == CKR_OK ? rv : LogText(" create secret key object error\n", CKR_FUNCTION_FAILED);
}

}  // namespace

extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return P11Call("C_GenerateKey", {{"hSession", hSession}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        // The initialisation test comes before the arguments here, while C_WrapKey and C_UnwrapKey
        // look at the mechanism pointer first. With a null mechanism and no C_Initialize, this
        // call reports the missing initialisation and those two report CKR_MECHANISM_INVALID.
        // Reordering the tests changes what callers see.
        if (!IsInitialised()) return NotInitialised();
        if (!pMechanism || !pTemplate || !phKey || ulCount == 0) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        logTemplate(pTemplate, ulCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            CK_RV rv = mechCheckSupported(pMechanism->mechanism);
            // Runs before mechGenerateKey, whose helpers read the parameter.
            if (rv == CKR_OK && !mechParamFits(*pMechanism))
                rv = Refuse("mechanism param length", CKR_MECHANISM_PARAM_INVALID);
            if (rv == CKR_OK) rv = mechGenerateKey(pTemplate, ulCount, session, slot, *pMechanism, phKey);
            if (rv == CKR_OK) LogArg("hKey", *phKey);
            return rv;
        });
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    // The named list keeps its array alive until the function returns, so the copy that P11Call
    // takes still points to valid entries.
    const std::initializer_list<P11Arg> args = {
        {"hSession", hSession}, {"hWrappingKey", hWrappingKey}, {"hKey", hKey}};
    return P11Call("C_WrapKey", args, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!pMechanism) return LogText(" Mechnism is NULL Error !In C_WrapKey() \n", CKR_MECHANISM_INVALID);
        if (!pulWrappedKeyLen) return LogText(" Param is not invalid error ! In C_WarpKey()\n", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            CK_RV rv = mechCheckSupported(pMechanism->mechanism);
            if (rv == CKR_MECHANISM_INVALID) return LogText(" Mechanism is not invalid error !IN C_WrapKey()\n", rv);
            if (rv == CKR_OK && !mechParamFits(*pMechanism))
                rv = Refuse("mechanism param length", CKR_MECHANISM_PARAM_INVALID);
            if (rv == CKR_OK)
                rv = mechWrapKey(session, slot, *pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
            if (rv != CKR_OK) return LogText(" WarpKey fail error !  In C_WarpKey()\n", rv);
            LogArg("wrapped key len:", *pulWrappedKeyLen);
            return rv;
        });
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    const std::initializer_list<P11Arg> args = {
        {"hSession", hSession}, {"hUnwrappingKey", hUnwrappingKey}, {"ulWrappedKeyLen", ulWrappedKeyLen}};
    return P11Call("C_UnwrapKey", args, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!pMechanism) return LogText(" Mechnism is NULL Error !In C_UnwrapKey() \n", CKR_MECHANISM_INVALID);
        if (!IsInitialised()) return NotInitialised();
        // The arguments are not checked until the session is held, so the log call needs its own
        // test for a missing template.
        if (pTemplate && ulAttributeCount) logTemplate(pTemplate, ulAttributeCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            CK_RV rv = mechCheckSupported(pMechanism->mechanism);
            if (rv == CKR_MECHANISM_INVALID) return LogText(" Mechanism is not invalid error !IN C_UnwrapKey()\n", rv);
            if (rv != CKR_OK) return rv;
            if (!mechParamFits(*pMechanism)) return Refuse("mechanism param length", CKR_MECHANISM_PARAM_INVALID);
            // A null template with a count of 0 gets through here. unwrapTemplateClass then finds
            // no CKA_CLASS in it and answers CKR_TEMPLATE_INCOMPLETE.
            if ((!pTemplate && ulAttributeCount) || !phKey || !pWrappedKey)
                return LogText(" Param invalid error !IN C_UnwrapKey()\n", CKR_ARGUMENTS_BAD);
            rv = mechUnwrapKey(pWrappedKey, ulWrappedKeyLen, session, slot, *pMechanism, hUnwrappingKey, pTemplate,
                               ulAttributeCount, phKey);
            if (rv != CKR_OK) return LogText(" Unwrap Key  error ! \n", rv);
            LogArg("hKey", *phKey);
            return rv;
        });
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return P11Call("C_DeriveKey", {{"hSession", hSession}, {"hBaseKey", hBaseKey}}, [&]() -> CK_RV {
        logMechanism(pMechanism);
        if (!IsInitialised()) return NotInitialised();
        if (pTemplate && ulAttributeCount) logTemplate(pTemplate, ulAttributeCount, __FILE__, __LINE__);
        // The mechanism is asked for once the session is held.
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            if (!pMechanism) return Refuse("mechanism NULL", CKR_MECHANISM_INVALID);
            CK_RV rv = mechCheckSupported(pMechanism->mechanism);
            if (rv != CKR_OK) return rv;
            // phKey must be tested before the next line writes through it. From there on, a
            // refusal that comes before the store leaves the caller with handle 0.
            if ((!pTemplate && ulAttributeCount) || !phKey) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
            *phKey = 0;
            if (!mechParamFits(*pMechanism)) return Refuse("mechanism param length", CKR_MECHANISM_PARAM_INVALID);
            rv = mechDeriveKey(session, slot, *pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
            if (rv != CKR_OK) return LogText(" C_DeriveKey fail error !  In C_DeriveKey()\n", rv);
            LogArg("hKey", *phKey);
            return rv;
        });
    });
}

}  // extern "C"
