// authenticatorClientPIN with PIN/UV auth protocol one.
#include "Authenticator.h"
#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace {
// One AES block of zeros, the fixed IV of PIN protocol one. Each encryption and decryption in this
// file uses it, and the host must do the same.
const Bytes kZeroIv(16, 0);
}

// Checks the protocol and routes the subcommand. Retry counts and the key agreement key are given
// out without proof of the PIN. Subcommands 6, 7 and 9 exist only while state_.fido21 is on;
// otherwise they get the same answer as an unknown number.
Authenticator::Reply Authenticator::clientPin(const CborValue& params, const CtapRequestContext& ctx) {
    const CborValue* protocol = params.find(1);
    const CborValue* sub = params.find(2);
    if (!protocol || !sub) return fail(kErrMissingParameter);
    if (!protocol->isUnsigned() || !sub->isUnsigned()) return fail(kErrCborUnexpectedType);
    if (protocol->raw() != 1) return fail(kErrInvalidParameter);

    const bool v21 = state_.fido21;
    switch (sub->raw()) {
    case 0x01: {
        CborValue m = CborValue::map();
        m.set(3, CborValue::uint(state_.pinRetries));
        return ok(m);
    }
    case 0x02: return getKeyAgreement();
    case 0x03: return setPin(params);
    case 0x04: return changePin(params);
    case 0x05: return getPinToken(params, false);
    case 0x06:
        if (v21) return getUvToken(params, ctx);
        break;
    case 0x07:
        if (v21) {
            CborValue m = CborValue::map();
            m.set(5, CborValue::uint(state_.uvRetries));
            return ok(m);
        }
        break;
    case 0x09:
        if (v21) return getPinToken(params, true);
        break;
    default: break;
    }
    return fail(kErrInvalidSubcommand);
}

// Returns the public half of the current pair. The pair is replaced after each wrong PIN, so a
// host must fetch it again before it retries.
Authenticator::Reply Authenticator::getKeyAgreement() {
    if (!keyAgreement_) return fail(kErrOther);
    CborValue m = CborValue::map();
    m.set(1, ctapcbor::coseKey(keyAgreement_->publicX(), keyAgreement_->publicY(), kCoseEcdhEsHkdf256));
    return ok(m);
}

// The platform's COSE key (params key 3) and ECDH: SHA-256 of the shared x.
std::optional<Bytes> Authenticator::sharedSecret(const CborValue& params, uint8_t& status) {
    const CborValue* key = params.find(3);
    if (!key) {
        status = kErrMissingParameter;
        return std::nullopt;
    }
    const CborValue* kty = key->find(1);
    const CborValue* crv = key->find(-1);
    const CborValue* x = key->find(-2);
    const CborValue* y = key->find(-3);
    // In COSE terms kty 2 is an elliptic curve key with x and y, and crv 1 is P-256.
    if (!key->isMap() || !x || !y || !x->isBytes() || !y->isBytes() || !kty || !crv || kty->asInt() != 2 ||
        crv->asInt() != 1) {
        status = kErrInvalidParameter;
        return std::nullopt;
    }
    if (!keyAgreement_) {
        status = kErrOther;
        return std::nullopt;
    }
    // Agreement can fail on the coordinates the host sent, which is reported as a bad parameter
    // and costs no PIN retry.
    auto z = keyAgreement_->agree(x->asBytes(), y->asBytes());
    if (!z) {
        status = kErrInvalidParameter;
        return std::nullopt;
    }
    Bytes shared = crypto::sha256(*z);
    // The raw shared x is wiped once hashed. The returned secret belongs to the caller, who wipes
    // it after its last use.
    wipe(*z);
    return shared;
}

