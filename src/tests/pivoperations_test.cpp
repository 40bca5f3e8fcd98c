// The PIV operations of DeviceManager through the real middleware client
// against the fake middleware: the texts, flags and return values the scene
// sees, the maps it reads, what reaches the middleware, and how far output
// buffers are read.
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <functional>
#include <string>

#include "KyP5.h"
#include "fakedevicemanager.h"
#include "fakepivora.h"
#include "genkeythreadmanager.h"
#include "logcapture.h"
#include "memoryscan.h"
#include "pivverifyfpthreadmanager.h"
#include "pivverifyfpworkerthread.h"
#include "xMiniApi.h"

using ViZevuDorera::CxMiniApi;

namespace {

// It has a message text of its own, so cases that force it show that the text found for a code is
// carried into the reported message, after the operation's own prefix where there is one.
constexpr uint32_t kInvalidArgument = 0xE0603004; // "PIN is not meeting requirements"
constexpr uint32_t kUnknownCode = 0xE0601234;     // no text of its own: "Operation failed"

// One emission of functionCalled, its arguments in signal order. The equality operator lets whole
// vectors be compared, so a missing, extra or reordered message fails a test just as a wrong text
// does.
struct Message
{
    QString text;
    bool success;
    bool operator==(const Message& other) const { return text == other.text && success == other.success; }
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as Message. Without it a failed comparison would print raw bytes instead of the text
// and flag.
void PrintTo(const Message& message, std::ostream* os)
{
    *os << '"' << message.text.toStdString() << "\" " << (message.success ? "true" : "false");
}

// Turns what a spy recorded into comparable values, in the order of emission.
std::vector<Message> messages(const QSignalSpy& spy)
{
    std::vector<Message> list;
    // Each entry of the spy is the argument list of one emission: the text at index 0, the success
    // flag at index 1. Both are read by position, so a change to the signal's parameters must be
    // followed here.
    for (const QList<QVariant>& arguments : spy)
        list.push_back({arguments.at(0).toString(), arguments.at(1).toBool()});
    return list;
}

// The expected list for a call that reports exactly one message. Comparing with it also fails when
// the call reports nothing or reports twice.
std::vector<Message> one(const char* text, bool success)
{
    return {{QString::fromUtf8(text), success}};
}

// Key files made once per run with the openssl command line.
class KeyFiles
{
public:
    // Builds the whole set of files in dependency order. A constructor cannot use the ASSERT
    // macros, so the outcome is left in ok, which a test asserts before it uses a file.
    KeyFiles()
    {
        // The chain stops at the first command that fails, as later ones read the output of
        // earlier ones: cert.pem needs key.pem, and pair.PFX needs both. The suffix of pair.PFX is
        // in capitals on purpose, for the test of suffixes in any case.
        ok = dir.isValid() && run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at("key.pem")) &&
             run("req", "-new", "-x509", "-key", at("key.pem"), "-subj", "/CN=checked", "-days", "30", "-out",
                  at("cert.pem")) &&
             run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at("other.pem")) &&
             run("pkcs8", "-topk8", "-in", at("key.pem"), "-passout", "pass:pem-pw", "-out", at("key.p8")) &&
             run("pkcs12", "-export", "-inkey", at("key.pem"), "-in", at("cert.pem"), "-passout", "pass:pfx-pw",
                  "-out", at("pair.PFX")) &&
             run("x509", "-in", at("cert.pem"), "-outform", "DER", "-out", at("cert.der")) &&
             run("pkcs8", "-topk8", "-nocrypt", "-in", at("key.pem"), "-outform", "DER", "-out", at("key.der")) &&
             run("pkcs12", "-export", "-nokeys", "-in", at("cert.pem"), "-passout", "pass:pfx-pw", "-out",
                 at("cert-only.pfx"));
        // key.p8 is encrypted under pem-pw, so pair.pem needs that password. In mismatch.pem the
        // key is in the clear, so an empty password is enough to get as far as comparing
        // certificate and key.
        join("pair.pem", {"cert.pem", "key.p8"});
        join("mismatch.pem", {"cert.pem", "other.pem"});
        // The same PKCS#12 bytes under the other usual suffix.
        QFile::copy(at("pair.PFX"), at("pair.p12"));
        // Files that hold no certificate: random bytes, a cut DER certificate,
        // a text, a certificate block of other bytes beside a good key.
        QByteArray noise(3000, '\0');
        // A fixed seed gives the same bytes on every run, so a failure can be repeated. The
        // unsigned product wraps modulo 2^32 by definition, and the top byte is taken because the
        // low bits of such a generator repeat after short periods.
        uint32_t x = 0x2545F491;
        for (char& c : noise)
            c = char((x = x * 1103515245u + 12345u) >> 24);
        write("random.pem", noise);
        // The head of a real certificate, so the file starts as good DER does and fails only
        // further in.
        write("cut.der", bytes("cert.der").left(300));
        write("text.pem", "Not a certificate: a text file with no PEM block in it.\n");
        // The block has proper PEM markers and valid base64, 600 bytes giving 800 characters, so
        // it can be refused only for its content. The good key beside it must not make the file
        // acceptable.
        write("other-block.pem", "-----BEGIN CERTIFICATE-----\n" + noise.left(600).toBase64() +
                                     "\n-----END CERTIFICATE-----\n" + bytes("key.pem"));
    }
    // Clears ok on failure but does not set it on success, so a failure in an earlier step still
    // stands after later writes.
    void write(const char* name, const QByteArray& content)
    {
        QFile file(at(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            ok = false;
    }
    QString at(const char* name) const { return dir.filePath(QLatin1String(name)); }
    // A file that cannot be opened gives an empty array, with no error of its own. Tests therefore
    // check ok first, or an empty certificate could pass for a real one.
    QByteArray bytes(const char* name) const
    {
        QFile file(at(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // These two overloads let run() take string literals and QString paths mixed in one call. The
    // pack expansion in run() converts each argument by its own type.
    static QString text(const char* argument) { return QString::fromUtf8(argument); }
    static QString text(const QString& argument) { return argument; }
    template <typename... Arguments>
    bool run(const Arguments&... arguments)
    {
        return runList(QStringList{text(arguments)...});
    }
    // Starts the tool without a shell, so arguments such as /CN=checked arrive as written, with no
    // quoting. A failure is recorded with ADD_FAILURE, which, unlike the ASSERT macros, may be
    // used in a function that returns a value.
    bool runList(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(KY_OPENSSL_CLI), arguments);
        // waitForFinished is false both when the program could not be started and when two minutes
        // pass. The exit status is looked at before the exit code because the code means nothing
        // after a crash.
        const bool done = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                          process.exitCode() == 0;
        if (!done)
            ADD_FAILURE() << arguments.join(QLatin1Char(' ')).toStdString();
        return done;
    }
    // Writes the parts one after another in the order given, which for the PEM files made here is
    // certificate first, then key.
    void join(const char* name, std::initializer_list<const char*> parts)
    {
        QFile file(at(name));
        if (!file.open(QIODevice::WriteOnly))
            ok = false;
        for (const char* part : parts)
            file.write(bytes(part));
    }

    // The directory and its contents are removed when this object is destroyed. For the shared
    // instance that is at the end of the process.
    QTemporaryDir dir;
    // Starts false, so a constructor that stops early leaves the set marked as unusable.
    bool ok = false;
};

// The files are made on the first call, so a run that selects no import test does not start
// openssl. The reference is not const because tests add files of their own to the same directory,
// such as other.spki and big.pem; new names must not clash with those in use.
KeyFiles& keyFiles()
{
    static KeyFiles files;
    return files;
}

} // namespace

// Joins three parts for each test: the fake FIDO device of the base class, the DeviceManager under
// test, and the real middleware client bound to the fake middleware. A test sets results with
// force, setOutput and the set... calls, calls the manager, then checks its messages and return
// value and reads back with lastArgs and calls what reached the middleware.
class PivOperationsTest : public FakeDeviceManagerTest
{
protected:
    // A member, so it exists before SetUp asks for its path and is destroyed only after TearDown
    // has let go of it. GoogleTest builds a new fixture for each test, so each starts with its own
    // FakePivora.
    FakePivora piv;

    void SetUp() override
    {
        plugInKey();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // manager or client that did not start.
        ASSERT_TRUE(initialize());
        // The client is reached through a static Instance, not owned by the fixture, so it must be
        // bound to this fixture's fake here and released in TearDown. A result of 0 is success.
        ASSERT_EQ(CxMiniApi::Instance(true).Initialize(piv.path(), false, nullptr), 0u);
    }
    // Runs before the members are destroyed, so the client lets go of the fake while the fake
    // still exists.
    void TearDown() override { CxMiniApi::Instance(true).Final(); }
};

// ---- PIN calls: result code -> text, flag, return value, PIN-state refresh ----

struct PinCase
{
    const char* name;
    // The middleware export whose result is forced, which is the one the tested call is expected
    // to reach.
    const char* exportName;
    uint32_t code;
    // An empty list means that the call must report nothing at all.
    std::vector<Message> expected;
    bool returned;
    int refreshes; // pivDevInfoChanged signals
};

using PinCall = std::function<bool(DeviceManager&)>;

// Runs one PIN operation once per forced result code and checks the three things the caller can
// observe: the return value, the messages, and how often the PIN state is announced as changed.
void runPinCases(FakePivora& piv, DeviceManager& manager, const PinCall& call,
                 const std::vector<PinCase>& cases)
{
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own code, success included, so no case depends on what the one before
        // it left behind.
        piv.force(c.exportName, c.code);
        // Both spies are made anew for each case and before the call, so their counts start at
        // zero and miss nothing.
        QSignalSpy spy(&manager, &DeviceManager::functionCalled);
        QSignalSpy pins(&manager, &DeviceManager::pivDevInfoChanged);
        EXPECT_EQ(call(manager), c.returned);
        EXPECT_EQ(messages(spy), c.expected);
        EXPECT_EQ(pins.count(), c.refreshes);
    }
}

// Codes from 0xE06163C0 to 0xE06163CF carry the remaining tries in their last digit: C2 reports 2,
// CF reports 15, and C0 means locked, with a text of its own. 0xE06163D0 lies just past that range
// and must fall back to the general failure text. A correct PIN reports no message, and the PIN
// state is refreshed after each of these outcomes, failures included.
TEST_F(PivOperationsTest, AuthPinOutcomes)
{
    const char* retry = "PIN is invalid, remaining 2 retry attempts for the PIN.";
    runPinCases(piv, *manager, [](DeviceManager& m) { return m.pivAuthPin(KY_PIN_ID_USER, QStringLiteral("123456")); },
                {
                    {"success", "Q_PivAuthPin", 0, {}, true, 1},
                    {"two tries left", "Q_PivAuthPin", 0xE06163C2, one(retry, false), false, 1},
                    {"fifteen left", "Q_PivAuthPin", 0xE06163CF,
                     one("PIN is invalid, remaining 15 retry attempts for the PIN.", false), false, 1},
                    {"locked", "Q_PivAuthPin", 0xE06163C0,
                     one("Authentication failed: The PIN has been locked out.", false), false, 1},
                    {"other", "Q_PivAuthPin", kInvalidArgument,
                     one("Authentication failed: PIN is not meeting requirements", false), false, 1},
                    {"63D0 is no retry status", "Q_PivAuthPin", 0xE06163D0,
                     one("Authentication failed: Operation failed", false), false, 1},
                });
    // The fake notes the PIN id and the length of the PIN, not its text: id 2 for the user PIN and
    // 6 characters for 123456.
    EXPECT_EQ(piv.lastArgs("Q_PivAuthPin"), "2 6");
}

// Unlike authentication, a successful change is reported with a message. The retry text is the
// same as for authentication, while the other failures carry this operation's own prefix.
TEST_F(PivOperationsTest, ChangePinOutcomes)
{
    runPinCases(piv, *manager,
                [](DeviceManager& m) {
                    // The two PINs differ in length, 4 and 6, so swapping them would show in the
                    // recorded arguments. The final 3 must arrive unchanged.
                    return m.pivChangePin(KY_PIN_ID_ADMIN, QStringLiteral("0102"), QStringLiteral("a1b2c3"), 3);
                },
                {
                    {"success", "Q_PivChangePin", 0, one("PIN was successfully changed", true), true, 1},
                    {"one left", "Q_PivChangePin", 0xE06163C1,
                     one("PIN is invalid, remaining 1 retry attempts for the PIN.", false), false, 1},
                    {"locked", "Q_PivChangePin", 0xE06163C0, one("Changing PIN failed: The key is locked.", false),
                     false, 1},
                    {"other", "Q_PivChangePin", kUnknownCode, one("Changing PIN failed: Operation failed", false),
                     false, 1},
                });
    // PIN id 4 for the admin PIN, then the lengths 4 and 6 of the old and new PIN, then the 3
    // handed in.
    EXPECT_EQ(piv.lastArgs("Q_PivChangePin"), "4 4 6 3");
}

// A result that carries a retry count, zero included, refreshes the PIN state, as does success.
// The failure outside that range does not, which differs from authentication and change, where it
// does.
TEST_F(PivOperationsTest, UnblockPinOutcomes)
{
    runPinCases(piv, *manager,
                [](DeviceManager& m) {
                    // Both values are given as hexadecimal text. The 16 digits stand for 8 bytes
                    // and the 12 digits for 6 bytes, which are the lengths the middleware must
                    // see.
                    return m.pivUnblockPin(KY_PIN_ID_USER, QStringLiteral("3132333435363738"),
                                           QStringLiteral("313233343536"));
                },
                {
                    {"success", "Q_PivUnblock", 0, one("Unblock user PIN successfully", true), true, 1},
                    {"wrong PUK", "Q_PivUnblock", 0xE06163C2,
                     one("PIN is invalid, remaining 2 retry attempts for the PIN.", false), false, 1},
                    {"locked", "Q_PivUnblock", 0xE06163C0, one("Unblock user PIN failed: The key is locked.", false),
                     false, 1},
                    {"other", "Q_PivUnblock", kInvalidArgument,
                     one("Unblock user PIN failed: PIN is not meeting requirements", false), false, 0},
                });
    // The lengths are counted in bytes after decoding, so 8 and 6 here, not the 16 and 12
    // characters passed in.
    EXPECT_EQ(piv.lastArgs("Q_PivUnblock"), "2 puk 8 pin 6");
}

// Both arguments are checked before the middleware is called. In the first three cases the first
// value is malformed; in the last the first is good and the second ends in a letter that is no
// hexadecimal digit.
TEST_F(PivOperationsTest, UnblockRefusesTextThatIsNotEvenHexBeforeTheCard)
{
    const std::pair<const char*, const char*> cases[] = {
        {"3132333435363G38", "313233343536"}, // a letter outside hexadecimal
        {"313233343536373", "313233343536"},  // an odd number of digits
        {"31 32 33 34", "313233343536"},      // spaces fromHex would skip
        {"3132333435363738", "31323334353Z"},
    };
    for (const auto& [puk, pin] : cases) {
        SCOPED_TRACE(puk);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        EXPECT_FALSE(manager->pivUnblockPin(KY_PIN_ID_USER, QLatin1String(puk), QLatin1String(pin)));
        EXPECT_EQ(messages(spy), one("Unblock user PIN failed: Parameter error", false));
    }
    // Counted once after the loop, so it covers all the cases together.
    EXPECT_EQ(piv.calls("Q_PivUnblock"), 0) << "no retry may be spent on a mistyped value";
}

// Only a reset that worked announces a changed PIN state; a failed one reports its message and
// leaves it at that.
TEST_F(PivOperationsTest, FormatOutcomes)
{
    runPinCases(piv, *manager, [](DeviceManager& m) { return m.pivFormatDev(); },
                {
                    {"success", "Q_FormatDev", 0, one("PIV was successfully reset", true), true, 1},
                    {"failure", "Q_FormatDev", kUnknownCode, one("Reset PIV failed: Operation failed", false), false,
                     0},
                });
}

// With the client released, each operation still fails through its normal path, with its own
// prefix and the general text, and queries give their usual shape for no data. The standard
// certificate list keeps its four entries, so a caller that indexes it by slot stays within
// bounds.
TEST_F(PivOperationsTest, UnboundMiddlewareReportsItsCodeLikeAnyOther)
{
    CxMiniApi::Instance(true).Final();
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_FALSE(manager->pivFormatDev());
    EXPECT_FALSE(manager->pivDeleteCert(0x9A, 3));
    EXPECT_EQ(manager->pivGenKey(1, 0x9A, 1, QString(), QString()), QString());
    EXPECT_EQ(messages(spy), (std::vector<Message>{
                                 {QStringLiteral("Reset PIV failed: Operation failed"), false},
                                 {QStringLiteral("Failed to delete the certificate: Operation failed"), false},
                                 {QStringLiteral("Failed to generate the key: Operation failed"), false},
                             }));
    EXPECT_TRUE(manager->pivGetDevInfo().isEmpty());
    EXPECT_EQ(manager->queryStandardCert().size(), 4);
    // Shows that the reported failure came from the client side, not from a call that reached the
    // fake.
    EXPECT_EQ(piv.calls("Q_FormatDev"), 0);
    // Shows that the client can be bound again after a release, and leaves it bound so that
    // TearDown meets the same state as after other tests.
    ASSERT_EQ(CxMiniApi::Instance(true).Initialize(piv.path(), false, nullptr), 0u);
}

// ---- Key generation ----

TEST_F(PivOperationsTest, GenKeyKindsTextsAndArguments)
{
    struct Case
    {
        int type;
        uint32_t code;
        const char* text;
        bool success;
        const char* returned;
        // The arguments as the fake writes them down: slot in hexadecimal, type, algorithm number,
        // subject, end date, output buffer, the two policies and the PIN. A null pointer here
        // skips the check.
        const char* args;
    };
    // The NUL is added as a single character because a plain literal passed to std::string would
    // end there. The text after it must not show up in the result.
    piv.setOutput("Q_PivGenerateKey", std::string("MIICREQUEST") + '\0' + "tail");
    // Each call is given a subject and an end date, and the type decides what is passed on. Type 1
    // passes neither, type 2 passes both, and types 3 and 4 pass the subject and an output buffer
    // but no date. Only type 3 returns the text of that buffer; type 4 uses the same buffer but
    // returns OK.
    const Case cases[] = {
        {1, 0, "Key generated successfully", true, "OK", "9A 1 1 (null) (null) null -1 -1 null"},
        {2, 0, "Successfully generated the certificate", true, "OK",
         "9A 2 1 CN=ä,O=x 20301231235959 null -1 -1 null"},
        {3, 0, "CSR generated successfully", true, "MIICREQUEST", "9A 3 1 CN=ä,O=x (null) out -1 -1 null"},
        {4, 0, "CSR generated successfully", true, "OK", "9A 3 1 CN=ä,O=x (null) out -1 -1 null"},
        {1, kUnknownCode, "Failed to generate the key: Operation failed", false, "", nullptr},
        {2, kUnknownCode, "Failed to generate the certificate: Operation failed", false, "", nullptr},
        {3, kUnknownCode, "Failed to generate the CSR: Operation failed", false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The types repeat between the successes and the failures, so the code is needed to tell
        // which case a failure message belongs to.
        SCOPED_TRACE(c.code);
        piv.force("Q_PivGenerateKey", c.code);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        // The subject holds a letter outside ASCII, so the recorded arguments also show that it is
        // passed as UTF-8.
        const QString result = manager->pivGenKey(c.type, 0x9A, 1, QStringLiteral("CN=ä,O=x"),
                                                  QStringLiteral("20301231235959"));
        // A null QString equals an empty one, so the empty expected text matches a failed call
        // whichever of the two it returns.
        EXPECT_EQ(result, QString::fromUtf8(c.returned));
        EXPECT_EQ(messages(spy), one(c.text, c.success));
        if (c.args != nullptr) {
            EXPECT_EQ(piv.lastArgs("Q_PivGenerateKey"), c.args);
        }
    }
    // The last case of the loop left a failure in force, so it is taken back before the next call.
    piv.force("Q_PivGenerateKey", 0);
    // Gives the trailing arguments that the loop left at their defaults. They must arrive as 1 and
    // 0 instead of -1 and -1, and the PIN shows up as the word pin instead of null.
    manager->pivGenKey(2, 0x9D, 259, QStringLiteral("CN=a"), QStringLiteral("20301231235959"), 1, 0,
                       QStringLiteral("00ff"));
    EXPECT_EQ(piv.lastArgs("Q_PivGenerateKey"), "9D 2 259 CN=a 20301231235959 null 1 0 pin");
}

// The expected sizes are the sizes of the buffers involved: 4096 for a request, 8192 for a
// certificate, 256 for a default PIN and 65 for the fingerprint session data. A reader that looked
// for a NUL without a limit would run past the buffer here, so a change to one of these sizes must
// be followed in this test.
TEST_F(PivOperationsTest, OutputBuffersAreReadOnlyUpToTheirEnd)
{
    // Each export fills its whole buffer without a NUL: the text stops at the buffer's end.
    piv.setOutput("Q_PivGenerateKey", std::string(4096, 'R'));
    EXPECT_EQ(manager->pivGenKey(3, 0x9A, 1, QStringLiteral("CN=a"), QString()).size(), 4096);
    piv.setOutput("Q_PivReadCert", std::string(8192, 'C'));
    EXPECT_EQ(manager->pivReadCert(0x9A, 2).size(), 8192);
    piv.setOutput("Q_PivGetDefaultPin", std::string(256, '9'));
    EXPECT_EQ(manager->pivGetDefaultPin(KY_PIN_ID_USER).value(QStringLiteral("pin")).toString().size(), 256);
    piv.setOutput("Q_AuthFingerprint", std::string(65, 'f'));
    EXPECT_EQ(manager->pivFpVerify(), QString(65, QLatin1Char('f')));
}

// ---- Certificates ----

TEST_F(PivOperationsTest, ReadCertReturnsTheTextOrReportsTheFailure)
{
    // The text ends at the first NUL, so the bytes behind it must not appear in the result.
    piv.setOutput("Q_PivReadCert", std::string("MIIBase64") + '\0' + "junk");
    EXPECT_EQ(manager->pivReadCert(0x9C, 1), QStringLiteral("MIIBase64"));
    EXPECT_EQ(piv.lastArgs("Q_PivReadCert"), "9C 1 out");
    piv.force("Q_PivReadCert", kUnknownCode);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // A failed read gives an empty string, and the reason comes through the message alone.
    EXPECT_EQ(manager->pivReadCert(0x9C, 2), QString());
    EXPECT_EQ(messages(spy), one("Failed to read the certificate: Operation failed", false));
}

// A file named .pfx or .p12, in capitals or not, that holds a key is handed to the middleware by
// path, and the middleware opens it. The other import export must stay untouched.
TEST_F(PivOperationsTest, ImportTakesThePkcs12PathByItsSuffixInAnyCase)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager->pivImportCert(0x9C, f.at("pair.PFX"), QStringLiteral("pfx-pw"), 1, 0));
    // The path is recorded in full but the password only as a word. The policies 1 and 0 are
    // passed on as given; the next call leaves them out and gets -1 and -1.
    EXPECT_EQ(piv.lastArgs("Q_PivImportPfx"), "9C " + f.at("pair.PFX").toStdString() + " password 1 0");
    EXPECT_TRUE(manager->pivImportCert(0x9D, f.at("pair.p12"), QStringLiteral("pfx-pw")));
    EXPECT_EQ(piv.lastArgs("Q_PivImportPfx"), "9D " + f.at("pair.p12").toStdString() + " password -1 -1");
    EXPECT_TRUE(spy.isEmpty()) << "success says nothing";
    // The file does not exist, so the answer can only come from the suffix.
    EXPECT_TRUE(manager->pivCheckCertHasKey(QStringLiteral("/nowhere/x.P12"), QString()));

    piv.force("Q_PivImportPfx", kInvalidArgument);
    EXPECT_FALSE(manager->pivImportCert(0x9C, f.at("pair.p12"), QStringLiteral("pfx-pw")));
    EXPECT_EQ(messages(spy), one("Failed to import the certificate: PIN is not meeting requirements", false));
    EXPECT_EQ(piv.calls("Q_PivImportOtherCert"), 0);
}

// Files without a PKCS#12 suffix are read on this side, and their certificate and key bytes go to
// the middleware as buffers with lengths.
TEST_F(PivOperationsTest, ImportOfOtherFilesPassesWhatTheFileGave)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    const QByteArray cert = f.bytes("cert.der");
    const QByteArray key = f.bytes("key.der");
    // A file that is no PEM but one DER certificate: taken whole, no key.
    EXPECT_TRUE(manager->pivImportCert(0x9A, f.at("cert.der"), QString()));
    // A length of 0 after the word key stands for no key. The certificate's length is that of the
    // whole file, so nothing was cut or added.
    EXPECT_EQ(piv.lastArgs("Q_PivImportOtherCert"), "9A cert " + std::to_string(cert.size()) + " key 0 -1 -1");
    EXPECT_FALSE(manager->pivCheckCertHasKey(f.at("cert.der"), QString()));
    piv.force("Q_PivImportOtherCert", kUnknownCode);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // Calls the overload that takes bytes instead of a path. key.der and cert.der come from the
    // same key.pem, so the check that they belong together passes and the failure seen is the
    // forced one.
    EXPECT_FALSE(manager->pivImportCert(uint8_t(0x9E), reinterpret_cast<const uint8_t*>(cert.constData()),
                                        uint32_t(cert.size()), reinterpret_cast<const uint8_t*>(key.constData()),
                                        uint32_t(key.size()), 0, 1));
    // The arguments were recorded although the call failed, which shows that the refusal came from
    // the middleware and not from a check before it.
    EXPECT_EQ(piv.lastArgs("Q_PivImportOtherCert"),
              "9E cert " + std::to_string(cert.size()) + " key " + std::to_string(key.size()) + " 0 1");
    EXPECT_EQ(messages(spy), one("Failed to import the certificate: Operation failed", false));
}

