/*
 * Answers CTAP2 requests: process decodes the CBOR parameters, ends the enumerations that the
 * command does not continue and calls dispatch, whose reply becomes a status byte with an optional
 * CBOR body. state_ holds what survives a power cycle, while the key agreement key, the token, the
 * enrolment and the enumerations start again in powerUp. reset and selection ask for the person
 * through userPresence, and verifyToken checks a request against the current token.
 */
#include "Authenticator.h"

#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace ctapcbor {

CborValue coseKey(const Bytes& x, const Bytes& y, int64_t alg) {
    CborValue k = CborValue::map();
    k.set(1, CborValue::integer(2));     // kty EC2
    k.set(3, CborValue::integer(alg));   // alg
    k.set(-1, CborValue::integer(1));    // crv P-256
    k.set(-2, CborValue::bytes(x));
    k.set(-3, CborValue::bytes(y));
    return k;
}

// Encodes the decoded value again instead of copying the request's bytes. A missing key gives no
// bytes at all, which differs from the single byte A0 of an empty map.
Bytes encodeSubParams(const CborValue& params, int64_t key) {
    const CborValue* sub = params.find(key);
    return sub ? cborEncode(*sub) : Bytes{};
}

size_t utf8CodePoints(const Bytes& s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so C3 A9 counts as one code
    // point. Malformed UTF-8 is not detected.
    for (uint8_t b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace ctapcbor

Authenticator::Authenticator(const DeviceConfig& cfg, PersistentState& state, UserPresence& presence,
                             std::function<void()> stateChanged)
    : cfg_(cfg), state_(state), presence_(presence), stateChanged_(std::move(stateChanged)) {
    powerUp();
}

// Touches nothing in state_, so the PIN, its retry counters and the credentials stay. powerUpAt_
// opens the time window in which reset is accepted.
void Authenticator::powerUp() {
    regenerateKeyAgreement();
    invalidateToken();
    pinMismatches_ = 0;
    powerUpAt_ = std::chrono::steady_clock::now();
    enrollment_ = {};
    rpEnum_.reset();
    credEnum_.reset();
    assertions_.reset();
}

void Authenticator::regenerateKeyAgreement() { keyAgreement_ = crypto::EcKey::generate(); }

void Authenticator::invalidateToken() {
    // The old token's bytes are wiped first, since the assignment alone need not clear the memory
    // they were in.
    wipe(token_.token);
    token_ = PinToken{};
}

Bytes Authenticator::process(const Bytes& request, const CtapRequestContext& ctx) {
    if (request.empty()) return {kErrInvalidLength};
    uint8_t command = request[0];

    // Enumerations live only until a command other than their "next" arrives.
    bool credMgmt = command == kCredentialManagement || command == kCredentialManagementPreview;
    uint8_t sub = 0;
    CborValue params = CborValue::map();
    if (request.size() > 1) {
        auto decoded = cborDecode(request.data() + 1, request.size() - 1);
        // These early returns come before the enumeration resets, so a request with broken CBOR
        // does not end a running enumeration.
        if (!decoded.value) return {kErrInvalidCbor};
        if (!decoded.value->isMap()) return {kErrCborUnexpectedType};
        params = std::move(*decoded.value);
        if (const CborValue* s = params.find(1); s && s->isUnsigned()) sub = uint8_t(s->raw());
    }
    // Credential management subcommand 3 continues the RP list and 5 the credential list, so each
    // keeps only its own: subcommand 5 drops rpEnum_, and a different command drops both.
    if (!(credMgmt && sub == 3)) rpEnum_.reset();
    if (!(credMgmt && sub == 5)) credEnum_.reset();
    if (command != kGetNextAssertion) assertions_.reset();

    Reply r = dispatch(command, params, ctx);
    Bytes out{r.status};
    if (r.status == kOk && r.body) append(out, cborEncode(*r.body));
    return out;
}

Authenticator::Reply Authenticator::dispatch(uint8_t command, const CborValue& params, const CtapRequestContext& ctx) {
    // With fido21 off, the commands guarded by v21 answer kErrInvalidCommand just as unknown ones
    // do; the preview commands are dispatched either way.
    const bool v21 = state_.fido21;
    switch (command) {
    case kGetInfo: return getInfo();
    case kMakeCredential: return makeCredential(params, ctx);
    case kGetAssertion: return getAssertion(params, ctx);
    case kGetNextAssertion: return getNextAssertion();
    case kClientPin: return clientPin(params, ctx);
    case kReset: return reset(ctx);
    case kCredentialManagementPreview: return credentialManagement(params, true);
    case kBioEnrollmentPreview: return bioEnrollment(params, true, ctx);
    case kBioEnrollmentNoToken: return bioEnrollmentNoToken(params, ctx);
    case kCredentialManagement:
        if (v21) return credentialManagement(params, false);
        break;
    case kBioEnrollment:
        if (v21) return bioEnrollment(params, false, ctx);
        break;
    case kConfig:
        if (v21) return config(params);
        break;
    case kSelection:
        if (v21) return selection(ctx);
        break;
    default: break;
    }
    return fail(kErrInvalidCommand);
}

Authenticator::Reply Authenticator::getInfo() {
    const bool v21 = state_.fido21;
    CborValue versions = CborValue::array();
    versions.push(CborValue::text("FIDO_2_0"));
    versions.push(CborValue::text("FIDO_2_1_PRE"));
    if (v21) versions.push(CborValue::text("FIDO_2_1"));

    CborValue options = CborValue::map();
    options.set("rk", CborValue::boolean(true));
    options.set("up", CborValue::boolean(true));
    options.set("plat", CborValue::boolean(false));
    options.set("clientPin", CborValue::boolean(state_.pinSet));
    options.set("uv", CborValue::boolean(hasUv()));
    options.set("credentialMgmtPreview", CborValue::boolean(true));
    options.set("userVerificationMgmtPreview", CborValue::boolean(hasUv()));
    if (v21) {
        options.set("pinUvAuthToken", CborValue::boolean(true));
        options.set("credMgmt", CborValue::boolean(true));
        options.set("bioEnroll", CborValue::boolean(hasUv()));
        options.set("authnrCfg", CborValue::boolean(true));
        options.set("setMinPINLength", CborValue::boolean(true));
        options.set("alwaysUv", CborValue::boolean(state_.alwaysUv));
    }

    CborValue algorithm = CborValue::map();
    algorithm.set("alg", CborValue::integer(kCoseEs256));
    algorithm.set("type", CborValue::text("public-key"));

    CborValue info = CborValue::map();
    info.set(0x01, versions);
    info.set(0x03, CborValue::bytes(cfg_.aaguid));
    info.set(0x04, options);
    info.set(0x05, CborValue::uint(cfg_.maxMessageSize));
    info.set(0x06, CborValue::array({CborValue::uint(1)}));
    info.set(0x07, CborValue::uint(8));
    info.set(0x08, CborValue::uint(128));
    info.set(0x09, CborValue::array({CborValue::text("nfc"), CborValue::text("usb")}));
    info.set(0x0A, CborValue::array({algorithm}));
    if (v21) {
        info.set(0x0C, CborValue::boolean(state_.forcePinChange));
        info.set(0x0D, CborValue::uint(state_.minPinLength));
        info.set(0x0E, CborValue::uint(cfg_.firmwareVersion));
        // Free places for resident credentials: with a limit of 100 and 3 stored this is 97. The
        // stored count has to stay within the limit for the subtraction to hold.
        info.set(0x14, CborValue::uint(cfg_.maxResidentCredentials - state_.credentials.size()));
    }
    return ok(info);
}

uint8_t Authenticator::userPresence(const CtapRequestContext& ctx) {
    if (ctx.presenceImplied) return kOk;
    // waitTouch turns both finger events into Touched, so a finger that does not match still
    // proves presence.
    switch (presence_.waitTouch(ctx.cancel, cfg_.userActionTimeoutMs)) {
    case WaitOutcome::Touched:
    case WaitOutcome::FingerMatched:
    case WaitOutcome::FingerMismatched: return kOk;
    case WaitOutcome::Denied: return kErrOperationDenied;
    case WaitOutcome::Cancelled: return kErrKeepaliveCancel;
    case WaitOutcome::TimedOut: return kErrUserActionTimeout;
    }
    return kErrOther;
}

Authenticator::Reply Authenticator::reset(const CtapRequestContext& ctx) {
    auto sinceUp = std::chrono::steady_clock::now() - powerUpAt_;
    if (sinceUp > std::chrono::milliseconds(cfg_.resetWindowMs)) return fail(kErrNotAllowed);
    if (uint8_t st = userPresence(ctx); st != kOk) return fail(st);
    // The new state is made before the old key is wiped, so a failing random generator leaves
    // everything unchanged.
    auto fresh = factoryState(cfg_);
    if (!fresh) return fail(kErrOther);
    fresh->fido21 = state_.fido21;  // a property of the device, not of the FIDO data
    fresh->appletSwitches = state_.appletSwitches;  // the card side's, not the FIDO data
    wipe(state_.masterKey);
    state_ = std::move(*fresh);
    invalidateToken();
    regenerateKeyAgreement();
    pinMismatches_ = 0;
    enrollment_ = {};
    changed();
    return ok();
}

Authenticator::Reply Authenticator::selection(const CtapRequestContext& ctx) {
    uint8_t st = userPresence(ctx);
    return st == kOk ? ok() : fail(st);
}

uint8_t Authenticator::verifyToken(const CborValue* protocol, const CborValue* param, const Bytes& message,
                                   uint8_t permission, bool preview, const std::string* rpId) {
    // The order fixes which error the host sees: with both fields absent it is kErrPuatRequired,
    // not kErrMissingParameter.
    if (!param) return kErrPuatRequired;
    if (!protocol) return kErrMissingParameter;
    if (!protocol->isUnsigned() || !param->isBytes()) return kErrCborUnexpectedType;
    if (protocol->raw() != 1) return kErrInvalidParameter;
    if (!token_.valid || param->asBytes().size() != 16) return kErrPinAuthInvalid;
    Bytes mac = crypto::hmacSha256(token_.token, message);
    // Protocol 1 carries only the first 16 of the 32 HMAC bytes, so the rest is cut off before
    // comparing.
    mac.resize(16);
    if (!crypto::equal(mac, param->asBytes())) return kErrPinAuthInvalid;
    // A legacy token passes for a preview command even without the permission bit; otherwise the
    // token must share a bit with permission.
    bool permitted = (token_.permissions & permission) != 0 || (preview && token_.legacy);
    if (!permitted) return kErrPinAuthInvalid;
    // The first accepted use with an RP binds the token to it: after example.com, a request for
    // example.org fails. This follows the MAC and permission checks, so a refused request binds
    // nothing. A null rpId skips the step.
    if (rpId) {
        if (token_.rpId && *token_.rpId != *rpId) return kErrPinAuthInvalid;
        if (!token_.rpId) token_.rpId = *rpId;
    }
    return kOk;
}

}  // namespace simkey
