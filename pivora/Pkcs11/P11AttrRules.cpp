// The class rules of an application's attributes: which operation may give
// which attribute of which class and key or certificate type, and what its
// value must be. One row per rule; the first row whose scope and type fit
// decides, so rows of a key type come before those of its class, those of a
// class before the rows of every key, and the rows of every class last.
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

using namespace opkind;

constexpr CK_ULONG kAny = ~CK_ULONG(0);
constexpr CK_ULONG kKeyClass = ~CK_ULONG(0) - 1;              // public, private and secret keys
constexpr CK_ATTRIBUTE_TYPE kVendorType = ~CK_ATTRIBUTE_TYPE(0);  // every type from 0x80000000
constexpr CK_ATTRIBUTE_TYPE kOtherType = ~CK_ATTRIBUTE_TYPE(0) - 1;

constexpr uint32_t kGen = kGenerate | kGenerateToo;
constexpr uint32_t kEvery = kCopy | kCreate | kGen | kSet | kUnwrap;
constexpr uint32_t kNever = 0;

enum class Check {
    None,
    Strip,         // leading zero bytes removed
    Len32Strip,    // 32 bytes, then stripped
    Is256,         // a CK_ULONG of 256
    ModulusBits,   // 1024 to 4096, a multiple of 8
    CertType,      // 0 or vendor-defined
    Sensitive,     // create or generate: any; otherwise only true
    Extractable,   // create or generate: any; otherwise only false
    SecretValue,   // the key type's length
    ValueLen,      // the key type's fixed length
    AesValueLen,   // 16, 24 or 32
};

struct Rule {
    CK_ULONG cls;
    CK_ULONG subtype;
    CK_ATTRIBUTE_TYPE type;
    uint32_t kinds;
    Check check;
    CK_RV refused;  // when the operation is not among kinds
};

constexpr CK_RV kRO = CKR_ATTRIBUTE_READ_ONLY;
constexpr CK_RV kTI = CKR_TEMPLATE_INCONSISTENT;