// A PKCS#12 file with a certificate and no key goes in as the same
// certificate from a PEM file: the slot's key is asked for, then the
// certificate goes in alone. What the middleware cannot decode of a file
// the password opened is the file's fault, never the password's.
TEST_F(PivOperationsTest, CertificateOnlyPfxImportsAsTheSamePem)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    // The public key of the other pair, in DER form. It plays the key already in a slot that does
    // not fit the certificate.
    ASSERT_TRUE(f.run("pkey", "-in", f.at("other.pem"), "-pubout", "-outform", "DER", "-out", f.at("other.spki")));
    // The certificate's bytes, no key bytes, no policies.
    const std::string certOnly = "9C cert " + std::to_string(f.bytes("cert.der").size()) + " ";
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // Slot 9D gets a key of type 259 with 32 bytes and no certificate. Slot 9C is given no
    // container, so the certificate may go in there.
    piv.setContainer(0x9D, 1, 259, 32, 0);
    // What the middleware gives when asked for the key of a slot, as base64 text. Since it belongs
    // to other.pem, an import into 9D must find a mismatch.
    piv.setOutput("Q_PivReadCert", f.bytes("other.spki").toBase64().toStdString());
    // Runs the same steps for both files, so a difference in treatment between the PEM file and
    // the PKCS#12 file shows up as a failure in one of them.
    for (const char* file : {"cert.pem", "cert-only.pfx"}) {
        SCOPED_TRACE(file);
        // The counters go on through the whole test, so each round compares against the value it
        // started with.
        const int queries = piv.calls("Q_CntGetInfoExt");
        EXPECT_TRUE(manager->pivImportCert(0x9C, f.at(file), QStringLiteral("pfx-pw")));
        const std::string args = piv.lastArgs("Q_PivImportOtherCert");
        EXPECT_EQ(args.substr(0, certOnly.size()), certOnly) << args;
        // The last 8 characters are a key length of 0 and the two policies left at -1. Together
        // with the prefix above, this pins both ends of the recorded text.
        EXPECT_EQ(args.substr(args.size() - 8), " 0 -1 -1") << args;
        EXPECT_EQ(piv.calls("Q_CntGetInfoExt") - queries, 1) << "the slot's key is asked for";
        // A slot whose key is another: refused alike, after the slot's key was read.
        const int imports = piv.calls("Q_PivImportOtherCert");
        EXPECT_FALSE(manager->pivImportCert(0x9D, f.at(file), QStringLiteral("pfx-pw")));
        // Shows that the refusal followed from reading the slot's key, not from an earlier check
        // of the file.
        EXPECT_EQ(piv.lastArgs("Q_PivReadCert"), "9D 1 out");
        EXPECT_EQ(piv.calls("Q_PivImportOtherCert"), imports);
    }
    // A PKCS#12 file without a key does not take the by-path import, in spite of its suffix.
    EXPECT_EQ(piv.calls("Q_PivImportPfx"), 0);
    const Message slotMismatch{
        QStringLiteral("Failed to import the certificate: The certificate does not match the key in the slot."), false};
    // One message per file, both from the attempts on 9D; the imports into 9C reported nothing.
    EXPECT_EQ(messages(spy), (std::vector<Message>{slotMismatch, slotMismatch}));

    spy.clear();
    // The same code is forced on both import exports because the three files reach the middleware
    // by different ways: pair.PFX by path, cert-only.pfx and pair.pem as bytes. Each is opened
    // with its right password, so the text must speak of the file.
    piv.force("Q_PivImportPfx", 0xE0600003);
    piv.force("Q_PivImportOtherCert", 0xE0600003);
    EXPECT_FALSE(manager->pivImportCert(0x9C, f.at("pair.PFX"), QStringLiteral("pfx-pw")));
    EXPECT_FALSE(manager->pivImportCert(0x9C, f.at("cert-only.pfx"), QStringLiteral("pfx-pw")));
    EXPECT_FALSE(manager->pivImportCert(0x9C, f.at("pair.pem"), QStringLiteral("pem-pw")));
    const Message unreadable{QStringLiteral("Failed to import the certificate: The certificate file cannot be read."),
                             false};
    EXPECT_EQ(messages(spy), (std::vector<Message>{unreadable, unreadable, unreadable}));
}

