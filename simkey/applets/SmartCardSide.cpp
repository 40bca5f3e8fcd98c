/*
 * Answers the commands of the smart-card side that come before any selected applet, and builds the
 * applets behind it. One PIV applet is made per session over shared stored state, while a single
 * OpenPGP applet and a single switch serve all sessions. A command goes through cardCommand first,
 * and a nullopt from there leaves it to an applet.
 */
#include "SmartCardSide.h"

#include <algorithm>

#include "BlockCipher.h"
#include "CosFrames.h"

namespace simkey {

namespace {

// The PIV applet's factory values: the [piv] section, with the key's own
// serial, identifier and firmware where the section leaves them out.
PivConfig pivConfig(const DeviceConfig& cfg) {
    PivConfig piv = cfg.piv;
    if (piv.managementKey.empty()) piv.managementKey = cfg.pivManagementKey;
    if (piv.serial.empty()) piv.serial = cfg.serial;
    if (piv.vendorInfo.empty()) piv.vendorInfo = userIdAnnouncingSwitches(cfg.userId);
    piv.firmware = cfg.firmwareVersion;
    return piv;
}

}  // namespace

SmartCardSide::SmartCardSide(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                             std::function<void()> changed, size_t sessions)
    : switch_(cfg.appletSwitchUnlock, cfg.appletSwitchKey, state.appletSwitches, changed) {
    const PivFingerSource fingers{&presence, &state.fingers, cfg.userActionTimeoutMs};
    // At least one applet is built even for zero sessions, because selectsSwitchedOff reads
    // piv_.front().
    for (size_t i = 0; i < std::max<size_t>(sessions, 1); ++i)
        piv_.push_back(std::make_unique<PivApplet>(pivConfig(cfg), state.piv, changed, fingers));
}

void SmartCardSide::setPivDefaultCredentialsServed(bool on) {
    for (auto& p : piv_) p->setDefaultCredentialsServed(on);
}

void SmartCardSide::setPivDeviceInfoPrefix(const Bytes& prefix) {
    for (auto& p : piv_) p->setDeviceInfoPrefix(prefix);
}

std::optional<Bytes> SmartCardSide::cardCommand(const CommandApdu& cmd, bool nfc) {
    // The first step with a reply ends the search, so the switched-off test sees only what the two
    // before it left.
    if (auto reply = processCosFrame(cmd)) return reply;
    if (auto reply = switch_.process(cmd)) return reply;
    if (selectsSwitchedOff(cmd, nfc)) return swOnly(sw::kFileNotFound);
    return std::nullopt;
}

bool SmartCardSide::selectsSwitchedOff(const CommandApdu& cmd, bool nfc) const {
    // 00 A4 04 is SELECT by name; a command with another header is never refused here.
    if (cmd.cla != 0x00 || cmd.ins != 0xA4 || cmd.p1 != 0x04) return false;
    if (piv_.front()->answersTo(cmd.data))
        return switch_.switchedOff(nfc ? AppletSwitch::kPivNfc : AppletSwitch::kPivUsb);
    if (cmd.data == openPgp_.aid())
        return switch_.switchedOff(nfc ? AppletSwitch::kOpenPgpNfc : AppletSwitch::kOpenPgpUsb);
    return false;
}

}  // namespace simkey
