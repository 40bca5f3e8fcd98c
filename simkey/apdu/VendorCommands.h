// The key's vendor commands of class 80 that both the vendor applet and the
// FIDO applet answer: the settings read (80 C5 02 00), the PIN policy
// (80 C5 02 0A) and the serial and user-id queries (80 33 00 00).
#pragma once

#include <optional>

#include "../core/Config.h"
#include "../core/KeyState.h"
#include "Apdu.h"
#include "Applets.h"

namespace simkey {

// Model code the key reports in its settings reply.
constexpr uint32_t kVendorModelCode = 0x4B590A10;

class VendorCommands {
public:
    VendorCommands(const DeviceConfig& cfg, const PersistentState& state, CtapFunction ctap)
        : cfg_(cfg), state_(state), ctap_(std::move(ctap)) {}

    // The reply (data and status word), or nullopt for a command that is not one of these.
    std::optional<Bytes> process(const CommandApdu& cmd);

private:
    Bytes settings() const;
    Bytes pinPolicy(const CommandApdu& cmd);
    Bytes identity(const CommandApdu& cmd) const;

    const DeviceConfig& cfg_;
    const PersistentState& state_;
    CtapFunction ctap_;
    bool complexPin_ = false;  // held while the key is powered
};

}  // namespace simkey
