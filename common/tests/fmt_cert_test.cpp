// X.509 parsing against certificates OpenSSL made, and certificates and
// PKCS#10 requests we build, checked by the openssl command.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "KyBer.h"
#include "KyCert.h"
#include "KyCertKeyUsage.h"
#include "KyDerBuild.h"
#include "KyDerName.h"
#include "KyHash.h"
#include "KyP10.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::FromHex;
using fmt::ToHex;

// The key under test in two forms: pkey for OpenSSL to sign with and blob for the library's calls.
// The struct owns pkey and frees it in the destructor, so pass a Key by reference; a copy would
// free the same pkey twice.
struct Key {
    uint32_t type;
    EVP_PKEY* pkey;
    KyKeyBlob blob;
    // rsaBytes is the modulus length in bytes, so the default 256 is the source of the 256-byte
    // signature the parse test expects. Elliptic curve keys are made with the same default.
    explicit Key(uint32_t t, uint32_t rsaBytes = 256) : type(t)
    {
        pkey = fmt::NewPeerKey(t, rsaBytes);
        EXPECT_NE(pkey, nullptr);
        blob = fmt::BlobOf(pkey, t);
    }
    ~Key() { EVP_PKEY_free(pkey); }
    // KyCertGenSelfSigned takes no hash argument, so a signature made for it has to use the digest
    // picked here: SM3 for SM2 keys and SHA-256 for the rest, P-384 and P-521 included.
    const EVP_MD* Md() const { return type == KY_KEYTYPE_SM2 ? EVP_sm3() : EVP_sha256(); }
};

// A certificate made by OpenSSL: subject key, issuer key, keyUsage.
Bytes PeerCert(const Key& subject, const Key& issuer, const EVP_MD* md, const char* keyUsage = "digitalSignature")
{
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means v3, the version that may carry extensions. It
    // encodes as A0 03 02 01 02, the bytes MalformedCertificates looks for.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234567);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Subject"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Issuer"), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, subject.pkey);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // X509_sign_ctx signs with the context as prepared here for the issuer's key type, whereas
    // X509_sign would set up one of its own.
    EVP_MD_CTX* ctx = fmt::NewSignContext(issuer.pkey, issuer.type);
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, issuer.pkey), 1);
    EXPECT_GT(X509_sign_ctx(cert, ctx), 0);
    fmt::FreeSignContext(ctx);
    unsigned char* p = nullptr;
    // With p null, i2d_X509 allocates the buffer and points p at it.
    int derLen = i2d_X509(cert, &p);
    Bytes der = fmt::Der(derLen, p);
    X509_free(cert);
    return der;
}

// Returns the whole TLV, tag and length included, as OpenSSL encodes it: 0 is the issuer, 1 the
// subject, 2 the serial. The parser's fields are compared with it directly, so they too must start
// at the tag.
Bytes PeerField(const Bytes& certDer, int which)
{
    // d2i_X509 moves the pointer it is given past the certificate, so it gets a local one.
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, long(certDer.size()));
    unsigned char* out = nullptr;
    int n = 0;
    if (which == 0) n = i2d_X509_NAME(X509_get_issuer_name(cert), &out);
    if (which == 1) n = i2d_X509_NAME(X509_get_subject_name(cert), &out);
    if (which == 2) n = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &out);
    X509_free(cert);
    return fmt::Der(n, out);
}

TEST(KyCertParse, FieldsOfAnOpenSslCertificate)
{
    fmt::StartCommon();
    Key ca(KY_KEYTYPE_RSA), subject(KY_CURVE_P256), other(KY_KEYTYPE_RSA);
    // The critical flag puts a BOOLEAN between the extension's OID and its OCTET STRING, which
    // KyCertGetKeyUsage must step over. Certificates made with the default argument lack it.
    Bytes der = PeerCert(subject, ca, EVP_sha256(), "critical,keyEncipherment,digitalSignature");
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    // depth is an input and must be set after the record is cleared. At 2 both the signature and
    // the extensions are filled in, while at 0 those fields are left untouched.
    info.depth = 2;
    ASSERT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &ca.blob, 0, &info), KY_OK);
    EXPECT_EQ(ToHex(info.issuer, info.issuerLen), ToHex(PeerField(der, 0)));
    EXPECT_EQ(ToHex(info.subject, info.subjectLen), ToHex(PeerField(der, 1)));
    EXPECT_EQ(ToHex(info.serial, info.serialLen), ToHex(PeerField(der, 2)));
    EXPECT_TRUE(fmt::SameBlob(info.publicKey, fmt::PublicPart(subject.blob)));
    EXPECT_EQ(info.signatureKeyType, 1u);
    EXPECT_EQ(info.signatureHashAlgId, KY_HASH_SHA256);
    EXPECT_EQ(info.signatureLen, 256u);
    ASSERT_NE(info.extensions, nullptr);
    // The extensions pointer starts at the outer [3] tag of the TBS, not at the SEQUENCE inside,
    // and KyCertGetKeyUsage takes it in that form.
    EXPECT_EQ(info.extensions[0], 0xA3);
    uint32_t bits = 0;
    ASSERT_EQ(KyCertGetKeyUsage(info.extensions, info.extensionsLen, &bits), KY_OK);
    EXPECT_EQ(bits, KY_KU_DIGITAL_SIGNATURE | KY_KU_KEY_ENCIPHERMENT);
    uint8_t serial[8];
    uint32_t n = sizeof serial;
    // The input is the INTEGER with its header, the output the content alone: 02 04 01 23 45 67
    // gives the four bytes 01 23 45 67.
    ASSERT_EQ(KyCertGetSerial(info.serial, info.serialLen, serial, &n), KY_OK);
    EXPECT_EQ(ToHex(serial, n), "01234567");
    char name[128];
    // The length is the capacity on entry and the used size on return, so it is set again before
    // it serves another buffer.
    n = sizeof name;
    ASSERT_EQ(KyCertNameToText(info.subject, info.subjectLen, name, &n), KY_OK);
    EXPECT_STREQ(name, "CN=Subject");

    // The other key is RSA of the same size, so the signature has the right form and fails on its
    // value alone.
    EXPECT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &other.blob, 0, &info), KYR_VERIFY_FAILED);
    // The record is filled before the check, and the check's code returned.
    der[der.size() - 5] ^= 1;
    // The flipped bit lies in the signature, which ends the certificate. The DER structure stays
    // whole, so the failure comes from the check and not from parsing.
    EXPECT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &ca.blob, 0, &info), KYR_VERIFY_FAILED);
}

