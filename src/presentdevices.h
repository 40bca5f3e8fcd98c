// Hardware ids of the devices present in the system, in the Windows form
// "USB\VID_xxxx&PID_yyyy" and "HID\VID_xxxx&PID_yyyy", from sysfs and, when
// KY_SIMKEY_SOCKET names the simulated key's HID bus, from its interfaces.
#pragma once

#include <QString>
#include <QStringList>

namespace PresentDevices {

inline const char* const kSysRoot = "/sys";

// USB devices (bus/usb/devices/*/idVendor and idProduct) and HID interfaces
// (class/hidraw/*/device/uevent, HID_ID) under sysRoot. Entries that cannot
// be read or do not parse are left out.
QStringList sysfsHardwareIds(const QString& sysRoot);

// The simulated key's interfaces; empty when the socket is not set or does
// not answer.
QStringList simulatedHardwareIds();

QStringList hardwareIds(const QString& sysRoot);

} // namespace PresentDevices
