#include "AppletSwitch.h"

#include <algorithm>

#include "../core/Crypto.h"
#include "BlockCipher.h"

namespace simkey {

namespace {

constexpr uint8_t kSwitchBits = AppletSwitch::kOpenPgpNfc | AppletSwitch::kPivNfc | AppletSwitch::kOpenPgpUsb |
                                AppletSwitch::kPivUsb;
constexpr size_t kBlock = 16;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;

bool is(const CommandApdu& cmd, uint8_t p1, uint8_t p2) {
    return cmd.cla == 0x80 && cmd.ins == 0x33 && cmd.p1 == p1 && cmd.p2 == p2;
}

}  // namespace

AppletSwitch::AppletSwitch(Bytes unlockValue, Bytes key, uint8_t& state, std::function<void()> changed)
    : unlockValue_(std::move(unlockValue)), key_(std::move(key)), state_(state), changed_(std::move(changed)) {}

std::optional<Bytes> AppletSwitch::process(const CommandApdu& cmd) {
    if (is(cmd, 0xFB, 0x01)) return read();
    if (is(cmd, 0xFF, 0xFF)) return unlock(cmd);
    if (is(cmd, 0xFB, 0x00)) return write(cmd);
    return std::nullopt;
}

Bytes AppletSwitch::read() const { return withSw(Bytes{uint8_t(state_ & kSwitchBits)}, sw::kOk); }

// A right unlock value gives a fresh nonce for one write; a wrong one drops it.
Bytes AppletSwitch::unlock(const CommandApdu& cmd) {
    nonce_.reset();
    if (cmd.data.size() != kBlock) return swOnly(sw::kWrongLength);
    if (unlockValue_.size() != kBlock || !crypto::equal(cmd.data, unlockValue_)) return swOnly(kSecurityNotSatisfied);
    auto n = crypto::random(kBlock);
    if (!n) return swOnly(sw::kConditionsNotSatisfied);
    nonce_ = *n;
    return withSw(*n, sw::kOk);
}

// E1 proves the key, E2 carries S bound to the nonce. The nonce serves one try.
Bytes AppletSwitch::write(const CommandApdu& cmd) {
    std::optional<Bytes> nonce = std::move(nonce_);
    nonce_.reset();
    if (cmd.data.size() != 2 * kBlock) return swOnly(sw::kWrongLength);
    if (!nonce) return swOnly(sw::kConditionsNotSatisfied);
    const Bytes e1(cmd.data.begin(), cmd.data.begin() + kBlock);
    const Bytes e2(cmd.data.begin() + kBlock, cmd.data.end());
    auto expected = cipher::encryptBlock(cipher::kAes192, key_, *nonce);
    auto plain = cipher::decryptBlock(cipher::kAes192, key_, e2);
    if (!expected || !plain || !crypto::equal(e1, *expected)) return swOnly(kSecurityNotSatisfied);
    for (size_t i = 0; i < kBlock; ++i) (*plain)[i] ^= (*nonce)[i];  // undo the CBC chaining with IV = N
    const Bytes bound(plain->begin() + 1, plain->end());
    if (!crypto::equal(bound, Bytes(nonce->begin(), nonce->begin() + kBlock - 1)))
        return swOnly(kSecurityNotSatisfied);
    state_ = uint8_t((*plain)[0] & kSwitchBits);
    if (changed_) changed_();
    return swOnly(sw::kOk);
}

Bytes userIdAnnouncingSwitches(Bytes userId) {
    constexpr size_t kMarkAt = 6;
    userId.resize(std::max<size_t>(userId.size(), kMarkAt + 2), 0);
    userId[kMarkAt] = 0x02;
    userId[kMarkAt + 1] = 0x04;
    return userId;
}

}  // namespace simkey
