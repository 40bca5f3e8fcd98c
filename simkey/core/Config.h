// simkey's configuration, from two files of the same INI format: the device
// file shared with the host (config/ky-device.conf: ids, reader names, limits,
// the OTP trust anchor) and the key's own file (simkey/simkey.conf: its
// private keys and the secrets it was made with), which the host never reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "../applets/FsConfig.h"
#include "../applets/PivConfig.h"
#include "Bytes.h"

namespace simkey {

struct DeviceConfig {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;
    uint16_t ccidProductId = 0;
    uint32_t hidInstance = 1;
    std::string serial;
    Bytes userId;
    Bytes aaguid;
    uint32_t firmwareVersion = 0;

    std::string keyReaderPrefix;
    std::string nfcReaderName;
    Bytes keyAtr;
    Bytes nfcAtr;
    // The file-system card, a card of its own in a reader of its own.
    std::string fsReaderName;
    Bytes fsAtr;

    bool fido21 = true;
    uint32_t maxPinRetries = 8;
    uint32_t maxUvRetries = 5;
    uint32_t minPinLength = 4;
    uint32_t maxResidentCredentials = 50;
    uint32_t maxFingerprints = 10;
    uint32_t enrollSamples = 4;
    uint32_t maxFriendlyName = 32;
    uint32_t resetWindowMs = 10000;
    uint32_t userActionTimeoutMs = 30000;
    uint32_t keepaliveIntervalMs = 100;
    uint32_t maxMessageSize = 2048;

    // From the key's own file: its signing key and key id,
    Bytes signingKey;
    Bytes signingKeyId;

    // the applet-switch exchange (unlock value, AES-192 key) and the 3DES
    // management key of a freshly reset PIV applet.
    Bytes appletSwitchUnlock;
    Bytes appletSwitchKey;
    Bytes pivManagementKey;

    // OTP applet: the P-521 key that signs the session exchange (the scalar
    // from the key's own file, X || Y from the device file), its 16-bit id,
    // and the store's limits.
    Bytes otpSigningKey;
    Bytes otpVerificationKey;
    uint16_t otpKeyId = 0;
    uint16_t otpSessionVersion = 1;
    uint32_t otpCapacity = 50;
    uint32_t otpMaxPasswordTries = 10;
    uint32_t otpUnlockTimeoutS = 300;

    // From the key's own file's [piv] section: the PIV applet's factory
    // values (its management key is piv_management_key above).
    PivConfig piv;
    // From the key's own file's [xtoken] section: the file-system applet's values.
    FsConfig fs;

    // Name of the key's own reader as pcscd is told it ("prefix" + pid + ")").
    std::string keyReaderName() const;
};

// Raw "section.name" -> value pairs of an INI-style file.
using ConfigEntries = std::map<std::string, std::string>;

// Parses the text; on failure returns false and names the offending line in *error.
bool parseConfigText(const std::string& text, ConfigEntries& out, std::string* error);

// Reads and validates both files: devicePath (the shared device file) and
// keyPath (the key's own file). Missing optional values keep their defaults.
bool loadDeviceConfig(const std::string& devicePath, const std::string& keyPath, DeviceConfig& out,
                      std::string* error);

// The device file used when no path is given: $KY_DEVICE_CONF, else the copy
// beside the executable, else the source tree's copy.
std::string defaultConfigPath();
// The key's own file used when no path is given: $SIMKEY_CONF, else the
// build's copy (build/simkey/simkey.conf, seen from build/bin), else the
// source tree's copy.
std::string defaultKeyConfigPath();

}  // namespace simkey
