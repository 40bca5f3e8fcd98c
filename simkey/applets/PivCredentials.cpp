// PIN, PUK and the card management key.
#include "../core/Crypto.h"
#include "BlockCipher.h"
#include "PivApplet.h"
#include "PivStatus.h"
#include "Tlv.h"

namespace simkey {

using namespace pivsw;

namespace {

constexpr size_t kMinPinLength = 6;
constexpr uint8_t kPinAlgorithm = 0xFF;  // metadata tag 01 of a PIN or PUK
constexpr uint8_t kVendorFlag = 0x00;

// Six to eight characters, then FF padding only.
bool validNewPin(const Bytes& block) {
    if (block.size() != kPinBlock) return false;
    size_t n = 0;
    while (n < block.size() && block[n] != 0xFF) ++n;
    for (size_t i = n; i < block.size(); ++i)
        if (block[i] != 0xFF) return false;
    return n >= kMinPinLength;
}

Bytes half(const Bytes& data, bool second) {
    auto mid = data.begin() + long(kPinBlock);
    return second ? Bytes(mid, data.end()) : Bytes(data.begin(), mid);
}

}  // namespace

bool PivApplet::pinRef(uint8_t ref, PinRef& out) {
    if (ref == kPinRef) out = {&state_.pinHash, &state_.pinRemaining, cfg_.pinTries, &pinVerified_, &cfg_.pin};
    else if (ref == kPukRef) out = {&state_.pukHash, &state_.pukRemaining, cfg_.pukTries, &pukVerified_, &cfg_.puk};
    else return false;
    return true;
}

// A blocked PIN compares nothing; a wrong one costs a try and the verified state.
uint16_t PivApplet::checkPin(PinRef& pin, const Bytes& block) {
    if (*pin.remaining == 0) {
        *pin.verified = false;
        return kBlocked;
    }
    const bool right = crypto::equal(crypto::sha256(block), *pin.hash);
    const uint8_t before = *pin.remaining;
    *pin.remaining = right ? pin.max : uint8_t(before - 1);
    *pin.verified = right;
    if (*pin.remaining != before) changed();
    return right ? sw::kOk : triesLeft(*pin.remaining);
}

void PivApplet::setPin(PinRef& pin, const Bytes& block) {
    *pin.hash = crypto::sha256(block);
    *pin.remaining = pin.max;
    changed();
}

void PivApplet::pinVerified() {
    pinVerified_ = true;
    pinFresh_ = true;
}

// VERIFY of the PIN (80), the PUK (81) or the fingerprint (96). Without data
// it tells the status; P1 FF drops the verified state.
Bytes PivApplet::verify(const CommandApdu& cmd) {
    if (cmd.p2 == kBiometricRef) return verifyBiometric(cmd);
    PinRef pin{};
    if (!pinRef(cmd.p2, pin)) return swOnly(kReferenceNotFound);
    if (cmd.p1 == 0xFF) {
        if (!cmd.data.empty()) return swOnly(sw::kWrongLength);
        *pin.verified = false;
        if (cmd.p2 == kPinRef) pinFresh_ = false;
        return swOnly(sw::kOk);
    }
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.data.empty()) {
        if (*pin.remaining == 0) return swOnly(kBlocked);
        return swOnly(*pin.verified ? sw::kOk : triesLeft(*pin.remaining));
    }
    if (cmd.data.size() != kPinBlock) return swOnly(kWrongData);
    const uint16_t result = checkPin(pin, cmd.data);
    if (result == sw::kOk && cmd.p2 == kPinRef) pinVerified();
    return swOnly(result);
}

// CHANGE REFERENCE DATA: the old and the new value, eight bytes each.
Bytes PivApplet::changeReference(const CommandApdu& cmd) {
    PinRef pin{};
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (!pinRef(cmd.p2, pin)) return swOnly(kReferenceNotFound);
    if (cmd.data.size() != 2 * kPinBlock || !validNewPin(half(cmd.data, true))) return swOnly(kWrongData);
    const uint16_t result = checkPin(pin, half(cmd.data, false));
    if (result != sw::kOk) return swOnly(result);
    setPin(pin, half(cmd.data, true));
    if (cmd.p2 == kPinRef) pinVerified();
    return swOnly(sw::kOk);
}

