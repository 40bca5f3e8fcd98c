// The key's vendor commands of class 80 that both the vendor applet and the
// FIDO applet answer: the settings read (80 C5 02 00), the PIN policy
// (80 C5 02 0A), the serial and user-id queries (80 33 00 00) and the
// fingerprint list, sensor information, rename and delete (80 57). The
// authentication block a host may add to a deletion is not checked.
#pragma once

#include <functional>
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
    // changed: called after the persistent state was changed.
    VendorCommands(const DeviceConfig& cfg, PersistentState& state, CtapFunction ctap, std::function<void()> changed)
        : cfg_(cfg), state_(state), ctap_(std::move(ctap)), changed_(std::move(changed)) {}

    // The reply (data and status word), or nullopt for a command that is not one of these.
    std::optional<Bytes> process(const CommandApdu& cmd);

private:
    Bytes settings() const;
    Bytes pinPolicy(const CommandApdu& cmd);
    Bytes identity(const CommandApdu& cmd) const;
    Bytes fingerprintList() const;
    Bytes fingerprintInfo() const;
    Bytes fingerprintRename(const CommandApdu& cmd);
    Bytes fingerprintDelete(const CommandApdu& cmd);

    const DeviceConfig& cfg_;
    PersistentState& state_;
    CtapFunction ctap_;
    std::function<void()> changed_;
    bool complexPin_ = false;  // held while the key is powered
};

}  // namespace simkey