TEST(KyCertParse, EcdsaSignaturesAndTheIssuerKeyType)
{
    fmt::StartCommon();
    Key rsa(KY_KEYTYPE_RSA);
    for (uint32_t caType : {KY_CURVE_P256, KY_CURVE_P384, KY_CURVE_P521, KY_CURVE_SECP256K1}) {
        Key ca(caType);
        // P-521 is paired with SHA-512 and the other curves with SHA-256, so P-384 shows that the
        // hash need not match the curve's size.
        Bytes der = PeerCert(rsa, ca, caType == KY_CURVE_P521 ? EVP_sha512() : EVP_sha256());
        KyCertInfo info;
        memset(&info, 0, sizeof info);
        info.depth = 2;
        ASSERT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &ca.blob, 0, &info), KY_OK) << caType;
        EXPECT_EQ(info.signatureKeyType, caType);
        // Knowing the curve, the parser turns the DER signature into r || s with each half padded
        // to keyLen. For P-256 that is 2 * 32 = 64 bytes, even when r or s has leading zero bytes.
        EXPECT_EQ(info.signatureLen, 2 * ca.blob.keyLen);
        // Without an issuer key the curve is unknown: r || s at natural length.
        ASSERT_EQ(KyCertParse(der.data(), uint32_t(der.size()), nullptr, 0, &info), KY_OK);
        EXPECT_EQ(info.signatureKeyType, 3u);
        // Leading zeros may be gone, so the length can fall short of twice keyLen. It must still
        // be even, so that the two halves can be split in the middle: with r of 31 bytes and s of
        // 32, the total cannot be 63.
        EXPECT_LE(info.signatureLen, 2 * ca.blob.keyLen);
        EXPECT_EQ(info.signatureLen % 2, 0u);
        // An RSA issuer key: the signature is taken as it stands; its length is not the modulus.
        EXPECT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &rsa.blob, 0, &info), KYR_BAD_PARAM);
        // The record is filled although the call was refused. The reported type follows the issuer
        // key passed in, and the signature still begins with 0x30, the SEQUENCE around r and s.
        EXPECT_EQ(info.signatureKeyType, 1u);
        EXPECT_EQ(info.signature[0], 0x30);
    }
    Key sm2(KY_KEYTYPE_SM2);
    Bytes der = PeerCert(sm2, sm2, EVP_sm3());
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    // The fourth argument affects how an SM2 signature is checked: this certificate passes with 1
    // and fails with 0. depth is 0 here, so verification does not depend on asking for the
    // signature field.
    EXPECT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &sm2.blob, 1, &info), KY_OK);
    EXPECT_EQ(info.publicKey.keyType, 2u);
    EXPECT_EQ(KyCertParse(der.data(), uint32_t(der.size()), &sm2.blob, 0, &info), KYR_VERIFY_FAILED);
}

TEST(KyCertParse, DepthZeroLeavesTheOptionalFieldsAlone)
{
    fmt::StartCommon();
    Key ca(KY_CURVE_P256);
    Bytes der = PeerCert(ca, ca, EVP_sha256());
    KyCertInfo info;
    // A fill of 0x5A tells a field left alone from one that was set to zero. depth is set after
    // it, as it would otherwise read 0x5A5A5A5A.
    memset(&info, 0x5A, sizeof info);
    info.depth = 0;
    ASSERT_EQ(KyCertParse(der.data(), uint32_t(der.size()), nullptr, 0, &info), KY_OK);
    EXPECT_EQ(info.extensionsLen, 0x5A5A5A5Au);
    EXPECT_EQ(info.signatureLen, 0x5A5A5A5Au);
    EXPECT_EQ(info.signature[0], 0x5A);
    // The subject is among the fields filled at depth 0, so its length no longer holds the fill
    // pattern.
    EXPECT_EQ(info.subjectLen, PeerField(der, 1).size());
}

// The certificate with a TLV put in front of the extensions of its TBS.
Bytes InsertBeforeExtensions(const Bytes& cert, const Bytes& tlv)
{
    // Takes the certificate apart and builds it anew with the extra TLV. The old signature is kept
    // although the TBS has changed, so the result can be parsed only without an issuer key.
    KyBerNodePtr tree;
    EXPECT_EQ(KyDerDecodeTree(cert.data(), uint32_t(cert.size()), tree), KY_OK);
    KyBerNode* tbs = tree->child;
    KyBerNode* newTbs = nullptr;
    KyDerNewSequence(&newTbs);
    for (KyBerNode* c = tbs->child; c; c = c->next) {
        // 0xA3 is the constructed [3] tag that wraps the extensions. A TBS without it would come
        // out with nothing inserted.
        if (c->tag == 0xA3) {
            KyBerNode* extra = nullptr;
            KyBerDecode(tlv.data(), uint32_t(tlv.size()), &extra);
            KyDerAppend(newTbs, &extra);
        }
        // Each child goes in as a fresh copy, encoded and decoded again, so the source tree that
        // this loop walks stays as it was.
        Bytes part;
        KyDerEncodeToVector(c, part);
        KyBerNode* copy = nullptr;
        KyBerDecode(part.data(), uint32_t(part.size()), &copy);
        KyDerAppend(newTbs, &copy);
    }
    KyBerNode* cert2 = nullptr;
    KyDerNewSequence(&cert2);
    KyBerNodePtr owner(cert2);
    KyDerAppend(cert2, &newTbs);
    // The signature algorithm and the signature value follow the TBS unchanged.
    for (KyBerNode* c = tbs->next; c; c = c->next) {
        Bytes part;
        KyDerEncodeToVector(c, part);
        KyBerNode* copy = nullptr;
        KyBerDecode(part.data(), uint32_t(part.size()), &copy);
        KyDerAppend(cert2, &copy);
    }
    Bytes out;
    EXPECT_EQ(KyDerEncodeToVector(cert2, out), KY_OK);
    return out;
}

