// Key material out of a template for wrapping, and into a new key's
// template from unwrapped or derived bytes.
#include "P11KeyMgmt.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Turns a stored key into bytes for wrapping and turns unwrapped or derived bytes back into key
// attributes. attrGetWrapValue gives an RSA private key as DER and a secret key as its plain
// CKA_VALUE. attrKeyFromUnwrap goes the other way, with SecretLength choosing how many of the
// bytes belong to a secret key. Refusals made here go through LogCode, whose number tells them
// apart in the log.
CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

bool Ulong(const Template& tmpl, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    const AttrNode* node = nullptr;
    return attrTemplateFind(tmpl, type, &node) && ReadUlong(*node, value);
}

bool IsWrappableSecret(CK_ULONG type)
{
    switch (type) {
    case CKK_GENERIC_SECRET: case CKK_AES: case CKK_DES: case CKK_CDMF: case CKK_DES3:
    case kCkkVendor16: case kCkkVendor32:
        return true;
    default:
        return false;  // DES2 among them
    }
}

// Wider than IsWrappableSecret: RC2 or CAST keys, for example, can be made from bytes here but not
// wrapped.
bool IsFreeLengthSecret(CK_ULONG type)
{
    switch (type) {
    case CKK_GENERIC_SECRET: case CKK_RC2: case CKK_RC4: case CKK_CAST: case CKK_CAST3: case CKK_CAST128:
    case CKK_RC5:
        return true;
    default:
        return false;
    }
}

// How many bytes a secret key of this type takes; CKA_VALUE_LEN may be corrected.
CK_RV SecretLength(CK_ULONG type, size_t avail, Template& tmpl, size_t* need)
{
    CK_ULONG valueLen = 0;
    const bool hasLen = Ulong(tmpl, CKA_VALUE_LEN, &valueLen);
    if (IsFreeLengthSecret(type)) {
        // A length of 0 counts as not given. With 32 bytes available, a CKA_VALUE_LEN of 20 takes
        // 20, while 0 or none takes all 32.
        if (hasLen && valueLen) {
            if (valueLen > avail) return LogCode(90, CKR_ATTRIBUTE_VALUE_INVALID);
            *need = valueLen;
        } else {
            *need = avail;
        }
        // Records the length really taken, so CKA_VALUE_LEN agrees with the CKA_VALUE stored
        // later.
        return attrTemplateAdd(tmpl, UlongAttribute(CKA_VALUE_LEN, *need));
    }
    switch (type) {
    case CKK_DES: case CKK_CDMF:
        *need = 8;
        return CKR_OK;
    case CKK_DES3:
        *need = 24;
        return CKR_OK;
    case CKK_AES:
        // Three AES sizes exist, so the template must say which; it is not inferred from the byte
        // count.
        if (!hasLen) return LogCode(91, CKR_TEMPLATE_INCOMPLETE);
        if (valueLen != 16 && valueLen != 24 && valueLen != 32) return LogCode(92, CKR_ATTRIBUTE_VALUE_INVALID);
        *need = valueLen;
        return CKR_OK;
    case kCkkVendor16: case kCkkVendor32:
        *need = type == kCkkVendor16 ? 16 : 32;
        // The length is optional for these types but must agree with the fixed size when given.
        if (hasLen && valueLen != *need) return LogCode(93, CKR_ATTRIBUTE_VALUE_INVALID);
        return CKR_OK;
    default:
        return LogCode(94, CKR_WRAPPED_KEY_INVALID);  // DES2 and every other type
    }
}

}  // namespace

CK_RV attrGetWrapValue(const Template& tmpl, Der& out)
{
    CK_ULONG cls = 0, type = 0;
    if (!Ulong(tmpl, CKA_CLASS, &cls) || !Ulong(tmpl, CKA_KEY_TYPE, &type)) return LogCode(95, CKR_KEY_NOT_WRAPPABLE);
    if (cls == CKO_PRIVATE_KEY && type == CKK_RSA) return objRsaPrivateKeyToDer(tmpl, out);
    const AttrNode* value = nullptr;
    if (cls != CKO_SECRET_KEY || !IsWrappableSecret(type) || !attrTemplateFind(tmpl, CKA_VALUE, &value))
        return LogCode(96, CKR_KEY_NOT_WRAPPABLE);
    out = value->value;
    return CKR_OK;
}

CK_RV attrKeyFromUnwrap(const uint8_t* bytes, size_t len, CK_ULONG keyType, Template& tmpl, CK_ULONG cls,
                        bool fromEnd)
{
    CK_RV rv;
    if (cls == CKO_PRIVATE_KEY) {
        // DER is read from its first byte, so taking the key from the end applies to secret keys
        // only.
        if (fromEnd) return LogCode(97, CKR_WRAPPED_KEY_INVALID);
        rv = objRsaPrivateKeyFromDer(bytes, len, tmpl);
    } else if (cls == CKO_SECRET_KEY) {
        size_t need = 0;
        rv = SecretLength(keyType, len, tmpl, &need);
        if (rv != CKR_OK) return rv;
        // Catches the fixed sizes, such as a 24-byte DES3 key from 16 bytes; it also keeps len -
        // need below from wrapping around.
        if (need > len) return LogCode(98, CKR_WRAPPED_KEY_INVALID);
        // With 128 bytes and a need of 24, fromEnd starts at offset 104 and takes the last 24;
        // otherwise the first 24 are used and the rest ignored.
        const uint8_t* start = fromEnd ? bytes + (len - need) : bytes;
        rv = attrTemplateAdd(tmpl, objNewAttribute(CKA_VALUE, start, need));
    } else {
        return LogCode(99, CKR_WRAPPED_KEY_INVALID);
    }
    if (rv != CKR_OK) return rv;
    attrTemplateAdd(tmpl, BoolAttribute(CKA_LOCAL, false));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_ALWAYS_SENSITIVE, false));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_SENSITIVE, false));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_EXTRACTABLE, true));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_NEVER_EXTRACTABLE, false));
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
