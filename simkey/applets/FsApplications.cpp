// Applications and their two PINs (0 security officer, 1 user). A PIN is kept
// as the first 24 bytes of its SHA-256, which is also the three-key 3DES key
// of its VERIFY cryptogram over the last 8-byte challenge.
#include <algorithm>

#include "../core/Crypto.h"
#include "BlockCipher.h"
#include "FsApplet.h"
#include "FsBody.h"

namespace simkey {

namespace {

constexpr size_t kRecordSize = 128;
constexpr size_t kNameMax = 32;
constexpr size_t kPinValue = 24;
constexpr size_t kNewPinField = 32;
constexpr size_t kCryptogram = 8;
constexpr uint8_t kMaxTries = 15;
constexpr size_t kMaxApplications = 8;

// A name field zero-filled after its text.
std::string nameOf(const Bytes& field) {
    auto end = std::find(field.begin(), field.end(), uint8_t(0));
    return std::string(field.begin(), end);
}

bool validRef(uint8_t ref) { return ref <= 1; }

}  // namespace

Bytes FsApplet::createApplication(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != kRecordSize) return swOnly(sw::kWrongLength);
    if (cfg_.deviceAuthForApplications && !deviceAuthenticated_) return swOnly(fssw::kSecurityStatus);
    FsBody body(cmd.data);
    const Bytes head = body.take(16);
    const std::string name = nameOf(body.take(kNameMax));
    FsPin pins[2];
    for (FsPin& pin : pins) {
        pin.value = body.take(kPinValue);
        body.take(8);
        const uint32_t limit = body.u32();
        if (limit == 0 || limit > kMaxTries) return swOnly(fssw::kWrongData);
        pin.limit = pin.remaining = uint8_t(limit);
        pin.toBeChanged = true;
    }
    if (!crypto::equal(head, cfg_.appRecordHead) || name.empty()) return swOnly(fssw::kWrongData);
    if (state_.applications.count(name)) return swOnly(fssw::kExists);
    if (state_.applications.size() >= kMaxApplications) return swOnly(fssw::kNoMemory);
    auto handle = newHandle();
    if (!handle) return swOnly(fssw::kNoMemory);
    FsApplication app;
    app.handle = *handle;
    app.pins[0] = pins[0];
    app.pins[1] = pins[1];
    state_.applications[name] = std::move(app);
    changed();
    return swOnly(sw::kOk);
}

Bytes FsApplet::deleteApplication(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > kNameMax) return swOnly(fssw::kWrongData);
    if (cfg_.deviceAuthForApplications && !deviceAuthenticated_) return swOnly(fssw::kSecurityStatus);
    auto it = state_.applications.find(std::string(cmd.data.begin(), cmd.data.end()));
    if (it == state_.applications.end()) return swOnly(fssw::kNotFound);
    const uint16_t handle = it->second.handle;
    logins_.erase(handle);
    if (pendingImport_ && pendingImport_->app == handle) {
        wipe(pendingImport_->sessionKey);
        pendingImport_.reset();
    }
    for (auto k = sessionKeys_.begin(); k != sessionKeys_.end();) {
        if (k->second.owner >> 16 == handle) {
            wipe(k->second.key);
            k = sessionKeys_.erase(k);
        } else {
            ++k;
        }
    }
    state_.applications.erase(it);
    changed();
    return swOnly(sw::kOk);
}

// Eight bytes the host does not read, then the handle.
Bytes FsApplet::openApplication(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    if (cmd.data.empty()) return swOnly(sw::kWrongLength);
    if (cmd.data.size() > kNameMax) return swOnly(fssw::kWrongData);
    auto it = state_.applications.find(std::string(cmd.data.begin(), cmd.data.end()));
    if (it == state_.applications.end()) return swOnly(fssw::kNotFound);
    Bytes reply(8, 0);
    appendU16(reply, it->second.handle);
    return withSw(std::move(reply), sw::kOk);
}

// Retry limit, tries left, "to be changed", verified.
Bytes FsApplet::pinState(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || !validRef(cmd.p2)) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 2) return swOnly(sw::kWrongLength);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    const FsPin& pin = app->pins[cmd.p2];
    const bool verified = cmd.p2 == 0 ? soVerified(*app) : userVerified(*app);
    return withSw(Bytes{pin.limit, pin.remaining, uint8_t(pin.toBeChanged), uint8_t(verified)}, sw::kOk);
}

// 63Cx for a wrong cryptogram (x tries left), 6983 once none is left, 6985
// without a fresh 8-byte challenge. The challenge serves one try.
uint16_t FsApplet::checkCryptogram(FsApplication& app, uint8_t ref, const Bytes& cryptogram) {
    FsPin& pin = app.pins[ref];
    if (pin.remaining == 0) return fssw::kBlocked;
    if (challenge_.size() != kCryptogram) return fssw::kConditions;
    auto expected = cipher::encryptBlock(cipher::kTripleDes, pin.value, challenge_);
    wipe(challenge_);
    challenge_.clear();
    if (!expected) return fssw::kConditions;
    std::array<bool, 2>& login = logins_[app.handle];
    if (crypto::equal(*expected, cryptogram)) {
        login[ref] = true;
        if (pin.remaining != pin.limit) {
            pin.remaining = pin.limit;
            changed();
        }
        return sw::kOk;
    }
    login[ref] = false;
    --pin.remaining;
    changed();
    return uint16_t(0x63C0 | pin.remaining);
}

Bytes FsApplet::verify(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || !validRef(cmd.p2)) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 2 + kCryptogram) return swOnly(sw::kWrongLength);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    return swOnly(checkCryptogram(*app, cmd.p2, Bytes(cmd.data.begin() + 2, cmd.data.end())));
}

// 16 changes the authenticating PIN, 1A the other one (the security officer
// setting or unblocking the user PIN). A retry limit of 0 keeps the limit.
Bytes FsApplet::changePin(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || !validRef(cmd.p2)) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 2 + kCryptogram + kNewPinField + 1) return swOnly(sw::kWrongLength);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const Bytes cryptogram = body.take(kCryptogram);
    Bytes value = body.take(kNewPinField);
    const uint8_t limit = body.take(1)[0];
    if (!app) return swOnly(fssw::kNotFound);
    if (limit > kMaxTries) return swOnly(fssw::kWrongData);
    const uint16_t check = checkCryptogram(*app, cmd.p2, cryptogram);
    if (check != sw::kOk) return swOnly(check);
    const uint8_t target = cmd.ins == 0x16 ? cmd.p2 : uint8_t(1 - cmd.p2);
    FsPin& pin = app->pins[target];
    pin.value.assign(value.begin(), value.begin() + kPinValue);
    wipe(value);
    if (limit) pin.limit = limit;
    pin.remaining = pin.limit;
    pin.toBeChanged = false;
    if (target != cmd.p2) logins_[app->handle][target] = false;
    changed();
    return swOnly(sw::kOk);
}

// P2 0 or 1 ends that PIN's login, 2 both.
Bytes FsApplet::logout(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 > 2) return swOnly(fssw::kBadP1P2);
    if (cmd.data.size() != 2) return swOnly(sw::kWrongLength);
    FsApplication* app = application(readU16(cmd.data.data()));
    if (!app) return swOnly(fssw::kNotFound);
    auto it = logins_.find(app->handle);
    if (it != logins_.end()) {
        if (cmd.p2 != 1) it->second[0] = false;
        if (cmd.p2 != 0) it->second[1] = false;
    }
    return swOnly(sw::kOk);
}

}  // namespace simkey
