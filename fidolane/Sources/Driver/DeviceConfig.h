// Device values that are configuration: the product-id table that classifies
// HID interfaces and the vendor id of the key's smart-card interface. Read
// once from ky-device.conf: $KY_DEVICE_CONF, else the copy beside the
// library, else the source tree's copy.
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
    std::vector<ProductIdRow> exactRows;
    std::vector<ProductIdRow> highByteRows;
    uint16_t keyCcidVendorId = 0;
    // What tells a genuine key in the OTP key exchange.
    std::vector<uint8_t> otpVerificationKey;
    uint16_t otpKeyId = 0;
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

// Parses the text of the file; false (with *error naming the line) when it
// is not well formed. Sections and names this library does not use are skipped.
bool ParseDeviceConfig(const std::string& text, FidolaneDeviceConfig* out, std::string* error);
// The configuration in use, loaded on first use; empty when no file is found.
const FidolaneDeviceConfig& ActiveDeviceConfig();
// Where ActiveDeviceConfig looked and found the file; empty when none.
std::string ActiveDeviceConfigPath();
