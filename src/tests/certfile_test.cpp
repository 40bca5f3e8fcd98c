// Key and certificate files as the openssl command line writes them, turned
// into the DER certificate and DER key that the import takes; the PBES2
// walk on crafted parameters.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "KyP5.h"
#include "certfile.h"
#include "logcapture.h"
#include "memoryscan.h"

namespace {

// A file that cannot be opened reads as empty, the same as an empty file; tests that need the
// bytes check for that themselves.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. The assertion only leaves this helper, so the calling test goes on
// with a failure recorded; the bytes are flushed when the file object goes out of scope.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

struct Parsed
{
    QByteArray cert;
    QByteArray key;
};

// What readCertFile gives back: its code and both outputs. The key comes before the certificate
// here, the other way round from Parsed, and the braced returns rely on that order.
struct Verdict
{
    uint32_t code;
    QByteArray key;
    QByteArray cert;
};

// The lengths start at 0 and the results are cut to them, so an output that readCertFile leaves
// alone comes back as an empty array, not as a buffer of zeros.
Verdict verdict(const QString& path, const QString& password)
{
    std::vector<unsigned char> cert(kCertFileBufferSize), key(kCertFileBufferSize);
    unsigned long certLen = 0, keyLen = 0;
    const uint32_t code = readCertFile(path, cert.data(), &certLen, key.data(), &keyLen, password);
    return {code, QByteArray(reinterpret_cast<const char*>(key.data()), int(keyLen)),
            QByteArray(reinterpret_cast<const char*>(cert.data()), int(certLen))};
}

// The first PEM block of a file with its DER changed: from must occur
// exactly once; gives the path of the patched copy.
QString patchedPem(const QString& from, const char* name, const QByteArray& before, const QByteArray& after)
{
    const QByteArray text = readAll(from);
    // The first "-----" followed by a newline ends the BEGIN line; adding 6, the length of those
    // five dashes and the newline, gives the first Base64 character.
    const int begin = text.indexOf("-----\n") + 6;
    const int end = text.indexOf("-----END");
    QByteArray der = QByteArray::fromBase64(text.mid(begin, end - begin));
    EXPECT_EQ(der.count(before), 1) << name;
    // The replacement must be as long as what it replaces: the lengths of the enclosing DER
    // elements are not recomputed, so a longer or shorter one would break the structure instead of
    // changing one value.
    der.replace(before, after);
    const QString path = QFileInfo(from).dir().filePath(QLatin1String(name));
    QByteArray body = der.toBase64();
    // Breaks the text into lines of 64 characters. Each inserted newline shifts the rest by one,
    // hence steps of 65: newlines land at 64, 129, 194. A body that ends exactly at a break gets
    // none here, as the newline before the END line is added below.
    for (int i = 64; i < body.size(); i += 65)
        body.insert(i, '\n');
    writeAll(path, text.left(begin) + body + "\n" + text.mid(end));
    return path;
}

// The same reading through parseCertFile, for tests that look only at the bytes that come out and
// not at a code.
Parsed parse(const QString& path, const QString& password)
{
    std::vector<unsigned char> cert(kCertFileBufferSize), key(kCertFileBufferSize);
    unsigned long certLen = 0, keyLen = 0;
    parseCertFile(path, cert.data(), &certLen, key.data(), &keyLen, password);
    return {QByteArray(reinterpret_cast<const char*>(cert.data()), int(certLen)),
            QByteArray(reinterpret_cast<const char*>(key.data()), int(keyLen))};
}

// Key material made once per run with the openssl command line.
class Fixtures
{
public:
    // The steps are chained, since later ones read files of earlier ones: the first that fails
    // stops the rest and leaves ok false. The certificate is self-signed with rsa.pem, so the RSA
    // files are its key in several encodings, and ec.pem is the key that does not belong to it.
    Fixtures()
    {
        ok = dir.isValid() && run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                       at("rsa.pem")) &&
             run("req", "-new", "-x509", "-key", at("rsa.pem"), "-subj", "/CN=file test", "-days", "30", "-out",
                      at("cert.pem")) &&
             run("x509", "-in", at("cert.pem"), "-outform", "DER", "-out", at("cert.der")) &&
             run("pkcs8", "-topk8", "-nocrypt", "-in", at("rsa.pem"), "-outform", "DER", "-out", at("rsa.p8.der")) &&
             run("rsa", "-in", at("rsa.pem"), "-traditional", "-out", at("rsa.p1.pem")) &&
             run("rsa", "-in", at("rsa.pem"), "-traditional", "-outform", "DER", "-out", at("rsa.p1.der")) &&
             run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at("ec.pem")) &&
             run("ec", "-in", at("ec.pem"), "-outform", "DER", "-out", at("ec.der")) &&
             run("rsa", "-in", at("rsa.pem"), "-traditional", "-aes256", "-passout", "pass:legacy pw", "-out",
                      at("legacy.pem"));
        certPem = readAll(at("cert.pem"));
        certDer = readAll(at("cert.der"));
        pkcs8Der = readAll(at("rsa.p8.der"));
    }

    QString at(const char* name) const { return dir.filePath(QLatin1String(name)); }
    // Runs one command and waits up to two minutes. A timeout, a crash or a non-zero exit is
    // recorded as a test failure along with the command's error output, so callers may ignore the
    // result when they need nothing more.
    bool openssl(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(KY_OPENSSL_CLI), arguments);
        const bool done = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                          process.exitCode() == 0;
        if (!done)
            ADD_FAILURE() << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                          << process.readAllStandardError().toStdString();
        return done;
    }
    // The two overloads let run take literals and paths from at() mixed in one call; each argument
    // becomes one entry of the list and no shell splits it, so "/CN=file test" stays whole.
    static QString text(const char* argument) { return QString::fromUtf8(argument); }
    static QString text(const QString& argument) { return argument; }
    template <typename... Arguments>
    bool run(const Arguments&... arguments)
    {
        return openssl(QStringList{text(arguments)...});
    }
    // A file of the certificate and the given key file's text.
    QString withCert(const char* name, const QString& keyFile)
    {
        // The certificate goes first and the key text after it. The file stays in the folder, so a
        // later row can name it through at() and try another password on the same bytes.
        const QString path = at(name);
        writeAll(path, certPem + readAll(keyFile));
        return path;
    }
    // The key under PBES2 with the PRF and cipher given.
    QString encrypted(const QString& prf, const QString& cipher, const char* iter = "2048")
    {
        // PRF, cipher and iteration count are all part of the name, because an existing file is
        // reused: a 3000-iteration key must not be taken for the 2048-iteration one. The password
        // is the same for each such file, "p8 secret".
        const QString path = dir.filePath(QStringLiteral("p8-%1-%2-%3.pem").arg(prf, cipher, QLatin1String(iter)));
        if (!QFile::exists(path))
            run(QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"), at("rsa.pem"),
                     QStringLiteral("-v2"), cipher, QStringLiteral("-v2prf"), prf, QStringLiteral("-iter"),
                     QLatin1String(iter), QStringLiteral("-passout"), QStringLiteral("pass:p8 secret"),
                     QStringLiteral("-out"), path);
        return path;
    }

    QTemporaryDir dir;
    bool ok = false;
    QByteArray certPem;
    QByteArray certDer;
    QByteArray pkcs8Der;
};