TEST(KyCertParse, IssuerUniqueIdHidesTheExtensions)
{
    fmt::StartCommon();
    Key ca(KY_CURVE_P256);
    // The inserted bytes are a [1] field of two content bytes: no unused bits, then AA. X.509
    // places the issuer's unique ID there, ahead of the extensions.
    Bytes der = InsertBeforeExtensions(PeerCert(ca, ca, EVP_sha256()), FromHex("81 02 00 AA"));
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    info.depth = 1;
    ASSERT_EQ(KyCertParse(der.data(), uint32_t(der.size()), nullptr, 0, &info), KY_OK);
    // Parsing succeeds although the [3] field is still in the TBS. The caller just sees a
    // certificate with no extensions.
    EXPECT_EQ(info.extensions, nullptr);
    EXPECT_EQ(info.extensionsLen, 0u);
}

TEST(KyCertParse, MalformedCertificates)
{
    fmt::StartCommon();
    Key ca(KY_CURVE_P256);
    Bytes good = PeerCert(ca, ca, EVP_sha256());
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    info.depth = 2;
    // Every truncation is refused; none reads past the end.
    for (size_t n = 1; n < good.size(); n += 7) {
        // The heap block ends exactly where the input does, so a memory checker can notice a read
        // too far. A prefix inside the full certificate would hide it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
        memcpy(exact.get(), good.data(), n);
        EXPECT_NE(KyCertParse(exact.get(), uint32_t(n), nullptr, 0, &info), KY_OK) << n;
    }
    // The lengths in these inputs add up, so the refusal has to come from the certificate's
    // structure: an empty SEQUENCE, two empty parts with no signature, and three parts whose BIT
    // STRING lacks even its unused-bits byte.
    const Bytes shapes[] = {
        FromHex("30 00"),
        FromHex("30 04 30 00 30 00"),
        FromHex("30 06 30 00 30 00 03 00"),
    };
    for (const auto& b : shapes)
        EXPECT_EQ(KyCertParse(b.data(), uint32_t(b.size()), nullptr, 0, &info), KYR_BAD_DATA) << ToHex(b);
    // A version [0] that holds no INTEGER.
    std::string hex = ToHex(good);
    // A0 03 holds the version INTEGER 02 01 02. Changing its tag from 02 to 04 keeps the lengths
    // right, so only the type of the inner element is wrong.
    size_t at = hex.find("A003020102");
    ASSERT_NE(at, std::string::npos);
    hex.replace(at, 10, "A003040102");
    Bytes noInteger = FromHex(hex);
    EXPECT_EQ(KyCertParse(noInteger.data(), uint32_t(noInteger.size()), nullptr, 0, &info), KYR_BAD_DATA);
    // Null pointers give a parameter error, kept apart from the data error for bytes that do not
    // parse.
    EXPECT_EQ(KyCertParse(nullptr, 3, nullptr, 0, &info), KYR_BAD_PARAM);
    EXPECT_EQ(KyCertParse(good.data(), uint32_t(good.size()), nullptr, 0, nullptr), KYR_BAD_PARAM);
}

// Validity DER of two time TLVs given as tag and text.
Bytes Validity(uint8_t tag1, const std::string& t1, uint8_t tag2, const std::string& t2)
{
    // Lengths are written as single bytes, so the texts must be short enough for the whole content
    // to stay below 128 bytes.
    Bytes v;
    for (auto [tag, text] : {std::make_pair(tag1, t1), std::make_pair(tag2, t2)}) {
        v.push_back(tag);
        v.push_back(uint8_t(text.size()));
        v.insert(v.end(), text.begin(), text.end());
    }
    // The size is taken before the header goes in, so it counts the content alone. Two
    // 13-character times make 2 * (2 + 13) = 30 bytes and the header 30 1E.
    v.insert(v.begin(), {0x30, uint8_t(v.size())});
    return v;
}

// Works out the expected local time with the C library as a second opinion: timegm reads the
// fields as UTC and localtime_r applies the current TZ. struct tm counts years from 1900 and
// months from 0.
std::string LocalDigits(int y, int mo, int d, int h, int mi, int s)
{
    struct tm utc = {};
    utc.tm_year = y - 1900;
    utc.tm_mon = mo - 1;
    utc.tm_mday = d;
    utc.tm_hour = h;
    utc.tm_min = mi;
    utc.tm_sec = s;
    time_t t = timegm(&utc);
    struct tm local;
    localtime_r(&t, &local);
    char out[32];
    snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return out;
}

