// The program with the real FIDO library reaching the simulated key through
// the hidraw backend, as it reaches a real key: the key appears as
// /dev/hidraw nodes served by the preloaded hidraw shim
// (tests/support/HidrawShim.cpp). The home page shows the key; one FIDO and
// one OTP flow run over it.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QString>
#include <QVariantList>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "HidrawFixture.h"
#include "SimkeyFixture.h"
#include "devicemanager.h"
#include "qmlregistration.h"

namespace {

constexpr int kWaitMs = 30000; // generous: CI machines are slow and shared
const QString kPin = QStringLiteral("246810");
// The key of the test vectors of RFC 6238 (SHA-1), and its Base32 text.
const QByteArray kRfcSeed = QByteArrayLiteral("12345678901234567890");
const QString kRfcSeedBase32 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

bool waitFor(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// The TOTP code of the 30-second step that holds `time`, by OpenSSL.
QString totpAt(std::time_t time)
{
    uint64_t counter = uint64_t(time) / 30;
    unsigned char message[8];
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[i] = static_cast<unsigned char>(counter & 0xFF);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), kRfcSeed.constData(), kRfcSeed.size(), message, sizeof(message), mac, &macLength);
    const int offset = mac[macLength - 1] & 0x0F;
    const uint32_t binary = (uint32_t(mac[offset] & 0x7F) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                            (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

// The value of one "name = value" line of the [key] section of the device configuration.
QString keyConfigValue(const QString& name)
{
    QFile file(QStringLiteral(KY_DEVICE_CONF));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString section;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            section = line;
        const int equals = line.indexOf(QLatin1Char('='));
        if (section == QStringLiteral("[key]") && equals > 0 && line.left(equals).trimmed() == name)
            return line.mid(equals + 1).trimmed();
    }
    return QString();
}

// One key, one scene and the program's singleton DeviceManager for the
// whole suite: the manager connects once, as the program does at start.
class HidrawProgramTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kytest::SimkeyOptions options;
        options.pcscd = false;
        options.autoTouch = true;
        key = kytest::SimkeyFixture::start(options, &error).release();
        if (!key)
            return;
        hidraw = kytest::HidrawFixture::start(*key, &error).release();
        if (!hidraw)
            return;
        manager = DeviceManager::instance();
        registerQmlTypes(manager);
        engine = new QQmlApplicationEngine;
        engine->load(QUrl(QStringLiteral("qrc:/main.qml")));
        home = engine->rootObjects().isEmpty()
                   ? nullptr
                   : engine->rootObjects().first()->findChild<QObject*>(QStringLiteral("homeView"));
        if (!home) {
            error = "the scene has no home page";
            return;
        }
        // The manager looks for the library beside the program, as the program does.
        const QString fidolane =
            QDir(QCoreApplication::applicationDirPath()).relativeFilePath(QStringLiteral(KY_FIDOLANE_FILE));
        if (!manager->initialize(fidolane, QStringLiteral("libpivora.so")))
            error = "the library did not load";
        else if (!waitFor([] { return manager->isConnected() && home->property("deviceConnected").toBool(); }))
            error = "the home page did not show the key";
        else
            manager->stopAutoDetection();
    }

    static void TearDownTestSuite()
    {
        if (manager)
            manager->disconnectDevice();
        delete engine;
        delete hidraw;
        delete key;
    }

    void SetUp() override { ASSERT_TRUE(error.empty()) << error; }

    static inline std::string error;
    static inline kytest::SimkeyFixture* key = nullptr;
    static inline kytest::HidrawFixture* hidraw = nullptr;
    static inline QQmlApplicationEngine* engine = nullptr;
    static inline DeviceManager* manager = nullptr;
    static inline QObject* home = nullptr;
};

} // namespace

TEST_F(HidrawProgramTest, HomePageShowsTheKeyFoundOnAHidrawNode)
{
    const std::string node = hidraw->node(1);
    ASSERT_FALSE(node.empty());
    // Elevated, the key's FIDO interface is chosen: the node of interface 1.
    EXPECT_TRUE(manager->devicePath().contains(QStringLiteral("#hidraw&") +
                                               QString::fromStdString(node.substr(strlen("/dev/hidraw"))) +
                                               QStringLiteral("#")))
        << manager->devicePath().toStdString();
    const QString serial = keyConfigValue(QStringLiteral("serial"));
    ASSERT_FALSE(serial.isEmpty());
    EXPECT_EQ(home->property("serialNumber").toString().toStdString(), serial.toStdString());
    EXPECT_EQ(home->property("deviceName").toString().toStdString(), "FIDO2 Key with USB-A and NFC");
    EXPECT_EQ(home->property("firmwareVersion").toString().toStdString(), "R3.4");
}

TEST_F(HidrawProgramTest, FidoPinIsSetChangedAndVerified)
{
    ASSERT_TRUE(manager->setPin(kPin));
    EXPECT_FALSE(manager->verifyPin(QStringLiteral("000000")));
    ASSERT_TRUE(manager->changePin(kPin, QStringLiteral("13579111")));
    EXPECT_FALSE(manager->verifyPin(kPin));
    EXPECT_TRUE(manager->verifyPin(QStringLiteral("13579111")));
    EXPECT_TRUE(manager->hasToken());
}

TEST_F(HidrawProgramTest, OtpAccountIsAddedListedRefreshedAndDeleted)
{
    ASSERT_TRUE(manager->addAccount(QStringLiteral("alice"), QStringLiteral("Example"), kRfcSeedBase32, 1, 1, 30, 6,
                                    false));
    const QVariantList accounts = manager->readAccounts();
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts.at(0).toMap().value(QStringLiteral("custName")).toString(), QStringLiteral("alice"));

    const std::time_t before = std::time(nullptr);
    const QString code = manager->refreshToken(QStringLiteral("alice"), QStringLiteral("Example"), 30);
    const std::time_t after = std::time(nullptr);
    // In a step's last five seconds the next step's code is asked for.
    constexpr std::time_t kLead = 5;
    EXPECT_TRUE(code == totpAt(before + kLead) || code == totpAt(after + kLead)) << code.toStdString();

    ASSERT_TRUE(manager->deleteAccount(QStringLiteral("alice"), QStringLiteral("Example")));
    EXPECT_TRUE(manager->readAccounts().isEmpty());
}