// Compares pinHashEnc with the stored PIN hash, applying the retry rules.
uint8_t Authenticator::checkPinHash(const Bytes& shared, const CborValue& params) {
    const CborValue* enc = params.find(6);
    if (!enc) return kErrMissingParameter;
    if (!enc->isBytes()) return kErrCborUnexpectedType;
    if (enc->asBytes().size() != 16) return kErrInvalidParameter;
    // A request that is malformed or can't be decrypted returns before the counter is touched, so
    // only a real comparison costs a retry.
    auto hash = crypto::aes256CbcDecrypt(shared, kZeroIv, enc->asBytes());
    if (!hash) return kErrInvalidParameter;

    // The retry is taken off before the comparison and given back on a match. Callers must have
    // refused a count of 0 already, or the subtraction would wrap to 255.
    state_.pinRetries = uint8_t(state_.pinRetries - 1);
    bool match = crypto::equal(*hash, state_.pinHash);
    wipe(*hash);
    if (!match) {
        // A fresh pair makes the secret just used worthless, so each new guess needs another
        // getKeyAgreement and ECDH.
        regenerateKeyAgreement();
        ++pinMismatches_;
        changed();
        // Running out of retries takes precedence over the limit of three misses in a row. With 8
        // retries at the start, the third straight miss leaves 5 and returns kErrPinAuthBlocked;
        // callers then refuse further tries while pinMismatches_ stays at 3.
        if (state_.pinRetries == 0) return kErrPinBlocked;
        if (pinMismatches_ >= 3) return kErrPinAuthBlocked;
        return kErrPinInvalid;
    }
    state_.pinRetries = uint8_t(cfg_.maxPinRetries);
    pinMismatches_ = 0;
    changed();
    return kOk;
}

// Decrypts newPinEnc and applies the PIN policy.
uint8_t Authenticator::checkNewPin(const Bytes& shared, const Bytes& newPinEnc, Bytes& pin) {
    // A new PIN always travels as 64 bytes, zero padded, so the ciphertext doesn't show its
    // length.
    if (newPinEnc.size() != 64) return kErrInvalidParameter;
    auto padded = crypto::aes256CbcDecrypt(shared, kZeroIv, newPinEnc);
    if (!padded) return kErrInvalidParameter;
    size_t len = 0;
    while (len < padded->size() && (*padded)[len] != 0) ++len;
    // A PIN must leave at least one zero byte of padding, and nothing after it.
    bool wellPadded = len < padded->size();
    // For 1234 len is 4, and bytes 4 to 63 must all be zero. With 64 non-zero bytes len is 64,
    // wellPadded is already false and the loop doesn't run.
    for (size_t i = len; i < padded->size(); ++i) wellPadded = wellPadded && (*padded)[i] == 0;
    pin.assign(padded->begin(), padded->begin() + long(len));
    wipe(*padded);
    // The upper limit counts bytes and the lower one code points: four two-byte letters take 8
    // bytes but count as 4 towards minPinLength. On failure pin is wiped, so the caller gets no
    // usable PIN.
    if (!wellPadded || len > 63 || ctapcbor::utf8CodePoints(pin) < state_.minPinLength) {
        wipe(pin);
        return kErrPinPolicyViolation;
    }
    return kOk;
}

// Sets the first PIN only; with one in place the host has to use changePin, which demands the old
// one. The MAC under the shared secret shows that newPinEnc arrived unaltered from the party that
// did the key agreement.
Authenticator::Reply Authenticator::setPin(const CborValue& params) {
    const CborValue* auth = params.find(4);
    const CborValue* newPinEnc = params.find(5);
    if (!params.find(3) || !auth || !newPinEnc) return fail(kErrMissingParameter);
    if (!auth->isBytes() || !newPinEnc->isBytes()) return fail(kErrCborUnexpectedType);
    if (state_.pinSet) return fail(kErrNotAllowed);
    uint8_t st = kOk;
    auto shared = sharedSecret(params, st);
    if (!shared) return fail(st);
    Bytes mac = crypto::hmacSha256(*shared, newPinEnc->asBytes());
    // Protocol one sends only the first 16 of the HMAC's 32 bytes.
    mac.resize(16);
    if (!crypto::equal(mac, auth->asBytes())) {
        wipe(*shared);
        return fail(kErrPinAuthInvalid);
    }
    Bytes pin;
    st = checkNewPin(*shared, newPinEnc->asBytes(), pin);
    wipe(*shared);
    if (st != kOk) return fail(st);
    // Only the left 16 bytes of SHA-256 of the PIN are kept, the same form the host sends
    // encrypted in pinHashEnc, so checkPinHash can compare them directly.
    state_.pinHash = crypto::sha256(pin);
    state_.pinHash.resize(16);
    // The length is saved because it can't be recovered from the hash, and config() needs it when
    // the minimum is raised.
    state_.pinCodePoints = uint32_t(ctapcbor::utf8CodePoints(pin));
    state_.pinSet = true;
    state_.pinRetries = uint8_t(cfg_.maxPinRetries);
    wipe(pin);
    changed();
    return ok();
}

