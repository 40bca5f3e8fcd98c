#include "OpenPgpApplet.h"

namespace simkey {

namespace {

constexpr uint8_t kMaxTries = 3;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;  // also: password wrong
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kTerminated = 0x6285;

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace

OpenPgpApplet::OpenPgpApplet() : pw1_(text("123456"), kMaxTries), pw3_(text("12345678"), kMaxTries) {}

const Bytes& OpenPgpApplet::aid() const {
    // Selected by the registered application id without its version and serial.
    static const Bytes kAid{0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
    return kAid;
}

Bytes OpenPgpApplet::process(const CommandApdu& cmd) {
    if (cmd.cla != 0x00) return swOnly(sw::kClaNotSupported);
    if (cmd.ins == 0x44) return activate();
    // A terminated application answers nothing else until it is activated.
    if (terminated_) return swOnly(kTerminated);
    switch (cmd.ins) {
    case 0x20: return verify(cmd);
    case 0xE6: return terminate();
    }
    return swOnly(sw::kInsNotSupported);
}

PinCounter* OpenPgpApplet::password(uint8_t reference) {
    if (reference == 0x81 || reference == 0x82) return &pw1_;
    if (reference == 0x83) return &pw3_;
    return nullptr;
}

Bytes OpenPgpApplet::verify(const CommandApdu& cmd) {
    PinCounter* pw = password(cmd.p2);
    if (!pw || (cmd.p1 != 0x00 && cmd.p1 != 0xFF)) return swOnly(sw::kIncorrectP1P2);
    if (cmd.p1 == 0xFF) {  // drop the access status
        if (!cmd.data.empty()) return swOnly(sw::kWrongLength);
        pw->clearVerified();
        return swOnly(sw::kOk);
    }
    if (cmd.data.empty()) {  // ask for the access status
        if (pw->verified()) return swOnly(sw::kOk);
        return swOnly(uint16_t(0x63C0 | pw->remaining()));
    }
    switch (pw->verify(cmd.data)) {
    case PinCounter::Outcome::Verified: return swOnly(sw::kOk);
    case PinCounter::Outcome::Wrong: return swOnly(kSecurityNotSatisfied);
    case PinCounter::Outcome::Blocked: break;
    }
    return swOnly(kBlocked);
}

// Allowed after PW3 or once PW3 is blocked, so that a card whose admin
// password is lost can still be reset.
Bytes OpenPgpApplet::terminate() {
    if (!pw3_.verified() && !pw3_.blocked()) return swOnly(kSecurityNotSatisfied);
    terminated_ = true;
    pw1_.clearVerified();
    pw3_.clearVerified();
    return swOnly(sw::kOk);
}

// Brings a terminated application back in its factory state; an active one is left alone.
Bytes OpenPgpApplet::activate() {
    if (terminated_) {
        pw1_.reset();
        pw3_.reset();
        terminated_ = false;
    }
    return swOnly(sw::kOk);
}

}  // namespace simkey
