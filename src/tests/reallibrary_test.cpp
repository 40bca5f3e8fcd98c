// The program's DeviceManager with the real FIDO library and the simulated
// key on its HID bus.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "devicemanager.h"
#include "fakelibrary.h"
#include "simulatedkey.h"

namespace {

// The [key] values of the shared device configuration that simkey serves.
QMap<QString, QString> keyConfiguration()
{
    // A file that cannot be opened gives an empty map, the same as a file without a [key] section.
    // The caller has to check for that before it compares values.
    QMap<QString, QString> values;
    QFile file(QStringLiteral(KY_DEVICE_CONF));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    QString section;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The section is kept with its brackets, so it is compared with "[key]" below. Lines
        // before the first header belong to no section and are dropped.
        if (line.startsWith(QLatin1Char('[')))
            section = line;
        // A position above 0 demands a name before the sign: a line without "=" gives -1 and a
        // line that begins with it gives 0, and both are skipped. The split is at the first "=",
        // so a value may hold further ones: "a = b=c" gives "a" and "b=c". A name given twice
        // keeps its last value.
        const int equals = line.indexOf(QLatin1Char('='));
        if (section == QStringLiteral("[key]") && equals > 0)
            values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return values;
}

// Base 0 makes toInt read the number by its prefix, so the configuration may write hexadecimal or
// decimal: "0x10" and "16" both give 16, while "010" is octal and gives 8. Text that is no number,
// the empty text of a missing name included, gives -1.
int configNumber(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 0);
    return ok ? value : -1;
}

} // namespace

