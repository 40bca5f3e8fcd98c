// The two values of the version-7 shared key derivation: the default name
// used when the caller gives none, and the fixed text. Settings of the
// [minidriver] section of ky-device.conf with built-in defaults equal to the
// shipped file; both sides of a key injection must use the same ones.
#pragma once
#include <stdint.h>

#include <string>

namespace ViZevuDorera {

struct MdSharedKeyConfig {
    uint8_t defaultName[16] = {0x5d, 0x0e, 0x9a, 0x3c, 0x71, 0xb2, 0x4f, 0x86,
                               0xa2, 0xc4, 0xe1, 0x7b, 0x09, 0xf3, 0xd6, 0x58};
    char fixedText[23] = "pivora-key-inject-v7.0";  // 22 characters and a NUL
};

// Parses [minidriver] of the file's text over *out; false, with *error naming
// the line and *out untouched, when a value of the section is malformed.
bool ParseMdSharedKeyConfig(const std::string& text, MdSharedKeyConfig* out, std::string* error);
// The values in use, loaded on first use.
const MdSharedKeyConfig& ActiveMdSharedKeyConfig();

}  // namespace ViZevuDorera
