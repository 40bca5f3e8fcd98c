// The scene with the program's own DeviceManager, the real FIDO library and
// the simulated key on its HID bus: the home page must show the key.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QmlLogWatch.h"
#include "SimkeyFixture.h"
#include "devicemanager.h"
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

// Enabled once the FIDO library answers the device-information request for
// the simulated key; until then the home page has nothing to show.
TEST(SceneWithRealLibrary, DISABLED_HomePageShowsTheSimulatedKey)
{
    kytest::SimkeyOptions options;
    options.pcscd = false;
    options.autoTouch = true;
    std::string error;
    auto key = kytest::SimkeyFixture::start(options, &error);
    ASSERT_TRUE(key) << error;
    qputenv("KY_OBJECT_PREFIX", QByteArray("kelvane-scene-") + QByteArray::number(QCoreApplication::applicationPid()));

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
