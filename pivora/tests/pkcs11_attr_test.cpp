// The provider's attribute rules and stored attribute form without a card:
// the class rules as a table of cases (class, type, attribute, operation,
// value), defaults and required attributes of new objects, the stored form
// in both directions with CK_ULONG values four bytes on the card and
// sizeof(CK_ULONG) in memory, broken stored data, and the EC point encoding.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "P11Objects.h"

using namespace ViZevuDorera::p11;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the in-memory form of a CK_ULONG, sizeof(CK_ULONG) bytes in host order, which is what an
// application passes through the PKCS#11 API. The four-byte stored form is built with Record
// instead, so the two must not be swapped in a test.
Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}
// Booleans are one byte long, the size of CK_BBOOL, so these compare directly with a node's value.
const Bytes kTrue = {1};
const Bytes kFalse = {0};

// One call of attrCheckAttribute and its answer. The value is kept as raw bytes so that a row can
// also hold a value of the wrong length, such as 31 bytes for an SM2 coordinate.
struct RuleCase {
    const char* what;
    CK_ULONG cls;
    // Read together with the class: a key type for keys, a certificate type for certificates, and
    // 0 in the data object rows.
    CK_ULONG subtype;
    CK_ATTRIBUTE_TYPE type;
    // One of the opkind operations. The same attribute and value can pass under one operation and
    // fail under another, so a row means nothing without it.
    uint32_t kind;
    Bytes value;
    CK_RV expected;
};

using namespace opkind;

