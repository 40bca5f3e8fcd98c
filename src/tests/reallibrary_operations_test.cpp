// The FIDO and OTP operations of DeviceManager, and the thread managers that
// run the waiting ones, with the real FIDO library and the simulated key.
#include <QRegularExpression>
#include <QSignalSpy>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "enrollthreadmanager.h"
#include "libfido2passkey.h"
#include "refreshotpthreadmanager.h"
#include "simulatedkey.h"
#include "verifythreadmanager.h"

namespace {

// PasskeyMadeThroughLibfido2IsListedAndRemoved hands libfido2 the same PIN as a plain literal, so
// a change here must be made there too.
const QString kPin = QStringLiteral("123456");
// The key of the test vectors of RFC 6238 (SHA-1), and its Base32 text.
const QByteArray kRfcSeed = QByteArrayLiteral("12345678901234567890");
// The accounts are created with this text while totpAt() uses the raw bytes, so both constants
// must stay the same key: 20 bytes are 160 bits, which fill exactly 32 Base32 characters and need
// no padding.
const QString kRfcSeedBase32 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

// The TOTP code of the 30-second step that holds `time`, by OpenSSL.
QString totpAt(std::time_t time)
{
    // Each second of a step gives the same counter: 30 to 59 give 1. HOTP hashes it as eight
    // big-endian bytes, so the loop fills the array from its end, and 1 becomes seven zero bytes
    // and then 01.
    uint64_t counter = uint64_t(time) / 30;
    unsigned char message[8];
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[i] = static_cast<unsigned char>(counter & 0xFF);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), kRfcSeed.constData(), kRfcSeed.size(), message, sizeof(message), mac, &macLength);
    // The low four bits of the last MAC byte choose where four bytes are taken. The offset is at
    // most 15, so the last byte read is number 18 of SHA-1's 0 to 19. Masking the first byte with
    // 0x7F keeps the number below 2^31.
    const int offset = mac[macLength - 1] & 0x0F;
    const uint32_t binary = (uint32_t(mac[offset] & 0x7F) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                            (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

// Collects the first argument of each emission, oldest first, so a test can compare the whole run
// of messages. The signal spied on must have at least one argument.
QStringList texts(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& arguments : spy)
        list << arguments.at(0).toString();
    return list;
}

class RealOperationsTest : public RealLibraryTest
{
protected:
    // Each test calls this itself, which lets the passkey test work on the key before the manager
    // opens it. It returns void because the ASSERT macros leave the function with a bare return.
    void connectKey()
    {
        QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
        ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
        // The signal may already have come during initialize(), and wait() only sees later ones,
        // so the count is looked at first. Detection is still running here and is stopped
        // afterwards.
        ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
        manager.stopAutoDetection();
    }
};

} // namespace

TEST_F(RealOperationsTest, FidoPinIsSetChangedAndVerified)
{
    connectKey();
    QSignalSpy spy(&manager, &DeviceManager::functionCalled);
    ASSERT_TRUE(manager.setPin(kPin));
    EXPECT_FALSE(manager.verifyPin(QStringLiteral("000000")));
    // Second wrong PIN in a row. CTAP2 blocks PIN use until a power cycle after three, so another
    // wrong one before the right PIN below would make that change fail.
    EXPECT_FALSE(manager.changePin(QStringLiteral("000000"), QStringLiteral("654321")));
    ASSERT_TRUE(manager.changePin(kPin, QStringLiteral("654321")));
    EXPECT_FALSE(manager.hasToken()) << "the kept PIN went with the change";
    EXPECT_TRUE(manager.verifyPin(QStringLiteral("654321")));
    EXPECT_TRUE(manager.hasToken());
    const QStringList shown = texts(spy);
    // Five calls leave four messages: the successful verifyPin() at the end shows none.
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown.at(0), QStringLiteral("PIN was successfully set"));
    EXPECT_EQ(shown.at(1), QStringLiteral("PIN verification failed: PIN is invalid"));
    EXPECT_TRUE(shown.at(2).startsWith(QStringLiteral("Changing PIN failed: "))) << shown.at(2).toStdString();
    EXPECT_EQ(shown.at(3), QStringLiteral("PIN was successfully changed"));
}

