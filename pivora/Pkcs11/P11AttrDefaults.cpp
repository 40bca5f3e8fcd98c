// The defaults of a new object by class and key or certificate type, and the
// attributes an operation requires. One row per rule; every fitting row
// applies, in table order (a later default replaces an earlier one).
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

using namespace opkind;

// All ones, a marker that only the class and subtype columns of the tables use. It has the same
// value as CK_UNAVAILABLE_INFORMATION, which stands in the number column, so the two do not meet.
// Fits is the one place that interprets the markers, so a new one needs a branch there.
constexpr CK_ULONG kAny = ~CK_ULONG(0);
// Stands for the public, private and secret key classes together, so an attribute they share needs
// one row instead of three.
constexpr CK_ULONG kKeyClass = ~CK_ULONG(0) - 1;
constexpr CK_ULONG kX509Only = ~CK_ULONG(0) - 2;  // subtype of a certificate row: X.509 only
// Kinds are bits tested with &, so a row marked kGen applies when either generation bit is set.
constexpr uint32_t kGen = kGenerate | kGenerateToo;
// The union of the operation bits the rows can carry. A new kind of operation has to be added
// here, or no row in these tables would apply to it.
constexpr uint32_t kAlways = kCopy | kCreate | kGen | kSet | kUnwrap;

// How DefaultNode makes the value of a row. Empty is an attribute that is present with length
// zero, which differs from an absent one. KeyType repeats the object's own subtype, and ValueLen
// is the byte count of its CKA_VALUE.
enum class Value { Empty, False, True, Ulong, KeyType, ValueLen };

// Row format of both kDefaults and kAnswered. The second table is read without an operation, so
// its kinds column has no effect there.
struct Default {
    // An exact class, kAny or kKeyClass.
    CK_ULONG cls;
    // A key type or certificate type, kAny or kX509Only. CKK_RSA and CKC_X_509 are both 0, so a
    // subtype has a meaning only together with its class.
    CK_ULONG subtype;
    uint32_t kinds;  // the operations in which the row applies
    CK_ATTRIBUTE_TYPE type;
    Value value;
    // Read only for Value::Ulong; the other rows carry 0 as a filler.
    CK_ULONG number;
};

// Private keys of every type and secret keys default to private, so a key
// stored on the card is never readable without a PIN unless asked for.
const Default kDefaults[] = {
    {kAny, kAny, kAlways, CKA_TOKEN, Value::False, 0},
    {kAny, kAny, kAlways, CKA_PRIVATE, Value::False, 0},
    {kAny, kAny, kAlways, CKA_MODIFIABLE, Value::True, 0},
    {kAny, kAny, kAlways, CKA_LABEL, Value::Empty, 0},
    {CKO_DATA, kAny, kAlways, CKA_CLASS, Value::Ulong, CKO_DATA},
    {CKO_DATA, kAny, kAlways, CKA_APPLICATION, Value::Empty, 0},
    {CKO_DATA, kAny, kAlways, CKA_VALUE, Value::Empty, 0},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_ID, Value::Empty, 0},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_ISSUER, Value::Empty, 0},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_SERIAL_NUMBER, Value::Empty, 0},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_CERTIFICATE_TYPE, Value::Ulong, CKC_X_509},
    {kKeyClass, kAny, kAlways, CKA_ID, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_START_DATE, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_END_DATE, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_DERIVE, Value::False, 0},
    {kKeyClass, kAny, kAlways, CKA_LOCAL, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_CLASS, Value::Ulong, CKO_PUBLIC_KEY},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_SUBJECT, Value::Empty, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_ENCRYPT, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_VERIFY, Value::True, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_VERIFY_RECOVER, Value::True, 0},
    {CKO_PUBLIC_KEY, CKK_RSA, kAlways, CKA_KEY_TYPE, Value::Ulong, CKK_RSA},
    {CKO_PUBLIC_KEY, CKK_RSA, kGen, CKA_MODULUS_BITS, Value::Ulong, 0},
    {CKO_PUBLIC_KEY, CKK_EC, kAlways, CKA_EC_PARAMS, Value::Empty, 0},
    {CKO_PUBLIC_KEY, CKK_EC, kAlways, CKA_EC_POINT, Value::Empty, 0},
    {CKO_PUBLIC_KEY, CKK_EC, kAlways, CKA_KEY_TYPE, Value::Ulong, CKK_EC},
    {CKO_PUBLIC_KEY, kCkkSm2, kAlways, CKA_KEY_TYPE, Value::Ulong, kCkkSm2},
    {CKO_PUBLIC_KEY, kCkkSm2, kCreate, kCkaSm2X, Value::Empty, 0},
    {CKO_PUBLIC_KEY, kCkkSm2, kCreate, kCkaSm2Y, Value::Empty, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_CLASS, Value::Ulong, CKO_PRIVATE_KEY},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_PRIVATE, Value::True, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SUBJECT, Value::Empty, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SENSITIVE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_DECRYPT, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SIGN, Value::True, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SIGN_RECOVER, Value::True, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_EXTRACTABLE, Value::True, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_NEVER_EXTRACTABLE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_ALWAYS_SENSITIVE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_ALWAYS_AUTHENTICATE, Value::True, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, kAlways, CKA_MODULUS, Value::Empty, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, kAlways, CKA_PUBLIC_EXPONENT, Value::Empty, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, kAlways, CKA_PRIVATE_EXPONENT, Value::Empty, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, kAlways, CKA_KEY_TYPE, Value::Ulong, CKK_RSA},
    {CKO_PRIVATE_KEY, CKK_EC, kAlways, CKA_EC_PARAMS, Value::Empty, 0},
    {CKO_PRIVATE_KEY, CKK_EC, kAlways, CKA_VALUE, Value::Empty, 0},
    {CKO_PRIVATE_KEY, CKK_EC, kAlways, CKA_KEY_TYPE, Value::Ulong, CKK_EC},
    {CKO_PRIVATE_KEY, kCkkSm2, kAlways, CKA_KEY_TYPE, Value::Ulong, kCkkSm2},
    {CKO_PRIVATE_KEY, kCkkSm2, kCreate, kCkaSm2D, Value::Empty, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_CLASS, Value::Ulong, CKO_SECRET_KEY},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_PRIVATE, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_SENSITIVE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_ENCRYPT, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_DECRYPT, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_SIGN, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_VERIFY, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_WRAP, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_UNWRAP, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_EXTRACTABLE, Value::True, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_NEVER_EXTRACTABLE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_ALWAYS_SENSITIVE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_VALUE, Value::Empty, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_KEY_TYPE, Value::KeyType, 0},
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, kAlways, CKA_VALUE_LEN, Value::Ulong, 0},
};

