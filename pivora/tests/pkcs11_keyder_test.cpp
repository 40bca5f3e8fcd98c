// Key material in and out of templates: the wrapped RSA private key as fixed
// bytes (integers as stored, the trailing NULL), the length forms its reader
// accepts, the key a template takes from unwrapped or derived bytes, the
// SHA-1 derivation as fixed bytes and the forms of an ECDH peer point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P11KeyMgmt.h"

using namespace ViZevuDorera::p11;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how key bytes enter and leave templates, without a card or a session. Hex turns
// written-out layouts into bytes, the template builders make small keys, and Value and Ulong read
// attributes back for comparison. The RSA tests encode a toy key, compare it with a fixed layout,
// decode it again and then damage single bytes of it. The other tests are mostly tables: a key
// type, a length and an end to cut from go in, and a return code and the expected bytes come out.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Stepping back one cancels half of the loop's step of two, so a space moves the index
            // by one. In "00 11" the space at 2 leads to 1 and then to 3, where the next pair
            // starts.
            --i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes Value(const Template& t, CK_ATTRIBUTE_TYPE type)
{
    const AttrNode* node = nullptr;
    // A missing attribute gives the two bytes EE EE, not an empty vector, so it cannot be mistaken
    // for an attribute that is present and empty.
    return attrTemplateFind(t, type, &node) ? Bytes(node->value.begin(), node->value.end()) : Bytes{0xEE, 0xEE};
}

CK_ULONG Ulong(const Template& t, CK_ATTRIBUTE_TYPE type)
{
    const AttrNode* node = nullptr;
    // All bits set stands for an attribute that is missing or could not be read as a number.
    CK_ULONG v = ~CK_ULONG(0);
    if (attrTemplateFind(t, type, &node)) ReadUlong(*node, &v);
    return v;
}

// A small RSA private key's components; the modulus keeps a leading zero.
Template SmallRsaKey()
{
    // The order must match kRsaComponents, since the loop pairs them by index. The numbers make no
    // working key (11 * 13 is 143, while the modulus is 193); the calls under test encode them
    // without checking the arithmetic.
    const Bytes values[8] = {Hex("00c1"), Hex("010001"), Hex("55"), Hex("0b"),
                             Hex("0d"),   Hex("07"),     Hex("05"), Hex("03")};
    Template t;
    attrTemplateAdd(t, UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY));
    attrTemplateAdd(t, UlongAttribute(CKA_KEY_TYPE, CKK_RSA));
    for (int i = 0; i < 8; ++i) attrTemplateAdd(t, objNewAttribute(kRsaComponents[i], values[i].data(), values[i].size()));
    return t;
}

// The layout of the wrapped RSA private key, written out by hand.
const char* kSmallRsaDer =
    "3036"                                  // PrivateKeyInfo, 54 content bytes
    "020100"                                // version
    "300d06092a864886f70d0101010500"        // rsaEncryption, NULL
    "0420"                                  // the key octets
    "301e" "020100" "020200c1" "0203010001" "020155" "02010b" "02010d" "020107" "020105" "020103"
    "0500";                                 // the trailing NULL

TEST(P11KeyDer, WrappedRsaKeyIsTheFixedLayout)
{
    Der der;
    ASSERT_EQ(attrGetWrapValue(SmallRsaKey(), der), CKR_OK);
    // The stored modulus 00c1 must appear as 020200c1, with its leading zero kept, for the 54
    // content bytes to add up.
    EXPECT_EQ(der, Hex(kSmallRsaDer));
    // Read back: the components with leading zeros stripped, marked as unwrapped.
    Template back;
    // The last argument chooses the end the key is cut from; false reads from the front. The DER
    // carries its own lengths, so a private key is accepted in this form only.
    ASSERT_EQ(attrKeyFromUnwrap(der.data(), der.size(), CKK_RSA, back, CKO_PRIVATE_KEY, false), CKR_OK);
    EXPECT_EQ(Value(back, CKA_MODULUS), Hex("c1"));
    EXPECT_EQ(Value(back, CKA_PUBLIC_EXPONENT), Hex("010001"));
    EXPECT_EQ(Value(back, CKA_COEFFICIENT), Hex("03"));
    EXPECT_EQ(Value(back, CKA_SENSITIVE), Hex("00"));
    EXPECT_EQ(Value(back, CKA_EXTRACTABLE), Hex("01"));
    EXPECT_EQ(Value(back, CKA_LOCAL), Hex("00"));
    // Taking a private key from the end of the bytes is refused.
    EXPECT_EQ(attrKeyFromUnwrap(der.data(), der.size(), CKK_RSA, back, CKO_PRIVATE_KEY, true), CKR_WRAPPED_KEY_INVALID);
}

