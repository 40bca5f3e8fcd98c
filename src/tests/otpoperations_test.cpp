// The OTP operations of DeviceManager against the fake library: the account
// list, codes, the HID-HOTP seed, the OTP password and its texts, QR decoding.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <functional>

#include "fakedevicemanager.h"
#include "screenshottool.h"

namespace {

// Runs DeviceManager's OTP operations on a connected fake key and compares the returned values,
// the arguments the fake recorded and the signals sent. Failures are forced per export on the
// fake, which shows how a library code becomes a functionCalled text, another signal or silence.
// The fixture connects the manager before each test; the large table covers the texts, and the
// smaller tests cover values, signals and files. account() builds the record that the fake lists
// and the list test compares field by field.
BlkAccInfoTag account(const char* name, const char* issuer, int type, int step)
{
    BlkAccInfoTag entry{};
    std::strcpy(entry.m_szName, name);
    std::strcpy(entry.m_szIssuer, issuer);
    std::strcpy(entry.m_szOtp, "******");
    entry.m_nType = type;
    entry.m_nAlgorithm = 2;
    entry.m_nStep = step;
    entry.m_nDigits = 8;
    entry.m_nNeedTouch = 1;
    entry.m_nNextFlag = 0;
    entry.m_nForbidden = 2; // only 1 reads as true
    entry.m_nCountdown = 17;
    return entry;
}

} // namespace

// Gives each test a manager already connected to a plugged-in key. The assertions are fatal, and
// googletest skips the test body after a fatal failure in SetUp, so no test runs on an unconnected
// manager.
class OtpOperationsTest : public FakeDeviceManagerTest
{
protected:
    void SetUp() override
    {
        // Comes before initialize, which is expected to leave the manager connected by the time it
        // returns.
        plugInKey();
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(manager->isConnected());
    }
};

// One operation, the export failure to force for it, and the one functionCalled message it may
// send.
struct OtpMessageCase
{
    const char* name;
    // With nullptr nothing is forced, and code is not used.
    const char* exportName;
    uint32_t code;
    std::function<void(DeviceManager&)> call;
    const char* text; // nullptr: no message at all
    // The second argument of the message. It is false where no message is expected as well,
    // because the check reads a missing message as false.
    bool success;
};

