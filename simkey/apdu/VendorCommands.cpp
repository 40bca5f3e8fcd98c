#include "VendorCommands.h"

#include <algorithm>

#include "../applets/AppletSwitch.h"

namespace simkey {

namespace {
constexpr uint8_t kTagSerial = 0xD1;
constexpr uint8_t kTagUserId = 0xBB;
constexpr size_t kSettingsLength = 10;
constexpr size_t kUserIdQueryLength = 2;
constexpr size_t kUserIdAltLength = 16;
constexpr uint16_t kRecordNotFound = 0x6A83;

bool allBytes(const Bytes& data, uint8_t value) {
    for (uint8_t b : data)
        if (b != value) return false;
    return true;
}
}  // namespace

std::optional<Bytes> VendorCommands::process(const CommandApdu& cmd) {
    if (cmd.cla != 0x80) return std::nullopt;
    if (cmd.ins == 0xC5 && cmd.p1 == 0x02 && cmd.p2 == 0x00) return settings();
    if (cmd.ins == 0xC5 && cmd.p1 == 0x02 && cmd.p2 == 0x0A) return pinPolicy(cmd);
    if (cmd.ins == 0x57 && cmd.p1 == 0x00 && cmd.p2 == 0x80) return fingerprintList();
    if (cmd.ins == 0x57 && cmd.p1 == 0x01 && cmd.p2 == 0x00) return fingerprintInfo();
    if (cmd.ins == 0x57 && cmd.p1 == 0x0B && cmd.p2 == 0x01) return fingerprintRename(cmd);
    if (cmd.ins == 0x57 && cmd.p1 == 0x04 && cmd.p2 == 0x01) return fingerprintDelete(cmd);
    if (cmd.ins == 0x33 && cmd.p1 == 0x00 && cmd.p2 == 0x00 && !cmd.data.empty() &&
        (cmd.data[0] == kTagSerial || cmd.data[0] == kTagUserId))
        return identity(cmd);
    return std::nullopt;
}

// Byte 0: interfaces switched off; byte 1: feature flags; 2-5 model;
// 6-8 firmware; 9 capabilities.
Bytes VendorCommands::settings() const {
    Bytes out(kSettingsLength, 0);
    const OtpState& otp = state_.otp;
    out[0] = uint8_t(otp.interfacesOff & 0x07);
    uint8_t flags = 0x04 | 0x08 | 0x10;  // OTP keyboard, fingerprint sensor, NFC
    if (otp.autoEnterOff) flags |= 0x01;
    if (state_.pinSet) flags |= 0x02;
    if (!otp.seed.empty()) flags |= 0x80;  // the keyboard slot holds a seed
    out[1] = flags;
    for (int i = 0; i < 4; ++i) out[2 + i] = uint8_t(kVendorModelCode >> (24 - 8 * i));
    for (int i = 0; i < 3; ++i) out[6 + i] = uint8_t(cfg_.firmwareVersion >> (16 - 8 * i));
    uint8_t caps = 0x01 | 0x10;  // OTP feature, switchable smart-card interface
    if (state_.fido21) caps |= 0x02;
    if (!state_.fingers.empty()) caps |= 0x04;
    if (otp.numericKeypad) caps |= 0x08;
    if (otp.fingerprintVerify) caps |= 0x40;
    out[9] = caps;
    return withSw(out, sw::kOk);
}

// No data: the complex-PIN state; one byte: switch the rule; 16 bytes FF: the
// user id; a setMinPINLength command: carried to the authenticator, whose
// status is the answer.
Bytes VendorCommands::pinPolicy(const CommandApdu& cmd) {
    const Bytes& d = cmd.data;
    if (d.empty()) return withSw({uint8_t(complexPin_ ? 1 : 0), 0x01}, sw::kOk);
    if (d.size() == 1) {
        if (d[0] > 1) return withSw({0x02}, sw::kOk);
        complexPin_ = d[0] == 1;
        return withSw({0x00}, sw::kOk);
    }
    if (d.size() == kUserIdAltLength && allBytes(d, 0xFF)) return withSw(userIdAnnouncingSwitches(cfg_.userId), sw::kOk);
    if (d[0] == 0x0D) {
        Bytes reply = ctap_(d);
        return withSw({reply.empty() ? uint8_t(0x7F) : reply[0]}, sw::kOk);
    }
    return swOnly(sw::kWrongLength);
}

// Records of L (1 + name length), index and the name; 6A83 when none is enrolled.
Bytes VendorCommands::fingerprintList() const {
    if (state_.fingers.empty()) return swOnly(kRecordNotFound);
    Bytes out;
    for (const EnrolledFinger& f : state_.fingers) {
        size_t n = std::min<size_t>(f.name.size(), 0xFE);
        out.push_back(uint8_t(1 + n));
        out.push_back(f.index);
        out.insert(out.end(), f.name.begin(), f.name.begin() + long(n));
    }
    return withSw(out, sw::kOk);
}

// a (2 bytes): templates the sensor holds; b (2 bytes): tries left; a sensor is present.
Bytes VendorCommands::fingerprintInfo() const {
    Bytes out;
    appendU16(out, uint16_t(cfg_.maxFingerprints));
    appendU16(out, state_.uvRetries);
    out.push_back(0x01);
    return withSw(out, sw::kOk);
}

// 00 00 01, the index and 16 name bytes padded with zeros.
Bytes VendorCommands::fingerprintRename(const CommandApdu& cmd) {
    if (cmd.data.size() != 20) return swOnly(sw::kWrongLength);
    uint8_t index = cmd.data[3];
    auto it = std::find_if(state_.fingers.begin(), state_.fingers.end(),
                           [&](const EnrolledFinger& f) { return f.index == index; });
    if (it == state_.fingers.end()) return swOnly(kRecordNotFound);
    auto nameEnd = std::find(cmd.data.begin() + 4, cmd.data.end(), uint8_t{0});
    it->name.assign(cmd.data.begin() + 4, nameEnd);
    changed_();
    return swOnly(sw::kOk);
}

// 00 00 01 and the index, with or without a 16-byte authentication block.
Bytes VendorCommands::fingerprintDelete(const CommandApdu& cmd) {
    if (cmd.data.size() != 4 && cmd.data.size() != 20) return swOnly(sw::kWrongLength);
    uint8_t index = cmd.data[3];
    auto it = std::find_if(state_.fingers.begin(), state_.fingers.end(),
                           [&](const EnrolledFinger& f) { return f.index == index; });
    if (it == state_.fingers.end()) return swOnly(kRecordNotFound);
    state_.fingers.erase(it);
    changed_();
    return swOnly(sw::kOk);
}

Bytes VendorCommands::identity(const CommandApdu& cmd) const {
    if (cmd.data[0] == kTagSerial) {
        Bytes out{kTagSerial, uint8_t(cfg_.serial.size())};
        out.insert(out.end(), cfg_.serial.begin(), cfg_.serial.end());
        return withSw(out, sw::kOk);
    }
    if (cmd.data.size() != kUserIdQueryLength) return swOnly(sw::kWrongLength);
    // BB, length, model and firmware (7 bytes), then the 16-byte identifier.
    const Bytes userId = userIdAnnouncingSwitches(cfg_.userId);
    Bytes out{kTagUserId, uint8_t(7 + userId.size())};
    appendU32(out, kVendorModelCode);
    for (int i = 0; i < 3; ++i) out.push_back(uint8_t(cfg_.firmwareVersion >> (16 - 8 * i)));
    append(out, userId);
    return withSw(out, sw::kOk);
}

}  // namespace simkey