// Replaces the PIN after proof of the old one. The MAC is checked before the PIN hash, so a
// damaged request costs no retry, and the new PIN is examined only once the old one has matched.
Authenticator::Reply Authenticator::changePin(const CborValue& params) {
    const CborValue* auth = params.find(4);
    const CborValue* newPinEnc = params.find(5);
    const CborValue* pinHashEnc = params.find(6);
    if (!params.find(3) || !auth || !newPinEnc || !pinHashEnc) return fail(kErrMissingParameter);
    if (!auth->isBytes() || !newPinEnc->isBytes() || !pinHashEnc->isBytes()) return fail(kErrCborUnexpectedType);
    if (!state_.pinSet) return fail(kErrPinNotSet);
    if (state_.pinRetries == 0) return fail(kErrPinBlocked);
    if (pinMismatches_ >= 3) return fail(kErrPinAuthBlocked);
    uint8_t st = kOk;
    auto shared = sharedSecret(params, st);
    if (!shared) return fail(st);
    // The MAC covers newPinEnc followed by pinHashEnc. Swapping the two would reject every correct
    // host.
    Bytes message = newPinEnc->asBytes();
    append(message, pinHashEnc->asBytes());
    Bytes mac = crypto::hmacSha256(*shared, message);
    mac.resize(16);
    if (!crypto::equal(mac, auth->asBytes())) {
        wipe(*shared);
        return fail(kErrPinAuthInvalid);
    }
    // A match restores the retry counters at once, and they stay restored even if the new PIN is
    // then refused.
    st = checkPinHash(*shared, params);
    Bytes pin;
    if (st == kOk) st = checkNewPin(*shared, newPinEnc->asBytes(), pin);
    wipe(*shared);
    if (st != kOk) return fail(st);
    Bytes newHash = crypto::sha256(pin);
    newHash.resize(16);
    // A forced change must bring a different PIN. In a voluntary change the same PIN is accepted.
    if (state_.forcePinChange && crypto::equal(newHash, state_.pinHash)) {
        wipe(pin);
        return fail(kErrPinPolicyViolation);
    }
    state_.pinHash = newHash;
    state_.pinCodePoints = uint32_t(ctapcbor::utf8CodePoints(pin));
    state_.forcePinChange = false;
    wipe(pin);
    // A token obtained with the old PIN must not outlive it.
    invalidateToken();
    changed();
    return ok();
}

// Serves two subcommands. The older one asks for no permissions: it gets makeCredential and
// getAssertion, no bound rpId and the legacy mark. The newer one names its permissions and may
// bind the token to an rpId.
Authenticator::Reply Authenticator::getPinToken(const CborValue& params, bool withPermissions) {
    if (!params.find(3) || !params.find(6)) return fail(kErrMissingParameter);
    uint8_t permissions = kPermMakeCredential | kPermGetAssertion;
    std::optional<std::string> rpId;
    if (withPermissions) {
        const CborValue* perm = params.find(9);
        const CborValue* rp = params.find(0x0A);
        if (!perm) return fail(kErrMissingParameter);
        if (!perm->isUnsigned() || (rp && !rp->isText())) return fail(kErrCborUnexpectedType);
        if (perm->raw() == 0 || perm->raw() > 0xFF) return fail(kErrInvalidParameter);
        permissions = uint8_t(perm->raw());
        // These two permissions act for one relying party, so they need an rpId; for other
        // permissions it is optional.
        if ((permissions & (kPermMakeCredential | kPermGetAssertion)) && !rp) return fail(kErrMissingParameter);
        if (permissions & kPermLargeBlobWrite) return fail(kErrUnauthorizedPermission);
        if (rp) rpId = rp->asText();
    }
    // These refusals come before any cryptography and use up no retry.
    if (!state_.pinSet) return fail(kErrPinNotSet);
    if (state_.pinRetries == 0) return fail(kErrPinBlocked);
    if (pinMismatches_ >= 3) return fail(kErrPinAuthBlocked);
    uint8_t st = kOk;
    auto shared = sharedSecret(params, st);
    if (!shared) return fail(st);
    st = checkPinHash(*shared, params);
    // The PIN was right, so the retries are already restored, but no token is given until
    // changePin has cleared the flag.
    if (st == kOk && state_.forcePinChange) st = kErrPinPolicyViolation;
    Reply r = st == kOk ? issueToken(*shared, permissions, !withPermissions, rpId) : fail(st);
    wipe(*shared);
    return r;
}

