// The file-system applet's fixed values that the host and the card share:
// the device-authentication key, the head of the application record and the
// two fields of the secure channel's key exchange. They are build settings of
// the [xtoken] section of ky-device.conf; the built-in defaults equal the
// shipped file. Secret-bearing: never logged.
//
// The file is $KY_DEVICE_CONF when that is set, else the copy beside the
// library, else the source tree's copy; it is read once. A file that exists
// but does not parse leaves the defaults in force.
#pragma once
#include <stdint.h>

#include <string>

namespace ViZevuDorera {

struct XTokenConfig {
    uint8_t deviceAuthKey[32] = {0x27, 0x1b, 0xde, 0xfa, 0x5e, 0x0f, 0xca, 0x7a, 0xf8, 0x87, 0xcd,
                                 0x94, 0x4a, 0x56, 0x72, 0x67, 0xbe, 0x6b, 0xae, 0xec, 0x7f, 0xae,
                                 0x80, 0x04, 0xcb, 0xf1, 0xcc, 0x6d, 0x45, 0x18, 0xa1, 0x49};
    uint8_t appRecordHead[16] = {0xf1, 0x87, 0xe1, 0xb4, 0xbb, 0xd6, 0x95, 0x77,
                                 0xa8, 0x41, 0x0b, 0xf8, 0x27, 0x8e, 0xe2, 0x3f};
    uint8_t smOpenField[5] = {0x84, 0xd2, 0xbf, 0xbf, 0x96};   // opens the key-exchange data
    uint8_t smDerivField[5] = {0xde, 0xe7, 0x03, 0x69, 0x55};  // follows Z in the derivation input
};

// Parses the file's text over *out (sections other than [xtoken] are
// skipped); false, with *error naming the line and *out untouched, when a
// value of the section is malformed.
bool ParseXTokenConfig(const std::string& text, XTokenConfig* out, std::string* error);
// The values in use, loaded on first use.
const XTokenConfig& ActiveXTokenConfig();

}  // namespace ViZevuDorera
