// The scene with the program's own DeviceManager, the real FIDO library and
// the simulated key on its HID bus: the home page must show the key.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QJSValue>
#include <QString>
#include <QVariantList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "QmlLogWatch.h"
#include "SimkeyFixture.h"
#include "TestWallClock.h"
#include "devicemanager.h"
#include "libfido2passkey.h"
#include "qmlregistration.h"

namespace {

constexpr int kWaitMs = 30000; // generous: CI machines are slow and shared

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

} // namespace

TEST(SceneWithRealLibrary, HomePageShowsTheSimulatedKey)
{
    kytest::SimkeyOptions options;
    options.pcscd = false;
    options.autoTouch = true;
    std::string error;
    auto key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;

    DeviceManager* manager = DeviceManager::instance();
    registerQmlTypes(manager);
    QQmlApplicationEngine engine;
    QmlLogWatch::watch(&engine);
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    QObject* home = engine.rootObjects().first()->findChild<QObject*>(QStringLiteral("homeView"));
    ASSERT_NE(home, nullptr);

    // The manager looks for the library beside the program, as the program does.
    const QString fidolane = QDir(QCoreApplication::applicationDirPath()).relativeFilePath(QStringLiteral(KY_FIDOLANE_FILE));
    ASSERT_TRUE(manager->initialize(fidolane, QStringLiteral("libpivora.so")));
    ASSERT_TRUE(waitFor([home] { return home->property("deviceConnected").toBool(); }));

    const QString serial = keyConfigValue(QStringLiteral("serial"));
    ASSERT_FALSE(serial.isEmpty());
    EXPECT_EQ(home->property("serialNumber").toString().toStdString(), serial.toStdString());
    EXPECT_EQ(home->property("deviceName").toString().toStdString(), "FIDO2 Key with USB-A and NFC");
    EXPECT_EQ(home->property("firmwareVersion").toString().toStdString(), "R3.4");
    EXPECT_TRUE(QmlLogWatch::qmlWarnings().isEmpty()) << qPrintable(QmlLogWatch::qmlWarnings().join(QLatin1Char('\n')));
}

// The FIDO and OTP pages driven as a user would, with the real library and
// the simulated key.
class ScenePagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kytest::SimkeyOptions options;
        options.pcscd = false;
        options.autoTouch = true;
        std::string error;
        key = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key) << error;
        manager = DeviceManager::instance();
        // The singleton instance serves one engine only: the tests share it.
        static QQmlApplicationEngine* shared = nullptr;
        if (!shared) {
            registerQmlTypes(manager);
            shared = new QQmlApplicationEngine;
            QmlLogWatch::watch(shared);
            shared->load(QUrl(QStringLiteral("qrc:/main.qml")));
        }
        ASSERT_FALSE(shared->rootObjects().isEmpty());
        window = shared->rootObjects().first();
        const QString fidolane = QDir(QCoreApplication::applicationDirPath()).relativeFilePath(QStringLiteral(KY_FIDOLANE_FILE));
        ASSERT_TRUE(manager->initialize(fidolane, QStringLiteral("libpivora.so")));
        ASSERT_TRUE(waitFor([this] { return window->property("isConnected").toBool(); }));
    }

    void TearDown() override
    {
        if (window) {
            window->setProperty("currentPage", QStringLiteral("welcome"));
            window->setProperty("passkeyKeepPIN", QString());
        }
        if (manager)
            manager->disconnectDevice();
    }

    QObject* show(const char* page)
    {
        window->setProperty("currentPage", QString::fromLatin1(page));
        QObject* found = nullptr;
        waitFor([&] { return (found = window->findChild<QObject*>(QString::fromLatin1(page))) != nullptr; });
        return found;
    }

    QObject* child(QObject* parent, const char* name)
    {
        return parent ? parent->findChild<QObject*>(QString::fromLatin1(name)) : nullptr;
    }

    static QVariantList listOf(QObject* page, const char* property)
    {
        return page->property(property).value<QJSValue>().toVariant().toList();
    }

    std::unique_ptr<kytest::SimkeyFixture> key;
    DeviceManager* manager = nullptr;
    QObject* window = nullptr;
};

