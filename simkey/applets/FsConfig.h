// The card values of the file-system applet: the secrets it shares with the
// host (device-authentication key, application-record head, the two fields of
// the secure-messaging exchange) and what GET INFO reports. The defaults are
// the card's; the [xtoken] section of simkey's own configuration may change
// each of them.
#pragma once

#include <cstdint>
#include <string>

#include "../core/Bytes.h"

namespace simkey {

struct FsConfig {
    Bytes deviceAuthKey;    // 32 bytes, AES-256
    Bytes appRecordHead;    // 16 bytes every CREATE APPLICATION carries
    Bytes exchangeField;    // 5 bytes that open the key-exchange data
    Bytes derivationField;  // 5 bytes of the key derivation after Z
    std::string manufacturer = "Kyvantis";
    std::string model = "Kyvantis File-System Card";
    std::string serial = "FS000000000000000000000000000001";  // at most 32 characters
    uint32_t memory = 262144;      // bytes all files and keys may take
    uint16_t maxApduData = 1024;   // largest command body, and READ BINARY's piece
    // An SM-marked command sent plain is refused (6982) unless this is off.
    bool smRequired = true;
    // DELETE and CREATE APPLICATION demand the device authentication.
    bool deviceAuthForApplications = false;
};

}  // namespace simkey
