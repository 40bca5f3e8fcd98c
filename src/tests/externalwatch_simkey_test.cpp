// The external-device watch with the real FIDO library and the simulated key
// on its HID bus: a configured key is hidden and announced once per insertion.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "kelvaneconfig.h"
#include "simulatedkey.h"

namespace {

void tick(DeviceManager& manager)
{
    QMetaObject::invokeMethod(&manager, "onExternalDeviceCheckTimeout", Qt::DirectConnection);
}

TEST_F(RealLibraryTest, ConfiguredSimulatedKeyIsHiddenAndAnnouncedOncePerInsertion)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // An empty sysfs root: the simulated bus is the only source of present devices.
    manager.setExternalEnvironment(folder.path(), folder.filePath(QStringLiteral("sys")));
    manager.reloadExternalConfig();
    QSignalSpy detected(&manager, &DeviceManager::externalDeviceDetected);
    ASSERT_TRUE(manager.initialize(realLibraryName(), QStringLiteral("libpivora-missing.so")));
    manager.stopAutoDetection();
    EXPECT_EQ(detected.count(), 0);
    const QString vid = QStringLiteral("vid_%1").arg(KelvaneConfig::kMakerVendorId, 4, 16, QLatin1Char('0'));
    ASSERT_FALSE(manager.enumDevices().filter(vid).isEmpty());
    manager.disconnectDevice();

    QFile config(folder.filePath(QStringLiteral("ExtConfig.ini")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[SimulatedKey]\nVID=0x%1\nPID=0x0A10\n")
                     .arg(KelvaneConfig::kMakerVendorId, 4, 16, QLatin1Char('0'))
                     .toUtf8());
    config.close();
    manager.reloadExternalConfig();

    EXPECT_TRUE(manager.enumDevices().filter(vid).isEmpty());
    for (int i = 0; i < 10; ++i)
        tick(manager);
    EXPECT_EQ(detected.count(), 1);

    ASSERT_TRUE(key.control(QStringLiteral("remove")));
    tick(manager);
    EXPECT_EQ(detected.count(), 1);
    ASSERT_TRUE(key.control(QStringLiteral("insert")));
    tick(manager);
    tick(manager);
    EXPECT_EQ(detected.count(), 2);
}

} // namespace
