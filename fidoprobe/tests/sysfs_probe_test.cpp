// The whole probe over fake sysfs trees: one table of trees and answers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FidoProbe.h"
#include "SysfsHid.h"

using namespace fidoprobe;
namespace fs = std::filesystem;

namespace {

// The reader returns at A1 01, the first collection, with page 0xF1D0 and usage 1; the bytes after
// it do not affect the answer.
const std::vector<uint8_t> kFidoDescriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20,
                                              0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                              0x81, 0x02, 0x09, 0x21, 0x91, 0x02, 0xC0};
// Page 0x0001 is in force when the collection opens; the 05 07 item inside comes too late to
// count.
const std::vector<uint8_t> kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07,
                                                  0x19, 0xE0, 0x29, 0xE7, 0x81, 0x02, 0xC0};
// Ends on the prefix 09 without its data byte, so the read fails although the FIDO page has
// already been seen.
const std::vector<uint8_t> kCutDescriptor = {0x06, 0xD0, 0xF1, 0x09};

// The vendor ids the build excludes, and one of somebody else.
const uint16_t kMaker = makerVendors().first;
const uint16_t kMakerSecond = makerVendors().second;
// The table expects 1 for this id, so it must differ from both ids that the build excludes.
constexpr uint16_t kOther = 0x1050;

// What the uevent file holds. HidId writes both HID_ID and MODALIAS. NoIds is readable but names
// no vendor, so the usage page string can still be reported. Missing and Folder both make
// readHardwareIds fail, Folder because it is not a regular file.
enum class Uevent { HidId, ModaliasOnly, BadHidIdGoodModalias, NoIds, Missing, Folder };
// Cut and Missing both leave the top-level usage unknown, one in the parser and the other at the
// file read.
enum class Descriptor { Fido, Keyboard, Cut, Missing };

// One hidraw interface of the fake tree.
struct FakeHid {
    uint16_t vendorId;
    Uevent uevent;
    Descriptor descriptor;
    bool namedDevice = true; // the HID device folder carries the kernel's "bbbb:vvvv:pppp.nnnn" name
    bool dangling = false;   // the device link points nowhere
};