TEST(P11KeyDer, LengthsTakeTheFourFormsOnly)
{
    // The values sit on both sides of each step in the length encoding: 127 and 128, 255 and 256,
    // 65535 and 65536.
    for (size_t len : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
        SCOPED_TRACE(len);
        Der der;
        ASSERT_EQ(asn1EncodeOctetString(Bytes(len, 0x5a).data(), len, der), CKR_OK);
        // One tag byte plus the length field: one byte below 128, otherwise a count byte followed
        // by one, two or three length bytes.
        const size_t header = len < 128 ? 2 : len < 256 ? 3 : len < 65536 ? 4 : 5;
        ASSERT_EQ(der.size(), header + len);
        // In the long form the first byte is 0x80 plus the number of length bytes. For 256 the
        // header is 4 bytes, so this byte is 0x82.
        EXPECT_EQ(der[1], header == 2 ? len : 0x80 + (header - 2));
        Asn1Item item;
        ASSERT_EQ(asn1ReadOctetString(der.data(), der.size(), item), CKR_OK);
        EXPECT_EQ(item.contentLen, len);
        EXPECT_EQ(item.tlvLen, der.size());
        // One byte short: the reader never goes past what it was given.
        EXPECT_EQ(asn1ReadOctetString(der.data(), der.size() - 1, item), CKR_FUNCTION_FAILED);
    }
    Der tooLong;
    // 0x1000000 is the first length that no longer fits in three bytes. The content pointer is
    // null, so the refusal has to come before any copying.
    EXPECT_EQ(asn1EncodeSequence(nullptr, 0x1000000, tooLong), CKR_FUNCTION_FAILED);
    Asn1Item item;
    // In order: a length byte of 80 with no count, a length in four bytes although the value is 1,
    // an INTEGER tag, a SEQUENCE tag, and a long form whose length byte is missing.
    for (const char* bad : {"048001", "0484000000010a", "0201", "30020201", "0481"}) {
        SCOPED_TRACE(bad);
        const Bytes b = Hex(bad);
        EXPECT_EQ(asn1ReadOctetString(b.data(), b.size(), item), CKR_FUNCTION_FAILED);
    }
}

TEST(P11KeyDer, BrokenWrappedKeysAreRefused)
{
    const Bytes good = Hex(kSmallRsaDer);
    // Copies the good key and changes one byte, so each refusal can be traced to that byte.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // Offset 1 states 55 content bytes where 54 follow. Offset 13 lies in the object identifier,
    // which then no longer names rsaEncryption. Offset 25 is the length of the inner version: 0x1c
    // makes it take the 28 bytes left in the sequence, with none for the modulus. Offset 27 is the
    // tag of the modulus.
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"empty", {}},
        {"not a sequence", with(0, 0x31)},
        {"outer length past the end", with(1, 0x37)},
        {"dsa algorithm", with(13, 0x02)},
        {"key octets not a sequence", with(22, 0x31)},
        {"an integer longer than the sequence", with(25, 0x1c)},
        {"integer with another tag", with(27, 0x03)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttrNode> components;
        EXPECT_EQ(asn1DecodeRsaPrivateKey(c.der.data(), c.der.size(), components), CKR_FUNCTION_FAILED);
        // A failed decode hands back no components, not the ones read before the damage, so a
        // caller cannot build half a key.
        EXPECT_TRUE(components.empty());
    }
    // A key without every component cannot be wrapped.
    Template partial = SmallRsaKey();
    attrTemplateRemove(partial, CKA_EXPONENT_2);
    Der der;
    EXPECT_EQ(attrGetWrapValue(partial, der), CKR_FUNCTION_FAILED);
}