TEST(KyCertGetValidityText, CenturiesFormsAndLocalTime)
{
    // A zone east of UTC without a zone database: local = UTC + 9 h.
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so -9
    // means nine hours ahead. tzset must follow, as localtime_r need not look at TZ again by
    // itself.
    setenv("TZ", "KYT-9", 1);
    tzset();
    // The two years sit on either side of the UTCTime century split: 49 is read as 2049 and 50 as
    // 1950. The end thus lies before the start, which the function accepts.
    Bytes v = Validity(0x17, "491231235959Z", 0x17, "500101000000Z");
    // Fourteen digits and the terminating zero make 15 bytes.
    char before[15], after[15];
    uint32_t nb = sizeof before, na = sizeof after;
    ASSERT_EQ(KyCertGetValidityText(v.data(), uint32_t(v.size()), before, &nb, after, &na), KY_OK);
    // Nine hours on from 23:59:59 on 31 December 2049 is 08:59:59 on 1 January 2050, so the shift
    // carries through day, month and year.
    EXPECT_STREQ(before, "20500101085959");
    EXPECT_EQ(std::string(before), LocalDigits(2049, 12, 31, 23, 59, 59));
    EXPECT_STREQ(after, "19500101090000");
    EXPECT_EQ(nb, 15u);

    // The first time has no seconds and gets 00: 03:04 UTC becomes 12:04:00. The second has tag
    // 0x18, GeneralizedTime, with a four-digit year that needs no century rule. Both sizes still
    // hold 15 from the call before.
    v = Validity(0x17, "2001020304Z", 0x18, "20610708091011Z");
    ASSERT_EQ(KyCertGetValidityText(v.data(), uint32_t(v.size()), before, &nb, after, &na), KY_OK);
    EXPECT_STREQ(before, "20200102120400");  // minutes-only UTCTime
    EXPECT_STREQ(after, "20610708181011");
    // Only the asked value, with a size query.
    uint32_t size = 0;
    // A value whose buffer and size are both null is skipped. A null buffer with a size pointer
    // gets the needed size back.
    ASSERT_EQ(KyCertGetValidityText(v.data(), uint32_t(v.size()), nullptr, nullptr, nullptr, &size), KY_OK);
    EXPECT_EQ(size, 15u);
    // Ten bytes cannot hold the text, so the call is refused and writes the needed 15 over the
    // capacity.
    size = 10;
    EXPECT_EQ(KyCertGetValidityText(v.data(), uint32_t(v.size()), nullptr, nullptr, after, &size),
              KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 15u);

    // In order: no closing Z, eleven digits where ten or twelve are expected, a two-digit year
    // under the GeneralizedTime tag, a letter among the digits, and a tag that is no time type.
    // The end time is valid in each and is not asked for.
    const Bytes bad[] = {
        Validity(0x17, "4912312359590", 0x17, "500101000000Z"), Validity(0x17, "49123123595Z", 0x17, "500101000000Z"),
        Validity(0x18, "491231235959Z", 0x17, "500101000000Z"), Validity(0x17, "49123123A959Z", 0x17, "500101000000Z"),
        Validity(0x04, "491231235959Z", 0x17, "500101000000Z"),
    };
    for (const auto& b : bad)
        EXPECT_EQ(KyCertGetValidityText(b.data(), uint32_t(b.size()), before, &nb, nullptr, nullptr), KYR_BAD_DATA)
            << ToHex(b);
    // TZ belongs to the whole process, so it is put back for the tests that follow. An empty value
    // is treated like an unset one.
    if (saved.empty()) unsetenv("TZ");
    else setenv("TZ", saved.c_str(), 1);
    tzset();
}

TEST(KyCertGetSerial, ContentAsStored)
{
    // The leading 00 keeps the number positive in DER, and it is returned as part of the content
    // instead of being stripped.
    Bytes der = FromHex("02 03 00 80 01");
    uint8_t out[4];
    uint32_t n = sizeof out;
    ASSERT_EQ(KyCertGetSerial(der.data(), 5, out, &n), KY_OK);
    EXPECT_EQ(ToHex(out, n), "008001");
    // In order: an INTEGER with no content, an OCTET STRING tag, an INTEGER with the constructed
    // bit set, and a length of 2 with one byte left.
    for (const char* bad : {"02 00", "04 01 01", "22 03 02 01 01", "02 02 01"}) {
        Bytes b = FromHex(bad);
        n = sizeof out;
        EXPECT_EQ(KyCertGetSerial(b.data(), uint32_t(b.size()), out, &n), KYR_BAD_DATA) << bad;
    }
}

// ---- building ----

Bytes NameOf(const char* text)
{
    // The first call, with a null buffer, reports the size, and the second fills a buffer of that
    // size.
    uint32_t n = 0;
    EXPECT_EQ(KyCertNameFromText(text, nullptr, &n), KY_OK);
    Bytes der(n);
    EXPECT_EQ(KyCertNameFromText(text, der.data(), &n), KY_OK);
    return der;
}

// The buffer is large from the start because KyCertGenTbs refuses a null buffer, so its size
// cannot be asked for first. A null notAfter gives the 30 years checked in
// SerialKeyUsageAndValidity.
Bytes GenTbs(const KyKeyBlob& key, const Bytes& name, uint32_t kind, const char* notAfter = nullptr)
{
    Bytes out(4096);
    uint32_t n = uint32_t(out.size());
    EXPECT_EQ(KyCertGenTbs(&key, name.data(), uint32_t(name.size()), kind, notAfter, out.data(), &n), KY_OK);
    out.resize(n);
    return out;
}

// A self-issued certificate of the key, signed by OpenSSL with its private key.
Bytes SelfSigned(const Key& key, const Bytes& name, uint32_t kind)
{
    // The TBS is signed outside the library, and KyCertGenSelfSigned is then given the signature
    // but not the TBS. Key, name, kind and notAfter must therefore be the same in both calls, or
    // the signature would not fit the certificate.
    Bytes tbs = GenTbs(key.blob, name, kind);
    Bytes sig = fmt::PeerSign(key.pkey, key.type, key.Md(), tbs);
    Bytes out(8192);
    uint32_t n = uint32_t(out.size());
    EXPECT_EQ(KyCertGenSelfSigned(&key.blob, name.data(), uint32_t(name.size()), kind, nullptr, sig.data(),
                                  uint32_t(sig.size()), out.data(), &n),
              KY_OK);
    out.resize(n);
    return out;
}