TEST_F(RealOperationsTest, FingerprintIsEnrolledVerifiedRenamedAndDeleted)
{
    connectKey();
    ASSERT_TRUE(manager.setPin(kPin));
    ASSERT_TRUE(manager.verifyPin(kPin));

    // A cancelled enrolment ends with the cancelled error and no fingerprint.
    {
        EnrollThreadManager enroll;
        QSignalSpy errors(&enroll, &EnrollThreadManager::enrollError);
        enroll.startEnroll(&manager, 1, QStringLiteral("thumb"));
        enroll.cancelEnroll();
        ASSERT_TRUE(errors.count() > 0 || errors.wait(kWaitMs));
        // Before or while the key waited for the finger, by how fast the worker started.
        EXPECT_TRUE(errors.first().at(0).toString().startsWith(QStringLiteral("Operation cancelled")));
        EXPECT_EQ(manager.fpEnum().value(QStringLiteral("account")).toInt(), 0);
    }

    EnrollThreadManager enroll;
    QSignalSpy enrolled(&enroll, &EnrollThreadManager::enrollFinished);
    enroll.startEnroll(&manager, 1, QStringLiteral("thumb"));
    int samples = 0;
    // Each pass is one finger touch. How many the key wants is not assumed: the loop ends with
    // enrollFinished, or after 20 passes, and then the count check below fails. The wait runs the
    // event loop so that the worker's signal can arrive. It times out after each touch that does
    // not finish the enrolment, so its result is ignored.
    for (int i = 0; i < 20 && enrolled.isEmpty(); ++i) {
        ASSERT_TRUE(key.control(QStringLiteral("finger match")));
        enrolled.wait(1000);
        if (enrolled.isEmpty()) {
            const int state = enroll.getEnrollState();
            EXPECT_GE(state, samples) << "progress never goes back";
            samples = state;
        }
    }
    ASSERT_EQ(enrolled.count(), 1);
    EXPECT_EQ(enrolled.first().at(0).toInt(), 0);

    VerifyThreadManager verify;
    QSignalSpy verified(&verify, &VerifyThreadManager::verifyFinished);
    verify.startVerify(&manager);
    ASSERT_TRUE(key.control(QStringLiteral("finger match")));
    ASSERT_TRUE(verified.wait(kWaitMs));
    EXPECT_EQ(verified.first().at(0).toInt(), 0);

    ASSERT_EQ(manager.fpRename(1, QStringLiteral("index")), 0);
    const QVariantList list = manager.fpEnum().value(QStringLiteral("fpMap")).toList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().toMap().value(QStringLiteral("alias")).toString(), QStringLiteral("index"));
    ASSERT_EQ(manager.fpDelete(1), 0);
    EXPECT_EQ(manager.fpEnum().value(QStringLiteral("account")).toInt(), 0);
}

TEST_F(RealOperationsTest, PasskeyMadeThroughLibfido2IsListedAndRemoved)
{
    // Made before connectKey(), straight over the key's HID socket, so the listing is checked
    // against a credential DeviceManager had no part in. The result is an error text, empty on
    // success.
    const std::string error = kytest::makePasskeyWithLibfido2(key.hidSocket().toStdString(), "123456");
    ASSERT_EQ(error, "");
    connectKey();
    const QVariantMap listed = manager.enumCredential(kPin);
    ASSERT_EQ(listed.value(QStringLiteral("count")).toInt(), 1);
    const QVariantMap credential = listed.value(QStringLiteral("credential")).toList().value(0).toMap();
    EXPECT_EQ(credential.value(QStringLiteral("rpid")).toString(), QStringLiteral("example.org"));
    // The user id comes as hex text, eight characters for four bytes; the zero byte inside it
    // would show up an id cut off as a C string.
    EXPECT_EQ(credential.value(QStringLiteral("orgUserId")).toByteArray(), QByteArray("01AB00FF"));
    EXPECT_EQ(credential.value(QStringLiteral("orgUserName")).toString(), QStringLiteral("alice"));
    EXPECT_EQ(credential.value(QStringLiteral("orgUserDisplayName")).toString(), QStringLiteral("Alice"));

    EXPECT_TRUE(manager.removeCredential(kPin, credential.value(QStringLiteral("credentialId")).toString()));
    EXPECT_EQ(manager.enumCredential(kPin).value(QStringLiteral("count")).toInt(), 0);
}

