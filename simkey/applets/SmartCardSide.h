// The PIV and OpenPGP applets of the key's smart-card side, their switches
// and the commands the card answers before any applet sees them.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "../core/Config.h"
#include "../core/KeyState.h"
#include "../core/UserPresence.h"
#include "AppletSwitch.h"
#include "OpenPgpApplet.h"
#include "PivApplet.h"

namespace simkey {

class SmartCardSide {
public:
    // state holds the applet switches and the PIV applet's values; changed is
    // called after each write of them.
    SmartCardSide(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                  std::function<void()> changed);

    // Served on every interface, next to the FIDO and vendor applets.
    std::vector<Applet*> applets() { return {&piv_, &openPgp_}; }

    // Class-EE frames, the applet switch, and the SELECT of an applet that is
    // switched off on this interface (6A82, as if it were absent); nullopt
    // leaves the command to the selected applet.
    std::optional<Bytes> cardCommand(const CommandApdu& cmd, bool nfc);

    const AppletSwitch& switches() const { return switch_; }
    PivApplet& piv() { return piv_; }

private:
    bool selectsSwitchedOff(const CommandApdu& cmd, bool nfc) const;

    PivApplet piv_;
    OpenPgpApplet openPgp_;
    AppletSwitch switch_;
};

}  // namespace simkey
