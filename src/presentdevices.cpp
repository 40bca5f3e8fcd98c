/*
 * Builds hardware id strings from two sources and joins them, sysfs first and the simulated key's
 * bus second. Each sysfs entry is read, parsed and formatted in turn, and a failure at any step
 * skips that entry, so a caller sees a shorter list and no error.
 */
#include "presentdevices.h"

#include <QDir>
#include <QFile>

#include <vector>

#include "kyplat_hid.h"
#include "simkey_hid_protocol.h"

namespace PresentDevices {

namespace {

// sysfs attributes are a few bytes; a uevent file a few lines.
constexpr qint64 kMaxAttribute = 4096;

// A file that does not open gives an empty string, which the parsers refuse just as they refuse
// malformed text.
QString readAttribute(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(kMaxAttribute)).trimmed();
}

// Takes leading zeros but no value over 16 bits: "00007A6B" gives 0x7A6B, "17A6B" is refused. The
// target is written only on success.
bool parseHex16(const QString& text, uint16_t* value)
{
    bool ok = false;
    const uint number = text.toUInt(&ok, 16);
    if (!ok || number > 0xFFFF)
        return false;
    *value = static_cast<uint16_t>(number);
    return true;
}

// Pads both numbers to four digits: 0x7A6B and 0x0A10 on "USB" give "USB\VID_7A6B&PID_0A10". The
// upper-casing comes last because arg() writes hex digits in lower case.
QString hardwareId(const char* bus, uint16_t vendorId, uint16_t productId)
{
    return QStringLiteral("%1\\VID_%2&PID_%3")
        .arg(QLatin1String(bus))
        .arg(vendorId, 4, 16, QLatin1Char('0'))
        .arg(productId, 4, 16, QLatin1Char('0'))
        .toUpper();
}

QStringList entries(const QString& folder)
{
    // The entries in these sysfs folders are links to directories, which QDir::Dirs accepts by
    // their target. Sorting by name keeps the order of the ids stable.
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

void addUsbDevices(const QString& sysRoot, QStringList& ids)
{
    const QString folder = sysRoot + QStringLiteral("/bus/usb/devices/");
    // The folder lists USB interfaces beside the devices; they have no idVendor file and so drop
    // out here.
    for (const QString& name : entries(folder)) {
        uint16_t vendorId = 0, productId = 0;
        if (parseHex16(readAttribute(folder + name + QStringLiteral("/idVendor")), &vendorId) &&
            parseHex16(readAttribute(folder + name + QStringLiteral("/idProduct")), &productId))
            ids << hardwareId("USB", vendorId, productId);
    }
}

// "HID_ID=0003:00007A6B:00000A10"
bool parseHidId(const QString& uevent, uint16_t* vendorId, uint16_t* productId)
{
    for (const QString& line : uevent.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("HID_ID=")))
            continue;
        // mid(7) cuts off "HID_ID=". The sample above splits into "0003", "00007A6B" and
        // "00000A10", giving 0x7A6B and 0x0A10; the first part is not checked. The first HID_ID
        // line decides, even when it is malformed.
        const QStringList parts = line.mid(7).split(QLatin1Char(':'));
        return parts.size() == 3 && parseHex16(parts[1], vendorId) && parseHex16(parts[2], productId);
    }
    return false;
}

void addHidInterfaces(const QString& sysRoot, QStringList& ids)
{
    const QString folder = sysRoot + QStringLiteral("/class/hidraw/");
    // A device with several hidraw nodes adds its id once for each; duplicates are kept.
    for (const QString& name : entries(folder)) {
        uint16_t vendorId = 0, productId = 0;
        if (parseHidId(readAttribute(folder + name + QStringLiteral("/device/uevent")), &vendorId, &productId))
            ids << hardwareId("HID", vendorId, productId);
    }
}

} // namespace

QStringList sysfsHardwareIds(const QString& sysRoot)
{
    QStringList ids;
    addUsbDevices(sysRoot, ids);
    addHidInterfaces(sysRoot, ids);
    return ids;
}

QStringList simulatedHardwareIds()
{
    const QByteArray socket = qgetenv(SIMKEY_HID_SOCKET_ENV);
    if (socket.isEmpty())
        return {};
    std::vector<kyplat::HidDeviceInfo> devices;
    if (kyplat::SimHidEnumerate(socket.toStdString(), &devices) != 0)
        return {};
    QStringList ids;
    // The mask limits the interface number to two hex digits: 1 gives "&MI_01", 26 gives "&MI_1A".
    for (const kyplat::HidDeviceInfo& device : devices)
        ids << hardwareId("HID", device.vendorId, device.productId) +
                   QStringLiteral("&MI_%1").arg(device.interfaceNumber & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
    return ids;
}

QStringList hardwareIds(const QString& sysRoot)
{
    return sysfsHardwareIds(sysRoot) + simulatedHardwareIds();
}

} // namespace PresentDevices
