// Device values of the maker that the program is built with. The vendor id
// comes from the shared device configuration (config/ky-device.conf) at build
// time, so the program and the simulated key agree on it.
#pragma once

#include <array>
#include <cstdint>

#ifndef KY_MAKER_VENDOR_ID
#error "KY_MAKER_VENDOR_ID must be defined by the build"
#endif

namespace KelvaneConfig {

constexpr uint16_t kMakerVendorId = KY_MAKER_VENDOR_ID;

// Product ids preferred when the process is not elevated.
constexpr std::array<uint16_t, 6> kPreferredProductIds = {0x0A10, 0x0A11, 0x0A12, 0x0A13, 0x0B10, 0x0C10};

constexpr const char* kOrganizationName = "Kyvantis";
constexpr const char* kOrganizationDomain = "kyvantis.example";

} // namespace KelvaneConfig
