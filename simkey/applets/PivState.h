// What the PIV applet keeps across power cycles, and its state-file form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "../core/Bytes.h"
#include "../core/Cbor.h"

namespace simkey {

struct PivKeySlot {
    uint8_t algorithm = 0;   // PIV algorithm id
    uint8_t pinPolicy = 0;   // 0 card default, 1 never, 2 once, 3 always
    uint8_t bioPolicy = 0;   // kept as the host set it
    uint8_t origin = 1;      // 1 generated on the card, 2 imported
    Bytes privateKey;        // PKCS#8 DER
};

struct PivState {
    bool initialised = false;  // false: the applet starts from its factory values
    Bytes pinHash;             // SHA-256 of the eight padded PIN bytes
    Bytes pukHash;
    uint8_t pinRemaining = 0;
    uint8_t pukRemaining = 0;
    uint8_t managementAlgorithm = 0;
    Bytes managementKey;
    std::map<uint8_t, PivKeySlot> keys;  // by key reference
    std::map<Bytes, Bytes> objects;      // by object id bytes
    uint8_t bioState = 0;                // 1: fingerprint login allowed
};

CborValue pivStateToCbor(const PivState& s);
// An absent entry (files of older keys) gives the factory state.
std::optional<PivState> pivStateFromCbor(const CborValue* v);

}  // namespace simkey
