// The HID interface of the platform layer: report descriptors, synthesised
// paths, hidraw enumeration from sysfs and hidraw reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Driver/DevicePath.h"
#include "kyplat_hid.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A FIDO HID report descriptor as keys send it: 64-byte input and output reports.
const Bytes kFidoDescriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
                               0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00,
                               0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

TEST(HidCapsFromDescriptor, Table)
{
    // The expected lengths are in bytes and count one byte for the report id even when the device
    // has no numbered reports: 64 data bytes give 65. A length of 0 means that the descriptor has
    // no report of that kind.
    struct Case {
        const char* what;
        Bytes descriptor;
        uint16_t in, out, feature;
        bool numbered;
    } cases[] = {
        {"fido", kFidoDescriptor, 65, 65, 0, false},
        {"vendor feature 64",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
          0xB1, 0x02, 0xC0},
         0, 0, 65, false},
        // Two numbered input reports of 8 and 3 bytes: the longer one counts, plus its id.
        {"numbered",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0x85, 0x02, 0x95, 0x03,
          0x81, 0x02, 0xC0},
         9, 0, 0, true},
        // Push and pop restore the report size; two-byte report count.
        {"push pop",
         {0x75, 0x08, 0xA4, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xB4, 0x96, 0x00, 0x01, 0x91, 0x02},
         2, 257, 0, false},
        {"long item skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02}, 3, 0, 0, false},
        {"truncated", {0x75, 0x08, 0x96, 0x40}, 0, 0, 0, false},
        {"empty", {}, 0, 0, 0, false},
    };
    // In "push pop" the input is 8 fields of 1 bit, one byte, plus the id: 2. The pop brings back
    // the size of 8 bits, and the count 0x0100 makes 256 bytes of output, plus the id: 257. In
    // "long item skipped" the two data bytes AA BB must be stepped over for the later input of 2
    // bytes to be read as 3.
    for (const Case& c : cases) {
        // In "truncated" the item 0x96 announces two data bytes and only one follows, so the
        // parser must stop at the given size. For "empty" the size is 0 and data() may be null.
        kyplat::HidCaps caps = kyplat::HidCapsFromDescriptor(c.descriptor.data(), c.descriptor.size());
        EXPECT_EQ(caps.inputReportLength, c.in) << c.what;
        EXPECT_EQ(caps.outputReportLength, c.out) << c.what;
        EXPECT_EQ(caps.featureReportLength, c.feature) << c.what;
        EXPECT_EQ(caps.numberedReports, c.numbered) << c.what;
    }
}