// A certificate and a key that are not a pair never reach the card.
TEST_F(PivOperationsTest, CertificateWithAnotherKeyIsRefused)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    // The unencrypted DER form of the other key, for the overload that takes bytes.
    ASSERT_TRUE(f.run("pkcs8", "-topk8", "-nocrypt", "-in", f.at("other.pem"), "-outform", "DER", "-out",
                      f.at("other.der")));
    const QByteArray cert = f.bytes("cert.der");
    const QByteArray other = f.bytes("other.der");
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_FALSE(manager->pivImportCert(uint8_t(0x9A), reinterpret_cast<const uint8_t*>(cert.constData()),
                                        uint32_t(cert.size()), reinterpret_cast<const uint8_t*>(other.constData()),
                                        uint32_t(other.size())));
    // The same mismatch through the overload that takes a path. The key in this file is in the
    // clear, so the empty password cannot be the reason for the refusal.
    EXPECT_FALSE(manager->pivImportCert(0x9A, f.at("mismatch.pem"), QString()));
    const char* text = "Failed to import the certificate: The certificate and the private key do not match.";
    EXPECT_EQ(messages(spy), (std::vector<Message>{{QString::fromUtf8(text), false}, {QString::fromUtf8(text), false}}));
    EXPECT_EQ(piv.calls("Q_PivImportOtherCert"), 0);
    // The pair is compared before the slot is asked anything, so a mismatch costs no card step at
    // all.
    EXPECT_EQ(piv.calls("Q_CntGetInfoExt"), 0);
}