TEST_F(RealLibraryTest, DetectsTheSimulatedKeyAndFollowsItsRemoval)
{
    // The spies are attached before initialize(), since the key may be announced while that call
    // still runs.
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    QSignalSpy disconnected(&manager, &DeviceManager::deviceDisconnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    // QSignalSpy::wait() notices only signals that come after it starts. The count is therefore
    // looked at first, or a key announced inside initialize() would be waited for until the time
    // runs out.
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
    // One announcement comes from the start and one from the insertion. A key announced again
    // while it stayed plugged in would raise the count above 2.
    EXPECT_EQ(connected.count(), 2);
}

TEST_F(RealLibraryTest, AnnouncesTheSimulatedKeyWithItsInformation)
{
    const QMap<QString, QString> config = keyConfiguration();
    // Without this stop, a missing configuration would turn the expected serial into an empty
    // string and the expected numbers into -1, and the failures below would point at the device
    // instead of the file.
    ASSERT_FALSE(config.isEmpty());
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    const QVariantMap map = connected.first().at(0).toMap();

    // QMap returns its keys in ascending order, so this list must be sorted the same way. Capitals
    // come before small letters, which puts "enablePIV" ahead of "enablePasskey". The comparison
    // is exact: a field added to the announcement fails here until it is listed.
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
    // Both sides are compared as integers, so the way the configuration spells the number does not
    // matter.
    EXPECT_EQ(map.value(QStringLiteral("vid")).toInt(), configNumber(config.value(QStringLiteral("vendor_id"))));
    EXPECT_EQ(map.value(QStringLiteral("pid")).toInt(), configNumber(config.value(QStringLiteral("product_id"))));
    EXPECT_EQ(map.value(QStringLiteral("tokenType")).toInt(), int(KY_DEVKIND_FIDO_HID));
    EXPECT_EQ(map.value(QStringLiteral("cosVersion")).toUInt(),
              uint(configNumber(config.value(QStringLiteral("firmware_version")))));
    // The configuration holds the identifier as hexadecimal text. It is turned into bytes first
    // and then formatted by the manager's own function, so the test does not repeat the layout of
    // the text form.
    EXPECT_EQ(map.value(QStringLiteral("fidoId")).toString(),
              DeviceManager::formatToUUID(QByteArray::fromHex(config.value(QStringLiteral("aaguid")).toLatin1())));
    // The program picks the FIDO HID interface, whose manager does not read
    // the user id: the field stays zero.
    EXPECT_EQ(map.value(QStringLiteral("userId")).toByteArray(), QByteArray(16, '\0'));
    EXPECT_TRUE(map.value(QStringLiteral("enablePasskey")).toBool());
    EXPECT_TRUE(map.value(QStringLiteral("isAdmin")).toBool());
    EXPECT_FALSE(map.value(QStringLiteral("devName")).toString().isEmpty());
    EXPECT_EQ(manager.deviceSN(), config.value(QStringLiteral("serial")));
}

TEST_F(RealLibraryTest, InterfaceSettingIsWrittenAndReadBack)
{
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    // Detection is stopped before the settings are written, so that the writes and the reads below
    // are not mixed with its own traffic to the key.
    manager.stopAutoDetection();

    // The setting is written as 0 and then as 1. Whatever the key started with, at least one of
    // the two writes is a real change, so a read that returned a fixed or stale value would fail
    // one of the checks.
    ASSERT_TRUE(manager.fidoSetting(1, 0, 1));
    EXPECT_EQ(manager.getDeviceInfo().value(QStringLiteral("enableOTP")).toInt(), 0);
    ASSERT_TRUE(manager.fidoSetting(1, 1, 1));
    EXPECT_EQ(manager.getDeviceInfo().value(QStringLiteral("enableOTP")).toInt(), 1);
    // Applets switch only over the key's smart-card interface.
    EXPECT_EQ(manager.getAppletState(), (QVariantMap{{QStringLiteral("ret"), false}}));
}

// A device configuration beside the library that does not parse: the program
// says so once, and the key still shows, its interfaces classified by the
// library's built-in values, none of the file's.
TEST_F(RealLibraryTest, UnreadableDeviceConfigurationIsToldOnceAndTheKeyStillShows)
{
    // The library reads its configuration once per process; CTest runs each
    // test in a process of its own.
    const QByteArray library = QByteArrayLiteral(KY_DELIVERABLES_DIR "/libfidolane.so");
    // RTLD_NOLOAD loads nothing: it returns a handle if the library is already in the process and
    // null if it is not. Null is needed here, because a library that has read its configuration
    // would not look at the file written below.
    ASSERT_EQ(dlopen(library.constData(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library is already loaded in this process; run this test on its own";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file name is part of the expected message further down, so the two must change together.
    const QString path = dir.filePath(QStringLiteral("ky-device.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Its first row, had it been taken, would make every interface of the key a vendor one.
    file.write("[product_ids.exact]\n0x0A10 = vendor_hid\n0x0A11 = keyboard\n");
    file.close();
    // This sets the environment variable, not the macro of the same name. The simulated key was
    // started in SetUp() with the macro's path, so it keeps its proper configuration while the
    // library meets the broken one.
    qputenv("KY_DEVICE_CONF", path.toLocal8Bit());

    QSignalSpy outcome(&manager, &DeviceManager::functionCalled);
    QSignalSpy connected(&manager, &DeviceManager::deviceConnected);
    // The result is stored and checked only after the variable is unset. An ASSERT directly on the
    // call would leave the function on failure with the variable still naming a file in a folder
    // about to be deleted.
    const bool bound = manager.initialize(realLibraryName(), QStringLiteral("libpivora.so"));
    qunsetenv("KY_DEVICE_CONF");
    ASSERT_TRUE(bound);
    ASSERT_TRUE(connected.count() > 0 || connected.wait(kWaitMs));
    EXPECT_TRUE(manager.devicePath().contains(QStringLiteral("mi_01"), Qt::CaseInsensitive))
        << manager.devicePath().toStdString();
    EXPECT_EQ(manager.deviceType(), int(KY_DEVKIND_FIDO_HID));
    // The second initialize() gives the program another chance to repeat the message, which the
    // count below must still find once.
    EXPECT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora.so")));
    const QString text = QStringLiteral("The device configuration file ky-device.conf could not be read; "
                                        "the built-in device values are used.");
    // The signal also carries other messages, so only exact matches are added up: the comparison
    // yields 0 or 1.
    int told = 0;
    for (const QList<QVariant>& arguments : outcome)
        told += arguments.at(0).toString() == text;
    EXPECT_EQ(told, 1);
}
