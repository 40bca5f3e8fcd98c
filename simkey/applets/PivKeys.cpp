// The asymmetric keys of the PIV slots.
#include "PivApplet.h"
#include "PivKey.h"
#include "PivStatus.h"
#include "Tlv.h"

namespace simkey {

using namespace pivsw;

namespace {

constexpr uint8_t kPolicyDefault = 0, kPolicyNever = 1, kPolicyOnce = 2, kPolicyAlways = 3;
constexpr uint8_t kOriginGenerated = 1, kOriginImported = 2;
const Bytes kExponent{0x01, 0x00, 0x01};

// What a PIN policy of 0 means in each slot.
uint8_t effectivePolicy(uint8_t ref, uint8_t policy) {
    // Only 0 depends on the slot: 0 in 9C means always, in 9E never and in 82 once. An explicit 2
    // in 9C stays once.
    if (policy != kPolicyDefault) return policy;
    if (ref == 0x9C) return kPolicyAlways;
    if (ref == 0x9E) return kPolicyNever;
    return kPolicyOnce;
}

// The optional AA (PIN policy) and B0 (biometric policy) of a template; false
// when one is malformed.
bool readPolicies(const std::vector<Tlv>& tlvs, PivKeySlot& key) {
    bool repeated = false;
    const Bytes* pin = findTlv(tlvs, 0xAA, &repeated);
    const Bytes* bio = findTlv(tlvs, 0xB0, &repeated);
    // A policy, when present, is exactly one byte, and a PIN policy above 3 is refused. The
    // biometric byte may have any value.
    if (repeated || (pin && (pin->size() != 1 || (*pin)[0] > kPolicyAlways)) || (bio && bio->size() != 1))
        return false;
    // The raw 0 is stored, not its meaning for the slot, so metadata can report what the host
    // chose.
    key.pinPolicy = pin ? (*pin)[0] : kPolicyDefault;
    key.bioPolicy = bio ? (*bio)[0] : 0;
    return true;
}

Bytes publicKeyReply(const piv::Key& key) {
    Bytes out;
    // For P-256 the template inside is 67 bytes: 86, the length 41 and the 65-byte point.
    appendTlv(out, 0x7F49, key.publicTemplate());
    return withSw(out, sw::kOk);
}

}  // namespace

bool PivApplet::pinPolicyAllows(uint8_t ref, const PivKeySlot& key) {
    switch (effectivePolicy(ref, key.pinPolicy)) {
    case kPolicyNever: return true;
    case kPolicyOnce: return pinVerified_;
    // Covers always and any value not listed above, so an unexpected stored policy gets the
    // strictest treatment. pinFresh_ is the part that keyOperation uses up.
    default: return pinVerified_ && pinFresh_;
    }
}

// GENERATE ASYMMETRIC KEY PAIR: AC with 80 algorithm, 81 exponent (empty or
// 65537), AA PIN policy and B0 biometric policy; the answer is 7F49.
Bytes PivApplet::generate(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00) return swOnly(sw::kIncorrectP1P2);
    if (!isKeySlot(cmd.p2)) return swOnly(kReferenceNotFound);
    if (!writeAllowed()) return swOnly(kSecurityNotSatisfied);
    auto outer = parseTlvs(cmd.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0xAC) return swOnly(kWrongData);
    auto inner = parseTlvs((*outer)[0].value);
    if (!inner) return swOnly(kWrongData);
    bool repeated = false;
    const Bytes* algId = findTlv(*inner, 0x80, &repeated);
    const Bytes* exponent = findTlv(*inner, 0x81, &repeated);
    if (repeated || !algId || algId->size() != 1) return swOnly(kWrongData);
    const piv::Algorithm* alg = piv::algorithm((*algId)[0]);
    if (!alg) return swOnly(kWrongData);
    // An absent or empty exponent is accepted for every algorithm; a stated one must be 01 00 01
    // and is refused for EC, which has none.
    if (exponent && !exponent->empty() && (!alg->rsa || *exponent != kExponent)) return swOnly(kWrongData);
    PivKeySlot slot;
    if (!readPolicies(*inner, slot)) return swOnly(kWrongData);

    // The slot map is touched only after generation succeeds, so a failure leaves an earlier key
    // of this slot in place.
    auto key = piv::Key::generate(*alg);
    if (!key) return swOnly(sw::kConditionsNotSatisfied);
    slot.algorithm = alg->id;
    slot.origin = kOriginGenerated;
    slot.privateKey = key->der();
    state_.keys[cmd.p2] = std::move(slot);
    changed();
    // slot has been moved into the state by now, so the reply is made from key.
    return publicKeyReply(*key);
}

