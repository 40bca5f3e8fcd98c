// What the key remembers across power cycles, and its state-file form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Cbor.h"
#include "Config.h"
#include "../applets/FsState.h"
#include "../applets/PivState.h"
#include "../otp/OtpState.h"

namespace simkey {

struct ResidentCredential {
    Bytes credentialId;
    std::string rpId;
    std::string rpName;
    Bytes userId;
    std::string userName;
    std::string displayName;
    std::string icon;
    Bytes publicX;
    Bytes publicY;
    uint8_t credProtect = 1;
};

struct EnrolledFinger {
    uint8_t index = 0;  // templateId is 00 index
    std::string name;
};

struct PersistentState {
    Bytes masterKey;  // wraps credential private keys into credential ids
    bool pinSet = false;
    Bytes pinHash;  // first 16 bytes of SHA-256 of the PIN
    uint32_t pinCodePoints = 0;
    uint8_t pinRetries = 0;
    uint8_t uvRetries = 0;
    uint32_t minPinLength = 4;
    bool forcePinChange = false;
    bool alwaysUv = false;
    bool fido21 = true;
    uint32_t signCount = 0;
    std::vector<ResidentCredential> credentials;
    std::vector<EnrolledFinger> fingers;
    OtpState otp;
    // The PIV and OpenPGP switches, byte S of the applet-switch commands.
    uint8_t appletSwitches = 0;
    // The PIV applet; files without it load it at its factory state.
    PivState piv;
    // The file-system card's applet; files without it load an empty card.
    FsState fs;
};

// Factory state: no PIN, nothing stored, a new master key. nullopt when the
// random generator fails.
std::optional<PersistentState> factoryState(const DeviceConfig& cfg);

CborValue stateToCbor(const PersistentState& s);
std::optional<PersistentState> stateFromCbor(const CborValue& v);

// State file: the CBOR form, written whole through a temporary file (0600).
bool saveStateFile(const std::string& path, const PersistentState& s);
std::optional<PersistentState> loadStateFile(const std::string& path);

}  // namespace simkey