TEST(KyCertGenSelfSigned, OpenSslParsesAndVerifiesEveryKeyType)
{
    fmt::StartCommon();
    KyTempDir dir;
    Bytes name = NameOf("CN=Self Issued,O=Ky Test,C=CN");
    for (uint32_t type : {KY_KEYTYPE_RSA, KY_CURVE_P256, KY_CURVE_P384, KY_CURVE_P521, KY_CURVE_SECP256K1,
                          KY_KEYTYPE_SM2}) {
        Key key(type);
        Bytes cert = SelfSigned(key, name, KY_CERT_KU_BOTH);
        std::string der = dir.File("c.der"), pem = dir.File("c.pem");
        fmt::WriteFileBytes(der, cert);
        std::string text = fmt::OpenSsl("x509 -inform DER -in " + der + " -noout -text");
        EXPECT_NE(text.find("Subject: CN = Self Issued, O = Ky Test, C = CN"), std::string::npos) << text;
        EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos);
        fmt::OpenSsl("x509 -inform DER -in " + der + " -out " + pem);
        // A self-signed certificate is its own issuer, so one PEM file serves as both the trusted
        // root and the certificate to check.
        std::string verify = fmt::OpenSsl("verify" + fmt::Sm2VerifyOption(type) + " -CAfile " + pem + " " + pem);
        EXPECT_NE(verify.find(": OK"), std::string::npos) << type << "\n" << verify;
        // Our own parser checks it with the key as issuer.
        KyCertInfo info;
        memset(&info, 0, sizeof info);
        info.depth = 2;
        // The flag is 1 for the whole loop because the SM2 certificate needs it. The RSA and ECDSA
        // ones verify with it as well.
        EXPECT_EQ(KyCertParse(cert.data(), uint32_t(cert.size()), &key.blob, 1, &info), KY_OK) << type;
        EXPECT_TRUE(fmt::SameBlob(info.publicKey, fmt::PublicPart(key.blob))) << type;
    }
}

