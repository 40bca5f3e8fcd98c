// Device values that are configuration: the maker's public values the host
// reads (the product-id table that classifies HID interfaces, the vendor id
// and name prefix of the key's smart-card interface, the OTP trust anchor)
// and the host's built-in secrets (applet switch, PIV management key).
//
// Each value has a built-in default equal to the shipped ky-device.conf, so a
// missing file changes nothing; a file overrides the values it names. The file
// is $KY_DEVICE_CONF when that is set, else the copy beside the library, else
// the source tree's copy. It is read once; a file that exists but does not
// parse is ignored (the defaults hold) and reported by DeviceConfigResult.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "DevClass.h"

// A product-id row's class that resolves by the HID interface number.
constexpr uint32_t kDevClassByInterface = 0xFFFFFFFF;

struct ProductIdRow {
    uint16_t id;  // the product id, or its high byte (low byte 0) in a high-byte row
    uint32_t devClass;
};

struct FidolaneDeviceConfig {
    // A section of the file replaces the whole table it names.
    std::vector<ProductIdRow> exactRows = {{0x0A10, kDevClassByInterface},
                                           {0x0A11, KY_DEVCLASS_FIDO_HID},
                                           {0x0A12, KY_DEVCLASS_VENDOR_HID},
                                           {0x0A13, KY_DEVCLASS_KEY_CCID}};
    std::vector<ProductIdRow> highByteRows = {{0x0B00, kDevClassByInterface}, {0x0C00, KY_DEVCLASS_FIDO_HID}};
    // The key's own smart-card interface: its vendor id, and the start of its
    // reader name ("prefix" + four hex digits of the product id + ")").
    uint16_t keyCcidVendorId = 0x7A6B;
    std::string keyReaderPrefix = "Kyvantis FIDO2 Security Key(";
    // What tells a genuine key in the OTP key exchange: the P-521 public key
    // X || Y and the key id a key of session version 1 reports.
    std::vector<uint8_t> otpVerificationKey = {
    0x00, 0x81, 0x6F, 0x5C, 0x33, 0x95, 0x29, 0xB0, 0x20, 0x35, 0x21, 0x21,
    0x63, 0x4D, 0x51, 0xD6, 0xCB, 0xCF, 0x81, 0x07, 0x04, 0x40, 0x87, 0x34,
    0x80, 0xC5, 0x90, 0xC1, 0xC4, 0xE7, 0x83, 0x0C, 0x80, 0x80, 0x47, 0x77,
    0x9C, 0x70, 0x26, 0xF3, 0x28, 0x6F, 0xCA, 0x56, 0x7D, 0xCD, 0x40, 0xDF,
    0xF9, 0x60, 0xA2, 0x44, 0x39, 0x8F, 0xB8, 0x9A, 0x80, 0xF5, 0x36, 0xEA,
    0x5E, 0x50, 0x9F, 0x6B, 0x91, 0xF7, 0x01, 0xDA, 0xED, 0x5F, 0xB8, 0x4D,
    0x68, 0x18, 0xF3, 0xF1, 0x6E, 0x01, 0x6A, 0xCC, 0x2A, 0xB2, 0x82, 0x90,
    0x90, 0x3E, 0xA7, 0x84, 0x9B, 0x7B, 0x6B, 0x60, 0x34, 0xCC, 0x92, 0x98,
    0x5A, 0x3D, 0x19, 0x6C, 0xB4, 0xEC, 0x5D, 0x8D, 0xF8, 0x59, 0x7C, 0x5F,
    0x74, 0x5A, 0xB3, 0x4C, 0xE7, 0x30, 0x6F, 0x57, 0x4E, 0xF5, 0xA8, 0x4F,
    0x83, 0x1B, 0xF5, 0x09, 0xF3, 0xF3, 0xA2, 0x6D, 0xCA, 0x66, 0xF7, 0x28,
    };
    uint16_t otpKeyId = 0xB785;
    // The PIV and OpenPGP applets: the management key (9B, three-key 3DES) a
    // reset PIV applet holds, and the unlock value and AES-192 key of the
    // applet-switch exchange.
    std::vector<uint8_t> pivManagementKey = {0xA7, 0x3C, 0x5E, 0x91, 0xD2, 0x48, 0xB6, 0x0F,
                                             0x6A, 0xC1, 0xE3, 0x57, 0x29, 0x8D, 0x14, 0xBF,
                                             0x93, 0xE6, 0x2A, 0x7C, 0x5D, 0x38, 0xF2, 0xC4};
    std::vector<uint8_t> appletSwitchUnlock = {0x82, 0x5F, 0x4C, 0xEC, 0x54, 0x1F, 0x24, 0x2F,
                                               0x24, 0x18, 0x2B, 0x2E, 0xF0, 0xE0, 0x06, 0x8D};
    std::vector<uint8_t> appletSwitchKey = {0xA4, 0xAE, 0xC6, 0x5A, 0xB7, 0x7C, 0xBD, 0xA6,
                                            0x3E, 0x91, 0x69, 0x04, 0xDB, 0xA0, 0x4E, 0x19,
                                            0x50, 0xE7, 0xAA, 0xF0, 0x46, 0x6D, 0xB6, 0xA0};
};

// Parses the text of the file over the values *out already holds (the
// defaults, for a default-constructed one); false (with *error naming the
// line, *out untouched) when it is not well formed. Sections and names this
// library does not use are skipped.
bool ParseDeviceConfig(const std::string& text, FidolaneDeviceConfig* out, std::string* error);
// The configuration in use, loaded on first use.
const FidolaneDeviceConfig& ActiveDeviceConfig();
// Where ActiveDeviceConfig found a well-formed file; empty when none.
std::string ActiveDeviceConfigPath();
// 0, or KY_FIDO_ERR_DEVICE_CONFIG when the file exists but does not parse.
uint32_t DeviceConfigResult();