// RESET RETRY COUNTER: the PUK gives the PIN a new value and all its tries.
Bytes PivApplet::resetRetryCounter(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.p2 != kPinRef) return swOnly(kReferenceNotFound);
    if (cmd.data.size() != 2 * kPinBlock || !validNewPin(half(cmd.data, true))) return swOnly(kWrongData);
    PinRef puk{}, pin{};
    pinRef(kPukRef, puk);
    pinRef(kPinRef, pin);
    const uint16_t result = checkPin(puk, half(cmd.data, false));
    if (result != sw::kOk) return swOnly(result);
    setPin(pin, half(cmd.data, true));
    pinVerified_ = pinFresh_ = false;
    return swOnly(sw::kOk);
}

Bytes PivApplet::generalAuthenticate(const CommandApdu& cmd) {
    if (cmd.p2 == kManagementKeyRef) return managementAuthenticate(cmd);
    return keyOperation(cmd);
}

// GENERAL AUTHENTICATE with the management key in one of its three forms:
// 81 empty asks for a challenge, 82 answers it; 80 empty asks for a witness,
// 80 with the decrypted witness and 81 with a host challenge completes a
// mutual authentication. A new request drops what was pending.
Bytes PivApplet::managementAuthenticate(const CommandApdu& cmd) {
    const uint8_t alg = cmd.p1 == 0x00 ? cipher::kTripleDes : cmd.p1;  // 00: 3DES of older hosts
    if (alg != state_.managementAlgorithm) return swOnly(sw::kIncorrectP1P2);

    auto outer = parseTlvs(cmd.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) return swOnly(kWrongData);
    auto inner = parseTlvs((*outer)[0].value);
    if (!inner) return swOnly(kWrongData);
    bool repeated = false;
    const Bytes* witness = findTlv(*inner, 0x80, &repeated);
    const Bytes* challenge = findTlv(*inner, 0x81, &repeated);
    const Bytes* response = findTlv(*inner, 0x82, &repeated);
    if (repeated) return swOnly(kWrongData);

    if (witness && witness->empty() && !challenge && !response) return issue(true, 0x80);
    if (challenge && challenge->empty() && !witness && !response) return issue(false, 0x81);
    if (response && !witness && !challenge) {
        managementVerified_ = takeChallengeResponse(*response);
        return swOnly(managementVerified_ ? sw::kOk : kSecurityNotSatisfied);
    }
    if (witness && challenge && !response) return answerWitness(*witness, *challenge);
    pending_ = Pending::None;
    return swOnly(kWrongData);
}

// A fresh random block: a challenge goes out in clear, a witness encrypted.
Bytes PivApplet::issue(bool witness, uint8_t replyTag) {
    managementVerified_ = false;
    pending_ = Pending::None;
    const uint8_t alg = state_.managementAlgorithm;
    auto block = crypto::random(cipher::blockSize(alg));
    if (!block) return swOnly(sw::kConditionsNotSatisfied);
    Bytes sent = *block;
    if (witness) {
        auto encrypted = cipher::encryptBlock(alg, state_.managementKey, *block);
        if (!encrypted) return swOnly(sw::kConditionsNotSatisfied);
        sent = *encrypted;
    }
    pending_ = witness ? Pending::Witness : Pending::Challenge;
    pendingBlock_ = *block;
    Bytes inner;
    appendTlv(inner, replyTag, sent);
    Bytes out;
    appendTlv(out, 0x7C, inner);
    return withSw(out, sw::kOk);
}

// The encrypted challenge, checked once: the challenge is used up either way.
bool PivApplet::takeChallengeResponse(const Bytes& response) {
    const bool expected = pending_ == Pending::Challenge;
    pending_ = Pending::None;
    auto want = cipher::encryptBlock(state_.managementAlgorithm, state_.managementKey, pendingBlock_);
    return expected && want && crypto::equal(response, *want);
}

Bytes PivApplet::answerWitness(const Bytes& witness, const Bytes& challenge) {
    const bool expected = pending_ == Pending::Witness;
    pending_ = Pending::None;
    managementVerified_ = false;
    const uint8_t alg = state_.managementAlgorithm;
    if (challenge.size() != cipher::blockSize(alg)) return swOnly(kWrongData);
    if (!expected || !crypto::equal(witness, pendingBlock_)) return swOnly(kSecurityNotSatisfied);
    auto answer = cipher::encryptBlock(alg, state_.managementKey, challenge);
    if (!answer) return swOnly(kWrongData);
    managementVerified_ = true;
    Bytes inner;
    appendTlv(inner, 0x82, *answer);
    Bytes out;
    appendTlv(out, 0x7C, inner);
    return withSw(out, sw::kOk);
}