// The text depends on the operation and the code together. 0xE0616302 shows the attempts left
// after otpVerifyPin but a plain failure after otpDeletePin, and 0x1010 is "Timeout" alone from
// hotpSetNumeric but "Resetting OTP failed: Timeout" from hotpReset. Some outcomes stay silent,
// such as a successful delete or a failed hotpSetAutoEnter.
TEST_F(OtpOperationsTest, EachOutcomeShowsItsOwnText)
{
    fake.addAccount(account("alice", "Example", 1, 30));
    const QString name = QStringLiteral("alice");
    const QString issuer = QStringLiteral("Example");
    // The rows share one manager and one fake: "delete ok" names the account bob that "add ok"
    // stored, so keep their order. The verify rows fix how the remaining attempts are read from
    // the code: 0xE0616302 gives 2 and 0xE061630C gives 12, while 0xE06163C9 gives 9 and
    // 0xE06163C0 gives 0. In the 63Cx form only the last hex digit counts; the whole low byte C9
    // would read as 201.
    const std::vector<OtpMessageCase> cases = {
        {"read", "KyOTPReadAccount", 0x8001, [](DeviceManager& m) { m.readAccounts(); },
         "Failed to read accounts: Response error", false},
        {"add ok", nullptr, 0,
         [](DeviceManager& m) {
             m.addAccount(QStringLiteral("bob"), QStringLiteral("I"), QStringLiteral("GEZDGNBV"), 1, 1, 30, 6, false);
         },
         "Add Account", true},
        {"add failed", "KyOTPAddAccount", 0x1001,
         [](DeviceManager& m) { m.addAccount(QStringLiteral("b"), QString(), QString(), 1, 1, 30, 6, false); },
         "Failed to add account: Parameter error", false},
        {"delete ok", nullptr, 0, [&](DeviceManager& m) { m.deleteAccount(QStringLiteral("bob"), QStringLiteral("I")); },
         nullptr, false},
        {"delete failed", "KyOTPDeleteAccount", 0x77,
         [&](DeviceManager& m) { m.deleteAccount(name, issuer); }, "Failed to delete account: Operation failed",
         false},
        {"totp failed", "KyOTPRefreshToken", 0xE0616FF9, [&](DeviceManager& m) { m.refreshToken(name, issuer, 30); },
         "Failed to refresh OTP: Timeout", false},
        {"hotp failed", "KyOTPRefreshHOTPToken", 0xE0616FF8,
         [&](DeviceManager& m) { m.refreshHOTPToken(name, issuer); }, "Failed to refresh OTP: User cancellation",
         false},
        {"reset ok", nullptr, 0, [](DeviceManager& m) { m.hotpReset(); }, "OTP was successfully reset", true},
        {"reset failed", "KyOTPReset", 0x1010, [](DeviceManager& m) { m.hotpReset(); },
         "Resetting OTP failed: Timeout", false},
        {"gen seed failed", "KyFidoGenSeed", 2, [](DeviceManager& m) { m.hotpGenSeed(true); },
         "Generate seed failed: Function not supported", false},
        {"flash ok", nullptr, 0, [](DeviceManager& m) { m.hotpFlashSeed(QStringLiteral("AB"), true, 6); },
         "Seed was successfully written", true},
        {"flash failed", "KyFidoFlashSeedExt", 0x1001,
         [](DeviceManager& m) { m.hotpFlashSeed(QStringLiteral("AB"), true, 6); },
         "Failed to write seed: Parameter error", false},
        {"del seed ok", nullptr, 0, [](DeviceManager& m) { m.hotpDeleteSeed(); }, "Seed was successfully deleted",
         true},
        {"del seed failed", "KyFidoDelSeed", 0x8001, [](DeviceManager& m) { m.hotpDeleteSeed(); },
         "Failed to delete seed: Response error", false},
        {"numeric ok", nullptr, 0, [](DeviceManager& m) { m.hotpSetNumeric(true); }, "Successful operation", true},
        {"numeric unsupported", "KyFidoSetNumeric", 2, [](DeviceManager& m) { m.hotpSetNumeric(true); },
         "Operation failed: Feature not support", false},
        {"numeric other", "KyFidoSetNumeric", 0x1010, [](DeviceManager& m) { m.hotpSetNumeric(false); }, "Timeout",
         false},
        {"auto enter failed", "KyFidoEnableAutoEnter", 0x1010, [](DeviceManager& m) { m.hotpSetAutoEnter(true); },
         nullptr, false},
        {"set pin ok", nullptr, 0, [](DeviceManager& m) { m.otpSetPin(QStringLiteral("pw")); }, "Set successfully",
         true},
        {"set pin simple", "KyOTPSetPin", 0xE0616A80, [](DeviceManager& m) { m.otpSetPin(QStringLiteral("pw")); },
         "Set OTP Protection Password failed, the password is too simple.", false},
        {"set pin other", "KyOTPSetPin", 0xE0616985, [](DeviceManager& m) { m.otpSetPin(QStringLiteral("pw")); },
         "Set OTP Protection Password failed", false},
        {"change ok", nullptr, 0, [](DeviceManager& m) { m.otpChangePin(QStringLiteral("a"), QStringLiteral("b")); },
         "Saved successfully", true},
        {"change simple", "KyOTPChangePin", 0xE0616A80,
         [](DeviceManager& m) { m.otpChangePin(QStringLiteral("a"), QStringLiteral("b")); },
         "Change OTP Protection Password failed, the password is too simple.", false},
        {"change other", "KyOTPChangePin", 0x1,
         [](DeviceManager& m) { m.otpChangePin(QStringLiteral("a"), QStringLiteral("b")); },
         "Change OTP Protection Password failed", false},
        {"verify ok", nullptr, 0, [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); }, nullptr, false},
        {"verify locked", "KyOTPVerifyPin", 0xE0616983, [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed\uFF0Cthe password has been locked, please reset the OTP to continue. ",
         false},
        {"verify two left", "KyOTPVerifyPin", 0xE0616302,
         [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed. Retry attempts remaining:2", false},
        {"verify twelve left", "KyOTPVerifyPin", 0xE061630C,
         [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed. Retry attempts remaining:12", false},
        {"verify nine left as 63C9", "KyOTPVerifyPin", 0xE06163C9,
         [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed. Retry attempts remaining:9", false},
        {"verify none left as 63C0", "KyOTPVerifyPin", 0xE06163C0,
         [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed. Retry attempts remaining:0", false},
        {"verify fifteen left as 63CF", "KyOTPVerifyPin", 0xE06163CF,
         [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed. Retry attempts remaining:15", false},
        {"verify other", "KyOTPVerifyPin", 0xE0616982, [](DeviceManager& m) { m.otpVerifyPin(QStringLiteral("pw")); },
         "Verify OTP Protection Password failed", false},
        {"delete pin ok", nullptr, 0, [](DeviceManager& m) { m.otpDeletePin(QStringLiteral("pw")); },
         "Successful operation", true},
        {"delete pin failed", "KyOTPDeletePin", 0xE0616302, [](DeviceManager& m) { m.otpDeletePin(QStringLiteral("pw")); },
         "Delete OTP Protection Password failed", false},
        {"bind ok", nullptr, 0, [](DeviceManager& m) { m.otpSetFpAuthState(true, QStringLiteral("pw")); },
         "Successful operation", true},
        {"bind failed", "KyOTPSetFpAuthState", 0x2002,
         [](DeviceManager& m) { m.otpSetFpAuthState(true, QStringLiteral("pw")); }, "Failed to bind fingerprint.",
         false},
        {"fp verify failed", "KyOTPFpVerify", 0x2002, [](DeviceManager& m) { m.otpFpVerify(); },
         "Fingerprint verification failed", false},
        {"lock ok", nullptr, 0, [](DeviceManager& m) { m.otpLock(); }, "OTP Locked successfully", true},
        {"lock failed", "KyOTPLock", 0x8001, [](DeviceManager& m) { m.otpLock(); }, "OTP Lock failed", false},
        {"pin info failed", "KyOTPGetPinInfo", 0x8001, [](DeviceManager& m) { m.otpGetPinInfo(); }, nullptr, false},
        {"fp state failed", "KyOTPGetFpState", 0x8001, [](DeviceManager& m) { m.otpGetFpState(); }, nullptr, false},
        {"qr failed", "KyQRDecode", 0x1001, [](DeviceManager& m) { m.qrDecode(QStringLiteral("/no/such.png")); },
         "Decode QR code failed", false},
    };
    for (const OtpMessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the code forced for the row before, so only this row's own code is in force.
        fake.clearForced();
        if (c.exportName != nullptr)
            fake.force(c.exportName, c.code);
        // Created anew for each row, so it holds the messages of this one call only.
        QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
        c.call(*manager);
        // More than one message for an outcome is an error, and the checks below look at the first
        // one only.
        ASSERT_LE(spy.count(), 1);
        // No message and an expected nullptr both become a null QString, so silence is compared in
        // the same way as a text.
        EXPECT_EQ(spy.isEmpty() ? QString() : spy.first().at(0).toString(),
                  c.text == nullptr ? QString() : QString::fromUtf8(c.text));
        EXPECT_EQ(!spy.isEmpty() && spy.first().at(1).toBool(), c.success);
    }
}

TEST_F(OtpOperationsTest, WithoutAKeyEveryOperationSaysSoAndReturnsItsEmptyValue)
{
    // Drops the connection that SetUp made, so each operation below has to stop at its check for a
    // key.
    manager->disconnectDevice();
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    QSignalSpy verified(manager.get(), &DeviceManager::otpPinVerifyed);
    const QString t = QStringLiteral("x");
    EXPECT_TRUE(manager->readAccounts().isEmpty());
    EXPECT_FALSE(manager->addAccount(t, t, t, 1, 1, 30, 6, false));
    EXPECT_FALSE(manager->deleteAccount(t, t));
    EXPECT_TRUE(manager->refreshToken(t, t, 30).isEmpty());
    EXPECT_TRUE(manager->refreshHOTPToken(t, t).isEmpty());
    EXPECT_FALSE(manager->hotpReset());
    EXPECT_TRUE(manager->hotpGenSeed(false).isEmpty());
    EXPECT_FALSE(manager->hotpFlashSeed(t, false, 6));
    EXPECT_FALSE(manager->hotpDeleteSeed());
    // Silent when its export fails, but a missing key is still reported, as it is for
    // otpGetFpState and otpGetPinInfo below.
    EXPECT_FALSE(manager->hotpSetAutoEnter(true));
    EXPECT_FALSE(manager->hotpSetNumeric(true));
    EXPECT_FALSE(manager->otpSetPin(t));
    EXPECT_FALSE(manager->otpChangePin(t, t));
    EXPECT_FALSE(manager->otpVerifyPin(t));
    EXPECT_FALSE(manager->otpDeletePin(t));
    EXPECT_TRUE(manager->otpGetFpState().isEmpty());
    EXPECT_FALSE(manager->otpGetFpAuthState());
    EXPECT_FALSE(manager->otpSetFpAuthState(true, t));
    // otpFpVerify returns the library's code, where 0 is success, so its empty value has to be
    // something other than 0.
    EXPECT_EQ(manager->otpFpVerify(), -1);
    EXPECT_TRUE(manager->otpGetPinInfo().isEmpty());
    EXPECT_FALSE(manager->otpLock());
    EXPECT_TRUE(manager->qrDecode(QStringLiteral("/tmp/x.png")).isEmpty());
    QStringList expected;
    // One message for each of the 22 calls above; a call added or removed there changes this
    // number.
    for (int i = 0; i < 22; ++i)
        expected << QStringLiteral("Device not connected");
    EXPECT_EQ(texts(spy), expected);
    // Nothing was verified, so neither otpVerifyPin nor otpFpVerify may tell listeners of a
    // result, not even a failed one.
    EXPECT_EQ(verified.count(), 0);
    EXPECT_EQ(fake.calls("KyQRDecode"), 0) << "the decoder needs no key, but the operation does";
}

TEST_F(OtpOperationsTest, AccountsAreListedWithEveryField)
{
    // Read before any account exists: an empty list is a normal answer as well as the value
    // returned on failure.
    EXPECT_TRUE(manager->readAccounts().isEmpty());
    fake.addAccount(account("alice@example.org", "Example", 1, 30));
    // The empty issuer and the zero type and step must not make the entry drop out of the list.
    fake.addAccount(account("bob", "", 0, 0));
    const QVariantList list = manager->readAccounts();
    ASSERT_EQ(list.size(), 2);
    // needTouch is stored as 1 and listed as true, while forbidden is stored as 2 and listed as
    // false, since only 1 counts as true. The max entry does not come from a value that account()
    // sets.
    const QVariantMap expected = {
        {QStringLiteral("custName"), QStringLiteral("alice@example.org")},
        {QStringLiteral("issuer"), QStringLiteral("Example")},
        {QStringLiteral("otp"), QStringLiteral("******")},
        {QStringLiteral("type"), 1},
        {QStringLiteral("algorithm"), 2},
        {QStringLiteral("step"), 30},
        {QStringLiteral("digits"), 8},
        {QStringLiteral("needTouch"), true},
        {QStringLiteral("nextFlag"), false},
        {QStringLiteral("forbidden"), false},
        {QStringLiteral("countdown"), 17},
        {QStringLiteral("max"), 32},
    };
    // Whole maps are compared, so an extra or missing key fails just like a wrong value; a key
    // added to the entries has to be added above too.
    EXPECT_EQ(list.at(0).toMap(), expected);
    EXPECT_EQ(list.at(1).toMap().value(QStringLiteral("custName")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(list.at(1).toMap().value(QStringLiteral("type")).toInt(), 0);
}

TEST_F(OtpOperationsTest, EndedSessionAsksForThePasswordInsteadOfAMessage)
{
    // From readAccounts this code means that the password has to be entered again, so it raises
    // otpPinSessionExpired and no message. From otpVerifyPin the same code gives an ordinary
    // failure text, as the "verify other" row above shows.
    fake.force("KyOTPReadAccount", 0xE0616982);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    QSignalSpy expired(manager.get(), &DeviceManager::otpPinSessionExpired);
    EXPECT_TRUE(manager->readAccounts().isEmpty());
    EXPECT_EQ(expired.count(), 1);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(OtpOperationsTest, AddListRefreshAndDeleteAnAccount)
{
    ASSERT_TRUE(manager->addAccount(QStringLiteral("carol"), QStringLiteral("Org"), QStringLiteral("JBFHX9CSUMMI2IFV"),
                                    1, 2, 60, 8, true));
    // Argument 2 is the secret, handed to the library as the text it was given, not decoded.
    EXPECT_EQ(fake.lastArg("KyOTPAddAccount", 2), "JBFHX9CSUMMI2IFV");
    // value(0) on an empty list gives an invalid QVariant and so an empty map, which lets a failed
    // add show up in the checks below instead of reading past the list.
    const QVariantMap added = manager->readAccounts().value(0).toMap();
    EXPECT_EQ(added.value(QStringLiteral("step")).toInt(), 60);
    EXPECT_TRUE(added.value(QStringLiteral("needTouch")).toBool());

    EXPECT_EQ(manager->refreshToken(QStringLiteral("carol"), QStringLiteral("Org"), 60), QStringLiteral("287082"));
    // The step is recorded as one byte of value 60, not as the digits 6 and 0.
    EXPECT_EQ(fake.lastArg("KyOTPRefreshToken", 2), std::string(1, char(60)));
    EXPECT_EQ(manager->refreshHOTPToken(QStringLiteral("carol"), QStringLiteral("Org")), QStringLiteral("755224"));

    EXPECT_TRUE(manager->deleteAccount(QStringLiteral("carol"), QStringLiteral("Org")));
    EXPECT_EQ(fake.accountCount(), 0);
    // For an account that is gone the answer is an empty string, not the code shown before.
    EXPECT_TRUE(manager->refreshToken(QStringLiteral("carol"), QStringLiteral("Org"), 30).isEmpty());
}

TEST_F(OtpOperationsTest, PasswordVerificationAnswersWithASignal)
{
    QSignalSpy verified(manager.get(), &DeviceManager::otpPinVerifyed);
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    EXPECT_TRUE(manager->otpVerifyPin(QStringLiteral("p\u00E4ss")));
    // The password reaches the library as UTF-8: U+00E4 becomes the two bytes C3 A4, so these four
    // characters arrive as five bytes.
    EXPECT_EQ(fake.lastArg("KyOTPVerifyPin", 0), "p\xC3\xA4ss");
    fake.force("KyOTPVerifyPin", 0xE0616301);
    EXPECT_FALSE(manager->otpVerifyPin(QStringLiteral("bad")));
    ASSERT_EQ(verified.count(), 2);
    EXPECT_TRUE(verified.at(0).at(0).toBool());
    EXPECT_FALSE(verified.at(1).at(0).toBool());
    // Both attempts raise otpPinVerifyed, first true and then false, but only the failed one adds
    // a message.
    EXPECT_EQ(spy.count(), 1);

    // Emptied so that the fingerprint results start again at index 0.
    verified.clear();
    EXPECT_EQ(manager->otpFpVerify(), 0);
    fake.force("KyOTPFpVerify", 0x2002);
    // The library's code is returned as it is, while the result also goes out through the same
    // signal as a password check, so a listener handles both in one place.
    EXPECT_EQ(manager->otpFpVerify(), 0x2002);
    ASSERT_EQ(verified.count(), 2);
    EXPECT_TRUE(verified.at(0).at(0).toBool());
    EXPECT_FALSE(verified.at(1).at(0).toBool());
}

TEST_F(OtpOperationsTest, PasswordAndFingerprintStateMaps)
{
    EXPECT_EQ(manager->otpGetPinInfo(), (QVariantMap{{QStringLiteral("ret"), true},
                                                     {QStringLiteral("algid"), 1},
                                                     {QStringLiteral("remain"), 3},
                                                     {QStringLiteral("pinLen"), 8},
                                                     {QStringLiteral("maxRetry"), 10}}));
    // Enrolled before the state is read, so that the fake has a fingerprint to report in hasFp.
    fake.addFingerprint(1, "a");
    EXPECT_EQ(manager->otpGetFpState(),
              (QVariantMap{{QStringLiteral("hasFp"), 1}, {QStringLiteral("maxRetry"), 5}}));
    EXPECT_TRUE(manager->otpGetFpAuthState());
    fake.force("KyOTPGetPinInfo", 0x8001);
    // On failure ret is the only key in the map, so a reader has to look at ret before it uses
    // remain, pinLen or the others.
    EXPECT_EQ(manager->otpGetPinInfo(), (QVariantMap{{QStringLiteral("ret"), false}}));
}

TEST_F(OtpOperationsTest, HidSeedIsGeneratedAndWrittenAsText)
{
    EXPECT_EQ(manager->hotpGenSeed(false), QStringLiteral("GEZDGNBVGY3TQOJQ"));
    // The flag is recorded as one byte, 0 for false. The count is needed here, because a string
    // built from the literal "\0" alone would be empty.
    EXPECT_EQ(fake.lastArg("KyFidoGenSeed", 0), std::string(1, '\0'));
    // The flag picks the form of the text: true gives hexadecimal, here 40 digits for 20 bytes,
    // and false gives Base32.
    EXPECT_EQ(manager->hotpGenSeed(true), QStringLiteral("3132333435363738393031323334353637383930"));
    EXPECT_TRUE(manager->hotpFlashSeed(QStringLiteral("3132333435363738393031323334353637383930"), true, 8));
    EXPECT_EQ(fake.lastArg("KyFidoFlashSeedExt", 0), "3132333435363738393031323334353637383930");
    // Two bytes, the flag and then the number of digits: true and 8 give 01 08.
    EXPECT_EQ(fake.lastArg("KyFidoFlashSeedExt", 1), std::string("\x01\x08", 2));
}

TEST_F(OtpOperationsTest, UnusedSeedOperationsDoNothing)
{
    QSignalSpy spy(manager.get(), &DeviceManager::functionCalled);
    // SetUp has already made calls, so the last one is remembered here and compared afterwards.
    const std::string before = fake.lastCall();
    EXPECT_FALSE(manager->generateSeed());
    EXPECT_FALSE(manager->flashSeed(QStringLiteral("AA"), 6));
    EXPECT_FALSE(manager->deleteSeed());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(fake.lastCall(), before) << "no export was called";
    EXPECT_EQ(fake.calls("KyFidoFlashSeed"), 0);
}

TEST_F(OtpOperationsTest, QrTextIsTakenByItsLengthAndACaptureIsRemovedOnceRead)
{
    // Bytes past the length must not show, and no NUL ends the text.
    const std::string decoded = "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example&";
    fake.setOutput("KyQRDecode", decoded);

    const QString capture = ScreenShotTool::captureFolder() + QStringLiteral("/screenshot_1.png");
    QFile file(capture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The content does not matter, as the fake answers with the text set above.
    file.write("png");
    file.close();
    EXPECT_EQ(manager->qrDecode(capture), QString::fromStdString(decoded));
    // The export gets the path and not the image, so the file has to exist until the call is over
    // and may be removed only then.
    EXPECT_EQ(fake.lastArg("KyQRDecode", 0), capture.toStdString());
    EXPECT_FALSE(QFile::exists(capture)) << "the capture holds a seed";

    // A file that is not a capture of the program stays where it is.
    QTemporaryDir other;
    // Named in the same pattern as the capture above, so the name alone must not be enough for a
    // file to be removed; what differs is the folder.
    const QString own = other.path() + QStringLiteral("/screenshot_2.png");
    QFile ownFile(own);
    ASSERT_TRUE(ownFile.open(QIODevice::WriteOnly));
    ownFile.close();
    // Decoding works the same for a file outside the capture folder; only the removal afterwards
    // is left out.
    EXPECT_EQ(manager->qrDecode(own), QString::fromStdString(decoded));
    EXPECT_TRUE(QFile::exists(own));
}