TEST_F(RealOperationsTest, OtpAccountsAreAddedListedRefreshedAndDeleted)
{
    connectKey();
    QSignalSpy spy(&manager, &DeviceManager::functionCalled);
    // 30 and 6 are the step and digit count that totpAt() assumes. The last argument comes back as
    // needTouch.
    ASSERT_TRUE(manager.addAccount(QStringLiteral("alice"), QStringLiteral("Example"), kRfcSeedBase32, 1, 1, 30, 6,
                                   false));
    ASSERT_TRUE(manager.addAccount(QStringLiteral("bob"), QStringLiteral("Touch"), kRfcSeedBase32, 1, 1, 30, 6, true));
    const QVariantList accounts = manager.readAccounts();
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_EQ(accounts.at(0).toMap().value(QStringLiteral("custName")).toString(), QStringLiteral("alice"));
    EXPECT_TRUE(accounts.at(1).toMap().value(QStringLiteral("needTouch")).toBool());

    const std::time_t before = std::time(nullptr);
    const QString code = manager.refreshToken(QStringLiteral("alice"), QStringLiteral("Example"), 30);
    const std::time_t after = std::time(nullptr);
    // In a step's last five seconds the next step's code is asked for, so a
    // shown code never runs out at once.
    constexpr std::time_t kLead = 5;
    // Second 24 of a step plus 5 is 29, still the same step; second 25 gives 30, the next one. The
    // two clock readings enclose the call, so a boundary crossed in between is covered by
    // accepting either code.
    EXPECT_TRUE(code == totpAt(before + kLead) || code == totpAt(after + kLead)) << code.toStdString();

    // The touch-confirmed code comes through the worker; simkey touches by itself.
    RefreshOTPThreadManager refresh;
    QSignalSpy codes(&refresh, &RefreshOTPThreadManager::workFinished);
    refresh.start(&manager, QStringLiteral("bob"), QStringLiteral("Touch"), 30);
    ASSERT_TRUE(codes.wait(kWaitMs));
    EXPECT_EQ(codes.first().at(0).toString().size(), 6);

    ASSERT_TRUE(manager.deleteAccount(QStringLiteral("alice"), QStringLiteral("Example")));
    ASSERT_TRUE(manager.deleteAccount(QStringLiteral("bob"), QStringLiteral("Touch")));
    EXPECT_TRUE(manager.readAccounts().isEmpty());
    // Only the two additions announce themselves; listing, refreshing and deleting must stay
    // silent.
    EXPECT_EQ(texts(spy), (QStringList{QStringLiteral("Add Account"), QStringLiteral("Add Account")}));
}

TEST_F(RealOperationsTest, OtpPasswordGuardsTheAccountsUntilVerified)
{
    connectKey();
    ASSERT_TRUE(manager.addAccount(QStringLiteral("alice"), QStringLiteral("Example"), kRfcSeedBase32, 1, 1, 30, 6,
                                   false));
    // The account is added before the spies exist, so its message does not count among the three
    // checked at the end.
    QSignalSpy spy(&manager, &DeviceManager::functionCalled);
    QSignalSpy expired(&manager, &DeviceManager::otpPinSessionExpired);
    QSignalSpy verified(&manager, &DeviceManager::otpPinVerifyed);
    ASSERT_TRUE(manager.otpSetPin(QStringLiteral("pass1234")));
    const int maxTries = manager.otpGetPinInfo().value(QStringLiteral("maxRetry")).toInt();
    // With a single try, the wrong password below would block the right one after it.
    ASSERT_GT(maxTries, 1);
    ASSERT_LE(maxTries, 15); // the key counts them in the low nibble of 63Cx
    ASSERT_TRUE(manager.otpLock());
    // A locked key gives an empty list, and otpPinSessionExpired tells this apart from a key with
    // no accounts.
    EXPECT_TRUE(manager.readAccounts().isEmpty());
    EXPECT_EQ(expired.count(), 1);

    EXPECT_FALSE(manager.otpVerifyPin(QStringLiteral("wrong")));
    ASSERT_TRUE(manager.otpVerifyPin(QStringLiteral("pass1234")));
    EXPECT_EQ(manager.readAccounts().size(), 1);
    ASSERT_EQ(verified.count(), 2);
    EXPECT_FALSE(verified.at(0).at(0).toBool());
    EXPECT_TRUE(verified.at(1).at(0).toBool());
    const QVariantMap info = manager.otpGetPinInfo();
    EXPECT_TRUE(info.value(QStringLiteral("ret")).toBool());
    EXPECT_EQ(info.value(QStringLiteral("pinLen")).toInt(), 8);

    const QStringList shown = texts(spy);
    // Setting, locking and the wrong password; the right password and the refused listing show
    // nothing.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown.at(0), QStringLiteral("Set successfully"));
    EXPECT_EQ(shown.at(1), QStringLiteral("OTP Locked successfully"));
    // One wrong password costs one try.
    EXPECT_EQ(shown.at(2), QStringLiteral("Verify OTP Protection Password failed. Retry attempts remaining:") +
                               QString::number(maxTries - 1));
}

TEST_F(RealOperationsTest, HidHotpSeedAndSettings)
{
    connectKey();
    QSignalSpy spy(&manager, &DeviceManager::functionCalled);
    const QString seed = manager.hotpGenSeed(false);
    ASSERT_FALSE(seed.isEmpty());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z2-7]+=*$")).match(seed).hasMatch()) << seed.toStdString();
    ASSERT_TRUE(manager.hotpFlashSeed(seed, false, 6));
    EXPECT_TRUE(manager.hotpSetAutoEnter(true));
    EXPECT_TRUE(manager.hotpSetNumeric(true));
    EXPECT_TRUE(manager.hotpDeleteSeed());
    // The comparison is exact: "Successful operation" appears once although two settings are
    // changed, and generating the seed shows nothing.
    EXPECT_EQ(texts(spy), (QStringList{QStringLiteral("Seed was successfully written"),
                                       QStringLiteral("Successful operation"),
                                       QStringLiteral("Seed was successfully deleted")}));
}
