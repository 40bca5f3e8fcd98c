#include "PivApplet.h"

#include "../core/Crypto.h"
#include "BlockCipher.h"
#include "Tlv.h"

namespace simkey {

namespace {

constexpr uint8_t kMaxTries = 3;
constexpr uint8_t kManagementKeyRef = 0x9B;
constexpr uint8_t kPinRef = 0x80;
constexpr uint8_t kPukRef = 0x81;
constexpr size_t kPinBlock = 8;  // PINs travel padded with FF to eight bytes
constexpr size_t kMaxObjectSize = 3072;
constexpr size_t kMaxObjects = 64;

constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kReferenceNotFound = 0x6A88;

Bytes paddedPin(const char* digits) {
    Bytes b(digits, digits + std::char_traits<char>::length(digits));
    b.resize(kPinBlock, 0xFF);
    return b;
}

// The value of the one TLV with this tag, or nullopt when absent or repeated.
const Bytes* findOnce(const std::vector<Tlv>& tlvs, uint8_t tag, bool* repeated) {
    const Bytes* found = nullptr;
    for (const Tlv& t : tlvs) {
        if (t.tag != tag) continue;
        if (found) *repeated = true;
        found = &t.value;
    }
    return found;
}

bool dataObjectAddress(const CommandApdu& cmd) { return cmd.p1 == 0x3F && cmd.p2 == 0xFF; }

bool validObjectId(const Bytes& id) { return !id.empty() && id.size() <= 3; }

}  // namespace

PivApplet::PivApplet(ManagementKey factoryKey)
    : factoryKey_(std::move(factoryKey)), key_(factoryKey_), pin_(paddedPin("123456"), kMaxTries),
      puk_(paddedPin("12345678"), kMaxTries) {}

const Bytes& PivApplet::aid() const {
    static const Bytes kAid{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    return kAid;
}

// Application property template: PIX with version, the authority's AID and
// the algorithms the card names.
Bytes PivApplet::selectResponse() const {
    Bytes authority;
    appendTlv(authority, 0x4F, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08});
    Bytes algorithms;
    for (uint8_t alg : {cipher::kTripleDes, cipher::kAes128, cipher::kAes192, cipher::kAes256})
        appendTlv(algorithms, 0x80, Bytes{alg});
    appendTlv(algorithms, 0x06, Bytes{0x00});
    Bytes body;
    appendTlv(body, 0x4F, Bytes{0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
    appendTlv(body, 0x79, authority);
    appendTlv(body, 0xAC, algorithms);
    Bytes out;
    appendTlv(out, 0x61, body);
    return out;
}

Bytes PivApplet::process(const CommandApdu& cmd) {
    if (cmd.cla != 0x00) return swOnly(sw::kClaNotSupported);
    switch (cmd.ins) {
    case 0x20: return verify(cmd);
    case 0x87: return generalAuthenticate(cmd);
    case 0xEF: return challengeResponse(cmd);
    case 0xEE: return endManagement();
    case 0xFB: return reset(cmd);
    case 0xDB: return putData(cmd);
    case 0xCB: return getData(cmd);
    }
    return swOnly(sw::kInsNotSupported);
}

// VERIFY of the PIN (80) or, for the reset, of the PUK (81). Without data it
// tells the status; P1 FF drops the verified state.
Bytes PivApplet::verify(const CommandApdu& cmd) {
    PinCounter* pin = cmd.p2 == kPinRef ? &pin_ : cmd.p2 == kPukRef ? &puk_ : nullptr;
    if (!pin) return swOnly(kReferenceNotFound);
    if (cmd.p1 == 0xFF) {
        if (!cmd.data.empty()) return swOnly(sw::kWrongLength);
        pin->clearVerified();
        return swOnly(sw::kOk);
    }
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (cmd.data.empty()) {
        if (pin->blocked()) return swOnly(kBlocked);
        return swOnly(pin->verified() ? sw::kOk : uint16_t(0x63C0 | pin->remaining()));
    }
    if (cmd.data.size() != kPinBlock) return swOnly(kWrongData);
    switch (pin->verify(cmd.data)) {
    case PinCounter::Outcome::Verified: return swOnly(sw::kOk);
    case PinCounter::Outcome::Wrong: return swOnly(uint16_t(0x63C0 | pin->remaining()));
    case PinCounter::Outcome::Blocked: break;
    }
    return swOnly(kBlocked);
}

// GENERAL AUTHENTICATE with the management key in one of its three forms:
// 81 empty asks for a challenge, 82 answers it; 80 empty asks for a witness,
// 80 with the decrypted witness and 81 with a host challenge completes a
// mutual authentication. A new request drops what was pending.
Bytes PivApplet::generalAuthenticate(const CommandApdu& cmd) {
    if (cmd.p2 != kManagementKeyRef) return swOnly(kReferenceNotFound);
    const uint8_t alg = cmd.p1 == 0x00 ? cipher::kTripleDes : cmd.p1;  // 00: 3DES of older hosts
    if (alg != key_.algorithm) return swOnly(sw::kIncorrectP1P2);

    auto outer = parseTlvs(cmd.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) return swOnly(kWrongData);
    auto inner = parseTlvs((*outer)[0].value);
    if (!inner) return swOnly(kWrongData);
    bool repeated = false;
    const Bytes* witness = findOnce(*inner, 0x80, &repeated);
    const Bytes* challenge = findOnce(*inner, 0x81, &repeated);
    const Bytes* response = findOnce(*inner, 0x82, &repeated);
    if (repeated) return swOnly(kWrongData);

    if (witness && witness->empty() && !challenge && !response) return issue(Pending::Witness, 0x80);
    if (challenge && challenge->empty() && !witness && !response) return issue(Pending::Challenge, 0x81);
    if (response && !witness && !challenge) return respondToChallenge(*response);
    if (witness && challenge && !response) return answerWitness(*witness, *challenge);
    pending_ = Pending::None;
    return swOnly(kWrongData);
}

// A fresh random block: a challenge goes out in clear, a witness encrypted.
Bytes PivApplet::issue(Pending kind, uint8_t replyTag) {
    managementVerified_ = false;
    pending_ = Pending::None;
    auto block = crypto::random(cipher::blockSize(key_.algorithm));
    if (!block) return swOnly(sw::kConditionsNotSatisfied);
    Bytes sent = *block;
    if (kind == Pending::Witness) {
        auto encrypted = cipher::encryptBlock(key_.algorithm, key_.key, *block);
        if (!encrypted) return swOnly(sw::kConditionsNotSatisfied);
        sent = *encrypted;
    }
    pending_ = kind;
    pendingBlock_ = *block;
    Bytes inner;
    appendTlv(inner, replyTag, sent);
    Bytes out;
    appendTlv(out, 0x7C, inner);
    return withSw(out, sw::kOk);
}

Bytes PivApplet::respondToChallenge(const Bytes& response) {
    const bool expected = pending_ == Pending::Challenge;
    pending_ = Pending::None;
    auto want = cipher::encryptBlock(key_.algorithm, key_.key, pendingBlock_);
    managementVerified_ = expected && want && crypto::equal(response, *want);
    return swOnly(managementVerified_ ? sw::kOk : kSecurityNotSatisfied);
}

Bytes PivApplet::answerWitness(const Bytes& witness, const Bytes& challenge) {
    const bool expected = pending_ == Pending::Witness;
    pending_ = Pending::None;
    managementVerified_ = false;
    if (challenge.size() != cipher::blockSize(key_.algorithm)) return swOnly(kWrongData);
    if (!expected || !crypto::equal(witness, pendingBlock_)) return swOnly(kSecurityNotSatisfied);
    auto answer = cipher::encryptBlock(key_.algorithm, key_.key, challenge);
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
    return respondToChallenge(cmd.data);
}

// 00 EE 00 00: ends the management session that the reset opened.
Bytes PivApplet::endManagement() {
    if (!managementVerified_) return swOnly(kSecurityNotSatisfied);
    managementVerified_ = false;
    return swOnly(sw::kOk);
}

// RESET needs the management key's authority, or, for a holder who has lost
// that key, both the PIN and the PUK blocked.
Bytes PivApplet::reset(const CommandApdu& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return swOnly(sw::kIncorrectP1P2);
    const bool bothBlocked = pin_.blocked() && puk_.blocked();
    if (!managementVerified_ && !bothBlocked) return swOnly(sw::kConditionsNotSatisfied);
    factoryReset();
    return swOnly(sw::kOk);
}

void PivApplet::factoryReset() {
    pin_.reset();
    puk_.reset();
    key_ = factoryKey_;
    managementVerified_ = false;
    pending_ = Pending::None;
    objects_.clear();
}

// PUT DATA 3F FF: 5C object id, 53 content; needs the management key.
Bytes PivApplet::putData(const CommandApdu& cmd) {
    if (!dataObjectAddress(cmd)) return swOnly(sw::kIncorrectP1P2);
    if (!managementVerified_) return swOnly(kSecurityNotSatisfied);
    auto tlvs = parseTlvs(cmd.data);
    if (!tlvs || tlvs->size() != 2 || (*tlvs)[0].tag != 0x5C || (*tlvs)[1].tag != 0x53 ||
        !validObjectId((*tlvs)[0].value))
        return swOnly(kWrongData);
    const Bytes& id = (*tlvs)[0].value;
    Bytes& content = (*tlvs)[1].value;
    if (content.size() > kMaxObjectSize) return swOnly(kNoSpace);
    if (!objects_.count(id) && objects_.size() >= kMaxObjects) return swOnly(kNoSpace);
    objects_[id] = std::move(content);
    return swOnly(sw::kOk);
}

// GET DATA 3F FF: 5C object id; the content comes back in its 53 TLV.
Bytes PivApplet::getData(const CommandApdu& cmd) {
    if (!dataObjectAddress(cmd)) return swOnly(sw::kIncorrectP1P2);
    auto tlvs = parseTlvs(cmd.data);
    if (!tlvs || tlvs->size() != 1 || (*tlvs)[0].tag != 0x5C || !validObjectId((*tlvs)[0].value))
        return swOnly(kWrongData);
    auto it = objects_.find((*tlvs)[0].value);
    if (it == objects_.end()) return swOnly(sw::kFileNotFound);
    Bytes out;
    appendTlv(out, 0x53, it->second);
    return withSw(out, sw::kOk);
}

}  // namespace simkey
