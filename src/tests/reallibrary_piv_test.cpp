// The PIV operations of DeviceManager with the real middleware, libpivora.so,
// against the simulated key's PIV applet on a private pcscd. What the card
// holds afterwards is checked by independent peers: the openssl command and
// OpenSC (pkcs15-tool, and its PKCS#11 module through pkcs11-tool).
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KyP5.h"
#include "SimkeyFixture.h"
#include "devicemanager.h"
#include "fakelibrary.h"
#include "fakepivora.h"
#include "pivora_qapi.h"

namespace {

// Debian's multiarch path for x86-64; on another architecture p11() needs a different one.
constexpr const char* kOpenScModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
constexpr const char* kSelectPiv = "00:A4:04:00:09:A0:00:00:03:08:00:00:10:00";
constexpr int kAlgRsa2048 = 2; // the middleware's algorithm numbers
constexpr int kAlgP256 = 5;

// status is the exit code, or -1 when the command could not be started or was ended by a signal.
// out holds standard output and standard error together.
struct ToolRun
{
    int status = -1;
    std::string out;
};

// popen() reads standard output only. The parentheses make 2>&1 cover the whole command line: in a
// && b without them, the errors of a would be lost.
ToolRun shell(const std::string& command)
{
    ToolRun r;
    if (FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next tool opens it. An existing file is overwritten, so names can be reused between
// tests.
void writeFile(const std::string& path, const QByteArray& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A file that cannot be opened reads as empty, so compare the result with something known not to
// be empty.
QByteArray readFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Flattens an INI file to section.name keys: pin = 1234 under [piv] becomes piv.pin with the value
// 1234. A name given twice keeps the last value, and a name before the first section starts with a
// dot.
std::map<std::string, std::string> readConfig(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line, section;
    auto trim = [](const std::string& s) {
        const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[0] == '[')
            section = line.substr(1, line.find(']') - 1);
        // The split is at the first equals sign, so a value may hold more of them. A # makes a
        // comment only as the first character of a line.
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            values[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

QString deliverable(const char* name)
{
    return QDir(testProgramFolder()).relativeFilePath(QStringLiteral(KY_DELIVERABLES_DIR "/") + QLatin1String(name));
}

} // namespace

// The tests of the suite share one simulated key and the one DeviceManager, so slots, PINs and try
// counts carry over from test to test. A test therefore makes the certificates it looks at, and
// one that uses up PIN tries must restore them before it ends: others check the remaining count
// against the configured maximum.
class RealPivTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        s_key = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(s_key, nullptr) << error;
        // The trailing slash is part of s_dir because path() only appends the name.
        s_dir = s_key->dir() + "/";
        // OpenSC's PIV driver only, nothing cached between the tools' runs.
        writeFile(s_dir + "opensc.conf", "app default {\n  card_drivers = PIV-II;\n"
                                         "  framework pkcs15 { use_file_caching = no; }\n}\n");
        setenv("OPENSC_CONF", (s_dir + "opensc.conf").c_str(), 1);
        s_conf = readConfig(s_key->keyConfigPath());
        DeviceManager* manager = DeviceManager::instance();
        // The spy has to exist before initialize(), since the monitor thread may report the card
        // while that call still runs.
        QSignalSpy arrived(manager, &DeviceManager::pivDeviceChanged);
        manager->initialize(deliverable("libfidolane.so"), deliverable("libpivora.so"));
        manager->stopAutoDetection();
        // The middleware's monitor thread reports the card and makes it current.
        ASSERT_TRUE(waitUntil([&] { return !arrived.isEmpty(); })) << "no card arrival";
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        s_key = nullptr;
    }
    // Stops each test before it uses s_key when the key could not be started in SetUpTestSuite().
    void SetUp() override { ASSERT_NE(s_key, nullptr); }

    DeviceManager& manager() { return *DeviceManager::instance(); }
    // A name missing from the configuration gives an empty string, not an error, because
    // operator[] adds it. std::stoi on such a value throws.
    QString conf(const char* name) { return QString::fromStdString(s_conf[name]); }
    // In PIV, generating and importing need the management key, and using the private keys in 9A,
    // 9C and 9D needs the PIN. pivGenKey() makes a key and has it sign the certificate or request,
    // so the tests that write slots log in with both first.
    void authAdminAndUser()
    {
        ASSERT_TRUE(manager().pivAuthPin(KY_PIN_ID_ADMIN, conf("secrets.piv_management_key")));
        ASSERT_TRUE(manager().pivAuthPin(KY_PIN_ID_USER, conf("piv.pin")));
    }
    static std::string reader() { return "-r '" + s_key->keyReader() + "'"; }
    // Slot index 0 is right only while the key's own reader holds the one token, which nfcCard =
    // false above provides for.
    static std::string p11()
    {
        return std::string("pkcs11-tool --module ") + kOpenScModule + " --slot-index 0";
    }
    std::string path(const char* name) { return s_dir + name; }
    // A non-zero exit is recorded but does not stop the test, because ASSERT cannot be used in a
    // function that returns a value. The text returned includes what openssl wrote to standard
    // error.
    std::string openssl(const std::string& arguments)
    {
        const ToolRun r = shell("openssl " + arguments);
        EXPECT_EQ(r.status, 0) << arguments << "\n" << r.out;
        return r.out;
    }
    // Signs with OpenSC's PIV module and checks the signature with openssl
    // against the certificate in certPem.
    void expectOpenScSignsFor(const char* id, const std::string& certPem, bool rsa)
    {
        writeFile(path("msg.bin"), "the message OpenSC signs");
        // ECDSA over the SHA-256 of the message is what openssl verifies as ECDSA-SHA256.
        openssl("dgst -sha256 -binary -out " + path("msg.sha256") + " " + path("msg.bin"));
        // SHA256-RSA-PKCS hashes the message itself and gets msg.bin, while plain ECDSA signs what
        // it is given and gets the ready digest. The openssl signature format is the DER form that
        // dgst -verify expects, in place of the two raw numbers PKCS#11 returns.
        const ToolRun sign = shell(p11() + " --login --pin " + s_conf["piv.pin"] + " --sign -m " +
                                   (rsa ? "SHA256-RSA-PKCS -i " + path("msg.bin")
                                        : "ECDSA --signature-format openssl -i " + path("msg.sha256")) +
                                   " --id " + id + " -o " + path("msg.sig"));
        ASSERT_EQ(sign.status, 0) << sign.out;
        // The public key is taken from the certificate, so a good signature proves that the
        // certificate and the private key in the slot belong together.
        openssl("x509 -in " + certPem + " -pubkey -noout -out " + path("signer.pub"));
        openssl("dgst -sha256 -verify " + path("signer.pub") + " -signature " + path("msg.sig") + " " +
                path("msg.bin"));
    }

    // The subject of the certificate OpenSC reads for a PIV key id (01 is 9A,
    // 02 9C, 03 9D, 04 9E); empty when it reads none.
    std::string certSubject(const char* id)
    {
        // With && openssl runs only after pkcs15-tool has succeeded, so a non-zero status means
        // that either step failed. The file is removed afterwards, or a later call could read the
        // previous certificate.
        const ToolRun read = shell("pkcs15-tool " + reader() + " --read-certificate " + id + " -o " +
                                   path("opensc.pem") + " && openssl x509 -in " + path("opensc.pem") +
                                   " -noout -subject");
        ::unlink(path("opensc.pem").c_str());
        // The text also holds whatever the tools wrote to standard error, so callers search it for
        // a name and compare it as a whole only with the empty string.
        return read.status == 0 ? read.out : std::string();
    }

    // OpenSC's PIV module decrypts what openssl encrypted to the certificate
    // in certPem (RSA PKCS#1 v1.5): a key-management key decrypts, it does not sign.
    void expectOpenScDecryptsFor(const char* id, const std::string& certPem)
    {
        writeFile(path("plain.bin"), "a secret for the key-management key");
        openssl("x509 -in " + certPem + " -pubkey -noout -out " + path("recipient.pub"));
        openssl("pkeyutl -encrypt -pubin -inkey " + path("recipient.pub") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                path("plain.bin") + " -out " + path("sealed.bin"));
        const ToolRun open = shell(p11() + " --login --pin " + s_conf["piv.pin"] + " --decrypt -m RSA-PKCS --id " + id +
                                   " -i " + path("sealed.bin") + " -o " + path("opened.bin"));
        ASSERT_EQ(open.status, 0) << open.out;
        EXPECT_EQ(shell("cmp " + path("plain.bin") + " " + path("opened.bin")).status, 0);
    }

    static kytest::SimkeyFixture* s_key;
    static std::string s_dir;
    static std::map<std::string, std::string> s_conf;
};

kytest::SimkeyFixture* RealPivTest::s_key = nullptr;
std::string RealPivTest::s_dir;
std::map<std::string, std::string> RealPivTest::s_conf;

TEST_F(RealPivTest, WrongPinGivesTheRetryTextAndStatesOpenScAgreesWith)
{
    QSignalSpy messages(&manager(), &DeviceManager::functionCalled);
    QSignalSpy states(&manager(), &DeviceManager::pivDevInfoChanged);
    EXPECT_FALSE(manager().pivAuthPin(KY_PIN_ID_USER, QStringLiteral("000000")));
    ASSERT_EQ(messages.count(), 1);
    // The 2 is written out, so this needs a key set to three tries with none used yet: a lower
    // count left behind by another test would fail here.
    EXPECT_EQ(messages.first().at(0).toString(), QStringLiteral("PIN is invalid, remaining 2 retry attempts for the PIN."));
    EXPECT_FALSE(messages.first().at(1).toBool());
    ASSERT_GE(states.count(), 1);
    const QVariantMap map = states.last().at(0).toMap();
    EXPECT_EQ(map.value(QStringLiteral("user_remaining")).toInt(), 2);
    EXPECT_EQ(map.value(QStringLiteral("user_maxRetry")).toInt(), std::stoi(s_conf["piv.pin_tries"]));
    EXPECT_EQ(manager().pivGetPinInfo(KY_PIN_ID_USER).value(QStringLiteral("remaining")).toInt(), 2);

    // OpenSC's own count: its tool sends an empty VERIFY, answered 63Cn
    // with n tries left (pkcs15-tool 0.23 does not print the count for this card).
    const ToolRun pins = shell("opensc-tool " + reader() + " -s " + kSelectPiv + " -s 00:20:00:80");
    const QRegularExpression triesLeft(QStringLiteral("SW1=0x63, SW2=0xC([0-9A-F])"));
    const QRegularExpressionMatch match = triesLeft.match(QString::fromStdString(pins.out));
    ASSERT_TRUE(match.hasMatch()) << pins.out;
    // SW2=0xC2 captures 2, read in base 16 because ten or more tries come as A to F.
    EXPECT_EQ(match.captured(1).toInt(nullptr, 16), map.value(QStringLiteral("user_remaining")).toInt());

    // The right PIN restores the count, and the states say so.
    EXPECT_TRUE(manager().pivAuthPin(KY_PIN_ID_USER, conf("piv.pin")));
    EXPECT_EQ(states.last().at(0).toMap().value(QStringLiteral("user_remaining")).toInt(),
              std::stoi(s_conf["piv.pin_tries"]));
}

TEST_F(RealPivTest, SelfSignedCertificateInTheAuthenticationSlotVerifies)
{
    authAdminAndUser();
    // With 2 as its first argument pivGenKey() leaves a self-signed certificate in the slot and
    // returns OK; with 3, as in the request test, it returns the request itself.
    EXPECT_EQ(manager().pivGenKey(2, 0x9A, kAlgRsa2048, QStringLiteral("CN=Desk Test,O=Norvex"),
                                  QStringLiteral("20361231235959Z")),
              QStringLiteral("OK"));
    // A second argument of 2 gives the certificate and 1 the public key, both as Base64 of the DER
    // bytes.
    const QString base64 = manager().pivReadCert(0x9A, 2);
    ASSERT_FALSE(base64.isEmpty());
    writeFile(path("self.der"), QByteArray::fromBase64(base64.toLatin1()));
    openssl("x509 -inform DER -in " + path("self.der") + " -out " + path("self.pem"));
    const std::string subject = openssl("x509 -in " + path("self.pem") + " -noout -subject");
    EXPECT_NE(subject.find("Desk Test"), std::string::npos) << subject;
    // By default openssl does not check the signature of a self-signed root given to it as a CA.
    // Without -check_ss_sig a certificate with a broken signature would pass.
    openssl("verify -check_ss_sig -CAfile " + path("self.pem") + " " + path("self.pem"));

    const QVariantList slotMaps = manager().queryStandardCert();
    // There is one map for each slot, filled or not, in the order 9A, 9C, 9D, 9E; the other tests
    // rely on these positions.
    ASSERT_EQ(slotMaps.size(), 4);
    const QVariantMap first = slotMaps.at(0).toMap();
    EXPECT_EQ(first.value(QStringLiteral("keyid")).toString(), QStringLiteral("9a"));
    EXPECT_TRUE(first.value(QStringLiteral("hasKey")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("algType")).toString(), QStringLiteral("RSA2048"));
    EXPECT_TRUE(first.value(QStringLiteral("subject")).toString().contains(QStringLiteral("Desk Test")));
    // Fourteen characters are the date digits, as in 20361231235959, without the Z.
    EXPECT_EQ(first.value(QStringLiteral("end")).toString().size(), 14);
    expectOpenScSignsFor("01", path("self.pem"), true);
}

TEST_F(RealPivTest, RequestsVerifyAndCarryTheSlotsKey)
{
    // Both passes use slot 9E, so the second also shows that a new key takes the place of the
    // first.
    const std::pair<int, const char*> cases[] = {{kAlgRsa2048, "RSA-2048"}, {kAlgP256, "P-256"}};
    for (const auto& [alg, name] : cases) {
        SCOPED_TRACE(name);
        authAdminAndUser();
        const QString request = manager().pivGenKey(3, 0x9E, alg, QStringLiteral("CN=Request Test"), QString());
        ASSERT_FALSE(request.isEmpty());
        QByteArray pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
        // The request comes as bare Base64, and PEM wants lines of 64 characters. mid() gives what
        // is left at the end: 150 characters make lines of 64, 64 and 22.
        for (int i = 0; i < request.size(); i += 64)
            pem += request.mid(i, 64).toLatin1() + "\n";
        pem += "-----END CERTIFICATE REQUEST-----\n";
        writeFile(path("req.pem"), pem);
        openssl("req -in " + path("req.pem") + " -verify -noout");
        const std::string text = openssl("req -in " + path("req.pem") + " -noout -text");
        EXPECT_NE(text.find(alg == kAlgP256 ? "prime256v1" : "2048 bit"), std::string::npos) << text;
        EXPECT_NE(text.find("Request Test"), std::string::npos) << text;
        // The request carries the key the slot now holds.
        const QString slotKey = manager().pivReadCert(0x9E, 1);
        ASSERT_FALSE(slotKey.isEmpty());
        openssl("req -in " + path("req.pem") + " -pubkey -noout -out " + path("req-pub.pem"));
        openssl("pkey -pubin -in " + path("req-pub.pem") + " -outform DER -out " + path("req-pub.der"));
        // Both sides are the DER form of the public key, so the bytes can be compared directly.
        // The check above that slotKey is not empty keeps two empty results from counting as
        // equal.
        EXPECT_EQ(readFile(path("req-pub.der")), QByteArray::fromBase64(slotKey.toLatin1()));
    }
}

TEST_F(RealPivTest, ImportedFilesSignForOpenSc)
{
    // A PKCS#12 file for the key-management slot.
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + path("pfx.key") + " -subj /CN=Pfx -days 30 -out " +
            path("pfx.pem"));
    openssl("pkcs12 -export -inkey " + path("pfx.key") + " -in " + path("pfx.pem") + " -passout pass:pfx-pw -out " +
            path("sign.pfx"));
    // A PEM pair for the signature slot, its key under PBES2.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + path("ec.key") +
            " -subj /CN=Pem -days 30 -out " + path("ec.pem"));
    // The keys were made with -nodes, unencrypted, so no tool stops to ask for a password; this
    // step gives the key its password.
    openssl("pkcs8 -topk8 -in " + path("ec.key") + " -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout pass:pem-pw -out " +
            path("ec.p8"));
    // openssl x509 without -out prints the PEM text, so the pair is the certificate first and the
    // encrypted key after it, in one file.
    const QByteArray pair = QByteArray::fromStdString(openssl("x509 -in " + path("ec.pem"))) +
                            QByteArray::fromStdString(shell("cat " + path("ec.p8")).out);
    writeFile(path("pair.pem"), pair);

    authAdminAndUser();
    EXPECT_TRUE(manager().pivCheckCertHasKey(QString::fromStdString(path("pair.pem")), QStringLiteral("pem-pw")));
    QSignalSpy messages(&manager(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager().pivImportCert(0x9D, QString::fromStdString(path("sign.pfx")), QStringLiteral("pfx-pw")));
    EXPECT_TRUE(manager().pivImportCert(0x9C, QString::fromStdString(path("pair.pem")), QStringLiteral("pem-pw")));
    // A successful import shows no message. The text after << is evaluated only when the check
    // fails, so first() is never called on an empty list.
    EXPECT_TRUE(messages.isEmpty()) << messages.first().at(0).toString().toStdString();

    const QVariantList slotMaps = manager().queryStandardCert();
    ASSERT_EQ(slotMaps.size(), 4);
    EXPECT_EQ(slotMaps.at(1).toMap().value(QStringLiteral("algType")).toString(), QStringLiteral("SECP256R1"));
    EXPECT_TRUE(slotMaps.at(1).toMap().value(QStringLiteral("hasKey")).toBool());
    EXPECT_EQ(slotMaps.at(2).toMap().value(QStringLiteral("subject")).toString(), QStringLiteral("CN=Pfx"));
    EXPECT_EQ(slotMaps.at(2).toMap().value(QStringLiteral("algType")).toString(), QStringLiteral("RSA2048"));
    expectOpenScSignsFor("02", path("ec.pem"), false);
    expectOpenScDecryptsFor("03", path("pfx.pem"));
}

// A wrong password fails the import of a PEM pair as it fails a PKCS#12
// file's, with the same text and nothing written; the right one imports.
// OpenSC reads the slot after each step.
TEST_F(RealPivTest, RightAndWrongPasswordsForPemPairsAndPfx)
{
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + path("rw.key") + " -subj /CN=Right\\ Password -days 30 -out " +
            path("rw.crt"));
    openssl("pkcs12 -export -inkey " + path("rw.key") + " -in " + path("rw.crt") + " -passout pass:rw-pw -out " +
            path("rw.pfx"));
    openssl("pkcs8 -topk8 -in " + path("rw.key") + " -passout pass:rw-pw -out " + path("rw.p8"));
    ASSERT_EQ(shell("cat " + path("rw.crt") + " " + path("rw.p8") + " > " + path("rw.pem")).status, 0);
    // The same key under scrypt as openssl makes it by default (N = 2^14, r = 8, p = 1).
    openssl("pkcs8 -topk8 -scrypt -in " + path("rw.key") + " -passout pass:rw-pw -out " + path("rw-scrypt.p8"));
    ASSERT_EQ(shell("cat " + path("rw.crt") + " " + path("rw-scrypt.p8") + " > " + path("rw-scrypt.pem")).status, 0);

    QString wrongText;
    for (const char* file : {"rw.pem", "rw-scrypt.pem", "rw.pfx"}) {
        SCOPED_TRACE(file);
        authAdminAndUser();
        // The delete may fail when the slot is already empty, so an empty slot is accepted too.
        // OpenSC is asked only if the delete fails.
        ASSERT_TRUE(manager().pivDeleteCert(0x9E, 3) || certSubject("04").empty());
        QSignalSpy messages(&manager(), &DeviceManager::functionCalled);
        const QString filePath = QString::fromStdString(path(file));
        // The check before any card step names the password; the import refuses alike.
        EXPECT_EQ(manager().pivCheckImportFile(filePath, QStringLiteral("rw-pW")), -1);
        ASSERT_EQ(messages.count(), 1);
        EXPECT_EQ(messages.first().at(0).toString(),
                  QStringLiteral("Failed to import the certificate: The password is wrong, or the certificate "
                                 "file's key cannot be read."));
        messages.clear();
        EXPECT_FALSE(manager().pivImportCert(0x9E, filePath, QStringLiteral("rw-pW")));
        ASSERT_EQ(messages.count(), 1);
        const QString text = messages.first().at(0).toString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to import the certificate: "))) << text.toStdString();
        EXPECT_FALSE(messages.first().at(1).toBool());
        if (wrongText.isEmpty())
            wrongText = text;
        EXPECT_EQ(text, wrongText) << "the PEM pair and the PKCS#12 file fail alike";
        EXPECT_EQ(certSubject("04"), "") << "a certificate reached the slot";
        EXPECT_FALSE(manager().queryStandardCert().at(3).toMap().value(QStringLiteral("hasKey")).toBool());

        // Over the iteration cap the file is refused before anything is derived.
        KyPbeSetMaxIterations(2047);
        messages.clear();
        // openssl uses 2048 iterations by default for PKCS#8 and PKCS#12, one more than the cap,
        // so rw.pem and rw.pfx are refused even with the right password. The cost of scrypt is not
        // set by such a count, so rw-scrypt.pem still gives 1.
        EXPECT_EQ(manager().pivCheckImportFile(filePath, QStringLiteral("rw-pw")), std::string(file) == "rw-scrypt.pem" ? 1 : -1);
        // 0 lifts the cap of 2047 again, as the next check of the same file shows. The cap
        // outlives a single call, so it must be reset before the import; no ASSERT stands between
        // the two calls, so a failed check cannot skip the reset.
        KyPbeSetMaxIterations(0);
        EXPECT_EQ(certSubject("04"), "");
        EXPECT_EQ(manager().pivCheckImportFile(filePath, QStringLiteral("rw-pw")), 1);

        messages.clear();
        EXPECT_TRUE(manager().pivImportCert(0x9E, filePath, QStringLiteral("rw-pw")));
        EXPECT_TRUE(messages.isEmpty());
        EXPECT_NE(certSubject("04").find("Right Password"), std::string::npos);
        EXPECT_EQ(manager().queryStandardCert().at(3).toMap().value(QStringLiteral("algType")).toString(),
                  QStringLiteral("RSA2048"));
    }
}

// A certificate without its key joins only the key the slot holds: another
// key's certificate is refused and the slot stays as it was; a new
// certificate for the slot's own key replaces the old one.
TEST_F(RealPivTest, CertificateAloneMustBeTheSlotsKeys)
{
    authAdminAndUser();
    ASSERT_EQ(manager().pivGenKey(2, 0x9C, kAlgP256, QStringLiteral("CN=Slot Key"), QStringLiteral("20361231235959Z")),
              QStringLiteral("OK"));
    const QByteArray slotKey = QByteArray::fromBase64(manager().pivReadCert(0x9C, 1).toLatin1());
    ASSERT_FALSE(slotKey.isEmpty());
    writeFile(path("slot-pub.der"), slotKey);
    // Another key's certificate, and one for the slot's own key signed by a CA of the test.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + path("other.key") +
            " -subj /CN=Other\\ Key -days 30 -out " + path("other.crt"));
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + path("ca.key") +
            " -subj /CN=Test\\ CA -days 30 -out " + path("ca.crt"));
    openssl("pkey -pubin -inform DER -in " + path("slot-pub.der") + " -out " + path("slot-pub.pem"));
    // -force_pubkey puts the slot's public key in the certificate and the CA signs it, so the
    // slot's private key is not needed to make it.
    openssl("x509 -new -subj /CN=Renewed -days 30 -force_pubkey " + path("slot-pub.pem") + " -CA " + path("ca.crt") +
            " -CAkey " + path("ca.key") + " -out " + path("renewed.crt"));
    // openssl() does not stop the test on failure, so the file is checked once more before the
    // steps that depend on it.
    ASSERT_EQ(shell("openssl x509 -in " + path("renewed.crt") + " -noout").status, 0) << "no renewed certificate";

    QSignalSpy messages(&manager(), &DeviceManager::functionCalled);
    EXPECT_FALSE(manager().pivImportCert(0x9C, QString::fromStdString(path("other.crt")), QString()));
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.first().at(0).toString(),
              QStringLiteral("Failed to import the certificate: The certificate does not match the key in the slot."));
    EXPECT_NE(certSubject("02").find("Slot Key"), std::string::npos) << "the slot's certificate was replaced";

    // A file of a certificate and another key is refused before the card, the slot unchanged.
    ASSERT_EQ(shell("cat " + path("renewed.crt") + " " + path("other.key") + " > " + path("mismatch.pem")).status, 0);
    messages.clear();
    EXPECT_EQ(manager().pivCheckImportFile(QString::fromStdString(path("mismatch.pem")), QString()), -1);
    EXPECT_FALSE(manager().pivImportCert(0x9C, QString::fromStdString(path("mismatch.pem")), QString()));
    // The check and the import each show a message, so the import's own is the second.
    ASSERT_EQ(messages.count(), 2);
    EXPECT_EQ(messages.at(1).at(0).toString(),
              QStringLiteral("Failed to import the certificate: The certificate and the private key do not match."));
    EXPECT_NE(certSubject("02").find("Slot Key"), std::string::npos) << "the slot's certificate was replaced";

    messages.clear();
    EXPECT_TRUE(manager().pivImportCert(0x9C, QString::fromStdString(path("renewed.crt")), QString()));
    EXPECT_TRUE(messages.isEmpty()) << messages.first().at(0).toString().toStdString();
    EXPECT_NE(certSubject("02").find("Renewed"), std::string::npos);
    // The signature is checked against the renewed certificate, which shows that the import kept
    // the slot's key.
    expectOpenScSignsFor("02", path("renewed.crt"), false);
}