// 00 FE alg slot: import (RSA 01-05 and 07, EC 06 and 07, then AA and B0);
// 00 FE 00 slot deletes the slot's key.
Bytes PivApplet::importOrDelete(const CommandApdu& cmd) {
    if (!isKeySlot(cmd.p2)) return swOnly(kReferenceNotFound);
    if (!writeAllowed()) return swOnly(kSecurityNotSatisfied);
    if (cmd.p1 == 0x00) {
        if (!cmd.data.empty()) return swOnly(kWrongData);
        // Deleting from an empty slot also succeeds, but the state counts as changed only when a
        // key was really there.
        if (state_.keys.erase(cmd.p2)) changed();
        return swOnly(sw::kOk);
    }
    const piv::Algorithm* alg = piv::algorithm(cmd.p1);
    if (!alg) return swOnly(sw::kIncorrectP1P2);
    auto tlvs = parseTlvs(cmd.data);
    if (!tlvs) return swOnly(kWrongData);
    bool repeated = false;
    // A missing part becomes empty bytes. The import functions refuse that by length for required
    // parts and accept it for 07, the optional modulus or point. Repeats are noted in the shared
    // flag and tested after the import.
    auto part = [&](uint32_t tag) {
        const Bytes* v = findTlv(*tlvs, tag, &repeated);
        return v ? *v : Bytes{};
    };
    // Tags are checked against the algorithm first, so an EC scalar in an RSA import, or the
    // reverse, is refused instead of ignored.
    for (const Tlv& t : *tlvs) {
        const bool known = t.tag == 0x07 || t.tag == 0xAA || t.tag == 0xB0 ||
                           (alg->rsa ? t.tag >= 0x01 && t.tag <= 0x05 : t.tag == 0x06);
        if (!known) return swOnly(kWrongData);
    }
    PivKeySlot slot;
    if (!readPolicies(*tlvs, slot)) return swOnly(kWrongData);
    std::optional<piv::Key> key;
    if (alg->rsa)
        key = piv::Key::importRsa(*alg, {part(0x01), part(0x02), part(0x03), part(0x04), part(0x05), part(0x07)});
    else
        key = piv::Key::importEc(*alg, part(0x06), part(0x07));
    // All checks end here; a refused import leaves the slot's present key untouched.
    if (repeated || !key) return swOnly(kWrongData);
    slot.algorithm = alg->id;
    slot.origin = kOriginImported;
    slot.privateKey = key->der();
    state_.keys[cmd.p2] = std::move(slot);
    changed();
    return swOnly(sw::kOk);
}

// GENERAL AUTHENTICATE on a slot's key: 7C with 82 empty and either 81 (RSA:
// a modulus-sized block; EC: a digest of the coordinate size, signed in DER)
// or 85 (an EC point for key agreement). The answer is 7C with 82.
Bytes PivApplet::keyOperation(const CommandApdu& cmd) {
    if (!isKeySlot(cmd.p2)) return swOnly(kReferenceNotFound);
    auto it = state_.keys.find(cmd.p2);
    if (it == state_.keys.end()) return swOnly(kReferenceNotFound);
    const PivKeySlot& slot = it->second;
    // The host must name the algorithm the stored key really has; the length checks below are
    // based on it.
    if (cmd.p1 != slot.algorithm) return swOnly(sw::kIncorrectP1P2);
    const piv::Algorithm* alg = piv::algorithm(slot.algorithm);

    auto outer = parseTlvs(cmd.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) return swOnly(kWrongData);
    auto inner = parseTlvs((*outer)[0].value);
    if (!inner) return swOnly(kWrongData);
    bool repeated = false;
    const Bytes* response = findTlv(*inner, 0x82, &repeated);
    const Bytes* challenge = findTlv(*inner, 0x81, &repeated);
    const Bytes* point = findTlv(*inner, 0x85, &repeated);
    // Comparing the two negations is true when 81 and 85 are both present or both absent; exactly
    // one must accompany the empty 82.
    if (repeated || inner->size() != 2 || !response || !response->empty() || !challenge == !point)
        return swOnly(kWrongData);
    // RSA takes only 81, for RSA 2048 with 256 bytes. For P-256 the digest must be 32 bytes or the
    // point 65; for P-384 the digest is 48 bytes or the point 97.
    if (alg->rsa ? !challenge || challenge->size() != alg->size
                 : challenge ? challenge->size() != alg->size : point->size() != 1 + 2 * alg->size)
        return swOnly(kWrongData);
    // Tested after the format, so a malformed command gets the wrong-data status whatever the PIN
    // state.
    if (!pinPolicyAllows(cmd.p2, slot)) return swOnly(kSecurityNotSatisfied);

    // The state keeps only DER, so an OpenSSL key is built for each operation and freed on return.
    auto key = piv::Key::fromDer(slot.privateKey);
    if (!key) return swOnly(sw::kConditionsNotSatisfied);
    std::optional<Bytes> result = alg->rsa ? key->rsaRaw(*challenge)
                                  : challenge ? key->ecdsa(*challenge)
                                              : key->ecdh(*point);
    // The lengths were right, so this covers values OpenSSL refuses, such as an RSA block not
    // below the modulus or a point off the curve.
    if (!result) return swOnly(kWrongData);
    // A successful operation uses up the PIN verification for an always key. The effective policy
    // is needed here because 9C may store 0.
    if (effectivePolicy(cmd.p2, slot.pinPolicy) == kPolicyAlways) pinFresh_ = false;
    Bytes inside;
    appendTlv(inside, 0x82, *result);
    Bytes out;
    appendTlv(out, 0x7C, inside);
    return withSw(out, sw::kOk);
}

// 01 algorithm, 02 PIN and biometric policy, 03 origin, 04 public key.
Bytes PivApplet::keyMetadata(uint8_t ref) {
    if (!isKeySlot(ref)) return swOnly(kReferenceNotFound);
    auto it = state_.keys.find(ref);
    // An empty slot answers file not found, while a reference that is no key slot answers
    // reference not found.
    if (it == state_.keys.end()) return swOnly(sw::kFileNotFound);
    auto key = piv::Key::fromDer(it->second.privateKey);
    if (!key) return swOnly(sw::kConditionsNotSatisfied);
    Bytes out;
    appendTlv(out, 0x01, Bytes{it->second.algorithm});
    appendTlv(out, 0x02, Bytes{it->second.pinPolicy, it->second.bioPolicy});
    appendTlv(out, 0x03, Bytes{it->second.origin});
    // The public key is not stored separately; it is taken from the decoded private key.
    appendTlv(out, 0x04, key->publicTemplate());
    return withSw(out, sw::kOk);
}

}  // namespace simkey
