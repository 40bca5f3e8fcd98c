// The factory values of the PIV applet: what a new card holds and what
// RESET brings back. The defaults are the card's; the [piv] section of
// simkey's own configuration may change each of them.
#pragma once

#include <cstdint>
#include <string>

#include "../core/Bytes.h"
#include "BlockCipher.h"

namespace simkey {

struct PivConfig {
    std::string pin = "123456";
    std::string puk = "12345678";
    uint8_t managementAlgorithm = cipher::kTripleDes;
    Bytes managementKey;  // the key's length follows the algorithm
    uint8_t pinTries = 3;
    uint8_t pukTries = 3;
    // Bytes 3-4 and 5-8 of the device information; the first three are "PIV".
    uint16_t version = 0x0201;
    uint32_t deviceCode = 0x20250904;
    std::string serial;                   // at most 16; empty: the key's serial
    Bytes guid = Bytes(16, 0x11);         // tag 34 of the factory CHUID
    // The 16 bytes after model and firmware in the vendor-information reply;
    // bytes 6-7 02 04 announce the applet switches. Empty: the key's user id.
    Bytes vendorInfo;
    uint32_t firmware = 0x050403;  // three bytes in the vendor-information reply
    uint32_t memory = 65536;       // bytes for data objects
};

}  // namespace simkey