// What a key of each class answers for an attribute of its class (PKCS#11
// v2.20's tables, array attributes aside) that its template lacks: a key read
// from a container or from older attribute data, or made before the
// attribute was kept. Nothing is known of it, so it reads false, empty or
// unavailable; CKA_MODIFIABLE reads true, as a change takes a missing one.
// CKA_SENSITIVE is never made up: without it nothing of the key is readable.
const Default kAnswered[] = {
    {kKeyClass, kAny, kAlways, CKA_MODIFIABLE, Value::True, 0},
    {kKeyClass, kAny, kAlways, CKA_LABEL, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_ID, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_START_DATE, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_END_DATE, Value::Empty, 0},
    {kKeyClass, kAny, kAlways, CKA_DERIVE, Value::False, 0},
    {kKeyClass, kAny, kAlways, CKA_LOCAL, Value::False, 0},
    {kKeyClass, kAny, kAlways, CKA_KEY_GEN_MECHANISM, Value::Ulong, CK_UNAVAILABLE_INFORMATION},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_SUBJECT, Value::Empty, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_ENCRYPT, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_VERIFY, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_VERIFY_RECOVER, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_WRAP, Value::False, 0},
    {CKO_PUBLIC_KEY, kAny, kAlways, CKA_TRUSTED, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SUBJECT, Value::Empty, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_DECRYPT, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SIGN, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_SIGN_RECOVER, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_UNWRAP, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_EXTRACTABLE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_ALWAYS_SENSITIVE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_NEVER_EXTRACTABLE, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_WRAP_WITH_TRUSTED, Value::False, 0},
    {CKO_PRIVATE_KEY, kAny, kAlways, CKA_ALWAYS_AUTHENTICATE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_ENCRYPT, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_DECRYPT, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_SIGN, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_VERIFY, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_WRAP, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_UNWRAP, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_EXTRACTABLE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_ALWAYS_SENSITIVE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_NEVER_EXTRACTABLE, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_WRAP_WITH_TRUSTED, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_TRUSTED, Value::False, 0},
    {CKO_SECRET_KEY, kAny, kAlways, CKA_VALUE_LEN, Value::ValueLen, 0},
};

// The classes and key types defaults exist for.
const CK_ULONG kOtherClasses[] = {CKO_DATA, CKO_CERTIFICATE, CKO_HW_FEATURE, CKO_DOMAIN_PARAMETERS,
                                  CKO_VENDOR_DEFINED};