std::string hex(uint16_t value, int width)
{
    char text[16];
    snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

// A throwaway tree shaped like sysfs: device folders lie under devices/usb1, and
// class/hidraw/hidrawN/device links to them. The link matters, since the HID attributes come from
// the name of the folder it resolves to. Interfaces are numbered from 0 in the order they are
// added, which is also the order in which the probe visits them.
class FakeSysfs
{
public:
    FakeSysfs()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/fidoprobe-sysfs-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    // remove_all deletes links without following them, so a dangling one is removed like the rest.
    ~FakeSysfs() { fs::remove_all(root_); }

    const std::string& root() const { return root_; }

    // Folders that already exist are accepted, so add can call this every time.
    void makeClassFolder() { fs::create_directories(root_ + "/class/hidraw"); }

    void add(const FakeHid& hid)
    {
        makeClassFolder();
        const int n = count_++;
        // The first device with vendor 0x1050 becomes "0003:1050:0A10.0001". The other form does
        // not parse, which takes the HID attributes away as a vendor source.
        const std::string name = hid.namedDevice ? "0003:" + hex(hid.vendorId, 4) + ":0A10." + hex(n + 1, 4)
                                                 : "hiddev-" + std::to_string(n);
        const std::string device = root_ + "/devices/usb1/1-" + std::to_string(n) + "/" + name;
        const std::string node = root_ + "/class/hidraw/hidraw" + std::to_string(n);
        fs::create_directories(node);
        // The link is made but not its target: the interface is still listed, while every read
        // through it fails.
        if (hid.dangling) {
            fs::create_directory_symlink(device, node + "/device");
            return;
        }
        fs::create_directories(device);
        fs::create_directory_symlink(device, node + "/device");
        writeUevent(device, hid);
        writeDescriptor(device, hid.descriptor);
    }

private:
    static void writeUevent(const std::string& device, const FakeHid& hid)
    {
        // Four zeros pad the vendor to eight digits: 0x1050 gives "HID_ID=0003:00001050:00000A10".
        const std::string hidId = "HID_ID=0003:0000" + hex(hid.vendorId, 4) + ":00000A10\n";
        const std::string modalias = "MODALIAS=hid:b0003g0001v0000" + hex(hid.vendorId, 4) + "p00000A10\n";
        const std::string name = "HID_NAME=Some Key\n";
        std::string text;
        switch (hid.uevent) {
        case Uevent::HidId: text = "DRIVER=hid-generic\n" + hidId + name + modalias; break;
        case Uevent::ModaliasOnly: text = name + modalias; break;
        // "zz" is not hexadecimal, so parsing HID_ID stops after the bus and MODALIAS has to
        // supply the vendor.
        case Uevent::BadHidIdGoodModalias: text = "HID_ID=0003:zz:\n" + modalias; break;
        case Uevent::NoIds: text = name; break;
        case Uevent::Missing: return;
        case Uevent::Folder: fs::create_directory(device + "/uevent"); return;
        }
        std::ofstream(device + "/uevent") << text;
    }

    static void writeDescriptor(const std::string& device, Descriptor descriptor)
    {
        // Each case either sets this or returns, so it is not null at the write below.
        const std::vector<uint8_t>* bytes = nullptr;
        switch (descriptor) {
        case Descriptor::Fido: bytes = &kFidoDescriptor; break;
        case Descriptor::Keyboard: bytes = &kKeyboardDescriptor; break;
        case Descriptor::Cut: bytes = &kCutDescriptor; break;
        case Descriptor::Missing: return;
        }
        std::ofstream out(device + "/report_descriptor", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }

    std::string root_;
    int count_ = 0;
};

// classFolder only matters for a tree without devices, since adding one makes the folder anyway.
struct TreeCase {
    const char* name;
    bool classFolder;
    std::vector<FakeHid> devices;
    int answer;
};

// The last row needs the walk to pass two interfaces: hidraw0 is FIDO but excluded, hidraw1 has
// neither uevent nor descriptor, and hidraw2 gives the 1. In the cut row the uevent still names
// the vendor, but neither the strings nor the probe find a usage page, so the answer is 0.
TEST(IsFidoDevice, FakeSysfsTrees)
{
    const TreeCase cases[] = {
        {"no class folder", false, {}, 0},
        {"no devices", true, {}, 0},
        {"maker key by hardware id", true, {{kMaker, Uevent::HidId, Descriptor::Fido}}, 0},
        {"second maker id by hardware id", true, {{kMakerSecond, Uevent::HidId, Descriptor::Fido}}, 0},
        // The uevent cannot be read: only the capability probe finds the key.
        {"maker key by descriptor", true, {{kMaker, Uevent::Missing, Descriptor::Fido}}, 0},
        {"second maker id by descriptor", true, {{kMakerSecond, Uevent::Folder, Descriptor::Fido}}, 0},
        {"other vendor by hardware id", true, {{kOther, Uevent::HidId, Descriptor::Fido}}, 1},
        {"other vendor by descriptor", true, {{kOther, Uevent::Missing, Descriptor::Fido}}, 1},
        {"vendor id from MODALIAS", true, {{kMaker, Uevent::ModaliasOnly, Descriptor::Fido}}, 0},
        {"malformed HID_ID, MODALIAS read", true, {{kMaker, Uevent::BadHidIdGoodModalias, Descriptor::Fido}}, 0},
        // The ids carry the usage page but no "VID_": vendor id 0 is not the maker's.
        {"FIDO without a vendor id", true, {{kMaker, Uevent::NoIds, Descriptor::Fido}}, 1},
        {"FIDO without any vendor source", true,
         {{kMaker, Uevent::Missing, Descriptor::Fido, /*namedDevice=*/false}}, 1},
        {"unreadable device", true, {{kOther, Uevent::HidId, Descriptor::Missing}}, 0},
        {"cut descriptor", true, {{kOther, Uevent::HidId, Descriptor::Cut}}, 0},
        {"device link dangling", true, {{kOther, Uevent::HidId, Descriptor::Fido, true, /*dangling=*/true}}, 0},
        {"keyboard", true, {{kOther, Uevent::HidId, Descriptor::Keyboard}}, 0},
        {"keyboard and maker key", true,
         {{kOther, Uevent::HidId, Descriptor::Keyboard}, {kMaker, Uevent::HidId, Descriptor::Fido}}, 0},
        {"maker key then another vendor's", true,
         {{kMaker, Uevent::HidId, Descriptor::Fido},
          {kOther, Uevent::Missing, Descriptor::Missing},
          {kOther, Uevent::HidId, Descriptor::Fido}},
         1},
    };
    for (const TreeCase& c : cases) {
        // A new tree for each case, so that no device or number carries over.
        FakeSysfs tree;
        if (c.classFolder) tree.makeClassFolder();
        for (const FakeHid& hid : c.devices) tree.add(hid);
        EXPECT_EQ(isFidoDeviceUnder(tree.root(), makerVendors()), c.answer) << c.name;
    }
}

// The table rests on these inequalities. Were 0 an excluded id, the rows without a vendor source
// would give 0 instead of 1; were the two ids equal, the rows for the second would prove nothing
// new.
TEST(IsFidoDevice, ExcludedIdsAreTheBuildsOwn)
{
    EXPECT_NE(kMaker, 0);
    EXPECT_NE(kMakerSecond, 0);
    EXPECT_NE(kMaker, kMakerSecond);
    // Another list of excluded ids makes the maker's key a foreign one.
    FakeSysfs tree;
    tree.add({kMaker, Uevent::HidId, Descriptor::Fido});
    // The key that gives 0 under the build's ids now gives 1, so the exclusion follows the
    // argument.
    EXPECT_EQ(isFidoDeviceUnder(tree.root(), {kOther, kOther}), 1);
}

// Fixes the byte layout of the list: the usage page string, the vendor string, a NUL after each
// and the NUL that ends the list.
TEST(ReadHardwareIds, UsagePageStringLeadsThenVendorString)
{
    FakeSysfs tree;
    tree.add({kMaker, Uevent::HidId, Descriptor::Fido});
    char buffer[2048];
    size_t written = 0;
    ASSERT_TRUE(readHardwareIds(tree.root() + "/class/hidraw/hidraw0/device", buffer, sizeof buffer, &written));
    const std::string expected =
        std::string("HID_DEVICE_UP:F1D0_U:0001") + '\0' + "HID\\VID_" + hex(kMaker, 4) + "&PID_0A10" + '\0' + '\0';
    // Built with its length, because the first NUL would otherwise end the comparison early.
    EXPECT_EQ(std::string(buffer, written), expected);
    // A list that does not fit is a failed read, as a short buffer is.
    EXPECT_FALSE(readHardwareIds(tree.root() + "/class/hidraw/hidraw0/device", buffer, 10, &written));
}

} // namespace
