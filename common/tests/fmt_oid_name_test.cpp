// Object identifiers, the algorithm tables, and distinguished-name text, with
// OpenSSL's OID and X509_NAME code as the peer.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <random>
#include <string>

#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerName.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyOid.h"
#include "KySymm.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// The length is output only: n goes in as zero next to a real buffer and the call still succeeds.
// The buffer must therefore have KY_OID_DER_MAX bytes in advance.
Bytes OurOid(const std::string& text)
{
    uint8_t out[KY_OID_DER_MAX];
    uint32_t n = 0;
    EXPECT_EQ(KyDerEncodeOid(text.c_str(), out, &n), KY_OK) << text;
    return Bytes(out, out + n);
}

Bytes PeerOid(const std::string& text)
{
    // The last argument 1 restricts OpenSSL to dotted numbers, so a text can never be taken as an
    // algorithm name.
    ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
    EXPECT_NE(obj, nullptr) << text;
    unsigned char* der = nullptr;
    int n = i2d_ASN1_OBJECT(obj, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ASN1_OBJECT_free(obj);
    return out;
}

std::string DecodeText(const Bytes& tlv)
{
    // Zeroed so that the function still returns a valid, empty string if decoding fails.
    char text[80] = {};
    EXPECT_EQ(KyDerDecodeOid(tlv.data(), uint32_t(tlv.size()), text, sizeof text), KY_OK);
    return text;
}

TEST(KyDerOid, KnownEncodings)
{
    // The first two arcs share one number, 40 * 1 + 2 = 42 = 2A. Larger arcs are split into 7-bit
    // groups with the top bit marking continuation: 840 = 6 * 128 + 72 gives 86 48.
    EXPECT_EQ(ToHex(OurOid("1.2.840.113549")), "06062A864886F70D");
    EXPECT_EQ(DecodeText(FromHex("06062A864886F70D")), "1.2.840.113549");
    EXPECT_EQ(ToHex(OurOid("2.5.29.15")), "0603551D0F");
    EXPECT_EQ(ToHex(OurOid("1.2..840.")), "06032A8648");  // empty pieces are skipped
    // Under a first arc of 2 the second may exceed 39: 80 + 999 = 1079 = 8 * 128 + 55, which is 88
    // 37.
    EXPECT_EQ(ToHex(OurOid("2.999.3")), "0603883703");    // first subidentifier over 127
    EXPECT_EQ(DecodeText(FromHex("0603883703")), "2.999.3");
}

TEST(KyDerOid, AgreesWithOpenSslBothWays)
{
    // A fixed seed keeps the list the same between runs, so a failure can be repeated.
    std::mt19937 rng(99);
    // The last entry puts arcs on both sides of each length step: 127 fits one byte and 128 needs
    // two, 16383 fits two and 16384 needs three, and so on. 4294967295 is the largest arc
    // accepted.
    std::vector<std::string> oids = {"1.2.840.113549.1.1.11", "1.2.156.10197.1.501", "0.9.2342.19200300.100.1.25",
                                     "2.16.840.1.101.3.4.2.3", "1.3.6.1.4.1.4929.1.7", "2.5.4.97",
                                     "1.2.4294967295", "0.39.127.128.16383.16384.2097151.2097152.268435455.268435456"};
    for (int i = 0; i < 200; ++i) {
        std::string t = std::to_string(rng() % 3) + ".";
        // The second arc stays below 40, which is valid under each of the first arcs 0, 1 and 2.
        t += std::to_string(rng() % 40);
        int arcs = 1 + int(rng() % 6);
        // The random shift of 0 to 31 bits spreads the arcs over all sizes; without it nearly all
        // of them would need the longest encoding.
        for (int a = 0; a < arcs; ++a) t += "." + std::to_string(rng() >> (rng() % 32));
        // The encoder reads only a limited number of characters, so a longer text could not come
        // back unchanged.
        if (t.size() <= KY_OID_TEXT_MAX) oids.push_back(t);
    }
    for (const auto& t : oids) {
        Bytes ours = OurOid(t);
        EXPECT_EQ(ToHex(ours), ToHex(PeerOid(t))) << t;
        EXPECT_EQ(DecodeText(ours), t);
    }
}

TEST(KyDerOid, RefusedTexts)
{
    uint8_t out[KY_OID_DER_MAX];
    uint32_t n = 0;
    // Besides stray characters, these cover a single arc, a first arc above 2, a second arc above
    // 39 under 1, and 4294967296, which is one more than 32 bits can hold.
    for (const char* bad : {"1", "", "1.2.x", "1.2.3a", "1.-2", "3.1", "1.40", "1.2.4294967296", "1.2. 3"}) {
        EXPECT_EQ(KyDerEncodeOid(bad, out, &n), KYR_BAD_DATA) << bad;
    }
    // Only the first 63 characters count: a text cut inside an arc still encodes.
    std::string longText = "1.2";
    while (longText.size() < 100) longText += ".1";
    // 63 characters are "1.2" followed by thirty ".1" pieces, 3 + 30 * 2, and exactly that prefix
    // is expected back.
    ASSERT_EQ(KyDerEncodeOid(longText.c_str(), out, &n), KY_OK);
    EXPECT_EQ(DecodeText(Bytes(out, out + n)), longText.substr(0, 63));
    EXPECT_EQ(KyDerEncodeOid(nullptr, out, &n), KYR_BAD_PARAM);
}

TEST(KyDerOid, RefusedDer)
{
    char text[64];
    // In order: a long-form length where the short form would do, a wrong tag, a length beyond the
    // input, a last arc whose continuation bit promises another byte, no content, and an arc of
    // five bytes that never ends.
    for (const char* hex : {"06 81 03 2A 86 48", "04 03 2A 86 48", "06 04 2A 86 48", "06 02 2A 86",
                            "06 00", "06 06 2A 90 90 90 90 90"}) {
        Bytes der = FromHex(hex);
        EXPECT_EQ(KyDerDecodeOid(der.data(), uint32_t(der.size()), text, sizeof text), KYR_BAD_DATA) << hex;
    }
    // Output is cut to the buffer.
    Bytes der = FromHex("06062A864886F70D");
    // Six bytes hold five characters and the terminator. Cutting still counts as success here,
    // unlike KyCertNameToText, which reports a buffer that is too small.
    ASSERT_EQ(KyDerDecodeOid(der.data(), uint32_t(der.size()), text, 6), KY_OK);
    EXPECT_STREQ(text, "1.2.8");
}

// The result owns the node. Calls such as OidNode(x).get() work because the temporary lives until
// the end of the full expression, so the raw pointer must not be kept beyond it.
KyBerNodePtr OidNode(const char* text)
{
    KyBerNode* n = nullptr;
    EXPECT_EQ(KyDerNewOid(text, &n), KY_OK);
    return KyBerNodePtr(n);
}

TEST(KyDerOidTables, AlgorithmsCiphersCurves)
{
    // cls is a key family (1 for RSA, 2 for SM2, 3 for elliptic curves in general) or the curve's
    // own number when the OID names a curve. A zero means that the OID says nothing about that
    // part, as with a plain digest.
    struct AlgCase {
        const char* oid;
        uint32_t cls, hash;
    } algs[] = {
        {"1.2.840.113549.1.1.1", 1, 0},
        {"1.2.840.10045.2.1", 3, 0},
        {"1.2.840.10045.4.3.2", 3, KY_HASH_SHA256},
        {"1.3.132.0.10", KY_CURVE_SECP256K1, 0},
        {"1.3.132.0.35", KY_CURVE_P521, 0},
        {"1.2.156.10197.1.501", 2, KY_HASH_SM3},
        {"1.6.840.113549.1.1.5", 244, KY_HASH_SHA1},
        {"2.16.840.1.101.3.4.2.1", 0, KY_HASH_SHA256},
    };
    for (const auto& a : algs) {
        // 99 is not an expected value in the table, so an expected zero proves that the output was
        // really written.
        uint32_t cls = 99, hash = 99;
        ASSERT_EQ(KyDerOidToAlg(OidNode(a.oid).get(), &cls, &hash), KY_OK) << a.oid;
        EXPECT_EQ(cls, a.cls) << a.oid;
        EXPECT_EQ(hash, a.hash) << a.oid;
    }
    uint32_t cls, hash, symm, mode;
    EXPECT_EQ(KyDerOidToAlg(OidNode("1.2.3.4").get(), &cls, &hash), KYR_BAD_DATA);
    ASSERT_EQ(KyDerOidToCipher(OidNode("1.2.840.113549.1.12.1.3").get(), &hash, &symm, &mode), KY_OK);
    EXPECT_EQ(hash, KY_HASH_SHA1);
    EXPECT_EQ(symm, KY_SYMM_3DES_3KEY);
    // This is a password-based scheme with triple DES in CBC, reported as mode 1. The AES-256
    // identifier below is the ECB one and gives mode 0.
    EXPECT_EQ(mode, 1u);
    ASSERT_EQ(KyDerOidToCipher(OidNode("2.16.840.1.101.3.4.1.41").get(), &hash, &symm, &mode), KY_OK);
    EXPECT_EQ(symm, KY_SYMM_AES256);
    EXPECT_EQ(mode, 0u);
    // The RSA identifier is known to KyDerOidToAlg, but the cipher lookup must not accept it.
    EXPECT_EQ(KyDerOidToCipher(OidNode("1.2.840.113549.1.1.1").get(), &hash, &symm, &mode), KYR_BAD_DATA);

    char text[KY_OID_TEXT_MAX + 1];
    const std::pair<uint32_t, int> curves[] = {
        {KY_CURVE_P192, NID_X9_62_prime192v1}, {KY_CURVE_P224, NID_secp224r1},
        {KY_CURVE_P256, NID_X9_62_prime256v1}, {KY_CURVE_P384, NID_secp384r1},
        {KY_CURVE_P521, NID_secp521r1},        {KY_CURVE_SECP192K1, NID_secp192k1},
        {KY_CURVE_SECP224K1, NID_secp224k1},   {KY_CURVE_SECP256K1, NID_secp256k1},
    };
    for (const auto& c : curves) {
        ASSERT_EQ(KyDerCurveOid(c.first, text), KY_OK);
        char peer[80];
        // The final 1 asks for dotted numbers instead of OpenSSL's name for the curve.
        OBJ_obj2txt(peer, sizeof peer, OBJ_nid2obj(c.second), 1);
        EXPECT_STREQ(text, peer);
        // Feeds the text back through the algorithm lookup, so the two directions must agree on
        // each curve's number.
        ASSERT_EQ(KyDerOidToAlg(OidNode(text).get(), &cls, &hash), KY_OK);
        EXPECT_EQ(cls, c.first);
    }
    EXPECT_EQ(KyDerCurveOid(KY_CURVE_SM2, text), KYR_BAD_PARAM);
    EXPECT_EQ(KyDerCurveOid(262, text), KYR_BAD_PARAM);
}

// ---- names ----

Bytes PeerName(const std::vector<std::pair<const char*, std::string>>& entries)
{
    // Entries are appended in the given order, each in a relative name of its own (set 0), and a
    // length of -1 makes OpenSSL measure the string.
    X509_NAME* name = X509_NAME_new();
    for (const auto& e : entries) {
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, e.first, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(e.second.c_str()),
                                             -1, -1, 0),
                  1)
            << e.first;
    }
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(name);
    return out;
}