// Accepted for public and private keys alike. A type added here also needs its own CKA_KEY_TYPE
// rows in kDefaults for both classes, because the rows that fit any asymmetric key do not set it.
const CK_ULONG kAsymmetricTypes[] = {CKK_RSA, CKK_EC, kCkkSm2};
// Secret keys take CKA_KEY_TYPE from their subtype through one shared row, so a new type here gets
// its defaults without further rows.
const CK_ULONG kSecretTypes[] = {CKK_GENERIC_SECRET, CKK_DES, CKK_DES2, CKK_DES3, CKK_AES, kCkkVendor16, kCkkVendor32};

// Matched like a Default row, but it carries no value: the rule asks only whether the attribute is
// in the template, not what it holds.
struct Required {
    CK_ULONG cls;
    CK_ULONG subtype;
    uint32_t kinds;
    CK_ATTRIBUTE_TYPE type;
};

// The order decides which attribute is reported when several are missing. An RSA private key
// created with none of its parts is refused for CKA_MODULUS, the first row that fits it.
const Required kRequired[] = {
    {CKO_DATA, kAny, kCreate, CKA_CLASS},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_SUBJECT},
    {CKO_CERTIFICATE, kX509Only, kAlways, CKA_VALUE},
    {CKO_CERTIFICATE, kAny, kCreate, CKA_CLASS},
    {CKO_PUBLIC_KEY, CKK_RSA, kCreate, CKA_MODULUS},
    {CKO_PUBLIC_KEY, CKK_RSA, kGen, CKA_MODULUS_BITS},
    {CKO_PUBLIC_KEY, CKK_RSA, kCreate | kGen, CKA_PUBLIC_EXPONENT},
    {CKO_PUBLIC_KEY, CKK_EC, kCreate | kGen, CKA_EC_PARAMS},
    {CKO_PUBLIC_KEY, CKK_EC, kCreate, CKA_EC_POINT},
    {CKO_PUBLIC_KEY, kCkkSm2, kCreate, kCkaSm2X},
    {CKO_PUBLIC_KEY, kCkkSm2, kCreate, kCkaSm2Y},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_MODULUS},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_PUBLIC_EXPONENT},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_PRIVATE_EXPONENT},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_PRIME_1},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_PRIME_2},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_EXPONENT_1},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_EXPONENT_2},
    {CKO_PRIVATE_KEY, CKK_RSA, kCreate, CKA_COEFFICIENT},
    {CKO_PRIVATE_KEY, CKK_EC, kCreate, CKA_EC_PARAMS},
    {CKO_PRIVATE_KEY, kCkkSm2, kCreate, kCkaSm2D},
    {CKO_SECRET_KEY, kAny, kCreate, CKA_VALUE},
    {kKeyClass, kAny, kCreate, CKA_KEY_TYPE},
    {kKeyClass, kAny, kCreate, CKA_CLASS},
};

// Linear search of the half-open range from first to last; an empty range gives false.
bool Contains(const CK_ULONG* first, const CK_ULONG* last, CK_ULONG v)
{
    for (; first != last; ++first)
        if (*first == v) return true;
    return false;
}

// Decides whether a table row applies to an object; class and subtype must both match. The markers
// are honoured only on the row's side, so the object's pair has to be real values.
bool Fits(CK_ULONG rowClass, CK_ULONG rowSubtype, CK_ULONG cls, CK_ULONG subtype)
{
    // Domain parameters are not counted as a key here, so the kKeyClass rows pass them by.
    const bool isKey = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    // A row passes on kAny, on the same class, or on kKeyClass for a key. A kKeyClass row
    // therefore fits CKO_SECRET_KEY but not CKO_DATA.
    if (rowClass != kAny && rowClass != cls && !(rowClass == kKeyClass && isKey)) return false;
    // Has to come before the plain comparison, which would look for the marker itself as a subtype
    // and never match. An attribute certificate, type 1, fails here and gets only the rows open to
    // any subtype.
    if (rowSubtype == kX509Only) return subtype == CKC_X_509;
    return rowSubtype == kAny || rowSubtype == subtype;
}

// Keys are judged by their key type, other objects by class alone. Both arguments are CK_ULONG,
// and the exported functions below take the subtype first, so a swapped pair would still compile.
CK_RV CheckClassAndType(CK_ULONG cls, CK_ULONG subtype)
{
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY)
        return Contains(std::begin(kAsymmetricTypes), std::end(kAsymmetricTypes), subtype)
                   ? CKR_OK
                   : CKR_ATTRIBUTE_VALUE_INVALID;
    if (cls == CKO_SECRET_KEY)
        return Contains(std::begin(kSecretTypes), std::end(kSecretTypes), subtype) ? CKR_OK
                                                                                   : CKR_ATTRIBUTE_VALUE_INVALID;
    // The subtype is ignored on this path, so a certificate of any type passes. Classes are
    // compared exactly: CKO_VENDOR_DEFINED itself is accepted, a vendor class numbered above it is
    // not.
    return Contains(std::begin(kOtherClasses), std::end(kOtherClasses), cls) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Turns a row into an attribute ready to add. The length defaults to 0 because kDefaults has no