// A certificate alone is checked against the slot's key; a slot that cannot
// be asked takes nothing, an empty slot (no container) anything.
TEST_F(PivOperationsTest, CertificateAloneNeedsAnAnswerFromTheSlot)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    const QByteArray cert = f.bytes("cert.der");
    // Points into the buffer of cert, which is const and lives to the end of the test, so the
    // pointer stays valid for each case.
    const auto* data = reinterpret_cast<const uint8_t*>(cert.constData());
    const struct
    {
        const char* name;
        // The result forced on the query of the slot. Only the code for a missing container lets
        // the import go on; the other two, one of them close to it in number, must stop it.
        uint32_t query;
        bool imported;
        const char* text;
    } cases[] = {
        {"no container", 0xE0603105, true, nullptr},
        {"query failed", kUnknownCode, false, "Failed to import the certificate: Operation failed"},
        {"card gone", 0xE0603100, false, "Failed to import the certificate: Operation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        piv.force("Q_CntGetInfoExt", c.query);
        // The call counter is not reset between cases, so the difference tells whether this case
        // reached the import.
        const int before = piv.calls("Q_PivImportOtherCert");
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        // A null key with length 0 is how this overload is told that there is a certificate alone,
        // which is what brings the query of the slot into play.
        EXPECT_EQ(manager->pivImportCert(uint8_t(0x9C), data, uint32_t(cert.size()), nullptr, 0), c.imported);
        EXPECT_EQ(piv.calls("Q_PivImportOtherCert") - before, c.imported ? 1 : 0);
        if (c.text != nullptr) {
            EXPECT_EQ(messages(spy), one(c.text, false));
        } else {
            EXPECT_TRUE(spy.isEmpty());
        }
    }
}