std::string NameText(const Bytes& der)
{
    uint32_t size = 0;
    // The first call only asks for the size. Failure and a name with nothing to print become the
    // marker texts "<bad>" and "<empty>", so callers can compare plain strings.
    if (KyCertNameToText(der.data(), uint32_t(der.size()), nullptr, &size) != KY_OK) return "<bad>";
    if (size == 0) return "<empty>";
    std::string out(size, '\0');
    EXPECT_EQ(KyCertNameToText(der.data(), uint32_t(der.size()), &out[0], &size), KY_OK);
    // The reported size includes the terminator, which is dropped here.
    out.resize(size - 1);
    return out;
}

Bytes NameDer(const char* text)
{
    // Sizes first and then fills, like the other helpers. An empty result is still two bytes, 30
    // 00.
    uint32_t size = 0;
    EXPECT_EQ(KyCertNameFromText(text, nullptr, &size), KY_OK) << text;
    Bytes out(size);
    EXPECT_EQ(KyCertNameFromText(text, out.data(), &size), KY_OK) << text;
    return out;
}

TEST(KyCertNameToText, OpenSslNames)
{
    // The printed labels are the library's own: emailAddress becomes E, and below ST becomes S and
    // GN becomes G. A type without a label is printed as OID. and its numbers.
    EXPECT_EQ(NameText(PeerName({{"C", "CN"}, {"O", "Org"}, {"CN", "Zhang San"}, {"emailAddress", "z@x.cn"}})),
              "C=CN,O=Org,CN=Zhang San,E=z@x.cn");
    EXPECT_EQ(NameText(PeerName({{"2.5.4.97", "VATDE-1"}, {"DC", "example"}, {"ST", "Bay"}, {"GN", "Ann"}})),
              "OID.2.5.4.97=VATDE-1,DC=example,S=Bay,G=Ann");
    // BMPString and UTF-8 values both come out as UTF-8.
    EXPECT_EQ(NameText(PeerName({{"CN", "\xE4\xB8\xAD\xE6\x96\x87"}})), "CN=\xE4\xB8\xAD\xE6\x96\x87");
    // BMPString uses two bytes per character, so three bytes cannot be valid. The next line has
    // only 4E 2D, one character, which is E4 B8 AD in UTF-8.
    EXPECT_EQ(NameText(FromHex("30 0E 31 0C 30 0A 06 03 55 04 03 1E 03 4E 2D 41")), "<bad>");  // odd BMPString
    EXPECT_EQ(NameText(FromHex("30 0D 31 0B 30 09 06 03 55 04 03 1E 02 4E 2D")), "CN=\xE4\xB8\xAD");
    // Commas and equals signs inside values are not escaped.
    EXPECT_EQ(NameText(PeerName({{"O", "A, B=C"}})), "O=A, B=C");
}

