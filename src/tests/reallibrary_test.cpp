// The program's DeviceManager with the real FIDO library and the simulated
// key on its HID bus.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "devicemanager.h"
#include "fakelibrary.h"

namespace {

constexpr int kWaitMs = 30000; // generous: CI machines are slow and shared

// Runs a simkey daemon on a private HID socket and control socket.
class SimulatedKey
{
public:
    bool start(QString* error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        m_daemon.setProgram(QStringLiteral(KY_SIMKEY_DAEMON));
        m_daemon.setArguments({QStringLiteral("--config"), QStringLiteral(KY_DEVICE_CONF), QStringLiteral("--state"),
                               m_dir.filePath(QStringLiteral("state")), QStringLiteral("--hid-socket"),
                               hidSocket(), QStringLiteral("--control"), controlSocket(),
                               QStringLiteral("--auto-touch")});
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start();
        QByteArray output;
        while (!output.contains("simkey: ready")) {
            if (!m_daemon.waitForReadyRead(kWaitMs)) {
                *error = QStringLiteral("simkey did not start: ") + QString::fromLocal8Bit(output);
                return false;
            }
            output += m_daemon.readAllStandardOutput();
        }
        return true;
    }

    ~SimulatedKey()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(kWaitMs)) {
            m_daemon.kill();
            m_daemon.waitForFinished(kWaitMs);
        }
    }

    // Sends one control command ("remove", "insert"); true on an "OK" reply.
    bool control(const QString& command)
    {
        QProcess ctl;
        ctl.start(QStringLiteral(KY_SIMKEYCTL), {QStringLiteral("--control"), controlSocket(), command});
        return ctl.waitForFinished(kWaitMs) && ctl.exitStatus() == QProcess::NormalExit && ctl.exitCode() == 0;
    }

    QString hidSocket() const { return m_dir.filePath(QStringLiteral("hid.sock")); }
    QString controlSocket() const { return m_dir.filePath(QStringLiteral("control.sock")); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// The [key] values of the shared device configuration that simkey serves.
QMap<QString, QString> keyConfiguration()
{
    QMap<QString, QString> values;
    QFile file(QStringLiteral(KY_DEVICE_CONF));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    QString section;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            section = line;
        const int equals = line.indexOf(QLatin1Char('='));
        if (section == QStringLiteral("[key]") && equals > 0)
            values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return values;
}

int configNumber(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 0);
    return ok ? value : -1;
}

// The real library lies in the deliverables' folder, beside the program.
QString realLibraryName()
{
    return QDir(testProgramFolder()).relativeFilePath(QStringLiteral(KY_DELIVERABLES_DIR "/libfidolane.so"));
}

class RealLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(key.start(&error)) << error.toStdString();
        qputenv("KY_SIMKEY_SOCKET", key.hidSocket().toLocal8Bit());
        // Named objects of this run stay apart from other suites running at once.
        qputenv("KY_OBJECT_PREFIX", QByteArray("kelvane-app-") + QByteArray::number(QCoreApplication::applicationPid()));
    }

    SimulatedKey key;
    DeviceManager manager;
};

} // namespace

TEST_F(RealLibraryTest, DetectsTheSimulatedKeyAndFollowsItsRemoval)
{
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    QSignalSpy disconnected(&manager, &DeviceManager::deviceDisconnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    EXPECT_TRUE(manager.isConnected());
    // Elevated, the key's FIDO interface is chosen.
    EXPECT_TRUE(manager.devicePath().contains(QStringLiteral("vid_7a6b"), Qt::CaseInsensitive))
        << manager.devicePath().toStdString();
    EXPECT_TRUE(manager.devicePath().contains(QStringLiteral("mi_01"), Qt::CaseInsensitive))
        << manager.devicePath().toStdString();

    ASSERT_TRUE(key.control(QStringLiteral("remove")));
    ASSERT_TRUE(disconnected.wait(kWaitMs));
    EXPECT_FALSE(manager.isConnected());

    ASSERT_TRUE(key.control(QStringLiteral("insert")));
    EXPECT_TRUE(connected.wait(kWaitMs));
    EXPECT_TRUE(manager.isConnected());
    EXPECT_EQ(connected.count(), 2);
}

// Enabled once the library's FIDO managers answer the device-information
// and setting requests; until then they answer "not supported".
TEST_F(RealLibraryTest, DISABLED_AnnouncesTheSimulatedKeyWithItsInformation)
{
    const QMap<QString, QString> config = keyConfiguration();
    ASSERT_FALSE(config.isEmpty());
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    const QVariantMap map = connected.first().at(0).toMap();

    const QStringList keys = {
        QStringLiteral("cosVersion"), QStringLiteral("devName"),      QStringLiteral("devSn"),
        QStringLiteral("enableCCID"), QStringLiteral("enableFP"),     QStringLiteral("enableFido"),
        QStringLiteral("enableNFC"),  QStringLiteral("enableOTP"),    QStringLiteral("enablePIV"),
        QStringLiteral("enablePasskey"), QStringLiteral("fidoId"),    QStringLiteral("fidoInfo"),
        QStringLiteral("isAdmin"),    QStringLiteral("otpInfo"),      QStringLiteral("pid"),
        QStringLiteral("supportChannel"), QStringLiteral("tokenType"), QStringLiteral("useNumeric"),
        QStringLiteral("userId"),     QStringLiteral("vid"),
    };
    EXPECT_EQ(map.keys(), keys);
    EXPECT_EQ(map.value(QStringLiteral("devSn")).toString(), config.value(QStringLiteral("serial")));
    EXPECT_EQ(map.value(QStringLiteral("vid")).toInt(), configNumber(config.value(QStringLiteral("vendor_id"))));
    EXPECT_EQ(map.value(QStringLiteral("pid")).toInt(), configNumber(config.value(QStringLiteral("product_id"))));
    EXPECT_EQ(map.value(QStringLiteral("tokenType")).toInt(), int(KY_DEVKIND_FIDO_HID));
    EXPECT_EQ(map.value(QStringLiteral("cosVersion")).toUInt(),
              uint(configNumber(config.value(QStringLiteral("firmware_version")))));
    EXPECT_EQ(map.value(QStringLiteral("fidoId")).toString(),
              DeviceManager::formatToUUID(QByteArray::fromHex(config.value(QStringLiteral("aaguid")).toLatin1())));
    EXPECT_EQ(map.value(QStringLiteral("userId")).toByteArray(),
              QByteArray::fromHex(config.value(QStringLiteral("user_id")).toLatin1()));
    EXPECT_TRUE(map.value(QStringLiteral("enablePasskey")).toBool());
    EXPECT_TRUE(map.value(QStringLiteral("isAdmin")).toBool());
    EXPECT_FALSE(map.value(QStringLiteral("devName")).toString().isEmpty());
    EXPECT_EQ(manager.deviceSN(), config.value(QStringLiteral("serial")));
}

TEST_F(RealLibraryTest, DISABLED_InterfaceSettingIsWrittenAndReadBack)
{
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    manager.stopAutoDetection();

    ASSERT_TRUE(manager.fidoSetting(1, 0, 1));
    EXPECT_EQ(manager.getDeviceInfo().value(QStringLiteral("enableOTP")).toInt(), 0);
    ASSERT_TRUE(manager.fidoSetting(1, 1, 1));
    EXPECT_EQ(manager.getDeviceInfo().value(QStringLiteral("enableOTP")).toInt(), 1);
    // Applets switch only over the key's smart-card interface.
    EXPECT_EQ(manager.getAppletState(), (QVariantMap{{QStringLiteral("ret"), false}}));
}