const Rule kRules[] = {
    // Public keys by key type.
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS, kCreate, Check::Strip, kRO},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kGen, Check::ModulusBits, kRO},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT, kCreate | kGen, Check::Strip, kRO},
    {CKO_PUBLIC_KEY, CKK_EC, CKA_EC_PARAMS, kCreate | kGen, Check::None, kRO},
    {CKO_PUBLIC_KEY, CKK_EC, CKA_EC_POINT, kCreate, Check::None, kRO},
    {CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2X, kCreate, Check::Len32Strip, kRO},
    {CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2Y, kCreate, Check::Len32Strip, kRO},
    {CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2Bits, kEvery, Check::Is256, kRO},
    {CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2Any, kEvery, Check::None, kRO},
    // Private keys by key type.
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_MODULUS, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE_EXPONENT, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_1, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_2, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXPONENT_1, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXPONENT_2, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_COEFFICIENT, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_EC, CKA_VALUE, kCreate, Check::Strip, kRO},
    {CKO_PRIVATE_KEY, CKK_EC, CKA_EC_PARAMS, kCreate, Check::None, kRO},
    {CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2X, kCreate, Check::Len32Strip, kRO},
    {CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2Y, kCreate, Check::Len32Strip, kRO},
    {CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2D, kCreate, Check::Len32Strip, kRO},
    {CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2Bits, kEvery, Check::Is256, kRO},
    {CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2Any, kEvery, Check::None, kRO},
    // Secret keys by key type.
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_VALUE_LEN, kGen | kUnwrap, Check::None, kRO},
    {CKO_SECRET_KEY, CKK_DES, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::ValueLen, kRO},
    {CKO_SECRET_KEY, CKK_DES2, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::ValueLen, kRO},
    {CKO_SECRET_KEY, kCkkVendor16, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::ValueLen, kRO},
    {CKO_SECRET_KEY, kCkkVendor32, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::ValueLen, kRO},
    {CKO_SECRET_KEY, CKK_DES3, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::None, kRO},
    {CKO_SECRET_KEY, CKK_AES, CKA_VALUE_LEN, kCreate | kGen | kUnwrap, Check::AesValueLen, kTI},
    // Public keys.
    {CKO_PUBLIC_KEY, kAny, CKA_SUBJECT, kEvery, Check::None, kRO},
    {CKO_PUBLIC_KEY, kAny, CKA_ENCRYPT, kEvery, Check::None, kRO},
    {CKO_PUBLIC_KEY, kAny, CKA_WRAP, kEvery, Check::None, kRO},
    {CKO_PUBLIC_KEY, kAny, CKA_VERIFY, kEvery, Check::None, kRO},
    {CKO_PUBLIC_KEY, kAny, CKA_VERIFY_RECOVER, kEvery, Check::None, kRO},
    // Private keys.
    {CKO_PRIVATE_KEY, kAny, CKA_SUBJECT, kEvery, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_DECRYPT, kEvery, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_UNWRAP, kEvery, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_SIGN, kEvery, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_SIGN_RECOVER, kEvery, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_SENSITIVE, kEvery, Check::Sensitive, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_EXTRACTABLE, kEvery, Check::Extractable, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_NEVER_EXTRACTABLE, kNever, Check::None, kRO},
    {CKO_PRIVATE_KEY, kAny, CKA_ALWAYS_SENSITIVE, kNever, Check::None, kRO},
    // Secret keys.
    {CKO_SECRET_KEY, kAny, CKA_ENCRYPT, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_DECRYPT, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_WRAP, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_UNWRAP, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_SIGN, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_VERIFY, kEvery, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_SENSITIVE, kEvery, Check::Sensitive, kRO},
    {CKO_SECRET_KEY, kAny, CKA_EXTRACTABLE, kEvery, Check::Extractable, kRO},
    {CKO_SECRET_KEY, kAny, CKA_NEVER_EXTRACTABLE, kNever, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_ALWAYS_SENSITIVE, kNever, Check::None, kRO},
    {CKO_SECRET_KEY, kAny, CKA_VALUE, kCreate, Check::SecretValue, kRO},
    // Every key.
    {kKeyClass, kAny, CKA_KEY_TYPE, kCreate | kGen | kUnwrap, Check::None, kRO},
    {kKeyClass, kAny, CKA_ID, kEvery, Check::None, kRO},
    {kKeyClass, kAny, CKA_DERIVE, kEvery, Check::None, kRO},
    {kKeyClass, kAny, CKA_START_DATE, kEvery, Check::None, kRO},
    {kKeyClass, kAny, CKA_END_DATE, kEvery, Check::None, kRO},
    {kKeyClass, kAny, CKA_LOCAL, kNever, Check::None, kRO},
    // Certificates.
    {CKO_CERTIFICATE, kAny, CKA_CERTIFICATE_TYPE, kCreate, Check::CertType, kRO},
    {CKO_CERTIFICATE, CKC_X_509, CKA_VALUE, kCreate, Check::None, kRO},
    {CKO_CERTIFICATE, CKC_X_509, CKA_SUBJECT, kCreate, Check::None, kRO},
    {CKO_CERTIFICATE, CKC_X_509, CKA_ISSUER, kEvery, Check::None, kRO},
    {CKO_CERTIFICATE, CKC_X_509, CKA_SERIAL_NUMBER, kEvery, Check::None, kRO},
    {CKO_CERTIFICATE, CKC_X_509, CKA_ID, kEvery, Check::None, kRO},
    // Data objects.
    {CKO_DATA, kAny, CKA_APPLICATION, kEvery, Check::None, kRO},
    {CKO_DATA, kAny, CKA_OBJECT_ID, kEvery, Check::None, kRO},
    // Every class.
    {kAny, kAny, CKA_CLASS, kCreate | kGen | kUnwrap, Check::None, kRO},
    {kAny, kAny, CKA_TOKEN, kEvery & ~kSet, Check::None, kRO},
    {kAny, kAny, CKA_PRIVATE, kEvery & ~kSet, Check::None, kRO},
    {kAny, kAny, CKA_MODIFIABLE, kEvery & ~kSet, Check::None, kRO},
    {kAny, kAny, CKA_LABEL, kEvery, Check::None, kRO},
    {kAny, kAny, CKA_VALUE, kEvery, Check::None, kRO},
    {kAny, kAny, kVendorType, kEvery, Check::None, kRO},
    {kAny, kAny, kOtherType, kNever, Check::None, kTI},
};

// Secret-key value lengths by key type; 0 is any length.
struct SecretLength {
    CK_ULONG keyType;
    size_t lengths[3];
};
const SecretLength kSecretLengths[] = {
    {CKK_GENERIC_SECRET, {0}}, {CKK_DES, {8}},       {CKK_DES2, {16}},         {CKK_DES3, {24}},
    {CKK_AES, {16, 24, 32}},   {kCkkVendor16, {16}}, {kCkkVendor32, {32}},
};

bool ScopeFits(const Rule& rule, CK_ULONG cls, CK_ULONG subtype, CK_ATTRIBUTE_TYPE type)
{
    const bool isKey = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    if (rule.cls != kAny && rule.cls != cls && !(rule.cls == kKeyClass && isKey)) return false;
    if (rule.subtype != kAny && rule.subtype != subtype) return false;
    if (rule.type == kOtherType) return true;
    if (rule.type == kVendorType) return type >= CKA_VENDOR_DEFINED;
    return rule.type == type;
}

bool LengthFits(CK_ULONG keyType, size_t len)
{
    for (const SecretLength& row : kSecretLengths) {
        if (row.keyType != keyType) continue;
        if (row.lengths[0] == 0) return true;
        for (size_t l : row.lengths)
            if (l && l == len) return true;
        return false;
    }
    return false;
}

bool IsBool(const AttrNode& node, bool value)
{
    return node.value.size() == 1 && (node.value[0] != 0) == value;
}

