// Hardware ids of the present devices from a fake sysfs tree: USB devices by
// idVendor and idProduct, HID interfaces by HID_ID; broken entries are left out.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qtprinters.h"

#include "presentdevices.h"

namespace {

// Builds a small device tree in a temporary folder and compares the ids derived from it with a
// fixed list. One helper writes every file and creates the parent folders first, because opening a
// file for writing does not create them. Its fatal assertions return from the helper alone, so the
// calling test carries on after such a failure.
void writeFile(const QString& path, const QByteArray& text)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(PresentDevicesTest, SysfsTreeGivesUsbAndHidIds)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString usb = root.path() + QStringLiteral("/bus/usb/devices/");
    // Lower-case digits on purpose: 1d6b has to come back as VID_1D6B.
    writeFile(usb + QStringLiteral("usb1/idVendor"), "1d6b\n");
    writeFile(usb + QStringLiteral("usb1/idProduct"), "0002\n");
    writeFile(usb + QStringLiteral("1-1/idVendor"), "1050\n");
    writeFile(usb + QStringLiteral("1-1/idProduct"), "0407\n");
    writeFile(usb + QStringLiteral("1-2/idVendor"), "zz\n");        // not hexadecimal
    writeFile(usb + QStringLiteral("1-2/idProduct"), "0001\n");
    writeFile(usb + QStringLiteral("1-3/idVendor"), "12345\n");     // above 16 bits
    writeFile(usb + QStringLiteral("1-3/idProduct"), "0001\n");
    writeFile(usb + QStringLiteral("1-1:1.0/bInterfaceNumber"), "00\n"); // an interface, no ids
    const QString hidraw = root.path() + QStringLiteral("/class/hidraw/");
    // The bus number 0003 is dropped and both ids shrink to four digits, giving VID_1050&PID_0407.
    writeFile(hidraw + QStringLiteral("hidraw0/device/uevent"),
              "DRIVER=hid-generic\nHID_ID=0003:00001050:00000407\nHID_NAME=Key\n");
    writeFile(hidraw + QStringLiteral("hidraw1/device/uevent"), "HID_ID=0003:xyz\n");
    // The vendor 00020A0B needs more than 16 bits, so no id is expected, not a truncated 0A0B.
    writeFile(hidraw + QStringLiteral("hidraw2/device/uevent"), "HID_ID=0003:00020A0B:00000001\n");
    ASSERT_TRUE(QDir().mkpath(hidraw + QStringLiteral("hidraw3"))); // no device folder

    QStringList ids = PresentDevices::sysfsHardwareIds(root.path());
    // Sorting makes the comparison independent of the order in which folders are listed.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("HID\\VID_1050&PID_0407"), QStringLiteral("USB\\VID_1050&PID_0407"),
                                QStringLiteral("USB\\VID_1D6B&PID_0002")}));
    EXPECT_TRUE(PresentDevices::sysfsHardwareIds(root.filePath(QStringLiteral("missing"))).isEmpty());
}

} // namespace
