#include "SmartCardSide.h"

#include "BlockCipher.h"
#include "CosFrames.h"

namespace simkey {

SmartCardSide::SmartCardSide(const DeviceConfig& cfg, uint8_t& switches, std::function<void()> changed)
    : piv_(ManagementKey{cipher::kTripleDes, cfg.pivManagementKey}),
      switch_(cfg.appletSwitchUnlock, cfg.appletSwitchKey, switches, std::move(changed)) {}

std::optional<Bytes> SmartCardSide::cardCommand(const CommandApdu& cmd, bool nfc) {
    if (auto reply = processCosFrame(cmd)) return reply;
    if (auto reply = switch_.process(cmd)) return reply;
    if (selectsSwitchedOff(cmd, nfc)) return swOnly(sw::kFileNotFound);
    return std::nullopt;
}

bool SmartCardSide::selectsSwitchedOff(const CommandApdu& cmd, bool nfc) const {
    if (cmd.cla != 0x00 || cmd.ins != 0xA4 || cmd.p1 != 0x04) return false;
    if (cmd.data == piv_.aid())
        return switch_.switchedOff(nfc ? AppletSwitch::kPivNfc : AppletSwitch::kPivUsb);
    if (cmd.data == openPgp_.aid())
        return switch_.switchedOff(nfc ? AppletSwitch::kOpenPgpNfc : AppletSwitch::kOpenPgpUsb);
    return false;
}

}  // namespace simkey