// ValueLen row; only attrAnswerClassAttributes passes a real one.
AttrNode DefaultNode(const Default& row, CK_ULONG subtype, size_t valueLen = 0)
{
    // Each enumerator is named and there is no default label, so a compiler can warn when a new
    // Value is left unhandled.
    switch (row.value) {
    case Value::ValueLen:
        return UlongAttribute(row.type, valueLen);
    case Value::Empty:
        return AttrNode(row.type, nullptr, 0);
    case Value::False:
        return BoolAttribute(row.type, false);
    case Value::True:
        return BoolAttribute(row.type, true);
    case Value::Ulong:
        return UlongAttribute(row.type, row.number);
    // Leaves the switch for the final return, which gives the function a result on every path. For
    // an AES key the attribute becomes CKA_KEY_TYPE with the value CKK_AES.
    case Value::KeyType:
        break;
    }
    return UlongAttribute(row.type, subtype);
}

}  // namespace

// Adding replaces an attribute of the same type, so the defaults belong in the template before the
// application's values are laid over them; run afterwards, they would overwrite what was asked
// for.
CK_RV attrSetClassDefaults(CK_ULONG subtype, Template& tmpl, CK_ULONG cls, uint32_t kind)
{
    // Checked before anything is added, so a refused pair leaves the template as it was.
    CK_RV rv = CheckClassAndType(cls, subtype);
    if (rv != CKR_OK) return Refuse("class or key type invalid", rv);
    // The scan does not stop at a match, since later rows refine earlier ones. A private key first
    // gets CKA_PRIVATE false from the general row and then true from the row of its class.
    for (const Default& row : kDefaults)
        if ((row.kinds & kind) && Fits(row.cls, row.subtype, cls, subtype))
            attrTemplateAdd(tmpl, DefaultNode(row, subtype));
    return CKR_OK;
}

// Completes a template for reading. Unlike attrSetClassDefaults it adds only what is absent, so
// stored values stay, and it leaves objects that are not keys unchanged because each row of
// kAnswered names a key class.
void attrAnswerClassAttributes(Template& tmpl)
{
    CK_ULONG cls = 0, subtype = 0;
    // Without a class there is nothing to choose rows by, so the template stays as it is and the
    // caller is not told.
    if (!attrTemplateGetClass(tmpl, &cls, &subtype)) return;
    // Points into the template, where adding attributes may move the nodes. The length is
    // therefore copied out before the loop starts to add.
    const AttrNode* value = nullptr;
    // A secret's length follows from its value; a key whose value is still
    // to come is given none.
    const size_t valueLen = attrTemplateFind(tmpl, CKA_VALUE, &value) ? value->value.size() : 0;
    for (const Default& row : kAnswered) {
        if (!Fits(row.cls, row.subtype, cls, subtype) || attrTemplateFind(tmpl, row.type)) continue;
        // Leaves CKA_VALUE_LEN absent rather than answering 0. A 32-byte value is answered with
        // 32; a missing or empty one gets no length.
        if (row.value == Value::ValueLen && valueLen == 0) continue;
        attrTemplateAdd(tmpl, DefaultNode(row, subtype, valueLen));
    }
}

// Meant for the application's own attributes, before defaults are merged in: the empty CKA_MODULUS
// that kDefaults gives an RSA private key would otherwise count as present. Class and type are not
// validated here, so a class without rows returns CKR_OK.
CK_RV attrCheckRequired(CK_ULONG subtype, uint32_t kind, const Template& tmpl, CK_ULONG cls)
{
    // A generic secret's length follows from its value when it is created.
    if (cls == CKO_SECRET_KEY && subtype == CKK_GENERIC_SECRET && (kind & kCreate) &&
        attrTemplateFind(tmpl, CKA_VALUE_LEN))
        return Refuse("CKA_VALUE_LEN", CKR_ATTRIBUTE_READ_ONLY);
    for (const Required& row : kRequired) {
        // Generating an RSA public key skips the CKA_MODULUS row, which is for creation, and asks
        // for CKA_MODULUS_BITS and CKA_PUBLIC_EXPONENT instead.
        if (!(row.kinds & kind) || !Fits(row.cls, row.subtype, cls, subtype)) continue;
        if (!attrTemplateFind(tmpl, row.type)) {
            // The return code does not say which attribute was missing, so the log line is where
            // its type can be found.
            KyLog(kLogError, __FILE__, __LINE__, "Error: required attribute 0x%08lX", row.type);
            return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
