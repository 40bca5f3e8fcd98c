// Linux stand-in for the device-information set of HID interfaces: the
// hidraw class folder of sysfs under a given root ("/sys" on a live system,
// a fake tree in tests). Nothing is opened; everything is read from sysfs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fidoprobe {

// One present HID interface: its sysfs device folder.
struct HidInterface {
    std::string devicePath; // <root>/class/hidraw/hidrawN/device
};

// Present interfaces in the kernel's order; false when the class folder
// cannot be read.
bool listHidInterfaces(const std::string& sysRoot, std::vector<HidInterface>* out);

// The hardware-id property: NUL-separated strings ended by an empty string,
//   "HID_DEVICE_UP:pppp_U:uuuu"  from the top-level collection of the report descriptor,
//   "HID\VID_vvvv&PID_pppp"      from HID_ID (else MODALIAS) of the uevent file,
// each only when its source can be read. Returns the bytes written
// (0 when there is nothing to report); false when the uevent cannot be read
// or the list does not fit into cap bytes.
bool readHardwareIds(const std::string& devicePath, char* buffer, size_t cap, size_t* written);

// The HID attributes: vendor and product id from the name that the kernel
// gives the HID device ("bbbb:vvvv:pppp.nnnn").
bool readHidAttributes(const std::string& devicePath, uint16_t* vendorId, uint16_t* productId);

// The usage page and usage of the report descriptor's top-level collection.
bool readTopLevelUsage(const std::string& devicePath, uint16_t* usagePage, uint16_t* usage);

// The same from descriptor bytes.
bool topLevelUsageOfDescriptor(const uint8_t* descriptor, size_t len, uint16_t* usagePage, uint16_t* usage);

} // namespace fidoprobe