Template SecretTemplate(CK_ULONG keyType, long valueLen = -1)
{
    Template t;
    attrTemplateAdd(t, UlongAttribute(CKA_CLASS, CKO_SECRET_KEY));
    attrTemplateAdd(t, UlongAttribute(CKA_KEY_TYPE, keyType));
    // A negative length leaves CKA_VALUE_LEN out, while 0 puts it in with the value zero; the two
    // are different cases for the reader.
    if (valueLen >= 0) attrTemplateAdd(t, UlongAttribute(CKA_VALUE_LEN, CK_ULONG(valueLen)));
    return t;
}

TEST(P11KeyDer, SecretKeysTakeTheirLengthFromTheFrontOrTheEnd)
{
    Bytes bytes(40);
    // Each byte equals its index, so a key's first byte tells where it was cut: a key that starts
    // with 8 began at offset 8.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    auto range = [&](size_t from, size_t n) { return Bytes(bytes.begin() + from, bytes.begin() + from + n); };
    // From the end, the key starts at avail minus its length: 16 of 24 bytes start at 8. A generic
    // secret of length 0 takes all the bytes. Asking for too many gives
    // CKR_ATTRIBUTE_VALUE_INVALID for a generic secret, but CKR_WRAPPED_KEY_INVALID for AES and
    // DES3.
    struct Case {
        const char* name;
        CK_ULONG type;
        long valueLen;
        size_t avail;
        bool fromEnd;
        CK_RV rv;
        Bytes key;
    } cases[] = {
        {"generic 16 of 24", CKK_GENERIC_SECRET, 16, 24, false, CKR_OK, range(0, 16)},
        {"generic 16 of 24 from the end", CKK_GENERIC_SECRET, 16, 24, true, CKR_OK, range(8, 16)},
        {"generic, all bytes", CKK_GENERIC_SECRET, 0, 20, true, CKR_OK, range(0, 20)},
        {"generic longer than the bytes", CKK_GENERIC_SECRET, 21, 20, false, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"rc4 takes the length", CKK_RC4, -1, 7, false, CKR_OK, range(0, 7)},
        {"des 8", CKK_DES, -1, 16, true, CKR_OK, range(8, 8)},
        {"des3 24", CKK_DES3, -1, 32, false, CKR_OK, range(0, 24)},
        {"des3 short", CKK_DES3, -1, 16, false, CKR_WRAPPED_KEY_INVALID, {}},
        {"aes 32 from the end", CKK_AES, 32, 40, true, CKR_OK, range(8, 32)},
        {"aes without length", CKK_AES, -1, 32, false, CKR_TEMPLATE_INCOMPLETE, {}},
        {"aes 20", CKK_AES, 20, 32, false, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"aes 32 of 20", CKK_AES, 32, 20, true, CKR_WRAPPED_KEY_INVALID, {}},
        {"vendor 16", kCkkVendor16, -1, 16, false, CKR_OK, range(0, 16)},
        {"vendor 32 with length 16", kCkkVendor32, 16, 32, false, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"des2", CKK_DES2, -1, 16, false, CKR_WRAPPED_KEY_INVALID, {}},
        {"rsa as a secret", CKK_RSA, -1, 16, false, CKR_WRAPPED_KEY_INVALID, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Template t = SecretTemplate(c.type, c.valueLen);
        ASSERT_EQ(attrKeyFromUnwrap(bytes.data(), c.avail, c.type, t, CKO_SECRET_KEY, c.fromEnd), c.rv);
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(Value(t, CKA_VALUE), c.key);
        if (c.type == CKK_GENERIC_SECRET || c.type == CKK_RC4) {
            EXPECT_EQ(Ulong(t, CKA_VALUE_LEN), c.key.size());
        }
        // The bytes came from outside, so the key may not claim that it was never extractable or
        // always sensitive.
        EXPECT_EQ(Value(t, CKA_NEVER_EXTRACTABLE), Hex("00"));
        EXPECT_EQ(Value(t, CKA_ALWAYS_SENSITIVE), Hex("00"));
    }
    Template data;
    EXPECT_EQ(attrKeyFromUnwrap(bytes.data(), 16, 0, data, CKO_DATA, false), CKR_WRAPPED_KEY_INVALID);
}

TEST(P11KeyDer, WrapValuesOfSecretKeysAreTheirValues)
{
    const Bytes value = Hex("00112233445566778899aabbccddeeff");
    // DES2 and RC4 keys are refused even though they hold a value, and an AES key is refused when
    // it has none.
    struct Case {
        CK_ULONG type;
        bool withValue;
        CK_RV rv;
    } cases[] = {
        {CKK_AES, true, CKR_OK},          {CKK_GENERIC_SECRET, true, CKR_OK}, {CKK_DES3, true, CKR_OK},
        {kCkkVendor16, true, CKR_OK},     {CKK_DES2, true, CKR_KEY_NOT_WRAPPABLE},
        {CKK_AES, false, CKR_KEY_NOT_WRAPPABLE}, {CKK_RC4, true, CKR_KEY_NOT_WRAPPABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Template t = SecretTemplate(c.type);
        if (c.withValue) attrTemplateAdd(t, objNewAttribute(CKA_VALUE, value.data(), value.size()));
        Der out;
        ASSERT_EQ(attrGetWrapValue(t, out), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(out, value);
        }
    }
    Template ec;
    attrTemplateAdd(ec, UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY));
    attrTemplateAdd(ec, UlongAttribute(CKA_KEY_TYPE, CKK_EC));
    attrTemplateAdd(ec, objNewAttribute(CKA_VALUE, value.data(), value.size()));
    Der out;
    // An EC private key is refused although it has a CKA_VALUE; of the private keys here, just RSA
    // has a wrapped form.
    EXPECT_EQ(attrGetWrapValue(ec, out), CKR_KEY_NOT_WRAPPABLE);
}

TEST(P11KeyDer, Sha1DerivationHashesSharedDataThenTheSecret)
{
    // SHA-1("abc") of FIPS 180-2, split between shared data and Z.
    const Bytes abc = {'a', 'b', 'c'};
    const Bytes expected = Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
    uint8_t out[20];
    // Shared data "ab" comes first and the secret "c" second. Hashing them the other way round
    // would give the digest of "cab".
    ASSERT_EQ(ecdhSha1Kdf(abc.data(), 2, abc.data() + 2, 1, out), CKR_OK);
    EXPECT_EQ(Bytes(out, out + 20), expected);
    ASSERT_EQ(ecdhSha1Kdf(nullptr, 0, abc.data(), 3, out), CKR_OK);
    EXPECT_EQ(Bytes(out, out + 20), expected);
}

TEST(P11KeyDer, PeerPointsArriveRawOrInAnOctetString)
{
    Bytes p256(65, 0x11);
    p256[0] = 0x04;
    // 0x04 is the OCTET STRING tag here and 0x41 is 65, the point's length. The raw point starts
    // with 04 too, as the mark of an uncompressed point, so the first byte cannot tell the two
    // forms apart.
    Bytes der256 = {0x04, 0x41};
    der256.insert(der256.end(), p256.begin(), p256.end());
    Bytes p521(133, 0x22);
    p521[0] = 0x04;
    // 133 bytes are too many for the one-byte length, hence 81 followed by 0x85.
    Bytes der521 = {0x04, 0x81, 0x85};
    der521.insert(der521.end(), p521.begin(), p521.end());
    struct Case {
        const char* name;
        Bytes data;
        // Fixes the accepted size: a raw point has 1 + 2 * coordLen bytes, so 65 for 32 and 133
        // for 66.
        size_t coordLen;
        CK_RV rv;
    } cases[] = {
        {"p-256 raw", p256, 32, CKR_OK},
        {"p-256 der", der256, 32, CKR_OK},
        {"p-521 der", der521, 66, CKR_OK},
        {"p-521 raw", p521, 66, CKR_OK},
        {"p-256 point for p-384", p256, 48, CKR_MECHANISM_PARAM_INVALID},
        {"x and y only", Bytes(p256.begin() + 1, p256.end()), 32, CKR_MECHANISM_PARAM_INVALID},
        {"compressed", [&] { Bytes b = p256; b[0] = 0x02; return b; }(), 32, CKR_MECHANISM_PARAM_INVALID},
        {"der length off", [&] { Bytes b = der256; b[1] = 0x40; return b; }(), 32, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> xy;
        ASSERT_EQ(ecdhPeerPoint(c.data.data(), c.data.size(), c.coordLen, xy), c.rv);
        if (c.rv == CKR_OK) {
            // The result is x followed by y without the 04 mark, which is the tail of the input in
            // both forms.
            EXPECT_EQ(xy, Bytes(c.data.end() - 2 * c.coordLen, c.data.end()));
        }
    }
}

}  // namespace