TEST(HidPath, SynthesisedPathsParseLikeWindowsPaths)
{
    // The ids become four lower-case hex digits and the interface two, as in mi_01. The instance
    // "hidraw&3" sits between the second and third '#', where HidPathInstance finds it again.
    std::string path = kyplat::HidMakePath(0x7A6B, 0x0A10, 1, "hidraw&3");
    EXPECT_EQ(path, "\\\\?\\hid#vid_7a6b&pid_0a10&mi_01#hidraw&3#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(kyplat::HidPathInstance(path), "hidraw&3");
    uint16_t vid = 0, pid = 0;
    // Starts at 9, a value the path doesn't contain, so a parser that leaves the interface unset
    // is noticed.
    uint32_t interface = 9;
    ParseDevicePath(path.c_str(), &vid, &pid, &interface);
    EXPECT_EQ(vid, 0x7A6B);
    EXPECT_EQ(pid, 0x0A10);
    EXPECT_EQ(interface, 1u);
    // An interface of -1 leaves the &mi_ part out, and small ids are padded with zeros to four
    // digits.
    EXPECT_EQ(kyplat::HidMakePath(1, 2, -1, "simkey&1"),
              "\\\\?\\hid#vid_0001&pid_0002#simkey&1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(kyplat::HidPathInstance("no hashes"), "");
}

TEST(HidOpen, UnknownPathsAreNotFound)
{
    kyplat::HidDevice* device = nullptr;
    // The path is well formed, but its instance names neither a hidraw node nor a simulated key.
    // The next call passes a reader name, which is no HID path at all.
    EXPECT_EQ(kyplat::HidOpen("\\\\?\\hid#vid_1&pid_2#nowhere&1#{g}", false, &device), kyplat::kHidErrFileNotFound);
    EXPECT_EQ(kyplat::HidOpen("Some Reader 00 00", false, &device), kyplat::kHidErrFileNotFound);
    // A failed open must leave the caller's pointer as it was, so no handle is left to delete.
    EXPECT_EQ(device, nullptr);
    // A value inherited from the environment could let the simkey path below be tried against a
    // socket. The variable is gone for the rest of this process.
    unsetenv("KY_SIMKEY_SOCKET");
    EXPECT_EQ(kyplat::HidOpen("\\\\?\\hid#vid_1&pid_2&mi_01#simkey&1#{g}", false, &device),
              kyplat::kHidErrFileNotFound);
}

// Gives each test its own temporary tree in place of /sys, which AddNode fills and TearDown
// deletes.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/ky-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A hidraw node whose HID device sits in a USB interface folder.
    void AddNode(const std::string& node, const std::string& hidId, int usbInterface, const Bytes& descriptor,
                 const std::string& phys = "")
    {
        // Follows the layout the enumeration walks: class/hidraw/<node>/device links to the HID
        // device folder, which holds uevent and report_descriptor, while bInterfaceNumber lies one
        // level up in the USB interface folder.
        std::string usbIface = root_ + "/devices/usb-" + node;
        std::string hidDev = usbIface + "/" + hidId;
        std::filesystem::create_directories(hidDev);
        // A negative number writes no bInterfaceNumber, as for a device that is not on USB; the
        // enumeration then has only HID_PHYS to go by.
        if (usbInterface >= 0) {
            char text[16];
            snprintf(text, sizeof text, "%02x\n", usbInterface);
            std::ofstream(usbIface + "/bInterfaceNumber") << text;
        }
        // HID_ID holds bus, vendor and product in hex, separated by colons; 0003:00007A6B:00000A10
        // must come out as 7A6B and 0A10. The temporary stream closes at the end of the statement,
        // so the file is complete before it is read.
        std::ofstream(hidDev + "/uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Test Key\n"
                                          << "HID_PHYS=" << phys << "\n";
        std::ofstream(hidDev + "/report_descriptor", std::ios::binary)
            .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
        std::string classDir = root_ + "/class/hidraw/" + node;
        std::filesystem::create_directories(classDir);
        // root_ is absolute, so the link target resolves regardless of the folder the link lies
        // in.
        std::filesystem::create_directory_symlink(hidDev, classDir + "/device");
    }

    std::string root_;
};

TEST_F(FakeSysfs, HidrawEnumerationReadsIdsInterfaceAndReportLengths)
{
    // hidraw10 is added before hidraw2, and plain text order would also put it first, so the
    // expected list proves a sort by number.
    AddNode("hidraw10", "0003:00007A6B:00000A10", 1, kFidoDescriptor);
    AddNode("hidraw2", "0003:00007A6B:00000A10", 0, {0x75, 0x08, 0x95, 0x40, 0xB1, 0x02});
    // With no bInterfaceNumber the interface comes from the end of HID_PHYS: "input7" gives 7. The
    // text "bluetooth" on the next node has no such number, which leaves -1.
    AddNode("hidraw3", "0005:00001234:00005678", -1, kFidoDescriptor, "aa:bb/input7");
    AddNode("hidraw4", "0005:00001234:00005678", -1, kFidoDescriptor, "bluetooth");
    std::filesystem::create_directories(root_ + "/class/hidraw/hidraw5/device");  // no uevent: skipped
    std::vector<kyplat::HidDeviceInfo> list;
    ASSERT_EQ(kyplat::HidrawEnumerate(root_ + "/class/hidraw", &list), 0u);
    // Five folders exist under class/hidraw, but the one without a uevent file does not count.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].path, kyplat::HidMakePath(0x7A6B, 0x0A10, 0, "hidraw&2"));  // kernel order: 2 before 10
    EXPECT_EQ(list[0].caps.featureReportLength, 65);
    EXPECT_EQ(list[1].path, kyplat::HidMakePath(0x1234, 0x5678, 7, "hidraw&3"));
    EXPECT_EQ(list[2].interfaceNumber, -1);
    EXPECT_EQ(list[2].path, kyplat::HidMakePath(0x1234, 0x5678, -1, "hidraw&4"));
    EXPECT_EQ(list[3].path, kyplat::HidMakePath(0x7A6B, 0x0A10, 1, "hidraw&10"));
    EXPECT_EQ(list[3].caps.inputReportLength, 65);
    EXPECT_EQ(list[3].caps.outputReportLength, 65);
}

TEST_F(FakeSysfs, MissingClassFolderListsNothing)
{
    std::vector<kyplat::HidDeviceInfo> list;
    // A system without hidraw is not an error: the result is 0 and the list stays empty.
    EXPECT_EQ(kyplat::HidrawEnumerate(root_ + "/absent", &list), 0u);
    EXPECT_TRUE(list.empty());
}

// Reads put the report id 00 in front of an unnumbered report; a read with
// nothing to read times out with 997. A FIFO stands in for the device node.
TEST_F(FakeSysfs, HidrawReadPutsTheReportIdInFront)
{
    std::string fifo = root_ + "/hidraw-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kyplat::HidDevice* device = nullptr;
    // The handle opens the FIFO for both directions, so what Write puts in is what Read takes out.
    ASSERT_EQ(kyplat::HidrawOpen(fifo, false, &device), 0u);
    Bytes report(64);
    // The bytes run from 1 to 64 and none is 0, so the 00 in front cannot be mistaken for data.
    for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(device->Write(report.data(), report.size()), 0u);
    uint8_t buf[80] = {};
    size_t got = 0;
    ASSERT_EQ(device->Read(buf, sizeof buf, 1000, &got), 0u);
    // One id byte and 64 data bytes. Write passed the 64 bytes on unchanged, so the extra byte was
    // added by Read.
    ASSERT_EQ(got, 65u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(Bytes(buf + 1, buf + 65), report);
    // The first read emptied the FIFO, so this one runs into its 20 ms limit; got must then be set
    // back to 0 from 65.
    EXPECT_EQ(device->Read(buf, sizeof buf, 20, &got), kyplat::kHidErrIoPending);
    EXPECT_EQ(got, 0u);
    // HidrawOpen hands the device over to the caller, who has to delete it before reusing the
    // pointer.
    delete device;

    ASSERT_EQ(kyplat::HidrawOpen(fifo, true, &device), 0u);  // without access rights
    EXPECT_EQ(device->Write(report.data(), report.size()), kyplat::kHidErrAccessDenied);
    EXPECT_EQ(device->Read(buf, sizeof buf, 20, &got), kyplat::kHidErrAccessDenied);
    // A handle without access rights still serves to tell whether the node is there.
    EXPECT_TRUE(device->IsPresent());
    delete device;
    EXPECT_EQ(kyplat::HidrawOpen(root_ + "/none", false, &device), kyplat::kHidErrFileNotFound);
}

} // namespace
