// Whether a FIDO key of another vendor is plugged in.
#pragma once

#include <stdint.h>

#include <string>

namespace fidoprobe {

struct ExcludedVendors {
    uint16_t first;
    uint16_t second;
};

// The maker's own vendor ids, from the build's device configuration.
ExcludedVendors makerVendors();

// Capability probe of one interface: true when the capabilities could be
// read; *fido says whether the top-level usage page is the FIDO one.
// *vendorId is taken from the HID attributes when they can be read.
bool probeFidoUsagePage(const std::string& devicePath, uint16_t* vendorId, bool* fido);

// 1 when a FIDO interface whose vendor is neither excluded id is present
// under sysRoot, else 0.
int isFidoDeviceUnder(const std::string& sysRoot, const ExcludedVendors& excluded);

} // namespace fidoprobe
