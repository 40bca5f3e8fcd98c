// The key's per-interface switches of the PIV and OpenPGP applets, one byte S
// (bit 0 OpenPGP NFC, 1 PIV NFC, 4 OpenPGP USB, 5 PIV USB; a set bit switches
// the applet off), read with 80 33 FB 01 and written after a proof:
// 80 33 FF FF with the unlock value gives a nonce N; 80 33 FB 00 then carries
// AES-192(K, N) and AES-192-CBC(K, IV = N, S || N[0..14]).
#pragma once

#include <functional>
#include <optional>

#include "../apdu/Apdu.h"

namespace simkey {

class AppletSwitch {
public:
    static constexpr uint8_t kOpenPgpNfc = 0x01;
    static constexpr uint8_t kPivNfc = 0x02;
    static constexpr uint8_t kOpenPgpUsb = 0x10;
    static constexpr uint8_t kPivUsb = 0x20;

    // state is the byte S kept in the key's persistent state; changed is
    // called after each write of it.
    AppletSwitch(Bytes unlockValue, Bytes key, uint8_t& state, std::function<void()> changed);

    // The reply to one of the three commands; nullopt for any other APDU.
    std::optional<Bytes> process(const CommandApdu& cmd);

    bool switchedOff(uint8_t bit) const { return (state_ & bit) != 0; }
    uint8_t state() const { return state_; }

private:
    Bytes read() const;
    Bytes unlock(const CommandApdu& cmd);
    Bytes write(const CommandApdu& cmd);

    Bytes unlockValue_;
    Bytes key_;
    uint8_t& state_;  // factory state 0: every applet on everywhere
    std::function<void()> changed_;
    std::optional<Bytes> nonce_;
};

// The user id as the key reports it: its bytes 6 and 7 are 02 04, which
// tells the host that this key's applets can be switched.
Bytes userIdAnnouncingSwitches(Bytes userId);

}  // namespace simkey
