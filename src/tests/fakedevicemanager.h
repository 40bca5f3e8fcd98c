// A DeviceManager bound to a fake FIDO library through the real loader.
#pragma once

#include <QSignalSpy>

#include <memory>

#include "devicemanager.h"
#include "fakelibrary.h"
#include "kelvaneconfig.h"

// Paths of the maker's key as the library names them, and a foreign device.
inline std::string makerHidPath(const char* mi)
{
    char path[160];
    std::snprintf(path, sizeof(path), "\\\\?\\hid#vid_%04x&pid_0a10&mi_%s#1#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  KelvaneConfig::kMakerVendorId, mi);
    return path;
}
inline uint32_t makerVidPid()
{
    return uint32_t(KelvaneConfig::kMakerVendorId) << 16 | 0x0A10;
}
inline const char* const kForeignHidPath = "\\\\?\\hid#vid_1050&pid_0407&mi_01#2#{4d1e55b2-f16f-11cf-88cb-001111000030}";
inline const char* const kKeyReader = "Kyvantis FIDO2 Security Key(0A10) 00 00";
inline const std::initializer_list<uint8_t> kKeyAtr = {0x3B, 0x8B, 0x80, 0x01, 'Q', 'u', 'e', 'l',
                                                        'm',  'a',  'r',  'F',  'I', 'D', 'O', 0x5D};

class FakeDeviceManagerTest : public ::testing::Test
{
protected:
    FakeLibrary fake{kFakeFull};
    std::unique_ptr<DeviceManager> manager = std::make_unique<DeviceManager>();

    // Binds the fake; the first detection cycle runs inside, then the
    // timer is stopped so that the test drives every further cycle.
    bool initialize()
    {
        const bool bound = manager->initialize(QLatin1String(kFakeFull), QStringLiteral("libpivora.so"));
        manager->stopAutoDetection();
        return bound;
    }
    void cycle() { QMetaObject::invokeMethod(manager.get(), "onDetectionTimeout", Qt::DirectConnection); }

    void plugInKey()
    {
        fake.addHid(makerHidPath("00").c_str(), makerVidPid());
        fake.addHid(makerHidPath("01").c_str(), makerVidPid());
        fake.setPresent(true);
    }
    void pullOutKey()
    {
        fake.clearDevices();
        fake.setPresent(false);
    }

public:
    static QStringList texts(const QSignalSpy& spy)
    {
        QStringList result;
        for (const QList<QVariant>& arguments : spy)
            result << arguments.at(0).toString();
        return result;
    }
};
