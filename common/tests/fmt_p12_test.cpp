// PKCS#12 import of PFX files that openssl pkcs12 wrote: OpenSSL 3 defaults,
// legacy 3DES/RC2, AES, SHA-1 and SHA-512 MACs, no MAC, empty passwords, EC
// keys, chains; and wrong passwords, damaged files and unpaired bags.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <random>

#include "KyP12.h"
#include "KyP5.h"
#include "fmt_test_support.h"

namespace {

using fmt::Bytes;
using fmt::ToHex;

// A key and a self-signed certificate made by the openssl command.
struct Fixture {
    // The PEM, DER and PFX files of the fixture are all named through this directory; key, cert
    // and ca below hold paths, not contents.
    KyTempDir dir;
    std::string key, cert, ca;
    EVP_PKEY* pkey = nullptr;
    uint32_t keyType;

    // genCommand must contain {out}: find would otherwise return npos and replace would throw. The
    // five characters give way to the key path, so "genrsa -out {out} 2048" writes key.pem. EXPECT
    // is used because ASSERT cannot be used in a constructor, so callers that need pkey check it
    // themselves.
    Fixture(uint32_t type, const std::string& genCommand) : keyType(type)
    {
        key = dir.File("key.pem");
        cert = dir.File("cert.pem");
        ca = dir.File("ca.pem");
        std::string command = genCommand;
        command.replace(command.find("{out}"), 5, key);
        fmt::OpenSsl(command);
        fmt::OpenSsl("req -x509 -new -key " + key + " -subj /CN=Pfx\\ Owner -days 2 -out " + cert);
        std::string caKey = dir.File("cakey.pem");
        // This certificate has its own key and does not sign cert. It serves as an extra
        // certificate that the import must not mistake for the owner's.
        fmt::OpenSsl("req -x509 -newkey rsa:2048 -nodes -keyout " + caKey + " -subj /CN=Other\\ CA -days 2 -out " + ca);
        FILE* f = fopen(key.c_str(), "r");
        // The key is read back through OpenSSL, so the blob the tests expect does not depend on
        // the import they check.
        pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        EXPECT_NE(pkey, nullptr);
    }
    ~Fixture() { EVP_PKEY_free(pkey); }

    // Runs openssl on each call and returns the reference bytes that the imported certificate must
    // equal.
    Bytes CertDer()
    {
        std::string der = dir.File("cert.der");
        fmt::OpenSsl("x509 -in " + cert + " -outform DER -out " + der);
        return fmt::ReadFileBytes(der);
    }

    // Each call overwrites p.pfx, but the bytes are returned by value, so earlier results stay
    // valid. An empty password gives a bare "pass:", which openssl takes as the empty password.
    Bytes Pfx(const std::string& options, const std::string& password)
    {
        std::string out = dir.File("p.pfx");
        fmt::OpenSsl("pkcs12 -export -inkey " + key + " -in " + cert + " -out " + out + " -passout pass:" + password +
                     " " + options);
        return fmt::ReadFileBytes(out);
    }
};

// Imports in two calls: a null certificate pointer asks for the size, then a buffer of exactly
// that size takes the DER. If the first call fails its code is returned and cert keeps its old
// contents. The key is filled with 0xEE beforehand, so AllZero after a failure shows that the
// import itself cleared it.
KyResult Import(const Bytes& pfx, const char* password, KyKeyBlob& key, Bytes& cert)
{
    memset(&key, 0xEE, sizeof key);
    uint32_t size = 0;
    KyResult r = KyP12Import(pfx.data(), uint32_t(pfx.size()), password, &key, nullptr, &size);
    if (r != KY_OK) return r;
    cert.assign(size, 0);
    return KyP12Import(pfx.data(), uint32_t(pfx.size()), password, &key, cert.data(), &size);
}

// Looks at the whole struct byte by byte, padding included, so one leftover 0xEE from Import is
// enough to return false.
bool AllZero(const KyKeyBlob& key)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
    for (size_t i = 0; i < sizeof key; ++i)
        if (p[i]) return false;
    return true;
}