// Built on the first call and shared by the tests of one process, so the RSA key is generated
// once. Files a test adds stay until the process ends, when the temporary folder is removed.
Fixtures& fixtures()
{
    static Fixtures f;
    return f;
}

} // namespace

// A failed assertion in SetUp keeps the test body from running, so no test works on half-made
// fixtures. The iteration cap outlives a single call, so TearDown puts the default back even after
// a test that ended early; otherwise a low cap would refuse keys in the tests that follow.
class CertFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(fixtures().ok); }
    void TearDown() override { KyPbeSetMaxIterations(0); }
    Fixtures& f = fixtures();
};

TEST_F(CertFileTest, FilesAsTheOpensslCommandLineWritesThem)
{
    const QByteArray pkcs1 = readAll(f.at("rsa.p1.der"));
    const QByteArray sec1 = readAll(f.at("ec.der"));
    ASSERT_FALSE(pkcs1.isEmpty());
    ASSERT_FALSE(sec1.isEmpty());
    const QString certOnly = f.at("cert.pem");
    const QString encryptedOnly = f.encrypted(QStringLiteral("hmacWithSHA256"), QStringLiteral("aes-256-cbc"));
    const QString nine = f.at("nine.bin");
    // 9000 bytes of the SEQUENCE tag: the file begins like DER but holds no certificate.
    writeAll(nine, QByteArray(9000, '\x30'));
    const QString empty = f.at("empty.bin");
    writeAll(empty, QByteArray());
    const QString bigCert = f.at("bigcert.pem");
    // The 9000 bytes become 12000 Base64 characters and decode to 9000 again, over the 8192 the
    // row names. The key behind the block is still expected, so an oversized certificate must not
    // end the search for a key.
    writeAll(bigCert, "-----BEGIN CERTIFICATE-----\n" + QByteArray(9000, 'x').toBase64() +
                          "\n-----END CERTIFICATE-----\n" + readAll(f.at("rsa.pem")));

    struct Case
    {
        const char* name;
        QString path;
        QString password;
        QByteArray cert;
        QByteArray key;
    };
    // Rows are evaluated in order, and some depend on it: withCert writes c-p8.pem and
    // c-legacy.pem, and the rows after name them again through at(). Plain keys are expected in
    // the encoding of their block, PKCS#1 or SEC1 included, whereas the legacy encrypted RSA key
    // comes out as PKCS#8. A password is ignored where the key is not encrypted, and a wrong one
    // costs the key but not the certificate.
    const Case cases[] = {
        {"certificate and PRIVATE KEY", f.withCert("c-p8.pem", f.at("rsa.pem")), QString(), f.certDer, f.pkcs8Der},
        {"the same with a wrong password", f.at("c-p8.pem"), QStringLiteral("wrong"), f.certDer, f.pkcs8Der},
        {"certificate and RSA PRIVATE KEY", f.withCert("c-p1.pem", f.at("rsa.p1.pem")), QString(), f.certDer, pkcs1},
        {"certificate and EC PRIVATE KEY", f.withCert("c-ec.pem", f.at("ec.pem")), QString(), f.certDer, sec1},
        {"certificate only", certOnly, QStringLiteral("pw"), f.certDer, QByteArray()},
        {"legacy encrypted PEM, right password", f.withCert("c-legacy.pem", f.at("legacy.pem")),
         QStringLiteral("legacy pw"), f.certDer, f.pkcs8Der},
        {"legacy encrypted PEM, wrong password", f.at("c-legacy.pem"), QStringLiteral("nope"), f.certDer, QByteArray()},
        {"legacy encrypted PEM, no password", f.at("c-legacy.pem"), QString(), f.certDer, QByteArray()},
        {"encrypted key and no password: no certificate, no key", encryptedOnly, QString(), QByteArray(),
         QByteArray()},
        {"DER certificate", f.at("cert.der"), QStringLiteral("pw"), f.certDer, QByteArray()},
        {"empty file", empty, QString(), QByteArray(), QByteArray()},
        {"no such file", f.at("missing.pem"), QString(), QByteArray(), QByteArray()},
        {"9000-byte file", nine, QString(), QByteArray(), QByteArray()},
        {"certificate block over 8192 bytes", bigCert, QString(), QByteArray(), f.pkcs8Der},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(c.path, c.password);
        // Compared as hex so that a mismatch prints readable text; two empty arrays compare equal,
        // which is how the rows without a certificate or key pass.
        EXPECT_EQ(parsed.cert.toHex(), c.cert.toHex());
        EXPECT_EQ(parsed.key.toHex(), c.key.toHex());
    }
}