// Rows come in groups that differ in one column, so a failure points at a single rule.
// CKA_SENSITIVE may go to true on set but not back to false, while create and unwrap accept false;
// CKA_EXTRACTABLE is the mirror image, false accepted on set and true refused. The error code
// matters too: a 20-byte AES value is CKR_ATTRIBUTE_VALUE_INVALID, but an AES CKA_VALUE_LEN of 20
// is CKR_TEMPLATE_INCONSISTENT. The modulus sizes 1000 and 4104 are both whole bytes, so their
// refusal is not about divisibility by 8.
const RuleCase kRuleCases[] = {
    {"class on create", CKO_DATA, 0, CKA_CLASS, kCreate, Ulong(CKO_DATA), CKR_OK},
    {"class on set", CKO_DATA, 0, CKA_CLASS, kSet, Ulong(CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
    {"class on copy", CKO_DATA, 0, CKA_CLASS, kCopy, Ulong(CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
    {"token on set", CKO_DATA, 0, CKA_TOKEN, kSet, kTrue, CKR_ATTRIBUTE_READ_ONLY},
    {"token on copy", CKO_DATA, 0, CKA_TOKEN, kCopy, kTrue, CKR_OK},
    {"private on set", CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE, kSet, kTrue, CKR_ATTRIBUTE_READ_ONLY},
    {"label on set", CKO_PRIVATE_KEY, CKK_RSA, CKA_LABEL, kSet, {'a'}, CKR_OK},
    {"vendor type any", CKO_DATA, 0, 0x80001234, kSet, {1, 2}, CKR_OK},
    {"issuer on data", CKO_DATA, 0, CKA_ISSUER, kCreate, {0x30, 0}, CKR_TEMPLATE_INCONSISTENT},
    {"application on data", CKO_DATA, 0, CKA_APPLICATION, kSet, {'x'}, CKR_OK},
    {"unknown class", 7, 0, CKA_LABEL, kCreate, {'a'}, CKR_ATTRIBUTE_VALUE_INVALID},
    {"cert type 0", CKO_CERTIFICATE, CKC_X_509, CKA_CERTIFICATE_TYPE, kCreate, Ulong(0), CKR_OK},
    {"cert type vendor", CKO_CERTIFICATE, 0x80000000, CKA_CERTIFICATE_TYPE, kCreate, Ulong(0x80000000), CKR_OK},
    {"cert type 1", CKO_CERTIFICATE, 1, CKA_CERTIFICATE_TYPE, kCreate, Ulong(1), CKR_ATTRIBUTE_VALUE_INVALID},
    {"cert value on set", CKO_CERTIFICATE, CKC_X_509, CKA_VALUE, kSet, {0x30}, CKR_ATTRIBUTE_READ_ONLY},
    {"cert id on set", CKO_CERTIFICATE, CKC_X_509, CKA_ID, kSet, {1}, CKR_OK},
    {"vendor cert subject", CKO_CERTIFICATE, 0x80000000, CKA_SUBJECT, kCreate, {0x30}, CKR_TEMPLATE_INCONSISTENT},
    {"key type on copy", CKO_PUBLIC_KEY, CKK_RSA, CKA_KEY_TYPE, kCopy, Ulong(CKK_RSA), CKR_ATTRIBUTE_READ_ONLY},
    {"local never", CKO_PUBLIC_KEY, CKK_RSA, CKA_LOCAL, kCreate, kFalse, CKR_ATTRIBUTE_READ_ONLY},
    {"id on set", CKO_SECRET_KEY, CKK_AES, CKA_ID, kSet, {1}, CKR_OK},
    {"modulus bits 1000", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kGenerate, Ulong(1000),
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"modulus bits 4104", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kGenerate, Ulong(4104),
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"modulus bits 2048", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kGenerate, Ulong(2048), CKR_OK},
    {"modulus bits 2048 kind 16", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kGenerateToo, Ulong(2048), CKR_OK},
    {"modulus bits on create", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, kCreate, Ulong(2048),
     CKR_ATTRIBUTE_READ_ONLY},
    {"modulus on generate", CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS, kGenerate, {1}, CKR_ATTRIBUTE_READ_ONLY},
    {"ec point on create", CKO_PUBLIC_KEY, CKK_EC, CKA_EC_POINT, kCreate, {4, 1, 4}, CKR_OK},
    {"ec point on generate", CKO_PUBLIC_KEY, CKK_EC, CKA_EC_POINT, kGenerate, {4, 1, 4}, CKR_ATTRIBUTE_READ_ONLY},
    {"verify on set", CKO_PUBLIC_KEY, CKK_EC, CKA_VERIFY, kSet, kFalse, CKR_OK},
    {"decrypt on public key", CKO_PUBLIC_KEY, CKK_RSA, CKA_DECRYPT, kCreate, kTrue, CKR_TEMPLATE_INCONSISTENT},
    {"sm2 x 31 bytes", CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2X, kCreate, Bytes(31, 1), CKR_ATTRIBUTE_VALUE_INVALID},
    {"sm2 x 32 bytes", CKO_PUBLIC_KEY, kCkkSm2, kCkaSm2X, kCreate, Bytes(32, 1), CKR_OK},
    {"sm2 bits 255", CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2Bits, kSet, Ulong(255), CKR_ATTRIBUTE_VALUE_INVALID},
    {"sm2 bits 256", CKO_PRIVATE_KEY, kCkkSm2, kCkaSm2Bits, kSet, Ulong(256), CKR_OK},
    {"sensitive false on set", CKO_PRIVATE_KEY, CKK_RSA, CKA_SENSITIVE, kSet, kFalse, CKR_ATTRIBUTE_READ_ONLY},
    {"sensitive true on set", CKO_PRIVATE_KEY, CKK_RSA, CKA_SENSITIVE, kSet, kTrue, CKR_OK},
    {"sensitive false on create", CKO_SECRET_KEY, CKK_AES, CKA_SENSITIVE, kCreate, kFalse, CKR_OK},
    {"sensitive false on unwrap", CKO_SECRET_KEY, CKK_AES, CKA_SENSITIVE, kUnwrap, kFalse, CKR_OK},
    {"extractable true on unwrap", CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_EXTRACTABLE, kUnwrap, kTrue, CKR_OK},
    {"sensitive false on copy", CKO_SECRET_KEY, CKK_AES, CKA_SENSITIVE, kCopy, kFalse, CKR_ATTRIBUTE_READ_ONLY},
    {"extractable true on set", CKO_SECRET_KEY, CKK_AES, CKA_EXTRACTABLE, kSet, kTrue, CKR_ATTRIBUTE_READ_ONLY},
    {"extractable false on set", CKO_SECRET_KEY, CKK_AES, CKA_EXTRACTABLE, kSet, kFalse, CKR_OK},
    {"never extractable", CKO_PRIVATE_KEY, CKK_EC, CKA_NEVER_EXTRACTABLE, kCreate, kTrue, CKR_ATTRIBUTE_READ_ONLY},
    {"rsa prime on set", CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_1, kSet, {1}, CKR_ATTRIBUTE_READ_ONLY},
    {"ec value on create", CKO_PRIVATE_KEY, CKK_EC, CKA_VALUE, kCreate, {0, 1}, CKR_OK},
    {"ec value on copy", CKO_PRIVATE_KEY, CKK_EC, CKA_VALUE, kCopy, {1}, CKR_ATTRIBUTE_READ_ONLY},
    {"aes value 20", CKO_SECRET_KEY, CKK_AES, CKA_VALUE, kCreate, Bytes(20, 7), CKR_ATTRIBUTE_VALUE_INVALID},
    {"aes value 24", CKO_SECRET_KEY, CKK_AES, CKA_VALUE, kCreate, Bytes(24, 7), CKR_OK},
    {"des even parity", CKO_SECRET_KEY, CKK_DES, CKA_VALUE, kCreate, Bytes(8, 0), CKR_OK},
    {"des3 value 16", CKO_SECRET_KEY, CKK_DES3, CKA_VALUE, kCreate, Bytes(16, 1), CKR_ATTRIBUTE_VALUE_INVALID},
    {"generic any length", CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_VALUE, kCreate, Bytes(5, 1), CKR_OK},
    {"vendor 32 value 16", CKO_SECRET_KEY, kCkkVendor32, CKA_VALUE, kCreate, Bytes(16, 1),
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"secret value on set", CKO_SECRET_KEY, CKK_AES, CKA_VALUE, kSet, Bytes(16, 1), CKR_ATTRIBUTE_READ_ONLY},
    {"generic value len generate", CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_VALUE_LEN, kGenerate, Ulong(20), CKR_OK},
    {"generic value len create", CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_VALUE_LEN, kCreate, Ulong(20),
     CKR_ATTRIBUTE_READ_ONLY},
    {"des value len 8", CKO_SECRET_KEY, CKK_DES, CKA_VALUE_LEN, kUnwrap, Ulong(8), CKR_OK},
    {"des2 value len 8", CKO_SECRET_KEY, CKK_DES2, CKA_VALUE_LEN, kCreate, Ulong(8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"des3 value len any", CKO_SECRET_KEY, CKK_DES3, CKA_VALUE_LEN, kCreate, Ulong(5), CKR_OK},
    {"aes value len 32", CKO_SECRET_KEY, CKK_AES, CKA_VALUE_LEN, kGenerate, Ulong(32), CKR_OK},
    {"aes value len 20", CKO_SECRET_KEY, CKK_AES, CKA_VALUE_LEN, kGenerate, Ulong(20), CKR_TEMPLATE_INCONSISTENT},
    {"aes value len on set", CKO_SECRET_KEY, CKK_AES, CKA_VALUE_LEN, kSet, Ulong(16), CKR_TEMPLATE_INCONSISTENT},
    {"value len on rc4", CKO_SECRET_KEY, CKK_RC4, CKA_VALUE_LEN, kGenerate, Ulong(16), CKR_TEMPLATE_INCONSISTENT},
};

// The instantiation below registers these cases as Table/Rules, so the plain TEST(Rules, ...)
// tests, which use another fixture class, do not clash with them.
class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, CheckGivesTheRuleResult)
{
    const RuleCase& c = GetParam();
    // Each row starts from an empty template, so its result depends on the row alone and not on
    // attributes an earlier check added.
    Template tmpl;
    AttrNode node(c.type, c.value.data(), c.value.size());
    EXPECT_EQ(attrCheckAttribute(c.cls, c.subtype, node, tmpl, c.kind), c.expected) << c.what;
}

// googletest numbers the cases by their position in the table, so inserting a row renumbers the
// later ones. The row's text in the failure message is the stable way to find it.
INSTANTIATE_TEST_SUITE_P(Table, Rules, ::testing::ValuesIn(kRuleCases));

// attrCheckAttribute does more than answer: it may rewrite the node it is given and add attributes
// to the template. Both effects are checked here, so callers must use the node as it is after the
// call.
TEST(Rules, StripsLeadingZerosAndMarksNeverExtractable)
{
    Template tmpl;
    const uint8_t modulus[] = {0, 0, 0xC1, 0};
    AttrNode node(CKA_MODULUS, modulus, sizeof modulus);
    ASSERT_EQ(attrCheckAttribute(CKO_PUBLIC_KEY, CKK_RSA, node, tmpl, kCreate), CKR_OK);
    // Only leading zeros go: 00 00 C1 00 becomes C1 00. The last zero is part of the number, and
    // dropping it would change the modulus.
    EXPECT_EQ(node.value, (Bytes{0xC1, 0}));

    AttrNode extractable = BoolAttribute(CKA_EXTRACTABLE, false);
    ASSERT_EQ(attrCheckAttribute(CKO_SECRET_KEY, CKK_AES, extractable, tmpl, kSet), CKR_OK);
    const AttrNode* never = nullptr;
    // Turning CKA_EXTRACTABLE off with a set leaves a key that may have been extractable before,
    // so the check itself records CKA_NEVER_EXTRACTABLE as false in the template, without the
    // caller naming it.
    ASSERT_TRUE(attrTemplateFind(tmpl, CKA_NEVER_EXTRACTABLE, &never));
    EXPECT_EQ(never->value, kFalse);
}

// The result borrows the bytes of value and does not copy them, so value must outlive each use of
// the attribute. A temporary such as Attr(CKA_CLASS, Ulong(x)) is good only within the full
// expression that makes it, which is enough for a direct call of Build. The const_cast is needed
// because CK_ATTRIBUTE holds a plain void pointer.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    return CK_ATTRIBUTE{type, const_cast<uint8_t*>(value.data()), value.size()};
}

// These checks run while an application's array is turned into a template, before class rules come
// in. Standard types outside the provider's set are refused by type, while vendor types from
// 0x80000000 up pass, and a CK_ULONG attribute must have exactly the in-memory width.
TEST(Rules, ApplicationArraysRefuseUnknownTypesAndBadUlongs)
{
    // The byte vectors are named locals because the table below keeps pointers into them across
    // statements.
    const Bytes label = {'x'};
    // Four bytes are right for a CK_ULONG on the card and wrong from an application, so this must
    // fail for CKA_CLASS and CKA_VALUE_LEN alike.
    const Bytes four = {1, 0, 0, 0};
    // The low 32 bits of 0x100000000 are 0, which is CKO_DATA. A conversion that simply cut the
    // value to 32 bits would take it for a valid class, so the upper half has to be looked at.
    const Bytes big = Ulong(CK_ULONG(0x100000000ull));
    const Bytes dataClass = Ulong(CKO_DATA), bits = Ulong(256);
    const struct {
        const char* what;
        CK_ATTRIBUTE attr;
        CK_RV expected;
    } cases[] = {
        {"always authenticate", Attr(CKA_ALWAYS_AUTHENTICATE, kTrue), CKR_ATTRIBUTE_TYPE_INVALID},
        {"check value", Attr(CKA_CHECK_VALUE, label), CKR_ATTRIBUTE_TYPE_INVALID},
        {"4-byte class", Attr(CKA_CLASS, four), CKR_ATTRIBUTE_VALUE_INVALID},
        {"class above 32 bits", Attr(CKA_CLASS, big), CKR_ATTRIBUTE_VALUE_INVALID},
        {"4-byte value len", Attr(CKA_VALUE_LEN, four), CKR_ATTRIBUTE_VALUE_INVALID},
        {"8-byte class", Attr(CKA_CLASS, dataClass), CKR_OK},
        {"vendor type", Attr(0x80000010, label), CKR_OK},
        {"sm2 bits", Attr(kCkaSm2Bits, bits), CKR_OK},
    };
    // Every attribute is passed alone, as an array of one, into a new template, so no other entry
    // can cause the result.
    for (const auto& c : cases) {
        Template tmpl;
        EXPECT_EQ(attrTemplateFromArray(&c.attr, 1, tmpl), c.expected) << c.what;
    }
}

// Takes an application array through the two steps that make an object: the class and subtype are
// read first, since they choose the rules, and then the template is built for that class. When the
// first step fails, *out is left untouched; after the second step it is assigned whatever the
// result, so callers look at it only after CKR_OK.
CK_RV Build(std::vector<CK_ATTRIBUTE> attrs, uint32_t kind, std::unique_ptr<P11Object>* out = nullptr)
{
    CK_ULONG cls = 0, subtype = 0;
    CK_RV rv = attrGetClassFromArray(attrs.data(), attrs.size(), &cls, &subtype);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<P11Object> object;
    rv = objBuildTemplate(attrs.data(), attrs.size(), kind, cls, subtype, object);
    if (out) *out = std::move(object);
    return rv;
}

TEST(Defaults, NewObjectsGetTheirClassDefaultsAndNeedTheirAttributes)
{
    // These vectors back the attributes in rsaPrivate, which is used by two Build calls, so they
    // cannot be temporaries.
    const Bytes priv = Ulong(CKO_PRIVATE_KEY), pub = Ulong(CKO_PUBLIC_KEY), rsa = Ulong(CKK_RSA), ec = Ulong(CKK_EC);
    // params is the DER object identifier of P-256: tag 06, length 08, then eight bytes.
    const Bytes one = {1}, params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    std::vector<CK_ATTRIBUTE> rsaPrivate = {Attr(CKA_CLASS, priv),           Attr(CKA_KEY_TYPE, rsa),
                                            Attr(CKA_MODULUS, one),          Attr(CKA_PUBLIC_EXPONENT, one),
                                            Attr(CKA_PRIVATE_EXPONENT, one), Attr(CKA_PRIME_1, one),
                                            Attr(CKA_PRIME_2, one),          Attr(CKA_EXPONENT_1, one),
                                            Attr(CKA_EXPONENT_2, one)};
    EXPECT_EQ(Build(rsaPrivate, kCreate), CKR_TEMPLATE_INCOMPLETE);  // no coefficient
    // The only change between the two calls is this one attribute, so the earlier refusal is due
    // to the missing coefficient and to nothing else in the array.
    rsaPrivate.push_back(Attr(CKA_COEFFICIENT, one));
    EXPECT_EQ(Build(rsaPrivate, kCreate), CKR_OK);

    // Every private key and every secret key is private unless asked otherwise.
    std::unique_ptr<P11Object> object;
    // An EC private key is accepted without CKA_VALUE here, so the required set is smaller than
    // for RSA, where each of the private parts must be given.
    ASSERT_EQ(Build({Attr(CKA_CLASS, priv), Attr(CKA_KEY_TYPE, ec), Attr(CKA_EC_PARAMS, params)}, kCreate, &object),
              CKR_OK);
    EXPECT_TRUE(objIsPrivate(*object));
    // The template says nothing about signing or storage: CKA_SIGN comes from the class defaults
    // as true, and CKA_TOKEN as false, which makes a session object.
    EXPECT_TRUE(IsAttributeTrue(object->tmpl, CKA_SIGN));
    EXPECT_FALSE(objIsToken(*object));
    const Bytes aesKey(16, 3);
    ASSERT_EQ(Build({Attr(CKA_CLASS, Ulong(CKO_SECRET_KEY)), Attr(CKA_KEY_TYPE, Ulong(CKK_AES)),
                     Attr(CKA_VALUE, aesKey)},
                    kCreate, &object),
              CKR_OK);
    EXPECT_TRUE(objIsPrivate(*object));
    const AttrNode* keyType = nullptr;
    ASSERT_TRUE(attrTemplateFind(object->tmpl, CKA_KEY_TYPE, &keyType));
    // The key type is held at full CK_ULONG width in the built object, byte for byte as the
    // application passed it.
    EXPECT_EQ(keyType->value, Ulong(CKK_AES));

    // Generating: the modulus size is required, and so is the exponent.
    EXPECT_EQ(Build({Attr(CKA_CLASS, pub), Attr(CKA_KEY_TYPE, rsa), Attr(CKA_MODULUS_BITS, Ulong(2048))}, kGenerate),
              CKR_TEMPLATE_INCOMPLETE);
    // The same array as in the refused call above plus the exponent 01 00 01 (65537), so the
    // exponent alone decides between incomplete and accepted.
    EXPECT_EQ(Build({Attr(CKA_CLASS, pub), Attr(CKA_KEY_TYPE, rsa), Attr(CKA_MODULUS_BITS, Ulong(2048)),
                     Attr(CKA_PUBLIC_EXPONENT, {1, 0, 1})},
                    kGenerate),
              CKR_OK);
    // A key type the provider does not take is a bad value, not an incomplete template: the code
    // differs from the missing key type a few lines below.
    EXPECT_EQ(Build({Attr(CKA_CLASS, pub), Attr(CKA_KEY_TYPE, Ulong(CKK_DSA))}, kCreate), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Build({Attr(CKA_CLASS, Ulong(CKO_CERTIFICATE)), Attr(CKA_VALUE, one)}, kCreate),
              CKR_TEMPLATE_INCOMPLETE);  // no subject
    EXPECT_EQ(Build({Attr(CKA_CLASS, pub)}, kCreate), CKR_TEMPLATE_INCOMPLETE);  // a key without a key type
    EXPECT_EQ(Build({Attr(CKA_LABEL, one)}, kCreate), CKR_TEMPLATE_INCOMPLETE);  // no class
}

// Builds one stored record by hand, independently of the serializer under test: type and length as
// four little-endian bytes each, then the value. The label "ab" gives 03 00 00 00 02 00 00 00 61
// 62. Only the low 16 bits of the length are written, so a value must stay below 65536 bytes.
Bytes Record(uint32_t type, const Bytes& value)
{
    Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24), uint8_t(value.size()),
               uint8_t(value.size() >> 8), 0, 0};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Stored records follow one another without padding or a count, so joining them is all it takes to
// make a whole blob.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(StoredForm, UlongsAreFourBytesOnTheCardAndFullWidthInMemory)
{
    Template tmpl;
    attrTemplateAdd(tmpl, UlongAttribute(CKA_CLASS, CKO_SECRET_KEY));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_TOKEN, true));
    attrTemplateAdd(tmpl, AttrNode(CKA_LABEL, "key", 3));
    // All four bytes differ, so the expected 04 03 02 01 pins the byte order as well as the width;
    // a small number such as 4 would show little of either.
    attrTemplateAdd(tmpl, UlongAttribute(CKA_VALUE_LEN, 0x01020304));
    // An empty value is still stored, as a bare eight-byte header of length 0, and has to come
    // back as an attribute that is present but empty.
    attrTemplateAdd(tmpl, AttrNode(CKA_ID, nullptr, 0));
    Blob blob;
    ASSERT_EQ(objSerializeTemplate(tmpl, blob), CKR_OK);
    // The five records take 12, 9, 11, 12 and 8 bytes, 52 in all, in the order in which the
    // attributes were added.
    const Bytes expected = Cat({Record(CKA_CLASS, {4, 0, 0, 0}), Record(CKA_TOKEN, {1}), Record(CKA_LABEL, {'k', 'e', 'y'}),
                                Record(CKA_VALUE_LEN, {4, 3, 2, 1}), Record(CKA_ID, {})});
    EXPECT_EQ(blob, expected);

    Template back;
    ASSERT_EQ(objParseBlob(blob.data(), blob.size(), back), CKR_OK);
    ASSERT_EQ(back.nodes.size(), tmpl.nodes.size());
    // Nodes are compared by index, so the round trip must keep the order too. The two CK_ULONG
    // values shrink to four bytes on the way out and must be widened again on the way in for this
    // to hold.
    for (size_t i = 0; i < tmpl.nodes.size(); ++i) {
        EXPECT_EQ(back.nodes[i].type, tmpl.nodes[i].type);
        EXPECT_EQ(back.nodes[i].value, tmpl.nodes[i].value) << i;
    }
    const AttrNode* cls = nullptr;
    ASSERT_TRUE(attrTemplateFind(back, CKA_CLASS, &cls));
    EXPECT_EQ(cls->value.size(), sizeof(CK_ULONG));
}

