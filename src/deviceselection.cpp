// Which of the enumerated devices the detection cycle connects to.
#include "devicemanager.h"

#include "kelvaneconfig.h"

namespace {

// List order decides between several matches; an empty result means that none matched, which
// callers test with isEmpty().
QString firstContaining(const QStringList& devices, const QString& text)
{
    for (const QString& device : devices) {
        if (device.contains(text, Qt::CaseInsensitive))
            return device;
    }
    return {};
}

bool isCardOrReader(const QString& device)
{
    return device.contains(QLatin1String("Card"), Qt::CaseInsensitive) ||
           device.contains(QLatin1String("Reader"), Qt::CaseInsensitive);
}

QString hex4(uint16_t value)
{
    // Pads to four digits, so 0x1A becomes 001a; the lookups ignore case, so lower-case digits do
    // no harm.
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

QString makerVidText()
{
    return QStringLiteral("vid_") + hex4(KelvaneConfig::kMakerVendorId);
}

QString selectElevated(const QStringList& devices)
{
    // Each text is tried on the whole list before the next, so a mi_01 device wins even when a
    // mi_00 device is listed ahead of it.
    for (const QString& text : {QStringLiteral("mi_01"), QStringLiteral("mi_00"), makerVidText()}) {
        const QString hit = firstContaining(devices, text);
        if (!hit.isEmpty())
            return hit;
    }
    for (const QString& device : devices) {
        if (!isCardOrReader(device))
            return device;
    }
    // Reached when every device is a card or reader, so a non-empty list always yields a result.
    for (const QString& device : devices) {
        if (isCardOrReader(device))
            return device;
    }
    return {};
}

bool isPreferredMakerDevice(const QString& device)
{
    if (!device.contains(makerVidText(), Qt::CaseInsensitive))
        return false;
    for (uint16_t pid : KelvaneConfig::kPreferredProductIds) {
        if (device.contains(QStringLiteral("pid_") + hex4(pid), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString selectNotElevated(const QStringList& devices)
{
    // The fallback order is the reverse of selectElevated(): cards and readers come before other
    // devices.
    for (const QString& device : devices) {
        if (isPreferredMakerDevice(device))
            return device;
    }
    for (const QString& device : devices) {
        if (isCardOrReader(device))
            return device;
    }
    // first() needs a non-empty list, which selectDevice() ensures.
    return devices.first();
}

} // namespace

QString DeviceManager::selectDevice(const QStringList& devices, bool elevated)
{
    if (devices.isEmpty())
        return {};
    // A NORVEX match outranks both orders below, elevated or not.
    const QString brand = firstContaining(devices, QStringLiteral("NORVEX"));
    if (!brand.isEmpty())
        return brand;
    return elevated ? selectElevated(devices) : selectNotElevated(devices);
}
