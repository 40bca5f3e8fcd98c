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
};

// Parses the text of the file; false (with *error naming the line) when it
// is not well formed. Sections and names this library does not use are skipped.
bool ParseDeviceConfig(const std::string& text, FidolaneDeviceConfig* out, std::string* error);
// The configuration in use, loaded on first use; empty when no file is found.
const FidolaneDeviceConfig& ActiveDeviceConfig();
// Where ActiveDeviceConfig looked and found the file; empty when none.
std::string ActiveDeviceConfigPath();