// The import file is read and its password tried with no card step: the
// answer says whether it holds a key, a refusal names its cause.
TEST_F(PivOperationsTest, ImportFileIsCheckedBeforeAnyCardStep)
{
    KeyFiles& f = keyFiles();
    ASSERT_TRUE(f.ok);
    QFile big(f.at("big.pem"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 200 MB is 209,715,200 bytes. The file only needs the size, since it must be refused for
    // that.
    ASSERT_TRUE(big.resize(200 * 1024 * 1024)); // sparse: no disk is spent
    big.close();
    const QString prefix = QStringLiteral("Failed to import the certificate: ");
    const QString wrong = prefix + QStringLiteral("The password is wrong, or the certificate file's key cannot be read.");
    const QString costly = prefix + QStringLiteral("The certificate file's key protection is over the allowed cost.");
    const QString unreadable = prefix + QStringLiteral("The certificate file cannot be read.");
    const struct
    {
        const char* name;
        QString path;
        const char* password;
        // The openssl tool protects its files with 2048 iterations by default, so a cap of 2047 is
        // the highest that still refuses them. The password is right in those cases, which shows
        // that cost is reported apart from a wrong password.
        uint32_t cap; // iteration cap, 0 the default
        // What pivCheckImportFile returns: 1 when the file holds a key, 0 when it holds a
        // certificate alone, and -1 when it is refused.
        int found;
        QString text;
    } cases[] = {
        {"PEM pair, right password", f.at("pair.pem"), "pem-pw", 0, 1, QString()},
        {"PEM pair, wrong password", f.at("pair.pem"), "pem-pW", 0, -1, wrong},
        {"PEM pair, over the cost", f.at("pair.pem"), "pem-pw", 2047, -1, costly},
        {"PFX, right password", f.at("pair.PFX"), "pfx-pw", 0, 1, QString()},
        {"PFX, wrong password", f.at("pair.PFX"), "pfx-pW", 0, -1, wrong},
        {"PFX, over the cost", f.at("pair.p12"), "pfx-pw", 2047, -1, costly},
        {"certificate only", f.at("cert.pem"), "", 0, 0, QString()},
        {"certificate and another key", f.at("mismatch.pem"), "", 0, -1,
         prefix + QStringLiteral("The certificate and the private key do not match.")},
        {"200 MB", f.at("big.pem"), "", 0, -1, prefix + QStringLiteral("The certificate file is too large.")},
        {"no such file", f.at("none.pem"), "", 0, -1, unreadable},
        {"random bytes", f.at("random.pem"), "", 0, -1, unreadable},
        {"a cut DER certificate", f.at("cut.der"), "", 0, -1, unreadable},
        {"a text that is no PEM", f.at("text.pem"), "", 0, -1, unreadable},
        {"a certificate block that is no certificate, beside a key", f.at("other-block.pem"), "", 0, -1, unreadable},
        {"certificate-only PFX", f.at("cert-only.pfx"), "pfx-pw", 0, 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cap is set through a global function, so it is set in each round, also to 0, and a
        // low cap from one case does not reach the next.
        KyPbeSetMaxIterations(c.cap);
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        EXPECT_EQ(manager->pivCheckImportFile(c.path, QString::fromUtf8(c.password)), c.found);
        if (c.text.isEmpty()) {
            EXPECT_TRUE(spy.isEmpty());
        } else {
            EXPECT_EQ(messages(spy), (std::vector<Message>{{c.text, false}}));
        }
        // The import itself refuses the file alike, before the card.
        if (c.found < 0) {
            // Drops the message of the check, so that the list compared next holds just what the
            // import reports.
            spy.clear();
            EXPECT_FALSE(manager->pivImportCert(0x9A, c.path, QString::fromUtf8(c.password)));
            EXPECT_EQ(messages(spy), (std::vector<Message>{{c.text, false}}));
        }
    }
    // Puts the default cap back, as the setting would otherwise stay for tests that run later in
    // the same process.
    KyPbeSetMaxIterations(0);
    EXPECT_EQ(piv.calls("Q_PivImportPfx"), 0);
    EXPECT_EQ(piv.calls("Q_PivImportOtherCert"), 0);
    // Covers the whole loop, including the import attempts, which were made only for files that
    // are refused.
    EXPECT_EQ(piv.calls("Q_CntGetInfoExt"), 0);
}

// Success is silent here, so a caller has to go by the return value; a failure adds a message.
TEST_F(PivOperationsTest, DeleteCertReportsOnlyAFailure)
{
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager->pivDeleteCert(0x9D, 3));
    EXPECT_EQ(piv.lastArgs("Q_DeletePivCert"), "9D 3");
    EXPECT_TRUE(spy.isEmpty());
    piv.force("Q_DeletePivCert", kUnknownCode);
    EXPECT_FALSE(manager->pivDeleteCert(0x9D, 1));
    EXPECT_EQ(messages(spy), one("Failed to delete the certificate: Operation failed", false));
}

// ---- Maps ----

QVariantMap emptyCertMap()
{
    // The complete map for a slot with nothing in it. It is compared as a whole, so an additional
    // entry would fail the test too. The keyid is the text 0, not an empty string.
    return {{QStringLiteral("begin"), QString()},    {QStringLiteral("end"), QString()},
            {QStringLiteral("issuer"), QString()},   {QStringLiteral("subject"), QString()},
            {QStringLiteral("keyid"), QStringLiteral("0")}, {QStringLiteral("hasKey"), false},
            {QStringLiteral("algType"), QString()}};
}

TEST_F(PivOperationsTest, StandardCertsOfAnEmptyCardAreFourEmptyMaps)
{
    // Makes each slot query fail, the way a card without containers is played here.
    piv.force("Q_CntGetInfoExt", kUnknownCode);
    const QVariantList list = manager->queryStandardCert();
    ASSERT_EQ(list.size(), 4);
    for (const QVariant& entry : list)
        EXPECT_EQ(entry.toMap(), emptyCertMap());
    // One query for each of the four slots. This is counted before queryOtherCert below, which
    // makes a query of its own and would raise the number.
    EXPECT_EQ(piv.calls("Q_CntGetInfoExt"), 4);
    EXPECT_EQ(piv.calls("Q_CertParse"), 0);
    // Unlike the standard slots, another slot without data gives an empty map, not one filled with
    // empty texts.
    EXPECT_TRUE(manager->queryOtherCert(0x82).isEmpty());
}

// Fills the four standard slots with different keys and checks that the list comes back in the
// order 9A, 9C, 9D, 9E, with the entries of each map taken from its own container.
TEST_F(PivOperationsTest, StandardCertsMapKeyByKeyInSlotOrder)
{
    // The arguments are the slot, whether it has a key, the algorithm number, the key length in
    // bytes and the certificate length. Here that is RSA with 256 bytes, so 2048 bits. Slot 9D
    // below is given 3 instead of 1 and must still count as having a key.
    piv.setContainer(0x9A, 1, 1, 256, 700);
    piv.setContainer(0x9C, 0, 259, 32, 500);
    piv.setContainer(0x9D, 3, 260, 48, 0);
    piv.setContainer(0x9E, 1, 0x113, 32, 9999); // a length over the record's room is cut to it
    const QVariantList list = manager->queryStandardCert();
    ASSERT_EQ(list.size(), 4);
    const QVariantMap first = list.at(0).toMap();
    // The first slot is compared as a whole map, which also fixes the exact set of names. The
    // other three are checked only where they differ.
    EXPECT_EQ(first, (QVariantMap{{QStringLiteral("begin"), QStringLiteral("20240102030405")},
                                  {QStringLiteral("end"), QStringLiteral("20340102030405")},
                                  {QStringLiteral("issuer"), QStringLiteral("CN=fake issuer")},
                                  {QStringLiteral("subject"), QStringLiteral("CN=fake")},
                                  {QStringLiteral("keyid"), QStringLiteral("9a")},
                                  {QStringLiteral("hasKey"), true},
                                  {QStringLiteral("algType"), QStringLiteral("RSA2048")}}));
    const struct
    {
        const char* keyid;
        bool hasKey;
        const char* alg;
    } rest[] = {{"9c", false, "SECP256R1"}, {"9d", true, "SECP384R1"}, {"9e", true, "SECP256K1"}};
    // rest starts at the second slot, hence the shift by one when reading the list.
    for (int i = 0; i < 3; ++i) {
        const QVariantMap map = list.at(i + 1).toMap();
        EXPECT_EQ(map.value(QStringLiteral("keyid")).toString(), QLatin1String(rest[i].keyid));
        EXPECT_EQ(map.value(QStringLiteral("hasKey")).toBool(), rest[i].hasKey);
        EXPECT_EQ(map.value(QStringLiteral("algType")).toString(), QLatin1String(rest[i].alg));
    }
    // The last certificate parsed is that of 9E. Its claimed length of 9999 has been cut to 4096,
    // so the parser is not told of more bytes than the record holds.
    EXPECT_EQ(piv.lastArgs("Q_CertParse"), "cert 4096");
    piv.setContainer(0x85, 1, 1, 128, 10);
    EXPECT_EQ(manager->queryOtherCert(0x85).value(QStringLiteral("algType")).toString(), QStringLiteral("RSA1024"));
    EXPECT_EQ(piv.lastArgs("Q_CntGetInfoExt"), "85");
}

// A slot whose certificate object holds bytes that do not read as a
// certificate says so, with no certificate texts; one whose certificate
// reads, or that holds none, has no such entry.
TEST_F(PivOperationsTest, UnreadableCertificateIsShownAsSuch)
{
    // Slot 9E has a certificate object of 300 bytes and no key, slot 83 has the same and a key.
    // Together they cover a standard slot and another one.
    piv.setContainer(0x9E, 0, 0, 0, 300);
    piv.setContainer(0x83, 1, 1, 256, 300);
    // Makes the parser refuse whatever it is given, while the slot queries go on working.
    piv.force("Q_CertParse", 0xE0600003);
    const QVariantMap standard = manager->queryStandardCert().at(3).toMap();
    const QVariantMap retired = manager->queryOtherCert(0x83);
    for (const QVariantMap& map : {standard, retired}) {
        EXPECT_TRUE(map.value(QStringLiteral("certUnreadable")).toBool()) << map.value(QStringLiteral("keyid")).toString().toStdString();
        for (const char* text : {"subject", "issuer", "begin", "end"})
            EXPECT_EQ(map.value(QLatin1String(text)).toString(), QString()) << text;
    }
    // A certificate that cannot be read does not hide the key beside it.
    EXPECT_TRUE(retired.value(QStringLiteral("hasKey")).toBool());
    // Index 0 is slot 9A, which was given no container. Its entry must be missing altogether, not
    // merely false.
    EXPECT_FALSE(manager->queryStandardCert().at(0).toMap().contains(QStringLiteral("certUnreadable")))
        << "no certificate at all";
    // The same bytes parse again, so the mark must be gone and the texts back. It follows the
    // current parse and is not remembered from the earlier query.
    piv.force("Q_CertParse", 0);
    const QVariantMap readable = manager->queryStandardCert().at(3).toMap();
    EXPECT_FALSE(readable.contains(QStringLiteral("certUnreadable")));
    EXPECT_EQ(readable.value(QStringLiteral("subject")).toString(), QStringLiteral("CN=fake"));
}

TEST_F(PivOperationsTest, DevicePinAndDefaultMaps)
{
    // The version parts 0x02 and 0x04 are joined with the first as the high byte, which gives
    // 0x0204, or 516.
    piv.setDevInfo(0x40D, 0x02, 0x04);
    EXPECT_EQ(manager->pivGetDevInfo(), (QVariantMap{{QStringLiteral("flag"), 0x40D},
                                                     {QStringLiteral("sn"), QStringLiteral("FAKE0001")},
                                                     {QStringLiteral("ver"), 0x0204}}));
    piv.force("Q_GetDevInfo", kUnknownCode);
    EXPECT_TRUE(manager->pivGetDevInfo().isEmpty());

    // The three numbers are the most tries, the tries left and the default flag. They differ from
    // each other, so a mix-up of fields would show.
    piv.setPinInfo(KY_PIN_ID_PUK, 5, 3, 1);
    EXPECT_EQ(manager->pivGetPinInfo(KY_PIN_ID_PUK),
              (QVariantMap{{QStringLiteral("isDefault"), 1}, {QStringLiteral("maxRetry"), 5}, {QStringLiteral("remaining"), 3}}));
    EXPECT_EQ(piv.lastArgs("Q_PivGetPinInfo"), "8");
    piv.force("Q_PivGetPinInfo", kUnknownCode);
    EXPECT_TRUE(manager->pivGetPinInfo(KY_PIN_ID_PUK).isEmpty());

    // 48 characters, which must agree with the len entry of the map.
    piv.setOutput("Q_PivGetDefaultPin", "010203040506070801020304050607080102030405060708");
    EXPECT_EQ(manager->pivGetDefaultPin(KY_PIN_ID_ADMIN),
              (QVariantMap{{QStringLiteral("len"), 48},
                           {QStringLiteral("pin"), QStringLiteral("010203040506070801020304050607080102030405060708")}}));
    EXPECT_EQ(piv.lastArgs("Q_PivGetDefaultPin"), "4 len out");
    piv.force("Q_PivGetDefaultPin", kUnknownCode);
    // A failed query still gives a pin entry, with an empty text and no len. The device and PIN
    // info queries above give an empty map instead.
    EXPECT_EQ(manager->pivGetDefaultPin(KY_PIN_ID_ADMIN), (QVariantMap{{QStringLiteral("pin"), QString()}}));
}

// algId2Name is static, so this needs neither the fixture nor a device.
TEST(PivAlgorithmNames, Table)
{
    // Pairs of algorithm number and key length in bytes. For number 1 the length decides the name:
    // 256 bytes are 2048 bits. The curve numbers fix the name by themselves, as 0x103, the 259
    // used in other tests, does for SECP256R1. Numbers just past each range, 0x106 and 0x114, must
    // give an empty name rather than a neighbour's.
    const std::pair<std::pair<uint32_t, uint32_t>, const char*> cases[] = {
        {{1, 256}, "RSA2048"},     {{1, 128}, "RSA1024"},     {{1, 512}, "RSA4096"},     {{2, 32}, "SM2"},
        {{3, 32}, "ECC"},          {{0x101, 24}, "SECP192R1"}, {{0x102, 28}, "SECP224R1"}, {{0x103, 32}, "SECP256R1"},
        {{0x104, 48}, "SECP384R1"}, {{0x105, 66}, "SECP521R1"}, {{0x111, 24}, "SECP192K1"}, {{0x112, 28}, "SECP224K1"},
        {{0x113, 32}, "SECP256K1"}, {{0, 0}, ""},              {{4, 32}, ""},             {{0x106, 32}, ""},
        {{0x114, 32}, ""},
    };
    for (const auto& [in, name] : cases)
        EXPECT_EQ(DeviceManager::algId2Name(in.first, in.second), QString::fromLatin1(name)) << in.first << " " << in.second;
}

// ---- Fingerprint policy and verification ----

TEST_F(PivOperationsTest, BiometricPolicy)
{
    EXPECT_EQ(manager->pivGetBiomericsAuthState(), 1);
    piv.force("Q_PivGetBiomericsAuthState", kUnknownCode);
    EXPECT_EQ(manager->pivGetBiomericsAuthState(), 1) << "the result code is not looked at";
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager->pivSetBiomericsAuthState(1, QStringLiteral("123456")));
    // The state is recorded as its number and the PIN only as a word.
    EXPECT_EQ(piv.lastArgs("Q_PivSetBiomericsAuthState"), "1 pin");
    piv.force("Q_PivSetBiomericsAuthState", kInvalidArgument);
    EXPECT_FALSE(manager->pivSetBiomericsAuthState(0, QStringLiteral("123456")));
    // These texts stand alone, without a prefix naming the operation, and success is reported as
    // well as failure.
    EXPECT_EQ(messages(spy), (std::vector<Message>{{QStringLiteral("Successful operation"), true},
                                                   {QStringLiteral("PIN is not meeting requirements"), false}}));
}

TEST_F(PivOperationsTest, FingerprintVerificationGivesTheSessionDataAndLogsNoneOfIt)
{
    // 64 hexadecimal digits, which fit the 65-byte buffer with one byte left for the NUL.
    const std::string session = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    piv.setOutput("Q_AuthFingerprint", session);
    // Must exist before the first verification, since it can only see what is logged while it is
    // there.
    LogCapture log;
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_EQ(manager->pivFpVerify(), QString::fromStdString(session));
    piv.force("Q_AuthFingerprint", kUnknownCode);
    EXPECT_EQ(manager->pivFpVerify(), QString());
    EXPECT_TRUE(spy.isEmpty()) << "a failed verification says nothing";
    EXPECT_TRUE(manager->pivFpCancel());
    EXPECT_EQ(piv.calls("Q_CancelAuthFingerprint"), 1);
    // Looks for a run of 20 digits rather than the whole value, so a shortened log entry would be
    // found too.
    EXPECT_FALSE(log.contains(QStringLiteral("00112233445566778899")));
}

// The fingerprint calls are refused on this side when the FIDO connection is gone, each with its
// own message, and nothing reaches the sensor.
TEST_F(PivOperationsTest, FingerprintCallsNeedTheFidoConnection)
{
    pullOutKey();
    // The manager has to go through a cycle before it notices that the key is gone; the assertion
    // below makes sure that it has.
    cycle();
    ASSERT_FALSE(manager->isConnected());
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_EQ(manager->pivFpVerify(), QString());
    EXPECT_FALSE(manager->pivFpCancel());
    EXPECT_EQ(messages(spy), (std::vector<Message>{{QStringLiteral("Device not connected"), false},
                                                   {QStringLiteral("Device not connected"), false}}));
    EXPECT_EQ(piv.calls("Q_AuthFingerprint"), 0);
    EXPECT_EQ(piv.calls("Q_CancelAuthFingerprint"), 0);
    // The other PIV calls do not look at the FIDO connection.
    EXPECT_TRUE(manager->pivDeleteCert(0x9A, 2));
}

// Passes secrets through each kind of call that takes or returns one and then searches the log.
// The secrets are built around two digit runs, 731946 and 862057, so two searches cover them all,
// and a part of a secret would be found as well.
TEST_F(PivOperationsTest, SecretsStayOutOfTheLog)
{
    LogCapture log;
    manager->pivAuthPin(KY_PIN_ID_USER, QStringLiteral("pin-731946"));
    manager->pivChangePin(KY_PIN_ID_USER, QStringLiteral("pin-731946"), QStringLiteral("pin-862057"), 0);
    // These two are hexadecimal text of even length, so they pass the check of the input and go on
    // to the middleware, where logging could happen. Both still contain the digit runs.
    manager->pivUnblockPin(KY_PIN_ID_USER, QStringLiteral("7319467319467319"), QStringLiteral("86205786"));
    manager->pivSetBiomericsAuthState(1, QStringLiteral("pin-731946"));
    manager->pivGenKey(1, 0x9A, 1, QString(), QString(), -1, -1, QStringLiteral("sess-731946"));
    manager->pivImportCert(0x9A, QStringLiteral("/tmp/x.pfx"), QStringLiteral("pw-731946"));
    // This secret comes back from the middleware instead of being passed in, so the way out is
    // covered too.
    piv.setOutput("Q_PivGetDefaultPin", "dflt-731946");
    manager->pivGetDefaultPin(KY_PIN_ID_ADMIN);
    EXPECT_FALSE(log.contains(QStringLiteral("731946"))) << log.text().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("862057")));
}