TEST(StoredForm, BrokenDataIsRefusedAsAWhole)
{
    const Bytes good = Record(CKA_LABEL, {'a', 'b'});
    Bytes overrun = Cat({good, Record(CKA_VALUE, {1, 2, 3})});
    // The first record is 10 bytes long, so the second one's length field starts at offset 14. Its
    // low byte goes from 3 to 4 while only three value bytes follow.
    overrun[good.size() + 4] = 4;  // the last record claims one byte more than remains
    // Five bytes of a header that needs eight: the data ends before the length can be read.
    Bytes shortHead = Cat({good, Bytes{0x11, 0, 0, 0, 1}});
    // This record is framed correctly and fails only because a CK_ULONG type must have a stored
    // length of four.
    const Bytes wideUlong = Record(CKA_CLASS, Ulong(CKO_DATA));  // the stored form is four bytes
    // The claimed length is 0xFFFFFFFF with one byte behind it. Header plus length added in 32
    // bits would wrap to 7, which is below the 9 bytes present, so a bound check on such a sum
    // would let the record through. Comparing the length with the bytes remaining does not wrap.
    const Bytes huge = {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    for (const Bytes* broken : std::vector<const Bytes*>{&overrun, &shortHead, &wideUlong, &huge}) {
        Template tmpl;
        attrTemplateAdd(tmpl, AttrNode(CKA_LABEL, "keep", 4));
        EXPECT_EQ(objParseBlob(broken->data(), broken->size(), tmpl), CKR_ATTRIBUTE_VALUE_INVALID);
        ASSERT_EQ(tmpl.nodes.size(), 1u);  // nothing half-read replaced what was there
    }
    // A later record of a type replaces the earlier one.
    const Bytes twice = Cat({good, Record(CKA_LABEL, {'c'})});
    Template tmpl;
    ASSERT_EQ(objParseBlob(twice.data(), twice.size(), tmpl), CKR_OK);
    ASSERT_EQ(tmpl.nodes.size(), 1u);
    EXPECT_EQ(tmpl.nodes[0].value, Bytes{'c'});

    uint8_t value[4];
    uint32_t len = sizeof value;
    // blobGetAttribute searches the raw blob without building a template and stops at the first
    // match, so for a repeated type it answers "ab" where objParseBlob keeps "c". The two agree
    // only when each type occurs once.
    EXPECT_EQ(blobGetAttribute(twice.data(), twice.size(), CKA_LABEL, value, &len), CKR_OK);
    EXPECT_EQ(len, 2u);  // the first record
    len = 1;
    // The length works in both directions: the buffer's size on the way in, the value's size on
    // the way out. With room for one byte the call fails, and len still becomes 2, so the caller
    // can retry with enough space.
    EXPECT_EQ(blobGetAttribute(twice.data(), twice.size(), CKA_LABEL, value, &len), 0xE0600005u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(blobGetAttribute(twice.data(), twice.size(), CKA_ID, value, &len), CKR_DATA_INVALID);
    // The missing type is the same as in the call before, but the search has to step over a broken
    // record here, so the damage is reported and not the absence.
    EXPECT_EQ(blobGetAttribute(overrun.data(), overrun.size(), CKA_ID, value, &len), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(StoredForm, EcParamsAreReplacedInPlace)
{
    const Bytes cat = Cat({Record(CKA_LABEL, {'a'}), Record(CKA_EC_PARAMS, {6, 1, 0}), Record(CKA_ID, {9})});
    Blob blob(cat.begin(), cat.end());
    const uint8_t p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    // The blob is 9 + 11 + 9 = 29 bytes, and the parameters grow from 3 to 7, so 33 are needed. A
    // limit of 32 is refused and 33 is just enough. The refusal must leave the blob as it was,
    // because the next call works on the same one.
    EXPECT_EQ(blobSetEcParams(blob, blob.size() + 3, p384, sizeof p384), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(blobSetEcParams(blob, blob.size() + 4, p384, sizeof p384), CKR_OK);
    // The record's length field has to be rewritten along with its value, and the records on both
    // sides must keep their bytes and order.
    EXPECT_EQ(blob, Cat({Record(CKA_LABEL, {'a'}), Record(CKA_EC_PARAMS, Bytes(p384, p384 + 7)), Record(CKA_ID, {9})}));
}

TEST(EcPoint, AnOctetStringOfTheUncompressedPoint)
{
    KyKeyBlob key{};
    key.keyType = 259;  // P-256
    key.keyLen = 32;
    // X runs from 00 to 1F and Y from 80 to 9F, so swapped, shifted or reversed coordinates cannot
    // compare equal.
    for (int i = 0; i < 32; ++i) {
        key.u.ecc.X[i] = uint8_t(i);
        key.u.ecc.Y[i] = uint8_t(0x80 + i);
    }
    uint8_t out[200];
    uint32_t len = 10;
    // A short buffer still yields the length needed: 2 header bytes, the 04 that marks an
    // uncompressed point, and 2 * 32 for the coordinates, 67 in all.
    EXPECT_EQ(objEncodeEcPoint(out, &key, &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 67u);
    len = sizeof out;
    ASSERT_EQ(objEncodeEcPoint(out, &key, &len), CKR_OK);
    ASSERT_EQ(len, 67u);
    // 04 is the OCTET STRING tag, 41 its length of 65, and the second 04 already belongs to the
    // point.
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x04, 0x41, 0x04}));
    EXPECT_EQ(Bytes(out + 3, out + 35), Bytes(key.u.ecc.X, key.u.ecc.X + 32));
    EXPECT_EQ(Bytes(out + 35, out + 67), Bytes(key.u.ecc.Y, key.u.ecc.Y + 32));

    key.keyType = 261;  // P-521
    key.keyLen = 66;
    len = sizeof out;
    ASSERT_EQ(objEncodeEcPoint(out, &key, &len), CKR_OK);
    // With 66-byte coordinates the point has 1 + 132 = 133 bytes. A DER length above 127 needs the
    // long form, 81 85, so the header grows to three bytes and the total is 136.
    EXPECT_EQ(len, 136u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x04, 0x81, 0x85, 0x04}));

    key.keyType = 1;  // RSA
    len = sizeof out;
    // A key that is not an EC key has no point, and it is refused even though the buffer is large
    // enough.
    EXPECT_EQ(objEncodeEcPoint(out, &key, &len), CKR_ARGUMENTS_BAD);
}

// ---- The template in the log ----

std::vector<std::string> RingTexts(CKyShmLogger& reader)
{
    // Reads until nothing is left, so a second call returns only what was logged in between. The
    // tests also call it once just to discard older records.
    std::vector<std::string> texts;
    // One static buffer serves every read, so each message is copied into a string before the next
    // read overwrites it. The copy is bounded by the field's size and does not rely on a
    // terminator.
    static KyLogRecord record;
    while (reader.Read(&record)) texts.emplace_back(record.message, strnlen(record.message, sizeof record.message));
    return texts;
}

std::string HexOf(const Bytes& b)
{
    // Upper case and no separators, since the result is compared with the logged text character by
    // character.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

std::string HeadLine(CK_ATTRIBUTE_TYPE type, unsigned len)
{
    char line[64];
    // The type and length are cut to 32 bits and always take eight digits, so every head line is
    // 54 characters long and fits the buffer with its terminator.
    snprintf(line, sizeof line, "...........attr type: 0x%08X, attr Len: 0x%08X", unsigned(type), len);
    return line;
}

// Every entry's line and its value's dump, in order, with key material,
// vendor values, unavailable and empty values left out and long values cut
// at 256 bytes with their length; a template goes out as one record.
TEST(P11LogTemplate, LinesOfATemplateInOneRecord)
{
    KyCommonInit();
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    // Empties the ring first; otherwise records from before this test would spoil the count of one
    // below.
    RingTexts(reader);
    Bytes label = {'k', 'e', 'y'}, secret = {0xDE, 0xAD, 0xBE, 0xEF, 0x01}, modulus(300), vendor = {0x77, 0x66};
    // A step of 7 makes the first 256 bytes all different, so a dump that starts late or is cut at
    // the wrong place cannot match.
    for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = uint8_t(i * 7 + 1);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_LABEL, label.data(), label.size()},
        {CKA_VALUE, secret.data(), secret.size()},
        {CKA_PRIVATE_EXPONENT, secret.data(), secret.size()},
        {CKA_MODULUS, modulus.data(), modulus.size()},
        {CKA_ID, nullptr, CK_UNAVAILABLE_INFORMATION},
        {CKA_SUBJECT, label.data(), 0},
        {0x80000001, vendor.data(), vendor.size()},
        {CKA_SIGN, &yes, 1},
    };
    logTemplate(tmpl, sizeof tmpl / sizeof tmpl[0], __FILE__, __LINE__);
    const std::vector<std::string> texts = RingTexts(reader);
    const std::string expected =
        HeadLine(CKA_LABEL, 3) + "\n" + HexOf(label) + "\n" + HeadLine(CKA_VALUE, 5) + "\n" +
        HeadLine(CKA_PRIVATE_EXPONENT, 5) + "\n" + HeadLine(CKA_MODULUS, 300) + "\n" +
        HexOf(Bytes(modulus.begin(), modulus.begin() + 256)) + "... (300 bytes)\n" + HeadLine(CKA_ID, 0xFFFFFFFF) +
        "\n" + HeadLine(CKA_SUBJECT, 0) + "\n" + HeadLine(0x80000001, 2) + "\n" + HeadLine(CKA_SIGN, 1) + "\n01";
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], expected);
    // The head line of a secret may be logged, its bytes may not. This is asserted apart from the
    // exact text so that the rule still stands if the line format and the expected string are
    // changed together.
    EXPECT_EQ(texts[0].find("DEADBEEF"), std::string::npos);
    EXPECT_EQ(texts[0].find("7766"), std::string::npos);

    // A template beyond one record's text: every line once, in order, each
    // record within a record's text, a dump never apart from its head line.
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> many;
    // Every entry has its own fill byte, 0x10 to 0x27, so a lost, doubled or swapped dump shows up
    // in the joined text.
    for (int i = 0; i < 24; ++i) values.push_back(Bytes(200, uint8_t(0x10 + i)));
    for (int i = 0; i < 24; ++i) many.push_back({CKA_LABEL, values[i].data(), values[i].size()});
    logTemplate(many.data(), many.size(), __FILE__, __LINE__);
    const std::vector<std::string> parts = RingTexts(reader);
    reader.Close();
    ASSERT_GT(parts.size(), 1u);
    // One record per entry would also keep the lines in order, so this demands that entries share
    // records.
    EXPECT_LT(parts.size(), many.size());
    std::string joined;
    for (const std::string& part : parts) {
        EXPECT_LT(part.size(), sizeof(KyLogRecord::message));
        EXPECT_EQ(part.rfind(HeadLine(CKA_LABEL, 200), 0), 0u) << "a record starts with an entry's head line";
        // The line break between two records is not stored in either of them, so it is put back
        // here before comparing with the text of the whole template.
        joined += (joined.empty() ? "" : "\n") + part;
    }
    std::string all;
    for (const Bytes& v : values) all += (all.empty() ? "" : "\n") + HeadLine(CKA_LABEL, 200) + "\n" + HexOf(v);
    EXPECT_EQ(joined, all);
}

