// Device names: HID path parsing, product-id classification, the key's
// reader name, the configuration file and the kind a name connects as.
#include <gtest/gtest.h>

#include <string>

#include "AgentApi.h"
#include "Driver/DeviceConfig.h"
#include "Driver/DevicePath.h"

namespace {

// Checks how device names become ids and kinds by running literal names and configuration texts
// through the parsing functions and comparing the results with tables. Output variables are preset
// to odd values, so a row can also show that a function left one alone. The classification test
// reads its table from text through TestTable. The shipped-file and ChooseDevKind tests rely on
// the configuration found at run time, so a change to that file can change their results.
TEST(ParseDevicePath, Table)
{
    // The interface result is not simply the number after "mi_": "mi_1f" is expected as 2, not 31.
    // A character that is no hex digit counts as 0 but keeps its place, so "12zz" gives 0x1200,
    // and digits cut off by the end of the name do the same, so "vid_1" gives 0x1000.
    struct Case {
        const char* name;
        uint16_t vid, pid;
        uint32_t interface;  // 77: left as it was
    } cases[] = {
        {"\\\\?\\HID#VID_1234&PID_5678&MI_01#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x1234, 0x5678, 1},
        {"\\\\?\\hid#vid_1234&pid_5678&mi_02#x#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x1234, 0x5678, 2},
        {"\\\\?\\hid#vid_7a6b&pid_0a10&mi_00#simkey&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x7A6B, 0x0A10, 0},
        {"\\\\?\\hid#vid_7a6b&pid_0a10&mi_1f#a#{guid}", 0x7A6B, 0x0A10, 2},
        {"\\\\?\\hid#vid_abcd&pid_00ef#a#{guid}", 0xABCD, 0x00EF, 77},  // no "mi_"
        {"\\\\?\\hid#vid_12zz&pid_5678&mi_00#a", 0x1200, 0x5678, 0},    // lenient digits
        {"\\\\?\\hid#vid_1234", 0x1234, 0xEEEE, 77},                     // no "pid_"
        {"vid_1", 0x1000, 0xEEEE, 77},                                     // name ends inside the digits
    };
    for (const Case& c : cases) {
        // Preset again for every row, because a value left over from the row before would hide an
        // output that was not written.
        uint16_t vid = 0xEEEE, pid = 0xEEEE;
        uint32_t interface = 77;
        ParseDevicePath(c.name, &vid, &pid, &interface);
        EXPECT_EQ(vid, c.vid) << c.name;
        EXPECT_EQ(pid, c.pid) << c.name;
        EXPECT_EQ(interface, c.interface) << c.name;
    }
}

TEST(ParseDevicePath, NameWithoutVendorIdIsMarked)
{
    // Two different start values, so that a write to either id, or a swap of the two, would show.
    // Only the interface may change here.
    uint16_t vid = 0x1111, pid = 0x2222;
    uint32_t interface = 0;
    ParseDevicePath("Kyvantis FIDO2 Security Key(0A10) 00 00", &vid, &pid, &interface);
    EXPECT_EQ(interface, kNoVendorIdInterface);
    EXPECT_EQ(vid, 0x1111);
    EXPECT_EQ(pid, 0x2222);
}

TEST(ParseDevicePath, OverlongNameIsCutWithoutReadingPastIt)
{
    // The filler takes positions 0 to 255 and "vid_" positions 256 to 259. With 259 characters
    // read, the last one seen is the "d" at 258, so the marker is incomplete and the name counts
    // as one without a vendor id.
    std::string name(256, 'x');
    name += "vid_1234";  // the marker's last character is the 260th: not read
    uint16_t vid = 0, pid = 0;
    uint32_t interface = 0;
    ParseDevicePath(name.c_str(), &vid, &pid, &interface);
    EXPECT_EQ(interface, kNoVendorIdInterface) << "\"vid_\" lies past the 259 characters read";
}

// Reads the table from text, so the classification test covers the parser's section and row
// handling too. It uses EXPECT_TRUE because gtest's fatal assertions can only stand in functions
// that return void.
FidolaneDeviceConfig TestTable()
{
    FidolaneDeviceConfig cfg;
    std::string error;
    EXPECT_TRUE(ParseDeviceConfig("[key]\nvendor_id = 0x7A6B\n"
                                  "[product_ids.exact]\n0x0A10 = by_interface\n0x0A11 = fido_hid\n"
                                  "0x0A12 = vendor_hid\n0x0A13 = key_ccid\n"
                                  "[product_ids.high_byte]\n0x0B00 = by_interface\n0x0C34 = vendor_hid\n",
                                  &cfg, &error))
        << error;
    return cfg;
}

TEST(ClassifyProductId, Table)
{
    FidolaneDeviceConfig cfg = TestTable();
    EXPECT_EQ(cfg.keyCcidVendorId, 0x7A6B);
    // A by_interface row gives the vendor class for interface 0 and the FIDO class for 1 and 2,
    // while a row with a fixed kind ignores the interface. High-byte rows match on the upper byte
    // alone: 0x0B77 falls under 0x0B00 and 0x0C99 under 0x0C34. A product id in no row is taken as
    // FIDO HID.
    struct Case {
        uint16_t pid;
        uint32_t interface;
        uint32_t devClass;
    } cases[] = {
        {0x0A10, 0, KY_DEVCLASS_VENDOR_HID}, {0x0A10, 1, KY_DEVCLASS_FIDO_HID}, {0x0A10, 2, KY_DEVCLASS_FIDO_HID},
        {0x0A11, 0, KY_DEVCLASS_FIDO_HID},   {0x0A12, 1, KY_DEVCLASS_VENDOR_HID}, {0x0A13, 1, KY_DEVCLASS_KEY_CCID},
        {0x0B77, 0, KY_DEVCLASS_VENDOR_HID}, {0x0B77, 1, KY_DEVCLASS_FIDO_HID},   {0x0C99, 1, KY_DEVCLASS_VENDOR_HID},
        {0x0D00, 0, KY_DEVCLASS_FIDO_HID},  // in no row
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyProductId(cfg, c.pid, c.interface), c.devClass) << std::hex << c.pid << " " << c.interface;
}

TEST(DeviceConfig, RejectsMalformedFiles)
{
    // Each text breaks one rule: an unknown kind, a product id that is no number, a vendor id
    // wider than 16 bits, a section header without its closing bracket, and an entry without "=".
    const char* bad[] = {
        "[product_ids.exact]\n0x0A10 = keyboard\n",
        "[product_ids.exact]\nnot-a-number = fido_hid\n",
        "[key]\nvendor_id = 0x1FFFF\n",
        "[key\nvendor_id = 1\n",
        "[key]\nvendor_id\n",
    };
    for (const char* text : bad) {
        // Fresh objects for each text, so the message of an earlier failure cannot satisfy the
        // check on the error text.
        FidolaneDeviceConfig cfg;
        std::string error;
        EXPECT_FALSE(ParseDeviceConfig(text, &cfg, &error)) << text;
        EXPECT_NE(error.find("line"), std::string::npos);
    }
}

TEST(DeviceConfig, TheShippedFileIsFoundAndRead)
{
    const FidolaneDeviceConfig& cfg = ActiveDeviceConfig();
    EXPECT_FALSE(ActiveDeviceConfigPath().empty());
    EXPECT_NE(cfg.keyCcidVendorId, 0);
    EXPECT_FALSE(cfg.exactRows.empty());
}

TEST(ParseKeyReaderName, Table)
{
    // A result of 1 does not promise ids: "(0A1B1)" is still recognised as the key's reader, yet
    // vidPid stays unwritten. Callers therefore have to preset it.
    struct Case {
        const char* name;
        int result;
        uint32_t vidPid;  // 0xEEEEEEEE: not written
    } cases[] = {
        {"Kyvantis FIDO2 Security Key(0A1B) 0", 1, 0x12340A1B},
        {"Kyvantis FIDO2 Security Key(0a1b) 00 00", 1, 0x12340A1B},
        {"Kyvantis FIDO2 Security Key(0A1B1) 0", 1, 0xEEEEEEEE},   // fifth character not ")": the key, no ids
        {"Kyvantis FIDO2 Security Key(0AXB) 0", 0, 0xEEEEEEEE},    // not four hex digits
        {"Kyvantis FIDO2 Security Key(0A1B)", 0, 0xEEEEEEEE},      // too short
        {"kyvantis FIDO2 Security Key(0A1B) 0", 0, 0xEEEEEEEE},    // case of the prefix matters
        {"Simulated NFC Reader 00 00", 0, 0xEEEEEEEE},
    };
    FidolaneDeviceConfig cfg;
    // The vendor id comes from the configuration, since the reader name carries only the product
    // id. 0x1234 goes into the upper 16 bits and 0x0A1B into the lower, giving 0x12340A1B. The
    // prefix is the one a default-constructed configuration holds.
    cfg.keyCcidVendorId = 0x1234;
    for (const Case& c : cases) {
        uint32_t vidPid = 0xEEEEEEEE;
        EXPECT_EQ(ParseKeyReaderName(c.name, cfg, &vidPid), c.result) << c.name;
        EXPECT_EQ(vidPid, c.vidPid) << c.name;
    }
}

// The prefix is configuration: another prefix names another key's reader.
TEST(ParseKeyReaderName, PrefixFromTheConfiguration)
{
    FidolaneDeviceConfig cfg;
    std::string error;
    // The prefix includes the opening bracket, because the four hex digits are expected directly
    // after it.
    ASSERT_TRUE(ParseDeviceConfig("[reader]\nkey_reader_prefix = Other Key (\n", &cfg, &error)) << error;
    uint32_t vidPid = 0;
    EXPECT_EQ(ParseKeyReaderName("Other Key (0A1B) 00 00", cfg, &vidPid), 1);
    // The text has no [key] section, so the upper half shows the vendor id that applies when none
    // is configured.
    EXPECT_EQ(vidPid, 0x7A6B0A1Bu);
    EXPECT_EQ(ParseKeyReaderName("Kyvantis FIDO2 Security Key(0A1B) 00 00", cfg, &vidPid), 0);
}

// The kind a name connects as, with the shipped product-id table.
TEST(ChooseDevKind, Table)
{
    // The two rows with pid_0a13 differ only in the part after the interface: "Reader" there
    // outweighs the product id's own kind. A name without ids that matches no reader pattern
    // connects as the key's CCID interface, and "CardMan" shows that a reader can be recognised
    // without the word "reader".
    struct Case {
        const char* name;
        KyDevKind kind;
    } cases[] = {
        {"\\\\?\\hid#vid_7a6b&pid_0a10&mi_00#simkey&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", KY_DEVKIND_VENDOR_HID},
        {"\\\\?\\hid#vid_7a6b&pid_0a10&mi_01#simkey&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", KY_DEVKIND_FIDO_HID},
        {"\\\\?\\hid#vid_7a6b&pid_0a13&mi_01#x#{g}", KY_DEVKIND_KEY_CCID},  // key-ccid product id
        {"\\\\?\\hid#vid_7a6b&pid_0a13&mi_01#Reader#{g}", KY_DEVKIND_READER},
        {"Kyvantis FIDO2 Security Key(0A10) 00 00", KY_DEVKIND_KEY_CCID},
        {"Some Card Device 00 00", KY_DEVKIND_KEY_CCID},
        {"Simulated NFC Reader 00 00", KY_DEVKIND_READER},
        {"usb reader 01", KY_DEVKIND_READER},
        {"HID OMNIKEY CardMan 5x21 00 00", KY_DEVKIND_READER},
        {"READER IN CAPITALS", KY_DEVKIND_KEY_CCID},  // the search is case-sensitive
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseDevKind(c.name), c.kind) << c.name;
}

} // namespace