// ---- The fingerprint pair with the real DeviceManager ----

TEST_F(PivOperationsTest, FingerprintWorkerCancelledWhileTheSensorWaits)
{
    // Makes the fake keep the verification call waiting, as a sensor does while no finger is on
    // it.
    piv.setFingerprintBlocking(true);
    PivVerifyFpThreadManager verify;
    QSignalSpy finished(&verify, &PivVerifyFpThreadManager::verifyFinished);
    QSignalSpy errors(&verify, &PivVerifyFpThreadManager::verifyError);
    verify.startVerify(manager.get());
    // The cancel may come only once the call is held inside the fake. Without this wait it could
    // arrive before the worker has begun, which is a different path with a different text.
    ASSERT_TRUE(piv.waitFingerprintHeld());
    verify.cancelVerify();
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.first().at(0).toString(), QStringLiteral("Operation cancelled"));
    // The cancel has to reach the middleware, because the worker sits in a blocking call there and
    // cannot look at a flag of its own.
    EXPECT_EQ(piv.calls("Q_CancelAuthFingerprint"), 1);
    EXPECT_TRUE(waitUntil([&] { return verify.findChildren<QThread*>().isEmpty(); }));
    // Checked after the worker threads are gone, so no later signal from them can make this pass
    // too early.
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(PivOperationsTest, FingerprintWorkerCancelledBeforeStartNeverReachesTheSensor)
{
    PivVerifyFpWorkerThread worker;
    worker.setDeviceManager(manager.get());
    QObject receiver;
    QStringList errors;
    // The receiver lives in the test's thread and the connection is queued, so the lambda runs
    // there once events are handled. The list is then touched by one thread alone and needs no
    // lock.
    QObject::connect(&worker, &PivVerifyFpWorkerThread::verifyError, &receiver,
                     [&errors](const QString& error) { errors << error; }, Qt::QueuedConnection);
    // The request comes before start, so the outcome does not depend on how fast the thread gets
    // going.
    worker.requestCancel();
    worker.start();
    ASSERT_TRUE(worker.wait(30000));
    // The thread has ended by now, but its queued signal is delivered only when events are
    // handled, which this wait does.
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList(QStringLiteral("Operation cancelled before start")));
    EXPECT_EQ(piv.calls("Q_AuthFingerprint"), 0);
}