CK_RV CheckValue(Check check, CK_ULONG subtype, AttrNode& node, Template& tmpl, uint32_t kind)
{
    CK_ULONG v = 0;
    // Unwrapping and derivation make a new key: its sensitivity and
    // extractability are the application's to choose, as on creation.
    const bool creating = (kind & (kCreate | kGen | kUnwrap)) != 0;
    switch (check) {
    case Check::None:
        return CKR_OK;
    case Check::Strip:
        objStripLeadingZeros(node);
        return CKR_OK;
    case Check::Len32Strip:
        if (node.value.size() != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
        objStripLeadingZeros(node);
        return CKR_OK;
    case Check::Is256:
        return ReadUlong(node, &v) && v == 256 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::ModulusBits:
        return ReadUlong(node, &v) && v >= 1024 && v <= 4096 && v % 8 == 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::CertType:
        return ReadUlong(node, &v) && (v == CKC_X_509 || v >= CKC_VENDOR_DEFINED) ? CKR_OK
                                                                                  : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::Sensitive:
        return creating || IsBool(node, true) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case Check::Extractable:
        if (!creating && !IsBool(node, false)) return CKR_ATTRIBUTE_READ_ONLY;
        if (IsBool(node, false)) attrTemplateAdd(tmpl, BoolAttribute(CKA_NEVER_EXTRACTABLE, false));
        return CKR_OK;
    case Check::SecretValue:
        return LengthFits(subtype, node.value.size()) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::ValueLen:
        return ReadUlong(node, &v) && LengthFits(subtype, v) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::AesValueLen:
        return ReadUlong(node, &v) && LengthFits(CKK_AES, v) ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_GENERAL_ERROR;
}

bool KnownClass(CK_ULONG cls)
{
    return cls == CKO_DATA || cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY ||
           cls == CKO_SECRET_KEY;
}

}  // namespace

CK_RV attrCheckAttribute(CK_ULONG cls, CK_ULONG subtype, AttrNode& node, Template& tmpl, uint32_t kind)
{
    if (!KnownClass(cls)) return Refuse("object class invalid", CKR_ATTRIBUTE_VALUE_INVALID);
    for (size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i) {
        const Rule& rule = kRules[i];
        if (!ScopeFits(rule, cls, subtype, node.type)) continue;
        CK_RV rv = (rule.kinds & kind) ? CheckValue(rule.check, subtype, node, tmpl, kind) : rule.refused;
        if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, "Error: %d", int(i));
        return rv;
    }
    return CKR_TEMPLATE_INCONSISTENT;
}

CK_RV attrTemplateCheck(CK_ULONG cls, Template& tmpl, CK_ULONG subtype, uint32_t kind)
{
    // A check may add a node (CKA_NEVER_EXTRACTABLE); walk by index over the
    // nodes that were there when the check began.
    const size_t count = tmpl.nodes.size();
    for (size_t i = 0; i < count; ++i) {
        AttrNode node = tmpl.nodes[i];
        CK_RV rv = attrCheckAttribute(cls, subtype, node, tmpl, kind);
        if (rv != CKR_OK) return rv;
        tmpl.nodes[i] = std::move(node);
    }
    return CKR_OK;
}

// A key's secret parts are withheld while it is sensitive (without
// CKA_SENSITIVE a key counts as sensitive) or not extractable.
bool attrValueHidden(const Template& tmpl)
{
    const AttrNode* sensitive = nullptr;
    const AttrNode* extractable = nullptr;
    if (!attrTemplateFind(tmpl, CKA_SENSITIVE, &sensitive) || !IsBool(*sensitive, false)) return true;
    return attrTemplateFind(tmpl, CKA_EXTRACTABLE, &extractable) && IsBool(*extractable, false);
}

// A key whose secret must stay hidden is a private object: a public one would
// sit in a data object the card gives out without the PIN.
CK_RV attrCheckPrivacy(const Template& tmpl)
{
    CK_ULONG cls = 0, subtype = 0;
    if (!attrTemplateGetClass(tmpl, &cls, &subtype)) return CKR_OK;
    if (cls == CKO_PRIVATE_KEY && !IsAttributeTrue(tmpl, CKA_PRIVATE))
        return Refuse("private key not private", CKR_TEMPLATE_INCONSISTENT);
    if (cls == CKO_SECRET_KEY && attrValueHidden(tmpl) && !IsAttributeTrue(tmpl, CKA_PRIVATE))
        return Refuse("hidden secret key not private", CKR_TEMPLATE_INCONSISTENT);
    return CKR_OK;
}

namespace {

bool IsSecretValue(CK_ULONG cls, CK_ULONG subtype, CK_ATTRIBUTE_TYPE type)
{
    if (cls == CKO_SECRET_KEY) return type == CKA_VALUE;
    if (subtype == CKK_RSA)
        return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 || type == CKA_EXPONENT_1 ||
               type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
    return type == CKA_VALUE || type == kCkaSm2D;
}

}  // namespace

// A key's secret value is withheld when hidden, and when its template does
// not hold it: the card keeps it alone and never gives it out.
bool attrIsReadable(const P11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG cls = 0, subtype = 0;
    if (!attrTemplateGetClass(object.tmpl, &cls, &subtype)) return true;
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return true;
    if (!IsSecretValue(cls, subtype, type)) return true;
    return !attrValueHidden(object.tmpl) && attrTemplateFind(object.tmpl, type);
}

}  // namespace p11
}  // namespace ViZevuDorera
