// Device names: parsing of HID interface paths and of the key's reader name,
// and the classification that decides a device's kind.
#pragma once
#include <stdint.h>

#include "DeviceConfig.h"

// Interface value for a name that holds no vendor id.
constexpr uint32_t kNoVendorIdInterface = 255;

// vendor id, product id and interface number of a path ("vid_", "pid_",
// "mi_", any case). A name without "vid_" sets *interface to 255 and leaves
// the ids alone; a path without "mi_" leaves *interface alone.
void ParseDevicePath(const char* name, uint16_t* vendorId, uint16_t* productId, uint32_t* interface);

// Class of a product id by the given table, or by the active configuration.
uint32_t ClassifyProductId(const FidolaneDeviceConfig& table, uint16_t productId, uint32_t interface);
uint32_t ClassifyProductId(uint16_t productId, uint32_t interface);

// ParseDevicePath, then: no vendor id gives the key's smart-card class,
// else ClassifyProductId. A path without "mi_" counts as interface 1.
uint32_t ClassifyDevicePath(const char* name);

// The key's own reader name: the configured prefix, four hex digits, ")",
// blank, index digit. 1 when the name is the key's interface (*vidPid then
// holds the configured vendor id and the product id, unless the name carries
// none), else 0.
int ParseKeyReaderName(const char* name, const FidolaneDeviceConfig& cfg, uint32_t* vidPid);