TEST_F(ScenePagesTest, AddedAccountShowsACodeThatChanges)
{
    // The seed and the second at which the period turns are those of the
    // published TOTP test vectors (SHA-1): the clock is set, not waited for.
    constexpr int64_t kInThePeriodBefore = 1234567870; // second 10 of its minute
    constexpr int64_t kPeriodTurns = 1234567890;       // second 30: a 30-second period begins
    kytest::WallClockScope clock;
    clock.set(kInThePeriodBefore);
    QObject* page = show("otpManagement");
    ASSERT_NE(page, nullptr);
    QObject* dialog = child(page, "addDialog");
    ASSERT_NE(dialog, nullptr);
    child(dialog, "issuerField")->setProperty("text", QStringLiteral("Example"));
    child(dialog, "accountField")->setProperty("text", QStringLiteral("alice"));
    child(dialog, "secretField")->setProperty("text", QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "add"));
    ASSERT_TRUE(waitFor([&] { return listOf(page, "allItems").size() == 1; }));
    const QString first = listOf(page, "allItems").first().toMap().value(QStringLiteral("code")).toString();
    EXPECT_EQ(first.size(), 6);
    // The page reloads at the turn of each 30-second period, by itself.
    clock.set(kPeriodTurns);
    QString next = first;
    waitFor([&] {
        const QVariantList items = listOf(page, "allItems");
        if (!items.isEmpty())
            next = items.first().toMap().value(QStringLiteral("code")).toString();
        return next != first;
    });
    EXPECT_NE(next, first);
    // 89005924 at 1234567890, six digits shown.
    EXPECT_EQ(next, QStringLiteral("005924"));
}

TEST_F(ScenePagesTest, FingerIsEnrolledVerifiedAndDeletedFromThePage)
{
    ASSERT_TRUE(manager->setPin(QStringLiteral("123456")));
    ASSERT_TRUE(manager->verifyPin(QStringLiteral("123456")));
    QObject* page = show("fingerprintManagement");
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "startEnroll"));
    QObject* popup = child(page, "fpEnrollPopup");
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    for (int i = 0; i < 20 && listOf(page, "fingerprints").isEmpty(); ++i) {
        key->control("finger match");
        waitFor([&] { return !popup->property("working").toBool(); });
    }
    ASSERT_TRUE(waitFor([&] { return listOf(page, "fingerprints").size() == 1; }));
    // A CTAP 2.1 key picks the template id itself: the page shows the key's.
    const QVariantList listed = manager->fpEnum().value(QStringLiteral("fpMap")).toList();
    ASSERT_EQ(listed.size(), 1);
    const int index = listed.first().toMap().value(QStringLiteral("index")).toInt();
    EXPECT_EQ(listOf(page, "fingerprints").first().toMap().value(QStringLiteral("index")).toInt(), index);

    // The page's check leaves the key's finger token in place of the PIN
    // token; deleting right after must still work, with no PIN asked.
    QObject* verify = child(page, "fpVerifyPopup");
    ASSERT_NE(verify, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(verify, "open"));
    ASSERT_TRUE(waitFor([&] { return verify->property("opened").toBool(); }));
    key->control("finger match");
    ASSERT_TRUE(waitFor([&] { return !verify->property("working").toBool(); }));
    EXPECT_EQ(verify->property("status").toString(), QStringLiteral("Verification Complete"));
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "deleteFingerprint", Q_ARG(QVariant, index)));
    EXPECT_TRUE(waitFor([&] { return listOf(page, "fingerprints").isEmpty(); }));
    EXPECT_FALSE(child(page, "fpPinDialog")->property("opened").toBool());
}

TEST_F(ScenePagesTest, PasskeyMadeElsewhereIsListedOnThePage)
{
    ASSERT_EQ(kytest::makePasskeyWithLibfido2(key->hidSocket(), "123456"), "");
    // What the main window's PIN gate keeps.
    window->setProperty("passkeyKeepPIN", QStringLiteral("123456"));
    QObject* page = show("passkeyManagement");
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitFor([&] { return listOf(page, "allItems").size() == 1; }));
    const QVariantMap item = listOf(page, "allItems").first().toMap();
    EXPECT_EQ(item.value(QStringLiteral("rpid")).toString().toStdString(), kytest::kPasskeyRpId);
    EXPECT_EQ(item.value(QStringLiteral("userName")).toString(), QStringLiteral("alice"));
    EXPECT_EQ(item.value(QStringLiteral("displayName")).toString(), QStringLiteral("Alice"));
    EXPECT_EQ(item.value(QStringLiteral("userId")).toString(), QStringLiteral("01AB00FF"));
    // The count and capacity agree with what the key itself answers.
    const QVariantMap listed = manager->enumCredential(QStringLiteral("123456"));
    EXPECT_EQ(page->property("account").toInt(), 1);
    EXPECT_EQ(page->property("total").toInt(),
              listed.value(QStringLiteral("count")).toInt() + listed.value(QStringLiteral("remain")).toInt());
    EXPECT_GT(page->property("total").toInt(), 1);
    const QVariantMap credential = listed.value(QStringLiteral("credential")).toList().value(0).toMap();
    EXPECT_EQ(item.value(QStringLiteral("credentialId")).toString(),
              credential.value(QStringLiteral("credentialId")).toString());
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QmlLogWatch::install();
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