TEST_F(RealPivTest, DeleteAndResetEmptyTheSlotsAsOpenScSeesThem)
{
    authAdminAndUser();
    ASSERT_EQ(manager().pivGenKey(2, 0x9C, kAlgP256, QStringLiteral("CN=To Delete"), QStringLiteral("20361231235959Z")),
              QStringLiteral("OK"));
    // 9C is to be deleted alone; 9A proves that the delete leaves other slots as they are and that
    // the reset clears them.
    ASSERT_EQ(manager().pivGenKey(2, 0x9A, kAlgP256, QStringLiteral("CN=To Reset"), QStringLiteral("20361231235959Z")),
              QStringLiteral("OK"));
    EXPECT_NE(certSubject("02").find("To Delete"), std::string::npos);
    EXPECT_NE(certSubject("01").find("To Reset"), std::string::npos);

    EXPECT_TRUE(manager().pivDeleteCert(0x9C, 3));
    EXPECT_EQ(certSubject("02"), "") << "OpenSC still reads a certificate in 9C";
    EXPECT_NE(certSubject("01").find("To Reset"), std::string::npos);
    EXPECT_FALSE(manager().queryStandardCert().at(1).toMap().value(QStringLiteral("hasKey")).toBool());

    // A reset needs the PIN and the PUK blocked.
    for (int i = 0; i < 3; ++i)
        manager().pivAuthPin(KY_PIN_ID_USER, QStringLiteral("999999"));
    // The results are not checked: pivFormatDev() succeeding shows that both are blocked. Three
    // rounds fit the tries the simulated key is set to; with more tries configured, the loops must
    // grow with them.
    for (int i = 0; i < 3; ++i)
        manager().pivUnblockPin(KY_PIN_ID_USER, QStringLiteral("3939393939393939"), QStringLiteral("313233343536"));
    QSignalSpy messages(&manager(), &DeviceManager::functionCalled);
    ASSERT_TRUE(manager().pivFormatDev()) << (messages.isEmpty() ? std::string()
                                                                  : messages.last().at(0).toString().toStdString());
    EXPECT_EQ(messages.last().at(0).toString(), QStringLiteral("PIV was successfully reset"));
    for (const char* id : {"01", "02", "03", "04"})
        EXPECT_EQ(certSubject(id), "") << "OpenSC still reads a certificate with id " << id;
    for (const QVariant& slot : manager().queryStandardCert())
        EXPECT_FALSE(slot.toMap().value(QStringLiteral("hasKey")).toBool());
    // The reset also restores the PIN's tries, which tests that run later on the same key depend
    // on.
    EXPECT_EQ(manager().pivGetPinInfo(KY_PIN_ID_USER).value(QStringLiteral("remaining")).toInt(),
              std::stoi(s_conf["piv.pin_tries"]));
}

// The middleware's monitor thread reports the card leaving and coming back
// (simkey's remove and insert), and the PIN states are read again on arrival.
TEST_F(RealPivTest, RemovalAndArrivalReachTheProgram)
{
    QSignalSpy changes(&manager(), &DeviceManager::pivDeviceChanged);
    QSignalSpy states(&manager(), &DeviceManager::pivDevInfoChanged);
    // The reply comes from simkey but the signal from the monitor thread, so the signal has to be
    // waited for.
    ASSERT_EQ(s_key->control("remove"), "OK");
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); })) << "no removal";
    EXPECT_FALSE(changes.first().at(0).toBool());

    // Cleared before the insert, or the removal's entry would end the wait for the arrival at
    // once.
    changes.clear();
    states.clear();
    ASSERT_EQ(s_key->control("insert"), "OK");
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); })) << "no arrival";
    EXPECT_TRUE(changes.last().at(0).toBool());
    // The states come as a signal of their own, so they need a wait of their own.
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); })) << "no PIN states after the arrival";
    EXPECT_EQ(states.last().at(0).toMap().value(QStringLiteral("user_remaining")).toInt(),
              std::stoi(s_conf["piv.pin_tries"]));
}
