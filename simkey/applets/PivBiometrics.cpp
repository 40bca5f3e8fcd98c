// The fingerprint reference 96: a verification that the host starts and then
// polls (9100 while the key waits for a finger), the session data a match
// yields, and the biometric state that the PIN guards.
#include <algorithm>

#include "../core/Crypto.h"
#include "PivApplet.h"
#include "PivStatus.h"

namespace simkey {

using namespace pivsw;

namespace {

constexpr uint32_t kPollSliceMs = 100;  // how long one poll waits for the finger
constexpr size_t kSessionData = 16;
constexpr uint8_t kStart = 0x01, kSetState = 0x03, kSessionVerify = 0x04;

}  // namespace

// VERIFY 96: no data tells the reference status (the number of enrolled
// fingers); then one tag-length-value: 01 00 starts a verification, 04 10
// and 16 bytes checks session data, 03 09, state and the padded PIN sets the
// biometric state.
Bytes PivApplet::verifyBiometric(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    const size_t enrolled = fingers_.fingers ? fingers_.fingers->size() : 0;
    const Bytes& d = cmd.data;
    if (d.empty()) return withSw(Bytes{uint8_t(std::min<size_t>(enrolled, 0xFF))}, sw::kOk);
    if (d.size() < 2 || d[1] != d.size() - 2) return swOnly(kWrongData);
    const Bytes value(d.begin() + 2, d.end());
    switch (d[0]) {
    case kStart:
        if (!value.empty()) return swOnly(kWrongData);
        if (enrolled == 0 || !fingers_.presence) return swOnly(kReferenceNotFound);
        bioWaiting_ = true;
        bioStarted_ = std::chrono::steady_clock::now();
        return swOnly(kBioWaiting);
    case kSessionVerify:
        if (value.size() != kSessionData) return swOnly(kWrongData);
        if (sessionData_.empty() || !crypto::equal(value, sessionData_)) return swOnly(kVerifyFailed);
        pinVerified();
        return swOnly(sw::kOk);
    case kSetState: return setBiometricState(cmd);
    }
    return swOnly(kWrongData);
}

// 80 11 00 00: 9100 while no finger came; a match gives the session data and
// counts as a PIN verification, another finger 6300, the end of the wait 6985.
Bytes PivApplet::pollBiometric(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (!bioWaiting_) return swOnly(sw::kConditionsNotSatisfied);
    const WaitOutcome outcome = fingers_.presence->waitFinger(nullptr, kPollSliceMs);
    if (outcome == WaitOutcome::TimedOut &&
        std::chrono::steady_clock::now() - bioStarted_ < std::chrono::milliseconds(fingers_.timeoutMs))
        return swOnly(kBioWaiting);
    bioWaiting_ = false;
    if (outcome == WaitOutcome::FingerMismatched) return swOnly(kVerifyFailed);
    if (outcome != WaitOutcome::FingerMatched) return swOnly(sw::kConditionsNotSatisfied);
    auto session = crypto::random(kSessionData);
    if (!session) return swOnly(sw::kConditionsNotSatisfied);
    sessionData_ = *session;
    pinVerified();
    return withSw(sessionData_, sw::kOk);
}

// 80 57 05 00: stops a running verification (nothing to stop is no error).
Bytes PivApplet::cancelBiometric(const CommandApdu& cmd) {
    if (cmd.p1 != 0x05 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    bioWaiting_ = false;
    return swOnly(sw::kOk);
}

// 80 F7 00 96: reference present, enrolled fingers, biometric state.
Bytes PivApplet::biometricState(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.p2 != kBiometricRef) return swOnly(kReferenceNotFound);
    const size_t enrolled = fingers_.fingers ? fingers_.fingers->size() : 0;
    return withSw(Bytes{uint8_t(enrolled ? 1 : 0), uint8_t(std::min<size_t>(enrolled, 0xFF)), state_.bioState},
                  sw::kOk);
}

// 03 09, the state (0 off, 1 on) and the padded PIN: the PIN is verified as by
// VERIFY 80 and the state set when it is right.
Bytes PivApplet::setBiometricState(const CommandApdu& cmd) {
    const Bytes& d = cmd.data;
    if (d.size() != 3 + kPinBlock || d[2] > 1) return swOnly(kWrongData);
    PinRef pin{};
    pinRef(kPinRef, pin);
    const uint16_t result = checkPin(pin, Bytes(d.begin() + 3, d.end()));
    if (result != sw::kOk) return swOnly(result);
    pinVerified();
    if (state_.bioState != d[2]) {
        state_.bioState = d[2];
        changed();
    }
    return swOnly(sw::kOk);
}

}  // namespace simkey