TEST(KyCertNameToText, EmptyValuesAndBadShapes)
{
    // CN with an empty UTF8String, then O=x.
    EXPECT_EQ(NameText(FromHex("30 0B 31 09 30 07 06 03 55 04 03 0C 00")), "<empty>");
    // An attribute with an empty value is left out together with its separator, so the text does
    // not begin with a comma.
    EXPECT_EQ(NameText(FromHex("30 17 31 09 30 07 06 03 55 04 03 0C 00 31 0A 30 08 06 03 55 04 0A 0C 01 78")),
              "O=x");
    uint32_t size = 0;
    // These cover an empty Name, a wrong outer tag, a SEQUENCE where a SET belongs, an attribute
    // without a value, a value that is not a character string, and an extra element after the
    // value.
    for (const char* hex : {"30 00", "31 00", "30 02 30 00", "30 07 31 05 30 03 06 01 55",
                            "30 0B 31 09 30 07 06 03 55 04 03 04 00",
                            "30 0E 31 0C 30 0A 06 03 55 04 03 0C 01 41 05 00"}) {
        Bytes der = FromHex(hex);
        EXPECT_EQ(KyCertNameToText(der.data(), uint32_t(der.size()), nullptr, &size), KYR_BAD_DATA) << hex;
    }
    EXPECT_EQ(KyCertNameToText(nullptr, 3, nullptr, &size), KYR_BAD_PARAM);
    Bytes der = PeerName({{"CN", "abc"}});
    char small[4];
    size = sizeof small;
    EXPECT_EQ(KyCertNameToText(der.data(), uint32_t(der.size()), small, &size), KYR_BUFFER_TOO_SMALL);
    // "CN=abc" is six characters plus the terminator. The needed size is reported on failure too,
    // so a caller can allocate and try again.
    EXPECT_EQ(size, 7u);
}