TEST_F(CertFileTest, EncryptedPkcs8UnderEveryPrfAndCipher)
{
    // Four PRFs by four ciphers make sixteen files. The PRF decides the derived key, and the
    // cipher its length: 16, 24 or 32 bytes for AES and 24 for triple DES.
    for (const char* prf : {"hmacWithSHA1", "hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512"}) {
        for (const char* cipher : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc", "des-ede3-cbc"}) {
            SCOPED_TRACE(std::string(prf) + " " + cipher);
            const QString keyFile = f.encrypted(QLatin1String(prf), QLatin1String(cipher));
            const QString path = f.withCert((std::string("c-") + prf + cipher + ".pem").c_str(), keyFile);
            const Parsed right = parse(path, QStringLiteral("p8 secret"));
            EXPECT_EQ(right.cert, f.certDer);
            EXPECT_EQ(right.key.toHex(), f.pkcs8Der.toHex()) << "unencrypted DER PKCS#8";
            // Only the case of the last letter differs, so the password has to count to its end.
            // The certificate is not encrypted and must still come out.
            const Parsed wrong = parse(path, QStringLiteral("p8 secreT"));
            EXPECT_EQ(wrong.cert, f.certDer);
            EXPECT_TRUE(wrong.key.isEmpty());
        }
    }
}

TEST_F(CertFileTest, IterationCountOverTheCapIsNeverRun)
{
    // Read once under the default cap first, so that the refusal below can only come from the
    // lowered cap and not from a file that never decrypted.
    const QString path = f.encrypted(QStringLiteral("hmacWithSHA256"), QStringLiteral("aes-128-cbc"), "3000");
    EXPECT_EQ(parse(path, QStringLiteral("p8 secret")).key, f.pkcs8Der);
    KyPbeSetMaxIterations(2999);
    LogCapture log;
    const Parsed capped = parse(path, QStringLiteral("p8 secret"));
    EXPECT_TRUE(capped.key.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("over the limit")));
    // The cap is inclusive: 3000 iterations pass at a cap of 3000 and are refused at 2999. Reading
    // the key again also shows that a refusal leaves nothing behind that blocks later files.
    KyPbeSetMaxIterations(3000);
    EXPECT_EQ(parse(path, QStringLiteral("p8 secret")).key, f.pkcs8Der);
}

TEST_F(CertFileTest, NoPasswordOrKeyReachesTheLog)
{
    LogCapture log;
    parse(f.withCert("c-log.pem", f.encrypted(QStringLiteral("hmacWithSHA512"), QStringLiteral("aes-192-cbc"))),
          QStringLiteral("p8 secret"));
    parse(f.at("c-legacy.pem"), QStringLiteral("legacy pw"));
    // Shows that the capture does receive parseCertFile's messages; without it the absences
    // checked next would also hold for a log that recorded nothing.
    EXPECT_TRUE(log.contains(QStringLiteral("parseCertFile: reading file:")));
    EXPECT_FALSE(log.contains(QStringLiteral("p8 secret")));
    EXPECT_FALSE(log.contains(QStringLiteral("legacy pw")));
    // Twelve bytes from offset 40 lie past the DER headers at the start of the key, so their 24
    // hex digits belong to this key and would appear in an unbroken hex dump of it.
    EXPECT_FALSE(log.contains(QString::fromLatin1(f.pkcs8Der.mid(40, 12).toHex())));
}

