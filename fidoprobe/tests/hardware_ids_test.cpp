// The hardware-id steps and the report-descriptor reader as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HardwareIds.h"
#include "SysfsHid.h"

using namespace fidoprobe;

namespace {

// start is what the id holds before the call. A nonzero start proves that a miss leaves it
// untouched, which 0 could not tell from a cleared one.
struct VendorCase {
    const char* text;
    uint16_t start;
    bool found;
    uint16_t vendorId;
};

// The rows fix the digit rule from both sides. In "VID_12G4&VID_2222" the first hit stops at 'G'
// after two digits and the search moves on to 0x2222; "VID_12345" has a fifth digit and no later
// hit, so nothing is found.
TEST(ParseVendorIdFromHardwareId, Table)
{
    const VendorCase cases[] = {
        {"HID\\VID_1050&PID_0407&MI_01", 0, true, 0x1050},
        {"USB\\VID_abCD&PID_0001", 0, true, 0xABCD},
        {"HID\\vid_1050&pid_0407", 0, false, 0},     // exact letter case of "VID_"
        {"VID_12G4&VID_2222", 0, true, 0x2222},       // a bad one, then the search goes on
        {"VID_123", 0, false, 0},                     // too short at the end
        {"VID_12345&PID_1", 0, false, 0},             // five digits are not a vendor id
        {"VID_VID_7A6B", 0, true, 0x7A6B},            // the search resumes inside the bad one
        {"", 0x7777, false, 0x7777},                  // no hit leaves the id as it was
        {"HID_DEVICE_UP:F1D0_U:0001", 0x7777, false, 0x7777},
    };
    for (const VendorCase& c : cases) {
        uint16_t vendorId = c.start;
        EXPECT_EQ(parseVendorIdFromHardwareId(c.text, &vendorId), c.found) << c.text;
        EXPECT_EQ(vendorId, c.vendorId) << c.text;
    }
}

// "xxUp:F1d0" shows that the match may start anywhere in the text, and "F1D" that a page cut one
// digit short ends at the NUL without a match.
TEST(HardwareIdHasFidoUsagePage, Table)
{
    const std::pair<const char*, bool> cases[] = {
        {"HID_DEVICE_UP:F1D0_U:0001", true},
        {"hid_device_up:f1d0_u:0001", true},
        {"xxUp:F1d0", true},
        {"HID_DEVICE_UP:F1D", false},
        {"HID_DEVICE_UP:0001_U:0006", false},
        {"UP F1D0", false},
        {"", false},
    };
    for (const auto& [text, fido] : cases) EXPECT_EQ(hardwareIdHasFidoUsagePage(text), fido) << text;
}

// Lays the strings out as readHardwareIds does: a NUL after each and one more at the end. No ids
// give a single NUL, and an empty id in the middle makes an early end of the list.
std::string idList(const std::vector<std::string>& ids)
{
    std::string list;
    for (const std::string& id : ids) list += id + '\0';
    return list + '\0';
}

// list is a std::string so that it can carry NULs inside and still know its full length.
struct ListCase {
    const char* name;
    std::string list;
    bool fido;
    uint16_t vendorId;
};

// In the unterminated row the first string and its NUL take 22 of the 40 bytes. The remaining 18
// hold no NUL, so the walk stops before looking at the usage page there and fido stays false.
TEST(MatchFidoByHardwareId, Table)
{
    const ListCase cases[] = {
        {"vendor id from a later string", idList({"HID_DEVICE_UP:F1D0_U:0001", "HID\\VID_7A6B&PID_0A10"}), true,
         0x7A6B},
        {"lower case without a vendor id", idList({"hid_device_up:f1d0_u:0001"}), true, 0},
        {"first vendor id is kept", idList({"HID\\VID_1111&PID_0001", "HID\\VID_2222&PID_0002", "HID_DEVICE_UP:F1D0"}),
         true, 0x1111},
        {"no usage page", idList({"HID\\VID_1111&PID_0001", "HID_DEVICE_UP:0001_U:0006"}), false, 0x1111},
        {"an empty string ends the list", idList({"HID\\VID_1111&PID_0001", "", "HID_DEVICE_UP:F1D0"}), false,
         0x1111},
        {"empty list", idList({}), false, 0},
        // Without its final NUL the last string is not read past the buffer.
        {"unterminated", std::string("HID\\VID_1111&PID_0001\0HID_DEVICE_UP:F1D0", 40), false, 0x1111},
    };
    for (const ListCase& c : cases) {
        // Must start at 0, because the matcher fills the id only while it is 0.
        uint16_t vendorId = 0;
        EXPECT_EQ(matchFidoByHardwareId(c.list.data(), c.list.size(), &vendorId), c.fido) << c.name;
        EXPECT_EQ(vendorId, c.vendorId) << c.name;
    }
}

struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read;
    uint16_t usagePage;
    uint16_t usage;
};

// The long item FE 02 10 AA BB is skipped as 3 + 2 bytes. The cut one claims 0x20 data bytes,
// which moves the position to 35 in a 4-byte descriptor and ends the parse. In the keyboard row
// the second page item comes after the collection and is not reached.
TEST(TopLevelUsageOfDescriptor, Table)
{
    const DescriptorCase cases[] = {
        {"FIDO", {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x81, 0x02, 0xC0}, true, 0xF1D0, 0x01},
        {"keyboard", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0xC0}, true, 0x0001, 0x06},
        {"four-byte usage carries its page", {0x05, 0x01, 0x0B, 0x01, 0x00, 0xD0, 0xF1, 0xA1, 0x01, 0xC0}, true,
         0xF1D0, 0x01},
        {"long item skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01}, true, 0xF1D0,
         0x01},
        {"no collection", {0x06, 0xD0, 0xF1, 0x09, 0x01}, false, 0, 0},
        {"cut inside an item", {0x06, 0xD0}, false, 0, 0},
        {"cut inside a long item", {0xFE, 0x20, 0x10, 0x00}, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const DescriptorCase& c : cases) {
        uint16_t usagePage = 0, usage = 0;
        EXPECT_EQ(topLevelUsageOfDescriptor(c.bytes.data(), c.bytes.size(), &usagePage, &usage), c.read) << c.name;
        // A failed read gives no usage, so only the return value is compared then.
        if (c.read) {
            EXPECT_EQ(usagePage, c.usagePage) << c.name;
            EXPECT_EQ(usage, c.usage) << c.name;
        }
    }
}

} // namespace