TEST(KyCertNameFromText, ItemsTypesAndOpenSslReading)
{
    Bytes der = NameDer("CN=Test User,C=CN");
    // d2i_X509_NAME moves the pointer it is given, so it gets a copy and der stays usable for the
    // last check.
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(der.size()));
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    // Both entries belong to name and are not freed on their own; they must not be used after
    // X509_NAME_free.
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(name, 0);
    X509_NAME_ENTRY* c = X509_NAME_get_entry(name, 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(c)), NID_countryName);
    // The country is written as a PrintableString, while the common name above is UTF8String.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(c)), V_ASN1_PRINTABLESTRING);
    // One RDN per item.
    EXPECT_NE(X509_NAME_ENTRY_set(cn), X509_NAME_ENTRY_set(c));
    X509_NAME_free(name);
    EXPECT_EQ(NameText(der), "CN=Test User,C=CN");
}

TEST(KyCertNameFromText, NameRules)
{
    // Spaces before an item are skipped, but those before a comma stay in the value. Unknown names
    // are passed over and the reading goes on, whereas a piece without an equals sign stops it
    // with the earlier items kept.
    struct Case {
        const char* text;
        const char* back;  // NameToText of the result
    } cases[] = {
        {"oid.2.5.4.3=x", "CN=x"},                 // the prefix is not
        {"e=a@b,dc=com", "E=a@b,DC=com"},
        {"CN=a, O=b", "CN=a,O=b"},                 // the item after ", " is kept
        {"CN=a,  OU=b ,L=c", "CN=a,OU=b ,L=c"},
        {"commonName=a,ST=b,streetAddress=c,GN=d", "CN=a,S=b,STREET=c,G=d"},
        {"CN=a,junk,O=b", "CN=a"},                 // a piece without "=" ends the text
        {"CN=a,Unknown=z,O=b", "CN=a,O=b"},
    };
    // The comparison goes through DER and back, so long or alternative names return as the short
    // labels. Lower-case e and dc are accepted although cn is not, so case handling depends on the
    // name.
    for (const auto& c : cases) EXPECT_EQ(NameText(NameDer(c.text)), c.back) << c.text;
    // Names are case-sensitive: a lower-case cn alone leaves an empty Name.
    EXPECT_EQ(ToHex(NameDer("cn=x")), "3000");
    // Empty text is a success and gives an empty Name, although KyCertNameToText refuses those
    // same two bytes.
    EXPECT_EQ(ToHex(NameDer("")), "3000");
    uint32_t size = 0;
    // Unlike an unknown name, a malformed number after OID. makes the whole call fail.
    EXPECT_EQ(KyCertNameFromText("OID.2.5.x.3=a", nullptr, &size), KYR_BAD_DATA);
    EXPECT_EQ(KyCertNameFromText(nullptr, nullptr, &size), KYR_BAD_PARAM);
}

} // namespace
