// The PIV and OpenPGP applets of the key's smart-card side, their switches
// and the commands the card answers before any applet sees them.
#pragma once

#include <functional>
#include <memory>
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
    // called after each write of them. sessions: the interfaces, each with a
    // card session of its own.
    SmartCardSide(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                  std::function<void()> changed, size_t sessions);

    // Served on interface `session`, next to the FIDO and vendor applets. The
    // PIV applet's verification states belong to the session (a reset of one
    // interface ends only its own); its stored values are shared.
    std::vector<Applet*> applets(size_t session) { return {piv_.at(session).get(), &openPgp_}; }

    // Class-EE frames, the applet switch, and the SELECT of an applet that is
    // switched off on this interface (6A82, as if it were absent); nullopt
    // leaves the command to the selected applet.
    std::optional<Bytes> cardCommand(const CommandApdu& cmd, bool nfc);

    const AppletSwitch& switches() const { return switch_; }
    // The PIV test controls, on every session.
    void setPivDefaultCredentialsServed(bool on);
    void setPivDeviceInfoPrefix(const Bytes& prefix);

private:
    bool selectsSwitchedOff(const CommandApdu& cmd, bool nfc) const;

    std::vector<std::unique_ptr<PivApplet>> piv_;
    OpenPgpApplet openPgp_;
    AppletSwitch switch_;
};

}  // namespace simkey