// 00 EF 01 9B: the encrypted challenge in plain form, as the reset sends it
// after RESET; the same check as the 82 answer of GENERAL AUTHENTICATE.
Bytes PivApplet::challengeResponse(const CommandApdu& cmd) {
    if (cmd.p1 != 0x01 || cmd.p2 != kManagementKeyRef) {
        pending_ = Pending::None;
        return swOnly(sw::kIncorrectP1P2);
    }
    managementVerified_ = takeChallengeResponse(cmd.data);
    return swOnly(managementVerified_ ? sw::kOk : kSecurityNotSatisfied);
}

// 00 EE P1 00: 00 ends the management session (also when none is open, as a
// host's logout ends whatever is set), 01 tells whether one is open, 02 is
// the vendor flag.
Bytes PivApplet::managementStatus(const CommandApdu& cmd) {
    if (cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    switch (cmd.p1) {
    case 0x00:
        managementVerified_ = false;
        pending_ = Pending::None;
        return swOnly(sw::kOk);
    case 0x01: return withSw(Bytes{uint8_t(managementVerified_ ? 1 : 0)}, sw::kOk);
    case 0x02: return withSw(Bytes{kVendorFlag}, sw::kOk);
    }
    return swOnly(sw::kIncorrectP1P2);
}

// 00 FF FF FF: algorithm, 9B, length and the new key; needs the old key's authority.
Bytes PivApplet::setManagementKey(const CommandApdu& cmd) {
    if (cmd.p1 != 0xFF || cmd.p2 != 0xFF) return swOnly(sw::kIncorrectP1P2);
    if (!managementVerified_) return swOnly(kSecurityNotSatisfied);
    const Bytes& d = cmd.data;
    if (d.size() < 3 || d[1] != kManagementKeyRef || d[2] != d.size() - 3) return swOnly(kWrongData);
    const uint8_t alg = d[0];
    if (cipher::keySize(alg) == 0 || cipher::keySize(alg) != d[2]) return swOnly(kWrongData);
    state_.managementAlgorithm = alg;
    state_.managementKey.assign(d.begin() + 3, d.end());
    changed();
    return swOnly(sw::kOk);
}

// 00 EB 00 00: 80 the answer to the card's challenge, 8F the new PIN; the
// management key unblocks the PIN.
Bytes PivApplet::unblockWithManagementKey(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    auto tlvs = parseTlvs(cmd.data);
    bool repeated = false;
    const Bytes* response = tlvs ? findTlv(*tlvs, 0x80, &repeated) : nullptr;
    const Bytes* newPin = tlvs ? findTlv(*tlvs, 0x8F, &repeated) : nullptr;
    if (!response || !newPin || repeated || tlvs->size() != 2 || !validNewPin(*newPin)) {
        pending_ = Pending::None;
        return swOnly(kWrongData);
    }
    if (!takeChallengeResponse(*response)) return swOnly(kSecurityNotSatisfied);
    PinRef pin{};
    pinRef(kPinRef, pin);
    setPin(pin, *newPin);
    pinVerified_ = pinFresh_ = false;
    return swOnly(sw::kOk);
}

// 00 F7 00 ref: the metadata of a PIN, the PUK, the management key or a key.
Bytes PivApplet::metadata(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.p2 == kPinRef || cmd.p2 == kPukRef || cmd.p2 == kManagementKeyRef) return credentialMetadata(cmd.p2);
    return keyMetadata(cmd.p2);
}

// 01 algorithm, 05 still the factory value, 06 tries left and allowed (PINs),
// 02 policies (management key: PIN never, touch never).
Bytes PivApplet::credentialMetadata(uint8_t ref) {
    Bytes out;
    if (ref == kManagementKeyRef) {
        appendTlv(out, 0x01, Bytes{state_.managementAlgorithm});
        appendTlv(out, 0x02, Bytes{0x01, 0x01});
        const bool isDefault = state_.managementAlgorithm == cfg_.managementAlgorithm &&
                               crypto::equal(state_.managementKey, cfg_.managementKey);
        appendTlv(out, 0x05, Bytes{uint8_t(isDefault ? 1 : 0)});
        return withSw(out, sw::kOk);
    }
    PinRef pin{};
    pinRef(ref, pin);
    appendTlv(out, 0x01, Bytes{kPinAlgorithm});
    const bool isDefault = crypto::equal(*pin.hash, crypto::sha256(paddedPin(*pin.factory)));
    appendTlv(out, 0x05, Bytes{uint8_t(isDefault ? 1 : 0)});
    appendTlv(out, 0x06, Bytes{*pin.remaining, pin.max});
    return withSw(out, sw::kOk);
}

}  // namespace simkey