// Starts a generation of type 3 through the thread manager and follows both results: the request
// text from workFinished and the message from the DeviceManager.
TEST_F(PivOperationsTest, GenkeyWorkerRunsTheRealGenerationOffTheGuiThread)
{
    piv.setOutput("Q_PivGenerateKey", std::string("MIIREQ") + '\0');
    GenkeyThreadManager genkey;
    QSignalSpy done(&genkey, &GenkeyThreadManager::workFinished);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    genkey.start(manager.get(), 3, 0x9A, 259, QStringLiteral("CN=alice"), QString());
    ASSERT_TRUE(waitUntil([&] { return !done.isEmpty(); }));
    EXPECT_EQ(done.first().at(0).toString(), QStringLiteral("MIIREQ"));
    EXPECT_EQ(piv.lastArgs("Q_PivGenerateKey"), "9A 3 259 CN=alice (null) out -1 -1 null");
    // Waited for on its own, so the test does not rely on the message arriving before
    // workFinished.
    ASSERT_TRUE(waitUntil([&] { return !spy.isEmpty(); }));
    EXPECT_EQ(messages(spy), one("CSR generated successfully", true));
}

// Once a generation has ended and its worker is gone, the PIN it was given
// is nowhere in the process's memory, as UTF-16 or as UTF-8.
TEST_F(PivOperationsTest, GenkeyPinIsGoneFromMemoryAfterUse)
{
    // The PIN is built from its inverted form straight into the QString handed over.
    unsigned char secret[] = "Zq7Wx2!k-hEaP5";
    // Inverts the bytes in place, so the array no longer holds the readable PIN. The length leaves
    // out the closing NUL.
    const memoryscan::Inverted inverted = memoryscan::invertInPlace(secret, sizeof secret - 1);
    // Made at its full length at once, so filling it does not reallocate and leave a partial copy
    // of the PIN behind.
    QString pin(int(inverted.size()), QChar());
    // Inverts each byte back. The ~ works on an int, so the result is cast to unsigned char before
    // it is widened: Z is 0x5A, stored as 0xA5, and ~0xA5 is 0xFFFFFF5A, which the cast brings
    // back to 0x5A.
    for (size_t i = 0; i < inverted.size(); ++i)
        pin[int(i)] = QChar(ushort(static_cast<unsigned char>(~inverted[i])));
    // The search finds the PIN while it is there.
    ASSERT_TRUE(memoryscan::processHolds(memoryscan::asUtf16(inverted)));
    {
        // The inner scope ends the thread manager and its spy before the search, so neither can
        // still be holding anything from the run.
        GenkeyThreadManager genkey;
        QSignalSpy done(&genkey, &GenkeyThreadManager::workFinished);
        // The PIN is moved, not copied, so the test keeps no copy that the search would find.
        genkey.start(manager.get(), 1, 0x9A, 2, QString(), QString(), -1, -1, std::move(pin));
        ASSERT_TRUE(waitUntil([&] { return !done.isEmpty(); }));
        // Shows that the PIN really reached the middleware call. Without this, a PIN dropped on
        // the way would pass the search below for the wrong reason.
        EXPECT_EQ(piv.lastArgs("Q_PivGenerateKey"), "9A 1 2 (null) (null) null -1 -1 pin");
    }
    // The worker goes once its thread has ended.
    ASSERT_TRUE(waitUntil([&] {
        // Objects given to deleteLater are destroyed only when their DeferredDelete event is
        // handled, which otherwise waits for a return to an event loop. Sending these events here
        // lets the worker go while the test is still polling.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The search is given the inverted form, so the pattern is not itself a readable copy of
        // the PIN that would be found each time.
        return !memoryscan::processHolds(memoryscan::asUtf16(inverted));
    })) << "the PIN's UTF-16 text";
    EXPECT_FALSE(memoryscan::processHolds(inverted)) << "the PIN's UTF-8 text";
}