// Each key derivation a file may ask for, by its cost: what OpenSSL writes
// by default comes out; over a bound, or a scheme not known, the file is
// refused with the iteration cap's code before anything is derived (the
// patched scrypt rows would take from seconds to hours).
TEST_F(CertFileTest, KeyDerivationsByKindAndCost)
{
    const QString pw = QStringLiteral("kdf pw");
    // Writes the RSA key under "kdf pw" with the scheme the options choose. The options are
    // appended to the fixed arguments, and a file already made is reused.
    auto make = [&](const char* name, QStringList options) {
        const QString path = f.at(name);
        if (!QFile::exists(path))
            f.openssl(QStringList{QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"), f.at("rsa.pem"),
                                  QStringLiteral("-passout"), QStringLiteral("pass:kdf pw"), QStringLiteral("-out"), path} +
                      options);
        return path;
    };
    const QString pbkdf2 = make("kdf-default.pem", {});
    const QString pkcs12 = make("kdf-pkcs12.pem", {QStringLiteral("-v1"), QStringLiteral("PBE-SHA1-3DES")});
    const QString scrypt = make("kdf-scrypt.pem", {QStringLiteral("-scrypt"), QStringLiteral("-scrypt_N"), QStringLiteral("16384"),
                                                   QStringLiteral("-scrypt_r"), QStringLiteral("8"),
                                                   QStringLiteral("-scrypt_p"), QStringLiteral("1")});
    // scrypt's parameters: INTEGER N = 2^14, INTEGER r = 8, INTEGER p = 1; its OID 1.3.6.1.4.1.11591.4.11.
    const QByteArray scryptParams = QByteArray::fromHex("02024000020108020101");
    // The parameters read 02 02 4000, 02 01 08, 02 01 01, and each variant changes one content
    // byte. 0x7f is the largest value a one-byte INTEGER can hold without turning negative, so the
    // length stays the same. scrypt's work is 128 * N * r * p bytes: 128 * 16384 * 8 is 16 MiB for
    // each step of p, which gives 32 MiB at p=2, 48 MiB at p=3 and 2032 MiB at p=127. Memory grows
    // with r instead: 128 * 16384 * 127 is 254 MiB.
    const QString p127 = patchedPem(scrypt, "kdf-scrypt-p127.pem", scryptParams, QByteArray::fromHex("0202400002010802017f"));
    const QString r127 = patchedPem(scrypt, "kdf-scrypt-r127.pem", scryptParams, QByteArray::fromHex("0202400002017f020101"));
    const QString p2 = patchedPem(scrypt, "kdf-scrypt-p2.pem", scryptParams, QByteArray::fromHex("02024000020108020102"));
    const QString p3 = patchedPem(scrypt, "kdf-scrypt-p3.pem", scryptParams, QByteArray::fromHex("02024000020108020103"));
    // The same behind text on its begin line: OpenSSL's PEM reader does not see it, the block search does.
    const QString hidden = f.at("kdf-scrypt-p127-hidden.pem");
    writeAll(hidden, "key: " + readAll(p127));
    // Only the last arc of the OID changes, from 11 to 12, in the same number of bytes: the file
    // stays well-formed DER but names a derivation that is not scrypt.
    const QString unknown = patchedPem(scrypt, "kdf-unknown.pem", QByteArray::fromHex("06092b06010401da47040b"),
                                       QByteArray::fromHex("06092b06010401da47040c"));

    // The two failures differ in what was done: kNotDecrypted means the derivation was let through
    // and no key came out, kOverTheLimit that it was refused beforehand.
    constexpr uint32_t kOk = 0, kNotDecrypted = 0xE0600003, kOverTheLimit = 0xE0600004;
    struct Row
    {
        const char* name;
        QString file;
        uint32_t cap; // iteration cap, 0 the default
        uint32_t code;
    };
    // The PBKDF2 and PKCS#12 files use 2048 iterations, so a cap of 2047 is one short. The scrypt
    // rows keep the default cap, as their bounds are on work and memory.
    const Row rows[] = {
        {"PBKDF2, openssl pkcs8 -topk8 defaults", pbkdf2, 0, kOk},
        {"PBKDF2, 2048 iterations over a cap of 2047", pbkdf2, 2047, kOverTheLimit},
        {"PKCS#12 PBE-SHA1-3DES", pkcs12, 0, kOk},
        {"PKCS#12 PBE, 2048 iterations over a cap of 2047", pkcs12, 2047, kOverTheLimit},
        {"scrypt N=2^14 r=8 p=1 (openssl -scrypt defaults)", scrypt, 0, kOk},
        // Patched files derive another key than they were made with: within the
        // bounds the derivation runs and the key does not come out.
        {"scrypt p=2: 32 MiB of work, the bound", p2, 0, kNotDecrypted},
        {"scrypt p=3: over the work bound", p3, 0, kOverTheLimit},
        {"scrypt p=127: 2 GiB of work", p127, 0, kOverTheLimit},
        {"scrypt r=127: 254 MiB of memory", r127, 0, kOverTheLimit},
        {"scrypt p=127 where only the block search finds it", hidden, 0, kOverTheLimit},
        {"a key derivation not known", unknown, 0, kOverTheLimit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set for each row, 0 included, so the cap of 2047 does not carry over to the next row.
        // The log capture is new for each row too, and a message from an earlier file cannot
        // satisfy a check here.
        KyPbeSetMaxIterations(row.cap);
        LogCapture log;
        const Verdict right = verdict(row.file, pw);
        EXPECT_EQ(right.code, row.code);
        if (row.code == kOk) {
            EXPECT_EQ(right.key.toHex(), f.pkcs8Der.toHex());
            // The same file with one letter in the other case must end in kNotDecrypted and an
            // empty key, so a wrong password is told apart from success by the code as well.
            const Verdict wrong = verdict(row.file, QStringLiteral("kdf pW"));
            EXPECT_EQ(wrong.code, kNotDecrypted) << "a key that does not come out";
            EXPECT_TRUE(wrong.key.isEmpty());
        } else if (row.code == kNotDecrypted) {
            EXPECT_TRUE(right.key.isEmpty());
            // The p=2 file sits exactly on the work bound. Without this check, a refusal could
            // pass for a derivation that ran and gave the wrong key.
            EXPECT_FALSE(log.contains(QStringLiteral("over the limit")));
        } else {
            EXPECT_TRUE(right.key.isEmpty());
            EXPECT_TRUE(log.contains(QStringLiteral("over the limit")));
            EXPECT_FALSE(log.contains(QStringLiteral("pbes2Decrypt: iterations"))) << "the walk never ran";
        }
    }
}

// The verdict the import goes by: a key the file holds that does not come
// out is no "file without a key".
TEST_F(CertFileTest, VerdictOnTheFilesKey)
{
    const QString encrypted =
        f.withCert("v-p8.pem", f.encrypted(QStringLiteral("hmacWithSHA256"), QStringLiteral("aes-256-cbc")));
    // Percent signs are outside the Base64 alphabet, so the block has proper BEGIN and END lines
    // but its body gives no certificate.
    const QByteArray broken = "-----BEGIN CERTIFICATE-----\n%%%not base64%%%\n-----END CERTIFICATE-----\n";
    writeAll(f.at("v-broken.pem"), broken + readAll(f.at("rsa.pem")));
    writeAll(f.at("v-broken-p8.pem"),
             broken + readAll(f.encrypted(QStringLiteral("hmacWithSHA256"), QStringLiteral("aes-256-cbc"))));
    // The outer SEQUENCE states its own length. One byte less leaves it unfilled, and a zero byte
    // or a second certificate leaves data after its end; a reader that stopped at the end of the
    // first element would accept the last two.
    writeAll(f.at("v-cut.der"), f.certDer.left(f.certDer.size() - 1));
    writeAll(f.at("v-longer.der"), f.certDer + '\0');
    writeAll(f.at("v-twice.der"), f.certDer + f.certDer);
    writeAll(f.at("v-text.pem"), "no PEM block here\n");
    writeAll(f.at("v-empty.pem"), QByteArray());
    const struct
    {
        const char* name;
        QString path;
        QString password;
        uint32_t code;
        // Whether key bytes come out, which the code does not settle: both rows with a broken
        // certificate block expect 0xE0600008 and a key. A caller has to go by the code and not by
        // a non-zero key length.
        bool key;
    } cases[] = {
        {"encrypted PKCS#8, right password", encrypted, QStringLiteral("p8 secret"), 0, true},
        {"encrypted PKCS#8, wrong password", encrypted, QStringLiteral("p8 secreT"), 0xE0600003, false},
        {"encrypted PKCS#8, no password", encrypted, QString(), 0xE0600003, false},
        {"legacy encrypted PEM, wrong password", f.withCert("v-legacy.pem", f.at("legacy.pem")), QStringLiteral("nope"),
         0xE0600003, false},
        {"legacy encrypted PEM, no password", f.at("v-legacy.pem"), QString(), 0xE0600003, false},
        {"plain key, any password", f.withCert("v-plain.pem", f.at("rsa.pem")), QStringLiteral("whatever"), 0, true},
        {"certificate only", f.at("cert.pem"), QStringLiteral("pw"), 0, false},
        {"DER certificate", f.at("cert.der"), QString(), 0, false},
        // Bytes that are no certificate are never given out as one: the file is refused.
        {"a certificate block that does not read, no encrypted key", f.at("v-broken.pem"), QStringLiteral("pw"),
         0xE0600008, true},
        {"a certificate block that does not read before an encrypted key", f.at("v-broken-p8.pem"),
         QStringLiteral("p8 secret"), 0xE0600008, true},
        {"a DER certificate short of its last byte", f.at("v-cut.der"), QString(), 0xE0600008, false},
        {"a DER certificate and a byte after it", f.at("v-longer.der"), QString(), 0xE0600008, false},
        {"a DER certificate twice", f.at("v-twice.der"), QString(), 0xE0600008, false},
        {"a text with no PEM block", f.at("v-text.pem"), QString(), 0xE0600008, false},
        {"an empty file", f.at("v-empty.pem"), QString(), 0xE0600008, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = verdict(c.path, c.password);
        EXPECT_EQ(v.code, c.code);
        EXPECT_EQ(!v.key.isEmpty(), c.key);
        // Certificate bytes are compared whenever there are any, also in refused rows, so a cut,
        // lengthened or doubled certificate cannot slip out beside an error code.
        if (!v.cert.isEmpty()) {
            EXPECT_EQ(v.cert, f.certDer) << "only a certificate is given out as one";
        }
    }
}

// The peak resident size of the process so far, in KiB.
long peakKiB()
{
    // Linux gives ru_maxrss in KiB. The value is a high-water mark that never falls, so the
    // difference of two readings shows how far the calls between them raised the peak, even if the
    // memory was released again.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A file larger than any certificate-and-key file is refused by its size,
// before a byte of it is read; up to the cap a file is read as before.
TEST_F(CertFileTest, FileOverTheCapIsRefusedUnread)
{
    const QByteArray cert = f.certPem;
    // The first two rows fix the cap as inclusive: exactly kMaxCertFileSize is read and its
    // certificate found in front of the zero bytes, while one byte more is refused with
    // 0xE0600007.
    const struct
    {
        const char* name;
        qint64 size;
        uint32_t code;
        bool certFound;
    } cases[] = {
        {"at the cap", kMaxCertFileSize, 0, true},
        {"one byte over", kMaxCertFileSize + 1, 0xE0600007, false},
        {"200 MB", 200LL * 1024 * 1024, 0xE0600007, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = f.at("sized.pem");
        {
            // The inner scope closes the file, so the certificate text and the new size are on
            // disk before the path is read back.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(cert);
            ASSERT_TRUE(file.resize(c.size)); // the rest is a hole: zero bytes, no disk
        }
        const long before = peakKiB();
        std::vector<unsigned char> certOut(kCertFileBufferSize), key(kCertFileBufferSize);
        unsigned long certLen = 0, keyLen = 0;
        EXPECT_EQ(readCertFile(path, certOut.data(), &certLen, key.data(), &keyLen, QString()), c.code);
        EXPECT_EQ(certLen != 0, c.certFound);
        EXPECT_EQ(keyLen, 0u);
        // Starts as true, so the later check for false proves that checkPkcs12File sets it on
        // refusal too.
        bool hasKey = true;
        // QFile::copy does not overwrite: a copy left by an earlier row would make it fail.
        QFile::remove(f.at("sized.pfx"));
        ASSERT_TRUE(QFile::copy(path, f.at("sized.pfx")));
        const uint32_t pfx = checkPkcs12File(f.at("sized.pfx"), QStringLiteral("pw"), &hasKey);
        // The file is PEM text and zeros, not PKCS#12. At the cap it is therefore read and fails
        // with 0xE0600003; over the cap the size code comes first.
        EXPECT_EQ(pfx, c.code == 0 ? 0xE0600003 : c.code) << "a PKCS#12 file under the same cap";
        EXPECT_FALSE(hasKey);
        // Nothing near the file's size was taken.
        EXPECT_LT(peakKiB() - before, 16 * 1024);
        QFile::remove(path);
        QFile::remove(f.at("sized.pfx"));
    }
}

TEST_F(CertFileTest, CertificateAgainstPrivateKey)
{
    // Gives the EC key as SEC1 DER, a readable key that does not belong to the RSA certificate.
    ASSERT_TRUE(f.run("ec", "-in", f.at("ec.pem"), "-outform", "DER", "-out", f.at("ec-sec1.der")));
    // A mismatch has to be told from a failure to read, so the key comes in three encodings. The
    // last row is valid DER, a SEQUENCE holding the INTEGER 0, but no key; its length of 5 is
    // passed explicitly because its final byte is zero and would be lost as a string terminator.
    const struct
    {
        const char* name;
        QByteArray key;
        bool matches;
    } cases[] = {
        {"PKCS#8 of the certificate's key", f.pkcs8Der, true},
        {"PKCS#1 of the certificate's key", readAll(f.at("rsa.p1.der")), true},
        {"another key (SEC1)", readAll(f.at("ec-sec1.der")), false},
        {"not a key", QByteArray("\x30\x03\x02\x01\x00", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(certificateMatchesKey(reinterpret_cast<const unsigned char*>(f.certDer.constData()),
                                        f.certDer.size(), reinterpret_cast<const unsigned char*>(c.key.constData()),
                                        c.key.size()),
                  c.matches);
    }
}

// A PKCS#12 file of the certificate and the key given, which need not be a
// pair (the openssl command refuses to make such a file).
QByteArray pkcs12Of(const QString& keyPem, const QString& certPem, const char* password)
{
    // Any step that fails leaves its pointer null and skips what depends on it, and the result is
    // then an empty array. The OpenSSL free functions at the end accept null, so one clean-up
    // serves success and failure.
    BIO* keyBio = BIO_new_file(keyPem.toLocal8Bit().constData(), "r");
    BIO* certBio = BIO_new_file(certPem.toLocal8Bit().constData(), "r");
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    QByteArray der;
    // The key bag is encrypted with AES-256-CBC at 2048 iterations. The -1 packs the bags without
    // a further layer of encryption, so the certificate itself lies in the clear and only the MAC
    // ties it to the password.
    if (key && cert && PKCS12_add_cert(&bags, cert) && PKCS12_add_key(&bags, key, 0, 2048, NID_aes_256_cbc, password) &&
        PKCS12_add_safe(&safes, bags, -1, 0, nullptr)) {
        PKCS12* p12 = PKCS12_add_safes(safes, 0);
        // The MAC also takes 2048 iterations, with a random salt of the default length. This is
        // the count that a cap of 2047 refuses.
        if (p12 && PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, nullptr)) {
            unsigned char* out = nullptr;
            // With out null, OpenSSL allocates the buffer and hands it over; the bytes are copied
            // before it is freed.
            const int len = i2d_PKCS12(p12, &out);
            der = QByteArray(reinterpret_cast<const char*>(out), len);
            OPENSSL_free(out);
        }
        PKCS12_free(p12);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(keyBio);
    BIO_free(certBio);
    return der;
}

TEST_F(CertFileTest, Pkcs12FilesCheckedWithoutTheCard)
{
    writeAll(f.at("pair.p12"), pkcs12Of(f.at("rsa.pem"), f.at("cert.pem"), "p12 pw"));
    // The EC key beside the RSA certificate: each part is readable and the password is right, so
    // only comparing the two can give 0xE0600006.
    writeAll(f.at("mismatch.p12"), pkcs12Of(f.at("ec.pem"), f.at("cert.pem"), "p12 pw"));
    ASSERT_TRUE(f.run("pkcs12", "-export", "-inkey", f.at("rsa.pem"), "-in", f.at("cert.pem"), "-passout", "pass:",
                      "-out", f.at("nopw.p12")));
    writeAll(f.at("junk.p12"), "not a PKCS#12 file");
    // Exported without a key but with a password, so the MAC is the only thing that can show a
    // wrong password; the last two rows rely on it.
    ASSERT_TRUE(f.run("pkcs12", "-export", "-nokeys", "-in", f.at("cert.pem"), "-passout", "pass:p12 pw", "-out",
                      f.at("certonly.p12")));
    // hasKey is not simply "code is 0": the mismatched file is refused although it has a key, and
    // the certificate-only file is accepted without one. With a wrong password nothing is known of
    // the contents, and it is false.
    const struct
    {
        const char* name;
        const char* file;
        const char* password;
        uint32_t cap;
        uint32_t code;
        bool hasKey;
    } cases[] = {
        {"right password", "pair.p12", "p12 pw", 0, 0, true},
        {"wrong password", "pair.p12", "p12 pW", 0, 0xE0600003, false},
        {"MAC over a cap of 2047", "pair.p12", "p12 pw", 2047, 0xE0600004, false},
        {"empty password", "nopw.p12", "", 0, 0, true},
        {"certificate of another key", "mismatch.p12", "p12 pw", 0, 0xE0600006, true},
        {"not PKCS#12", "junk.p12", "p12 pw", 0, 0xE0600003, false},
        {"no such file", "none.p12", "p12 pw", 0, 0xE0600008, false},
        {"certificate only, right password", "certonly.p12", "p12 pw", 0, 0, false},
        {"certificate only, wrong password", "certonly.p12", "p12 pW", 0, 0xE0600003, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyPbeSetMaxIterations(c.cap);
        LogCapture log;
        // Starts as the opposite of what is expected, so the check after the call fails if the
        // function leaves it untouched.
        bool hasKey = !c.hasKey;
        EXPECT_EQ(checkPkcs12File(f.at(c.file), QString::fromUtf8(c.password), &hasKey), c.code);
        EXPECT_EQ(hasKey, c.hasKey);
        if (c.code == 0xE0600004) {
            EXPECT_TRUE(log.contains(QStringLiteral("over the limit")));
        }
    }
    // A file without a key gives its certificate, to go in as that certificate alone.
    KyPbeSetMaxIterations(0);
    // The cap goes back to the default before this call, and hasKey starts true so that false has
    // to be written. The certificate must match the DER made by openssl byte for byte.
    bool hasKey = true;
    QByteArray certificate;
    EXPECT_EQ(checkPkcs12File(f.at("certonly.p12"), QStringLiteral("p12 pw"), &hasKey, &certificate), 0u);
    EXPECT_FALSE(hasKey);
    EXPECT_EQ(certificate.toHex(), f.certDer.toHex());
}

// Once parsed, the Base64 text of a plain private key is nowhere in the
// process's memory, as text or as a QString's UTF-16.
TEST_F(CertFileTest, PlainKeyTextIsGoneFromMemoryAfterUse)
{
    // Made and joined by the command line only: this process never reads the text itself.
    const QString pair = f.at("heap-pair.pem");
    ASSERT_TRUE(f.run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", f.at("heap.key")));
    ASSERT_TRUE(f.run("req", "-new", "-x509", "-key", f.at("heap.key"), "-subj", "/CN=heap", "-days", "3", "-out",
                      f.at("heap.crt")));
    // The shell joins the two files in its own process, so no buffer of this one ever holds the
    // Base64 text before parse reads it.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                      QStringLiteral("cat '%1' '%2' > '%3'")
                                                          .arg(f.at("heap.crt"), f.at("heap.key"), pair)}),
              0);
    // The bytes are kept as their complement, so the pattern being searched for does not itself
    // put the plain text into memory.
    const memoryscan::Inverted file = memoryscan::readInverted(f.at("heap.key").toStdString());
    // 40 characters from the middle of the key's second Base64 line.
    const unsigned char newline = static_cast<unsigned char>(~'\n');
    // Offsets of the characters that follow a newline. lines[0] is thus the first Base64 line,
    // after the BEGIN line, and lines[1] the second.
    std::vector<size_t> lines;
    for (size_t i = 0; i < file.size(); ++i)
        if (file[i] == newline)
            lines.push_back(i + 1);
    ASSERT_GE(lines.size(), 3u);
    // Characters 12 to 51 of a 64-character line, so the pattern crosses no newline and is found
    // whether or not the reader has joined the lines. The first line is passed over because it
    // begins with the DER headers.
    const memoryscan::Inverted base64(file.begin() + long(lines[1]) + 12, file.begin() + long(lines[1]) + 52);

    // The search finds a text that is there.
    {
        // Undoing the complement puts the plain text on the heap once, on purpose. If the search
        // misses it there, the absences checked below would mean nothing.
        memoryscan::Inverted probe = base64;
        std::vector<unsigned char> plain(probe.size());
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<unsigned char>(~probe[i]);
        EXPECT_TRUE(memoryscan::processHolds(base64));
        // The text has to be gone before the real check, or the probe's own remains would be
        // found. The empty asm statement tells the compiler that the memory is read, so it cannot
        // drop the memset on a buffer about to be freed.
        memset(plain.data(), 0, plain.size());
        asm volatile("" : : "r"(plain.data()) : "memory");
    }
    // Read with and without a password, though this key needs none, because giving one must not
    // leave a copy either.
    for (const QString& password : {QString(), QStringLiteral("not needed")}) {
        SCOPED_TRACE(password.isEmpty() ? "no password" : "a password");
        const Parsed parsed = parse(pair, password);
        // Makes sure the key was really read; a parse that failed early would leave no text behind
        // and pass for nothing. The result holds DER, not Base64, so it cannot be what the search
        // finds.
        ASSERT_FALSE(parsed.key.isEmpty());
        EXPECT_FALSE(memoryscan::processHolds(base64)) << "the key's Base64 text";
        EXPECT_FALSE(memoryscan::processHolds(memoryscan::asUtf16(base64))) << "the key's Base64 text as UTF-16";
    }
}

TEST(PasswordCallback, CopiesAtMostTheRoomAndRefusesNoPassword)
{
    // The result is the number of characters copied, without a terminator: 3 for "abc", and 4 when
    // eight characters meet a room of 4. Only the counted characters may be used, which is why the
    // comparison takes exactly three. A null password gives 0.
    char buffer[8] = {};
    EXPECT_EQ(password_callback(buffer, sizeof buffer, 0, const_cast<char*>("abc")), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(password_callback(buffer, 4, 0, const_cast<char*>("abcdefgh")), 4);
    EXPECT_EQ(password_callback(buffer, sizeof buffer, 0, nullptr), 0);
}

// ---- The PBES2 walk on crafted parameters ----

namespace {

// One DER element: tag, length, content. Lengths under 128 take one byte; above that, 0x81
// announces one length byte and 0x82 two, high byte first. 200 becomes 81 C8 and 300 becomes 82 01
// 2C. The content must stay under 65536 bytes, since longer forms are not written.
QByteArray tlv(unsigned char tag, const QByteArray& content)
{
    QByteArray out(1, char(tag));
    const int len = content.size();
    if (len < 0x80) {
        out.append(char(len));
    } else if (len < 0x100) {
        out.append(char(0x81)).append(char(len));
    } else {
        out.append(char(0x82)).append(char(len >> 8)).append(char(len & 0xFF));
    }
    return out + content;
}

QByteArray seq(const QByteArray& content)
{
    return tlv(0x30, content);
}

// Complete elements, with tag 06 and length 09 in front, so they are joined to their neighbours as
// they are and not passed through tlv.
const QByteArray kPbes2Oid = QByteArray::fromHex("06092a864886f70d01050d");
const QByteArray kPbkdf2Oid = QByteArray::fromHex("06092a864886f70d01050c");

// PBES2 parameters in pieces. The defaults make a well-formed set, and a test changes a single
// field to spoil one thing. Salt, counts and IV are bare contents that der() wraps, while the PRF
// and cipher OIDs are complete elements.
struct Crafted
{
    QByteArray salt = QByteArray(16, '\x5a');
    QByteArray iterations = QByteArray::fromHex("0800"); // 2048
    // Optional in PBKDF2, so an empty array leaves out the whole element; the key length then
    // follows from the cipher.
    QByteArray keyLength;                                 // absent
    // HMAC-SHA256 with a NULL parameter. Without a PRF the standard's default would be HMAC-SHA1,
    // so it has to be named.
    QByteArray prf = seq(QByteArray::fromHex("06082a864886f70d0209") + QByteArray::fromHex("0500"));
    QByteArray cipherOid = QByteArray::fromHex("060960864801650304012a");
    QByteArray iv = QByteArray(16, '\x11');
    unsigned char outerTag = 0x30;
    unsigned char kdfTag = 0x30;
    unsigned char ivTag = 0x04;

    // Builds from the inside out: salt, iterations, key length and PRF go under the PBKDF2 OID,
    // then that and the cipher with its IV go under the PBES2 OID. Lengths are worked out from the
    // contents, so a changed field leaves the elements around it consistent and is the only thing
    // wrong.
    QByteArray der() const
    {
        QByteArray pbkdf2 = tlv(0x04, salt) + tlv(0x02, iterations);
        if (!keyLength.isEmpty())
            pbkdf2 += tlv(0x02, keyLength);
        pbkdf2 += prf;
        const QByteArray kdf = tlv(kdfTag, kPbkdf2Oid + seq(pbkdf2));
        const QByteArray scheme = seq(cipherOid + tlv(ivTag, iv));
        return tlv(outerTag, kPbes2Oid + seq(kdf + scheme));
    }
};

// A PKCS#8 key encrypted as the crafted parameters say (PBKDF2-HMAC-SHA256, AES-256-CBC).
QByteArray encryptKey(const QByteArray& plain, const Crafted& c, const QByteArray& password)
{
    unsigned char key[32];
    // The count is fixed at 2048, the default of Crafted, and c.iterations is not read. Parameters
    // with another count would therefore not decrypt this data; salt and IV do come from c.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                                reinterpret_cast<const unsigned char*>(c.salt.constData()), c.salt.size(), 2048,
                                EVP_sha256(), sizeof key, key),
              1);
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough; the array is cut to the true
    // length at the end.
    QByteArray out(plain.size() + 32, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(c.iv.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    total = len;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len);
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(total + len);
    return out;
}

// Encodes the parameters, lets pbes2Decrypt walk them and turns the result back into DER, so it
// can be compared with the original key. A refusal, which is a null result, becomes an empty
// array.
QByteArray decryptedKey(const Crafted& c, const QByteArray& data, const QByteArray& password)
{
    const QByteArray der = c.der();
    PKCS8_PRIV_KEY_INFO* info =
        pbes2Decrypt(reinterpret_cast<const unsigned char*>(der.constData()), der.size(),
                     reinterpret_cast<const unsigned char*>(data.constData()), data.size(), password);
    if (info == nullptr)
        return QByteArray();
    unsigned char* out = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    QByteArray result(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return result;
}

} // namespace

// Each test gets a fresh P-256 key, its PKCS#8 DER in plain and the same bytes encrypted under the
// default parameters in data. Tests alter only the parameters they pass for decryption, so data
// itself is valid throughout.
class Pbes2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        ASSERT_NE(pkey, nullptr);
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
        unsigned char* out = nullptr;
        const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
        plain = QByteArray(reinterpret_cast<const char*>(out), len);
        OPENSSL_free(out);
        PKCS8_PRIV_KEY_INFO_free(info);
        EVP_PKEY_free(pkey);
        data = encryptKey(plain, Crafted(), password);
    }
    void TearDown() override { KyPbeSetMaxIterations(0); }

    const QByteArray password = QByteArrayLiteral("crafted pw");
    QByteArray plain;
    QByteArray data;
};

TEST_F(Pbes2Test, WellFormedParametersDecrypt)
{
    EXPECT_EQ(decryptedKey(Crafted(), data, password).toHex(), plain.toHex());
    // 0x20 is 32, the key size of AES-256. Stating it must give the same key as leaving it out.
    Crafted explicitLength;
    explicitLength.keyLength = QByteArray::fromHex("20");
    EXPECT_EQ(decryptedKey(explicitLength, data, password), plain);
    EXPECT_TRUE(decryptedKey(Crafted(), data, "other pw").isEmpty());
}

TEST_F(Pbes2Test, MalformedParametersAreRefused)
{
    struct Case
    {
        const char* name;
        // Applied to a new Crafted for each row, so changes do not add up and each refusal has one
        // cause.
        std::function<void(Crafted&)> change;
    };
    // The five-byte rows hold ordinary values, 2048 and 32, behind leading zeros, so they are
    // refused for their width and not their size. f800 has its top bit set and reads as -2048.
    // 0x41 is 65, one over 64, and 0x10 is 16 where AES-256 needs 32. In the last row the
    // parameters are valid but name HMAC-SHA1: the derivation gives another key, and the data does
    // not decrypt.
    const Case cases[] = {
        {"outer tag not SEQUENCE", [](Crafted& c) { c.outerTag = 0x31; }},
        {"KDF not SEQUENCE", [](Crafted& c) { c.kdfTag = 0x04; }},
        {"5-byte iteration count", [](Crafted& c) { c.iterations = QByteArray::fromHex("0000000800"); }},
        {"negative iteration count", [](Crafted& c) { c.iterations = QByteArray::fromHex("f800"); }},
        {"empty iteration count", [](Crafted& c) { c.iterations = QByteArray(); }},
        {"5-byte key length", [](Crafted& c) { c.keyLength = QByteArray::fromHex("0000000020"); }},
        {"key length over 64", [](Crafted& c) { c.keyLength = QByteArray::fromHex("41"); }},
        {"key length shorter than the cipher's", [](Crafted& c) { c.keyLength = QByteArray::fromHex("10"); }},
        {"IV of 15 bytes", [](Crafted& c) { c.iv.chop(1); }},
        {"IV of 17 bytes", [](Crafted& c) { c.iv.append('\x11'); }},
        {"IV not OCTET STRING", [](Crafted& c) { c.ivTag = 0x03; }},
        {"unsupported cipher (AES-256-GCM)", [](Crafted& c) { c.cipherOid = QByteArray::fromHex("060960864801650304012e"); }},
        {"PRF other than named: SHA-1 is used, so the key differs",
         [](Crafted& c) { c.prf = seq(QByteArray::fromHex("06082a864886f70d0207") + QByteArray::fromHex("0500")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Crafted crafted;
        c.change(crafted);
        // Empty whether the walk stopped at the parameters or the decryption came to nothing; this
        // test does not tell the two apart.
        EXPECT_TRUE(decryptedKey(crafted, data, password).isEmpty());
    }
}

TEST_F(Pbes2Test, IterationCountOverTheCapIsRefusedBeforeDerivation)
{
    KyPbeSetMaxIterations(2047);
    LogCapture log;
    EXPECT_TRUE(decryptedKey(Crafted(), data, password).isEmpty());
    // Neither a failed derivation nor a decryption may be logged, as the count has to be turned
    // down before either. A cap equal to the count then lets the same parameters through.
    EXPECT_FALSE(log.contains(QStringLiteral("PBKDF2 failed")));
    EXPECT_FALSE(log.contains(QStringLiteral("decrypted")));
    KyPbeSetMaxIterations(2048);
    EXPECT_EQ(decryptedKey(Crafted(), data, password), plain);
}

TEST_F(Pbes2Test, EveryTruncationIsRefusedWithoutReadingPastIt)
{
    const QByteArray der = Crafted().der();
    // Runs from 0 to one byte short of the whole, so the outer SEQUENCE promises more than is
    // there whenever its header is complete. The full length is left out, as it would decrypt.
    for (int len = 0; len < der.size(); ++len) {
        // A copy of exactly len bytes, so a read past it is a heap overflow under the sanitizer.
        std::vector<unsigned char> cut(der.begin(), der.begin() + len);
        // An empty vector may give a null pointer, so length 0 is tried with a pointer to a real
        // byte instead.
        PKCS8_PRIV_KEY_INFO* info =
            pbes2Decrypt(cut.empty() ? reinterpret_cast<const unsigned char*>("") : cut.data(), len,
                         reinterpret_cast<const unsigned char*>(data.constData()), data.size(), password);
        EXPECT_EQ(info, nullptr) << len;
        // Accepts the expected null; it matters only when the check above fails and a key has to
        // be released.
        PKCS8_PRIV_KEY_INFO_free(info);
    }
}