TEST(KyCertGenSelfSigned, SignsTheTbsThatWasHandedOutAfterTheClockMoved)
{
    fmt::StartCommon();
    Key key(KY_CURVE_P256);
    Bytes name = NameOf("CN=Slow Card");
    time_t start = time(nullptr);
    Bytes tbs = GenTbs(key.blob, name, 1);
    // The key takes its time: the validity would now be a later second.
    while (time(nullptr) == start) {
        // Sleeps 50 ms between looks at the clock. The TBS holds its times in whole seconds, so
        // one built after this loop would differ from the one handed out.
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    Bytes sig = fmt::PeerSign(key.pkey, key.type, key.Md(), tbs);
    Bytes cert(4096);
    uint32_t n = uint32_t(cert.size());
    ASSERT_EQ(KyCertGenSelfSigned(&key.blob, name.data(), uint32_t(name.size()), 1, nullptr, sig.data(),
                                  uint32_t(sig.size()), cert.data(), &n),
              KY_OK);
    cert.resize(n);
    KyBerNodePtr tree;
    // The TBS is the first child of the certificate's outer SEQUENCE.
    ASSERT_EQ(KyDerDecodeTree(cert.data(), n, tree), KY_OK);
    Bytes inside;
    ASSERT_EQ(KyDerEncodeToVector(tree->child, inside), KY_OK);
    // The signature covers exactly these bytes, so a difference in a single digit of the validity
    // would spoil it.
    EXPECT_EQ(ToHex(inside), ToHex(tbs));
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(KyCertParse(cert.data(), n, &key.blob, 0, &info), KY_OK);
}

// The TBSCertificate inside a certificate, as DER.
Bytes InnerTbs(const Bytes& cert)
{
    KyBerNodePtr tree;
    EXPECT_EQ(KyDerDecodeTree(cert.data(), uint32_t(cert.size()), tree), KY_OK);
    Bytes inside;
    // EXPECT_EQ does not stop the test, so a failed decode reaches this point. The null check then
    // yields an empty result instead of a crash.
    if (tree) {
        EXPECT_EQ(KyDerEncodeToVector(tree->child, inside), KY_OK);
    }
    return inside;
}

// Kind 1 and the null notAfter are fixed, so the signature must be over a TBS from GenTbs with
// kind 1 and no notAfter.
Bytes CertWithSignature(const Key& key, const Bytes& name, const Bytes& sig)
{
    Bytes cert(8192);
    uint32_t n = uint32_t(cert.size());
    EXPECT_EQ(KyCertGenSelfSigned(&key.blob, name.data(), uint32_t(name.size()), 1, nullptr, sig.data(),
                                  uint32_t(sig.size()), cert.data(), &n),
              KY_OK);
    cert.resize(n);
    return cert;
}

// Returns once the clock shows a second later than the given one, looking every 50 ms.
void WaitPastSecond(time_t second)
{
    while (time(nullptr) <= second) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Two generations on two threads at once: both hand out their TBS before
// either key has signed, the clock moves on, and each certificate still holds
// the TBS its own key signed.
TEST(KyCertGenSelfSigned, TwoGenerationsAtOnceEachKeepTheirTbs)
{
    fmt::StartCommon();
    Key first(KY_CURVE_P256), second(KY_KEYTYPE_RSA);
    Bytes name = NameOf("CN=Two At Once");
    // This mutex guards handedOut and signNow. The TBS and certificate buffers need no lock: each
    // thread writes its own pair, and they are read after the joins.
    std::mutex lock;
    std::condition_variable changed;
    int handedOut = 0;
    bool signNow = false;
    // Runs in two halves: it gets a TBS and reports it, then waits for signNow before signing and
    // building the certificate. GenTbs is called outside the lock so that the two threads can be
    // inside it together.
    auto generate = [&](const Key& key, Bytes& tbs, Bytes& cert) {
        tbs = GenTbs(key.blob, name, 1);
        std::unique_lock<std::mutex> guard(lock);
        ++handedOut;
        // The main thread and the workers wait on one condition variable for different things.
        // Waking a single waiter might pick the other worker and leave the main thread asleep.
        changed.notify_all();
        changed.wait(guard, [&] { return signNow; });
        // Without this the lock would be held while signing, and the two certificates would be
        // built one after the other.
        guard.unlock();
        cert = CertWithSignature(key, name, fmt::PeerSign(key.pkey, key.type, key.Md(), tbs));
    };
    Bytes tbsA, certA, tbsB, certB;
    time_t start = time(nullptr);
    std::thread a([&] { generate(first, tbsA, certA); });
    std::thread b([&] { generate(second, tbsB, certB); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested before sleeping, so nothing is lost if both threads reported
        // before this wait began.
        changed.wait(guard, [&] { return handedOut == 2; });
    }
    // start was read before the threads ran, so a TBS may already carry start + 1. Waiting until
    // that second is over puts the clock past both.
    WaitPastSecond(start + 1);  // a rebuilt TBS would now carry a later time
    {
        std::lock_guard<std::mutex> guard(lock);
        // The flag is set under the lock, so a worker that has just found it false cannot miss the
        // notification that follows.
        signNow = true;
    }
    changed.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(ToHex(InnerTbs(certA)), ToHex(tbsA));
    EXPECT_EQ(ToHex(InnerTbs(certB)), ToHex(tbsB));
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(KyCertParse(certA.data(), uint32_t(certA.size()), &first.blob, 0, &info), KY_OK);
    memset(&info, 0, sizeof info);
    EXPECT_EQ(KyCertParse(certB.data(), uint32_t(certB.size()), &second.blob, 0, &info), KY_OK);
}

// The same key and name handed out twice, a second apart, before either is
// signed: each signature finds the TBS it was made over.
TEST(KyCertGenSelfSigned, SameKeyHandedOutTwiceFindsTheSignedTbs)
{
    fmt::StartCommon();
    for (uint32_t type : {KY_CURVE_P256, KY_KEYTYPE_SM2, KY_KEYTYPE_RSA}) {
        Key key(type);
        Bytes name = NameOf("CN=Twice");
        Bytes earlier = GenTbs(key.blob, name, 1);
        Bytes later = earlier;
        // Times in the TBS have a resolution of one second, so the loop moves to a new second and
        // asks again until the bytes differ.
        while (later == earlier) {
            WaitPastSecond(time(nullptr));
            later = GenTbs(key.blob, name, 1);
        }
        Bytes sigEarlier = fmt::PeerSign(key.pkey, key.type, key.Md(), earlier);
        Bytes sigLater = fmt::PeerSign(key.pkey, key.type, key.Md(), later);
        // The older TBS is claimed first, while a newer one for the same key and name is already
        // out. Taking the latest for that key would pair this signature with the wrong bytes.
        EXPECT_EQ(ToHex(InnerTbs(CertWithSignature(key, name, sigEarlier))), ToHex(earlier)) << type;
        EXPECT_EQ(ToHex(InnerTbs(CertWithSignature(key, name, sigLater))), ToHex(later)) << type;
    }
}

TEST(KyCertGenTbs, SerialKeyUsageAndValidity)
{
    fmt::StartCommon();
    Key key(KY_CURVE_P256);
    Bytes name = NameOf("CN=Serial");
    Bytes a = GenTbs(key.blob, name, 2), b = GenTbs(key.blob, name, 7);
    KyBerNodePtr ta, tb;
    ASSERT_EQ(KyDerDecodeTree(a.data(), uint32_t(a.size()), ta), KY_OK);
    ASSERT_EQ(KyDerDecodeTree(b.data(), uint32_t(b.size()), tb), KY_OK);
    // The serial is the first four MD5 bytes of the name read little-endian.
    uint8_t md5[16];
    ASSERT_EQ(KyHash(KY_HASH_MD5, name.data(), uint32_t(name.size()), md5), 16);
    // The first byte is the lowest: digest bytes 01 02 03 04 would give 0x04030201.
    uint32_t v = uint32_t(md5[0]) | uint32_t(md5[1]) << 8 | uint32_t(md5[2]) << 16 | uint32_t(md5[3]) << 24;
    // Child 0 is the version, so the serial is child 1.
    KyBerNode* serial = KyBerChildAt(ta.get(), 1);
    BIGNUM* bn = BN_bin2bn(serial->value, int(serial->length), nullptr);
    EXPECT_EQ(BN_get_word(bn), v);
    // DER allows a leading 00 only when the next byte has its top bit set, as in 00 80 00 00 01.
    // The length test comes first so that value[1] is not read from a one-byte serial.
    EXPECT_TRUE(serial->length == 1 || serial->value[0] != 0 || (serial->value[1] & 0x80));
    BN_free(bn);
    Bytes serialB;
    KyDerEncodeToVector(KyBerChildAt(tb.get(), 1), serialB);
    Bytes serialA;
    KyDerEncodeToVector(serial, serialA);
    // The serial depends on the name alone, so two kinds of certificate under one name share it.
    EXPECT_EQ(serialA, serialB);
    // keyUsage BIT STRINGs of kinds 2 and 7.
    EXPECT_NE(ToHex(a).find("0603551D0F040403020" "4C0"), std::string::npos);
    // Kind 7 sets the five leading usage bits, F8 = 11111000. Kind 2, in the check above, sets the
    // first two, C0 = 11000000. In both the OCTET STRING directly follows the OID, so the
    // extension is not marked critical.
    EXPECT_NE(ToHex(b).find("0603551D0F04040302" "00F8"), std::string::npos);
    // Validity: GeneralizedTime now and 30 years on, or the caller's notAfter.
    const KyBerNode* validity = KyBerChildAt(ta.get(), 4);
    // Validity is child 4, after the version, serial, signature algorithm and issuer.
    ASSERT_EQ(validity->child->tag, 0x18);
    std::string before(validity->child->value, validity->child->value + validity->child->length);
    std::string after(validity->child->next->value, validity->child->next->value + validity->child->next->length);
    EXPECT_EQ(std::stoi(after.substr(0, 4)) - std::stoi(before.substr(0, 4)), 30);
    // Month, day and time must match, except on 29 February. Thirty years after a leap year is no
    // leap year, so that date cannot recur and the end is then compared with itself.
    EXPECT_EQ(after.substr(4), before.substr(4) == "0229" + before.substr(8) ? after.substr(4) : before.substr(4));
    // The date is searched for as the hex of its ASCII digits, so 2099 appears as 32303939. The
    // time of day is not checked.
    Bytes c = GenTbs(key.blob, name, 1, "20991231235959Z");
    EXPECT_NE(ToHex(c).find(ToHex(Bytes{'2', '0', '9', '9', '1', '2', '3', '1'})), std::string::npos);
    // Extensions: keyUsage and a SHA-1 subject key identifier of the point.
    Bytes point(1, 0x04);
    // An uncompressed point is 04 || X || Y, for P-256 1 + 32 + 32 = 65 bytes.
    point.insert(point.end(), key.blob.u.ecc.X, key.blob.u.ecc.X + 32);
    point.insert(point.end(), key.blob.u.ecc.Y, key.blob.u.ecc.Y + 32);
    uint8_t sha1[20];
    KyHash(KY_HASH_SHA1, point.data(), uint32_t(point.size()), sha1);
    // 04 14 is the header of an OCTET STRING of 20 bytes, the length of a SHA-1 digest.
    EXPECT_NE(ToHex(a).find("0414" + ToHex(sha1, 20)), std::string::npos);

    uint8_t small[16];
    uint32_t n = sizeof small;
    EXPECT_EQ(KyCertGenTbs(&key.blob, name.data(), uint32_t(name.size()), 1, nullptr, small, &n), KYR_BUFFER_TOO_SMALL);
    // The needed size is reported on refusal. It equals that of the kind 2 TBS because the kind
    // changes just the bits of the key usage, not its length.
    EXPECT_EQ(n, a.size());
    // A null buffer is an error here, unlike in KyCertNameFromText and KyP10GenRequestInfo, where
    // it asks for the size.
    EXPECT_EQ(KyCertGenTbs(&key.blob, name.data(), uint32_t(name.size()), 1, nullptr, nullptr, &n), KYR_BAD_PARAM);
    KyKeyBlob odd = key.blob;
    // The buffer is too small as well, yet the answer is KYR_BAD_PARAM, so the key type is judged
    // before the size.
    odd.keyType = 77;
    n = sizeof small;
    EXPECT_EQ(KyCertGenTbs(&odd, name.data(), uint32_t(name.size()), 1, nullptr, small, &n), KYR_BAD_PARAM);
}

// ---- PKCS#10 ----

Bytes RequestInfo(const KyKeyBlob& key, const KyKeyBlob* second, const char* subject)
{
    // A null buffer asks for the size first. second may be null, for a request that carries no
    // attributes.
    uint32_t n = 0;
    EXPECT_EQ(KyP10GenRequestInfo(&key, second, subject, nullptr, &n), KY_OK);
    Bytes out(n);
    EXPECT_EQ(KyP10GenRequestInfo(&key, second, subject, out.data(), &n), KY_OK);
    return out;
}

// hash tells the library which algorithm to name in the request and md does the signing, so the
// two must stand for the same digest. The signature is passed without a length, so it has to be as
// long as the key in the request info calls for.
Bytes Request(const Key& key, const KyKeyBlob* second, uint32_t hash, const EVP_MD* md)
{
    Bytes info = RequestInfo(key.blob, second, "CN=Request User,O=Ky,C=CN");
    Bytes sig = fmt::PeerSign(key.pkey, key.type, md, info);
    uint32_t n = 0;
    EXPECT_EQ(KyP10GenRequest(info.data(), uint32_t(info.size()), sig.data(), hash, nullptr, &n), KY_OK);
    Bytes out(n);
    EXPECT_EQ(KyP10GenRequest(info.data(), uint32_t(info.size()), sig.data(), hash, out.data(), &n), KY_OK);
    return out;
}

std::string VerifyRequest(const KyTempDir& dir, const Bytes& req, uint32_t keyType)
{
    std::string path = dir.File("r.der");
    fmt::WriteFileBytes(path, req);
    // With -verify, openssl checks the request's signature with the public key inside the request.
    // Both the exit status and the printed verdict must agree.
    fmt::CommandResult r =
        fmt::Run("openssl req -inform DER -in " + path + " -verify -noout -text" + fmt::Sm2VerifyOption(keyType));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
    return r.output;
}

TEST(KyP10GenRequest, OpenSslVerifiesEveryKeyTypeAndHash)
{
    fmt::StartCommon();
    KyTempDir dir;
    // hash and md are given side by side to keep the pair in step. RSA is tried with three
    // digests, while each curve gets the one that suits its size.
    struct Case {
        uint32_t type;
        uint32_t hash;
        const EVP_MD* md;
    } cases[] = {
        {KY_KEYTYPE_RSA, KY_HASH_SHA256, EVP_sha256()}, {KY_KEYTYPE_RSA, KY_HASH_SHA1, EVP_sha1()},
        {KY_KEYTYPE_RSA, KY_HASH_SHA512, EVP_sha512()}, {KY_CURVE_P256, KY_HASH_SHA256, EVP_sha256()},
        {KY_CURVE_P384, KY_HASH_SHA384, EVP_sha384()},  {KY_CURVE_P521, KY_HASH_SHA512, EVP_sha512()},
        {KY_CURVE_SECP256K1, KY_HASH_SHA256, EVP_sha256()}, {KY_KEYTYPE_SM2, KY_HASH_SM3, EVP_sm3()},
    };
    for (const auto& c : cases) {
        Key key(c.type);
        Bytes req = Request(key, nullptr, c.hash, c.md);
        std::string text = VerifyRequest(dir, req, c.type);
        EXPECT_NE(text.find("Subject: CN = Request User, O = Ky, C = CN"), std::string::npos) << text;
    }
}

TEST(KyP10GenRequestInfo, SecondKeyAttributesAreSetsOpenSslAccepts)
{
    fmt::StartCommon();
    KyTempDir dir;
    Key key(KY_KEYTYPE_RSA), rsa2(KY_KEYTYPE_RSA, 128), sm2(KY_KEYTYPE_SM2);
    Bytes plain = RequestInfo(key.blob, nullptr, "CN=x");
    // Without a second key the attributes field is still written, as an empty [0].
    EXPECT_EQ(ToHex(Bytes(plain.end() - 2, plain.end())), "A000");

    for (const KyKeyBlob* second : {&rsa2.blob, &sm2.blob}) {
        Bytes req = Request(key, second, KY_HASH_SHA256, EVP_sha256());
        // The second key travels only as an attribute. The RSA key signs, so the check uses the
        // RSA type even when the second key is SM2.
        std::string text = VerifyRequest(dir, req, KY_KEYTYPE_RSA);
        EXPECT_NE(text.find("challengePassword"), std::string::npos) << text;
        EXPECT_NE(text.find("730592"), std::string::npos) << text;
        EXPECT_NE(text.find("1.2.840.113549.1.9.63"), std::string::npos) << text;
    }
    // The SM2 second key's record: 136 bytes starting 00 B4 00 00 00 01 00 00.
    Bytes info = RequestInfo(key.blob, &sm2.blob, "CN=x");
    // The lengths nest: the record is 8 + 4 * 32 = 136 bytes (0x88), the SEQUENCE content 3 + 3 +
    // 136 = 142 (0x8E), and the OCTET STRING around it 3 + 142 = 145 (0x91). Each 32-byte
    // coordinate is followed by 32 zero bytes.
    std::string hex = ToHex(info);
    // OCTET STRING { SEQUENCE { INTEGER 1, OCTET STRING keyData } }
    EXPECT_NE(hex.find("04819130818E020101048188" "00B4000000010000" + ToHex(sm2.blob.u.sm2.X, 32) +
                       std::string(64, '0') + ToHex(sm2.blob.u.sm2.Y, 32) + std::string(64, '0')),
              std::string::npos)
        << hex;

    // The challenge password is a setting.
    ASSERT_EQ(KyP10SetChallengePassword("Other-Pass 1"), KY_OK);
    std::string text = VerifyRequest(dir, Request(key, &rsa2.blob, KY_HASH_SHA256, EVP_sha256()), KY_KEYTYPE_RSA);
    EXPECT_NE(text.find("Other-Pass 1"), std::string::npos) << text;
    char current[32];
    uint32_t n = sizeof current;
    ASSERT_EQ(KyP10GetChallengePassword(current, &n), KY_OK);
    EXPECT_STREQ(current, "Other-Pass 1");
    // An asterisk and an empty text are both refused. An empty text is thus no way back to the
    // default.
    EXPECT_EQ(KyP10SetChallengePassword("bad*char"), KYR_BAD_PARAM);
    EXPECT_EQ(KyP10SetChallengePassword(""), KYR_BAD_PARAM);
    // Null restores the default. The setting outlives a single request, so leaving the test's
    // value in place would change requests made later in this process.
    ASSERT_EQ(KyP10SetChallengePassword(nullptr), KY_OK);
    n = sizeof current;
    ASSERT_EQ(KyP10GetChallengePassword(current, &n), KY_OK);
    EXPECT_STREQ(current, "730592");

    Key p256(KY_CURVE_P256);
    n = 0;
    // A second key must be RSA or SM2 in these tests. One on P-256 is refused even when just the
    // size is asked for.
    EXPECT_EQ(KyP10GenRequestInfo(&key.blob, &p256.blob, "CN=x", nullptr, &n), KYR_BAD_DATA);
}

TEST(KyP10GenRequest, RefusedCombinations)
{
    fmt::StartCommon();
    Key sm2(KY_KEYTYPE_SM2), ec(KY_CURVE_P256), rsa(KY_KEYTYPE_RSA);
    Bytes info = RequestInfo(sm2.blob, nullptr, "CN=x");
    // Filler bytes will do, because the request is assembled without checking the signature. 64
    // bytes is r || s for both SM2 and P-256.
    Bytes sig(64, 1);
    uint32_t n = 0;
    // An SM2 key goes with SM3, as in the table of accepted cases. The pairing with SHA-256 is
    // refused already at the size query.
    EXPECT_EQ(KyP10GenRequest(info.data(), uint32_t(info.size()), sig.data(), KY_HASH_SHA256, nullptr, &n),
              KYR_BAD_PARAM);
    info = RequestInfo(ec.blob, nullptr, "CN=x");
    // A hash of 0 is accepted for an EC key, and the algorithm identifier then names no particular
    // digest.
    ASSERT_EQ(KyP10GenRequest(info.data(), uint32_t(info.size()), sig.data(), 0, nullptr, &n), KY_OK);
    Bytes req(n);
    ASSERT_EQ(KyP10GenRequest(info.data(), uint32_t(info.size()), sig.data(), 0, req.data(), &n), KY_OK);
    EXPECT_NE(ToHex(req).find("300B06072A8648CE3D04030500"), std::string::npos);  // 1.2.840.10045.4.3, NULL
    Bytes rsaInfo = RequestInfo(rsa.blob, nullptr, "CN=x");
    EXPECT_EQ(KyP10GenRequest(rsaInfo.data(), uint32_t(rsaInfo.size()), sig.data(), KY_HASH_RIPEMD160, nullptr, &n),
              KYR_BAD_PARAM);
    // One byte is held back, so the outer SEQUENCE claims more than is there. That is a data
    // error, while the digest refused above is a parameter error.
    EXPECT_EQ(KyP10GenRequest(rsaInfo.data(), uint32_t(rsaInfo.size()) - 1, sig.data(), KY_HASH_SHA256, nullptr, &n),
              KYR_BAD_DATA);
    KyKeyBlob odd = rsa.blob;
    // The key itself is unchanged and only its stated length is altered. RSA lengths of 256 and
    // 128 are accepted elsewhere in these tests, 192 is not.
    odd.keyLen = 192;
    EXPECT_EQ(KyP10GenRequestInfo(&odd, nullptr, "CN=x", nullptr, &n), KYR_BAD_PARAM);
    odd = ec.blob;
    // 48 is the coordinate length of P-384, while the key type still says P-256, which needs 32.
    // The two fields have to agree.
    odd.keyLen = 48;
    EXPECT_EQ(KyP10GenRequestInfo(&odd, nullptr, "CN=x", nullptr, &n), KYR_BAD_PARAM);
}

} // namespace