struct Variant {
    const char* name;
    const char* options;
    const char* password;
};

// Empty options leave the choice to openssl. {ca} stands for a path known only once the fixture
// exists, so the test fills it in. Rows with an empty password skip the wrong-password check.
const Variant kRsaVariants[] = {
    {"OpenSSL 3 defaults (PBES2 AES-256, SHA-256 MAC)", "", "Secret-1"},
    {"legacy: 3DES key, RC2-40 certificate, SHA-1 MAC", "-legacy", "Secret-1"},
    {"AES-128 key, 3DES certificate, SHA-1 MAC", "-keypbe AES-128-CBC -certpbe PBE-SHA1-3DES -macalg sha1", "pw"},
    {"AES-192, SHA-512 MAC", "-keypbe AES-192-CBC -certpbe AES-192-CBC -macalg sha512", "pw"},
    {"2-key 3DES key", "-keypbe PBE-SHA1-2DES -certpbe PBE-SHA1-3DES", "pw"},
    {"RC2-128 key", "-legacy -keypbe PBE-SHA1-RC2-128", "pw"},
    {"no MAC", "-nomac", "Secret-1"},
    {"key and certificate not encrypted", "-keypbe NONE -certpbe NONE", "pw"},
    {"one iteration", "-iter 1 -maciter", "pw"},
    {"empty password", "", ""},
    {"empty password, legacy", "-legacy", ""},
    {"with a chain certificate", "-certfile {ca}", "pw"},
    {"no MAC, empty password", "-nomac", ""},
};

TEST(KyP12Import, OpenSslPfxVariantsWithAnRsaKey)
{
    fmt::StartCommon();
    Fixture f(KY_KEYTYPE_RSA, "genrsa -out {out} 2048");
    ASSERT_NE(f.pkey, nullptr);
    // One expected blob and one DER serve all rows, since the rows change only how the same key
    // and certificate are wrapped.
    KyKeyBlob expected = fmt::BlobOf(f.pkey, KY_KEYTYPE_RSA);
    Bytes certDer = f.CertDer();
    for (const auto& v : kRsaVariants) {
        std::string options = v.options;
        size_t at = options.find("{ca}");
        if (at != std::string::npos) options.replace(at, 4, f.ca);
        Bytes pfx = f.Pfx(options, v.password);
        KyKeyBlob key;
        Bytes cert;
        ASSERT_EQ(Import(pfx, v.password, key, cert), KY_OK) << v.name;
        EXPECT_TRUE(fmt::SameBlob(key, expected)) << v.name;
        EXPECT_EQ(ToHex(cert), ToHex(certDer)) << v.name;
        // With -nomac a wrong password can show only in what the decryption yields, and with
        // unencrypted bags only in the MAC. Both must end in the same code and a cleared key.
        if (*v.password) {
            EXPECT_EQ(Import(pfx, "wrong", key, cert), KYR_BAD_DATA) << v.name;
            EXPECT_TRUE(AllZero(key)) << v.name;
        }
    }
}