// Entries of the largest size (a capped dump and the longest length note)
// after a prefix that moves where they fall in the record, by every step:
// no record runs past its text and no line is lost.
TEST(P11LogTemplate, LargestEntriesAtEveryOffsetStayWithinTheRecord)
{
    KyCommonInit();
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    RingTexts(reader);
    // The buffer holds exactly as many bytes as a dump may show, while the entries claim a far
    // greater length, so the logger may read only up to its cap.
    const Bytes value(KY_LOG_VALUE_MAX, 0xA5);
    const CK_ULONG huge = 10000000000000ULL;  // the widest length note
    // The head line shows the low 32 bits of the length, 0x4E72A000, while the note after the dump
    // gives the full number in decimal.
    const std::string big = HeadLine(CKA_LABEL, uint32_t(huge)) + "\n" + HexOf(value) + "... (10000000000000 bytes)";
    // Each further prefix byte adds two hex digits and so moves the large entries by two
    // characters against the end of the record.
    for (size_t k = 1; k <= KY_LOG_VALUE_MAX; ++k) {
        SCOPED_TRACE(k);
        const Bytes prefix(k, 0x11);
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_ID, const_cast<uint8_t*>(prefix.data()), prefix.size()}};
        for (int i = 0; i < 8; ++i) tmpl.push_back({CKA_LABEL, const_cast<uint8_t*>(value.data()), huge});
        logTemplate(tmpl.data(), tmpl.size(), __FILE__, __LINE__);
        std::string joined;
        for (const std::string& part : RingTexts(reader)) {
            // Strictly less than the field's size leaves room for the terminator.
            ASSERT_LT(part.size(), sizeof(KyLogRecord::message));
            joined += (joined.empty() ? "" : "\n") + part;
        }
        std::string all = HeadLine(CKA_ID, uint32_t(k)) + "\n" + HexOf(prefix);
        for (int i = 0; i < 8; ++i) all += "\n" + big;
        ASSERT_EQ(joined, all);
    }
    reader.Close();
}

}  // namespace
