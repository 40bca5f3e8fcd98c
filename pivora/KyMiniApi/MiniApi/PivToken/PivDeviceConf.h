// The PIV values of the shared device configuration (ky-device.conf, section
// [piv]): the credentials a card is taken to have when it names neither its
// own defaults nor a device that the customer configuration describes.
//
// Each value has a built-in default equal to the shipped file, so a missing
// file changes nothing. The file is $KY_DEVICE_CONF when that is set, else the
// copy beside the library, else the source tree's copy; it is read once, and
// one that does not parse leaves the built-in values in force. The values are
// secrets: nothing here logs them.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace ViZevuDorera {

struct PivFallbackCredentials {
    std::vector<uint8_t> userPin = {'9', '0', '7', '3', '5', '1'};
    std::vector<uint8_t> puk = {'5', '0', '9', '1', '7', '3', '8', '4'};
    std::vector<uint8_t> managementKey = {0xA7, 0x3C, 0x5E, 0x91, 0xD2, 0x48, 0xB6, 0x0F,
                                          0x6A, 0xC1, 0xE3, 0x57, 0x29, 0x8D, 0x14, 0xBF,
                                          0x93, 0xE6, 0x2A, 0x7C, 0x5D, 0x38, 0xF2, 0xC4};
};

// Parses the file's text over the values *out already holds; false (with
// *error naming the line, *out untouched) when a [piv] value is malformed.
// Other sections are skipped.
bool ParsePivDeviceConf(const std::string& text, PivFallbackCredentials* out, std::string* error);

// Looks the file up and reads it, now.
PivFallbackCredentials LoadPivFallbackCredentials();
// The values in use: LoadPivFallbackCredentials at the first call.
const PivFallbackCredentials& ActivePivFallbackCredentials();

}  // namespace ViZevuDorera