TEST(KyP12Import, EllipticCurveKeys)
{
    fmt::StartCommon();
    // The last two rows write the curve as explicit parameters instead of a named identifier. The
    // import must still recognise it and report the same curve constant as for the named form.
    const std::pair<uint32_t, const char*> curves[] = {
        {KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}"},
        {KY_CURVE_P384, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out {out}"},
        {KY_CURVE_P521, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out {out}"},
        {KY_CURVE_SECP256K1, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out {out}"},
        {KY_CURVE_P256, "ecparam -name prime256v1 -param_enc explicit -genkey -noout -out {out}"},
        {KY_CURVE_P384, "ecparam -name secp384r1 -param_enc explicit -genkey -noout -out {out}"},
    };
    for (const auto& c : curves) {
        Fixture f(c.first, c.second);
        ASSERT_NE(f.pkey, nullptr);
        KyKeyBlob expected = fmt::BlobOf(f.pkey, c.first);
        // Each key is wrapped both ways, since the encryption around the key must not affect how
        // the curve is read.
        for (const char* options : {"", "-legacy"}) {
            Bytes pfx = f.Pfx(options, "ec-pass");
            KyKeyBlob key;
            Bytes cert;
            ASSERT_EQ(Import(pfx, "ec-pass", key, cert), KY_OK) << c.second << " " << options;
            EXPECT_TRUE(fmt::SameBlob(key, expected)) << c.second;
            EXPECT_EQ(ToHex(cert), ToHex(f.CertDer())) << c.second;
        }
    }
}

TEST(KyP12Import, SizeQueryShortBufferAndArguments)
{
    fmt::StartCommon();
    Fixture f(KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}");
    Bytes pfx = f.Pfx("", "pw");
    KyKeyBlob key;
    memset(&key, 0, sizeof key);
    uint32_t size = 0;
    ASSERT_EQ(KyP12Import(pfx.data(), uint32_t(pfx.size()), "pw", &key, nullptr, &size), KY_OK);
    EXPECT_EQ(size, f.CertDer().size());
    EXPECT_EQ(key.keyType, KY_CURVE_P256);  // written with the size query
    // One byte short is the closest size that must still be refused.
    Bytes small(size - 1);
    uint32_t room = uint32_t(small.size());
    EXPECT_EQ(KyP12Import(pfx.data(), uint32_t(pfx.size()), "pw", &key, small.data(), &room), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, size);
    // The size query above had left the real key in this blob, so zeros here show that the failing
    // call wiped it.
    EXPECT_TRUE(AllZero(key));
    // A null password is a parameter error, unlike the empty string, which opens files made with
    // an empty password.
    EXPECT_EQ(KyP12Import(pfx.data(), uint32_t(pfx.size()), nullptr, &key, nullptr, &size), KYR_BAD_PARAM);
    EXPECT_EQ(KyP12Import(pfx.data(), uint32_t(pfx.size()), "pw", nullptr, nullptr, &size), KYR_BAD_PARAM);
    EXPECT_EQ(KyP12Import(pfx.data(), uint32_t(pfx.size()), "pw", &key, nullptr, nullptr), KYR_BAD_PARAM);
    // Missing or empty file data counts as bad data, not as a bad parameter, even with the other
    // arguments in order.
    EXPECT_EQ(KyP12Import(nullptr, 10, "pw", &key, nullptr, &size), KYR_BAD_DATA);
    EXPECT_EQ(KyP12Import(pfx.data(), 0, "pw", &key, nullptr, &size), KYR_BAD_DATA);
}

TEST(KyP12Import, DamagedFilesGiveCodesAndNoKey)
{
    fmt::StartCommon();
    Fixture f(KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}");
    for (const char* options : {"", "-legacy", "-nomac"}) {
        Bytes good = f.Pfx(options, "pw");
        // The fixed seed repeats the same random numbers in each run and for each option, though
        // the PFX differs from run to run because its key and salts are new.
        std::mt19937 rng(3);
        for (int round = 0; round < 300; ++round) {
            Bytes bad = good;
            // Odd rounds cut the file to between 0 and size-1 bytes. Even rounds XOR one byte with
            // 1 to 255; zero is left out because it would change nothing.
            if (round % 2) bad.resize(rng() % bad.size());
            else bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
            // A shortened vector keeps its old capacity, so a read past the end could stay inside
            // its block unnoticed. This copy has just one spare byte behind the data.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size() + 1]);
            memcpy(exact.get(), bad.data(), bad.size());
            KyKeyBlob key;
            memset(&key, 0xEE, sizeof key);
            uint32_t size = 0;
            // The size query alone is enough here, because it already decrypts the key and writes
            // the blob.
            KyResult r = KyP12Import(exact.get(), uint32_t(bad.size()), "pw", &key, nullptr, &size);
            // A flipped byte may land where it changes nothing that is read.
            if (r != KY_OK) {
                EXPECT_TRUE(AllZero(key)) << options << " round " << round;
            }
        }
    }
    // A flipped byte of the MAC value itself is always caught.
    Bytes pfx = f.Pfx("", "pw");
    // Behind the 32-byte SHA-256 value come the MAC salt and the count. With a salt of 8 bytes (10
    // encoded) and the count 2048 (4 encoded) the value ends 14 bytes before the end, so it spans
    // the 15th to 46th byte from the end. A 16-byte salt moves that to the 23rd to 54th, and 40
    // lies in both.
    pfx[pfx.size() - 40] ^= 1;
    KyKeyBlob key;
    Bytes cert;
    EXPECT_EQ(Import(pfx, "pw", key, cert), KYR_BAD_DATA);
}

TEST(KyP12Import, UnsupportedCipherIsACode)
{
    fmt::StartCommon();
    Fixture f(KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}");
    // The file is well formed and its MAC fits the password, so only the cipher of the key bag can
    // cause the refusal.
    Bytes pfx = f.Pfx("-keypbe CAMELLIA-256-CBC", "pw");
    KyKeyBlob key;
    Bytes cert;
    EXPECT_EQ(Import(pfx, "pw", key, cert), KYR_BAD_DATA);
    EXPECT_TRUE(AllZero(key));
}

// A PFX built with OpenSSL's API: one key bag and one certificate bag with the
// given localKeyId values (empty: no attribute).
Bytes BuiltPfx(EVP_PKEY* pkey, X509* cert, const std::string& keyId, const std::string& certId,
               X509* unmarkedFirst = nullptr)
{
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    // Bags keep the order in which they are added, so the import meets this certificate before the
    // marked one.
    if (unmarkedFirst) PKCS12_add_cert(&bags, unmarkedFirst);
    // The returned bag still belongs to the stack. The pointer is used only to attach the
    // identifier and must not be freed separately.
    PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&bags, cert);
    if (!certId.empty())
        PKCS12_add_localkeyid(certBag, reinterpret_cast<unsigned char*>(const_cast<char*>(certId.data())),
                              int(certId.size()));
    // Usage 0 adds no key usage attribute. The 1000 iterations here and in the MAC below are what
    // the iteration limit test counts on.
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key(&bags, pkey, 0, 1000, NID_aes_256_cbc, "pw");
    if (!keyId.empty())
        PKCS12_add_localkeyid(keyBag, reinterpret_cast<unsigned char*>(const_cast<char*>(keyId.data())),
                              int(keyId.size()));
    STACK_OF(PKCS7)* safes = nullptr;
    // The -1 stores the bags without another layer of encryption: only the key bag is encrypted,
    // and the certificate bag stays readable. The bags are encoded into the safe at this point, so
    // the stack can be freed next.
    PKCS12_add_safe(&safes, bags, -1, 0, "pw");
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A null salt makes OpenSSL pick a random one, and length -1 makes it measure the password.
    PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 1000, EVP_sha256());
    unsigned char* p = nullptr;
    int n = i2d_PKCS12(p12, &p);
    PKCS12_free(p12);
    return fmt::Der(n, p);
}

TEST(KyP12Import, KeyAndCertificateArePairedByLocalKeyId)
{
    fmt::StartCommon();
    Fixture f(KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}");
    FILE* file = fopen(f.cert.c_str(), "r");
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(cert, nullptr);
    // The identifiers must be present on both sides and equal. One that is missing on either side
    // is refused just like two that differ.
    struct Case {
        const char* keyId;
        const char* certId;
        KyResult result;
    } cases[] = {
        {"same-id", "same-id", KY_OK},
        {"key-id", "cert-id", KYR_BAD_DATA},
        {"", "cert-id", KYR_BAD_DATA},
        {"key-id", "", KYR_BAD_DATA},
    };
    for (const auto& c : cases) {
        Bytes pfx = BuiltPfx(f.pkey, cert, c.keyId, c.certId);
        KyKeyBlob key;
        Bytes der;
        EXPECT_EQ(Import(pfx, "pw", key, der), c.result) << c.keyId << "/" << c.certId;
        if (c.result == KY_OK) {
            EXPECT_TRUE(fmt::SameBlob(key, fmt::BlobOf(f.pkey, KY_CURVE_P256)));
        } else {
            EXPECT_TRUE(AllZero(key));
        }
    }
    // A certificate without attributes in front of ours is passed over.
    file = fopen(f.ca.c_str(), "r");
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    Bytes pfx = BuiltPfx(f.pkey, cert, "id", "id", ca);
    KyKeyBlob key;
    Bytes der;
    ASSERT_EQ(Import(pfx, "pw", key, der), KY_OK);
    // An import that simply took the first certificate would return the one for Other CA here.
    EXPECT_EQ(ToHex(der), ToHex(f.CertDer()));
    X509_free(ca);
    X509_free(cert);
}

// A PFX states its own iteration counts; above the limit (a setting) the
// import is refused with 0xE0600004 before anything is derived, whichever part
// of the file asks: the MAC, or with no MAC the encrypted key bag.
TEST(KyP12Import, IterationCountsAboveTheLimitAreRefused)
{
    fmt::StartCommon();
    Fixture f(KY_CURVE_P256, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {out}");
    FILE* file = fopen(f.cert.c_str(), "r");
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(cert, nullptr);
    Bytes pfx = BuiltPfx(f.pkey, cert, "id", "id");  // 1000 iterations for the key bag and the MAC
    X509_free(cert);

    // The MAC's count raised to 2^31-1 after OpenSSL wrote the file: without
    // the limit this would derive for over an hour.
    const unsigned char* in = pfx.data();
    // d2i moves the pointer it is given past what it read, hence the separate variable.
    PKCS12* p12 = d2i_PKCS12(nullptr, &in, long(pfx.size()));
    ASSERT_NE(p12, nullptr);
    const ASN1_INTEGER* macIter = nullptr;
    // get0 returns a pointer into p12, so changing the number through it changes what i2d writes
    // below. The MAC value is not recomputed and no longer fits the count, so an import that got
    // as far as comparing it would give KYR_BAD_DATA instead of the limit's code.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
    ASSERT_NE(macIter, nullptr);
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(macIter), 0x7FFFFFFF);
    unsigned char* out = nullptr;
    int n = i2d_PKCS12(p12, &out);
    PKCS12_free(p12);
    Bytes costly = fmt::Der(n, out);

    KyKeyBlob key;
    Bytes der;
    // Zero restores the default limit.
    KyPbeSetMaxIterations(0);
    EXPECT_EQ(Import(costly, "pw", key, der), KYR_DATA_TOO_LONG);
    EXPECT_TRUE(AllZero(key));
    // The same file with its count of 1000 is refused at 999 and accepted at 1000, so the limit
    // itself is still allowed.
    KyPbeSetMaxIterations(999);
    EXPECT_EQ(Import(pfx, "pw", key, der), KYR_DATA_TOO_LONG);
    KyPbeSetMaxIterations(1000);
    EXPECT_EQ(Import(pfx, "pw", key, der), KY_OK);

    // Without a MAC only the encryption's count remains. The limit is still 1000 from above, so
    // 1001 is refused until the limit is raised by one.
    Bytes noMac = f.Pfx("-nomac -iter 1001", "pw");
    EXPECT_EQ(Import(noMac, "pw", key, der), KYR_DATA_TOO_LONG);
    KyPbeSetMaxIterations(1001);
    EXPECT_EQ(Import(noMac, "pw", key, der), KY_OK);
    // The limit outlives the test, so it is put back for those that follow. The checks since the
    // first change are EXPECTs, which do not leave the test when they fail.
    KyPbeSetMaxIterations(0);
}

} // namespace
