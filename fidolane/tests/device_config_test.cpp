// The device configuration's built-in values and how a file overrides them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "DeviceConfSyntax.h"
#include "Driver/DeviceConfig.h"

namespace {

bool SameRows(const std::vector<ProductIdRow>& a, const std::vector<ProductIdRow>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].devClass != b[i].devClass) return false;
    return true;
}

void ExpectSame(const FidolaneDeviceConfig& got, const FidolaneDeviceConfig& want)
{
    EXPECT_TRUE(SameRows(got.exactRows, want.exactRows));
    EXPECT_TRUE(SameRows(got.highByteRows, want.highByteRows));
    EXPECT_EQ(got.keyCcidVendorId, want.keyCcidVendorId);
    EXPECT_EQ(got.keyReaderPrefix, want.keyReaderPrefix);
    EXPECT_EQ(got.otpVerificationKey, want.otpVerificationKey);
    EXPECT_EQ(got.otpKeyId, want.otpKeyId);
    EXPECT_EQ(got.pivManagementKey, want.pivManagementKey);
    EXPECT_EQ(got.appletSwitchUnlock, want.appletSwitchUnlock);
    EXPECT_EQ(got.appletSwitchKey, want.appletSwitchKey);
}

// Without the file nothing changes: every built-in value is the shipped one.
// The file is read over a configuration with every value cleared, so each
// value must be in the file too.
TEST(DeviceConfigDefaults, EqualTheShippedFile)
{
    std::ifstream in(SHIPPED_DEVICE_CONF);
    std::stringstream text;
    text << in.rdbuf();
    FidolaneDeviceConfig fromFile;
    fromFile.exactRows.clear();
    fromFile.highByteRows.clear();
    fromFile.keyCcidVendorId = 0;
    fromFile.keyReaderPrefix.clear();
    fromFile.otpVerificationKey.clear();
    fromFile.otpKeyId = 0;
    fromFile.pivManagementKey.clear();
    fromFile.appletSwitchUnlock.clear();
    fromFile.appletSwitchKey.clear();
    std::string error;
    ASSERT_TRUE(ParseDeviceConfig(text.str(), &fromFile, &error)) << error;
    ExpectSame(fromFile, FidolaneDeviceConfig());
    EXPECT_EQ(FidolaneDeviceConfig().otpVerificationKey.size(), 132u);
}

// A file names some values; the others keep their built-in values. A table
// section replaces the whole table.
TEST(DeviceConfigDefaults, AFileOverridesOnlyWhatItNames)
{
    FidolaneDeviceConfig cfg;
    std::string error;
    ASSERT_TRUE(ParseDeviceConfig("[key]\nvendor_id = 0x1234\n[product_ids.high_byte]\n0x0D00 = vendor_hid\n"
                                  "[otp]\notp_key_id = 0x0102\n",
                                  &cfg, &error))
        << error;
    FidolaneDeviceConfig want;
    want.keyCcidVendorId = 0x1234;
    want.highByteRows = {{0x0D00, KY_DEVCLASS_VENDOR_HID}};
    want.otpKeyId = 0x0102;
    ExpectSame(cfg, want);
}

// Text that does not parse leaves every value as it was, also those named
// before the faulty line.
TEST(DeviceConfigDefaults, TextThatDoesNotParseChangesNothing)
{
    const char* bad[] = {
        "[key]\nvendor_id = 0x1234\n[product_ids.exact]\n0x0A10 = keyboard\n",
        "[product_ids.exact]\n0x0A10 = fido_hid\n[otp]\notp_verification_key = 0081\n",
        "[reader]\nkey_reader_prefix =\n",
    };
    for (const char* text : bad) {
        FidolaneDeviceConfig cfg;
        std::string error;
        EXPECT_FALSE(ParseDeviceConfig(text, &cfg, &error)) << text;
        EXPECT_NE(error.find("line"), std::string::npos) << error;
        ExpectSame(cfg, FidolaneDeviceConfig());
    }
}

// Each line rule of the file, over the key's vendor id.
TEST(DeviceConfigDefaults, EachLineRuleOfTheFile)
{
    const conftest::Setting vendorId{"key", "vendor_id", "0x1234", "0x4321"};
    conftest::ExpectEachSyntaxCase(vendorId, "0x7a6b", true, [](const std::string& text, std::string* value) {
        FidolaneDeviceConfig cfg;
        const bool taken = ParseDeviceConfig(text, &cfg, nullptr);
        char seen[8];
        snprintf(seen, sizeof seen, "0x%04x", cfg.keyCcidVendorId);
        *value = seen;
        return taken;
    });
}

}  // namespace