// Makes a new random token and returns it encrypted under the shared secret. There is a single
// token_, so issuing one ends the last, whichever host held it. The random bytes are drawn first,
// so if that fails the earlier token stays in force.
Authenticator::Reply Authenticator::issueToken(const Bytes& shared, uint8_t permissions, bool legacy,
                                               std::optional<std::string> rpId) {
    auto fresh = crypto::random(32);
    if (!fresh) return fail(kErrOther);
    invalidateToken();
    token_.valid = true;
    token_.token = *fresh;
    token_.permissions = permissions;
    token_.legacy = legacy;
    token_.rpId = std::move(rpId);
    auto enc = crypto::aes256CbcEncrypt(shared, kZeroIv, token_.token);
    wipe(*fresh);
    if (!enc) return fail(kErrOther);
    CborValue m = CborValue::map();
    m.set(2, CborValue::bytes(*enc));
    return ok(m);
}

// Gives the same kind of token as getPinToken with permissions, but the proof is a finger instead
// of the PIN. Parameters, retries and key agreement are settled before the wait, so the user isn't
// asked to touch for a request that would fail on them.
Authenticator::Reply Authenticator::getUvToken(const CborValue& params, const CtapRequestContext& ctx) {
    const CborValue* perm = params.find(9);
    const CborValue* rp = params.find(0x0A);
    if (!params.find(3) || !perm) return fail(kErrMissingParameter);
    if (!perm->isUnsigned() || (rp && !rp->isText())) return fail(kErrCborUnexpectedType);
    if (perm->raw() == 0 || perm->raw() > 0xFF) return fail(kErrInvalidParameter);
    uint8_t permissions = uint8_t(perm->raw());
    if ((permissions & (kPermMakeCredential | kPermGetAssertion)) && !rp) return fail(kErrMissingParameter);
    if (permissions & kPermLargeBlobWrite) return fail(kErrUnauthorizedPermission);
    if (!hasUv()) return fail(kErrNotAllowed);
    // Besides blocking, this keeps the decrement below from wrapping 0 to 255.
    if (state_.uvRetries == 0) return fail(kErrUvBlocked);
    uint8_t st = kOk;
    auto shared = sharedSecret(params, st);
    if (!shared) return fail(st);

    Reply r;
    switch (presence_.waitFinger(ctx.cancel, cfg_.userActionTimeoutMs, ctx.fingerWaitBlocks)) {
    case WaitOutcome::FingerMatched:
        state_.uvRetries = uint8_t(cfg_.maxUvRetries);
        changed();
        r = issueToken(*shared, permissions, false, rp ? std::optional<std::string>(rp->asText()) : std::nullopt);
        break;
    // Cancel, timeout and denial say nothing about the finger, so they leave uvRetries alone.
    case WaitOutcome::Cancelled: r = fail(kErrKeepaliveCancel); break;
    case WaitOutcome::TimedOut: r = fail(kErrUserActionTimeout); break;
    case WaitOutcome::Denied: r = fail(kErrOperationDenied); break;
    default:
        // A finger that doesn't match costs one retry. The miss that brings the count to 0 already
        // reports the block.
        state_.uvRetries = uint8_t(state_.uvRetries - 1);
        changed();
        r = fail(state_.uvRetries == 0 ? kErrUvBlocked : kErrUvInvalid);
        break;
    }
    wipe(*shared);
    return r;
}

}  // namespace simkey
