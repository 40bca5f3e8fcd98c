// authenticatorMakeCredential, authenticatorGetAssertion, authenticatorGetNextAssertion.
#include <algorithm>

#include "Authenticator.h"
#include "CtapConstants.h"

namespace simkey {

using namespace ctap;

namespace {

// First byte of the ids wrapKey makes. unwrapKey refuses any other first byte, so changing this
// makes ids already handed out unusable.
constexpr uint8_t kCredentialIdVersion = 0x01;
// In bytes and inclusive: an id of 64 bytes passes, one of 65 gives kErrInvalidLength.
constexpr size_t kUserIdMax = 64;

// An empty optional means the platform did not send the option, which differs from false:
// getAssertion refuses rk even when it is false, and treats a missing up as true.
struct Options {
    std::optional<bool> rk, up, uv;
};

// Reads the options map; false when a value has the wrong type.
bool readOptions(const CborValue* m, Options& o, uint8_t& status) {
    if (!m) return true;
    if (!m->isMap()) {
        status = kErrCborUnexpectedType;
        return false;
    }
    for (const auto& e : m->entries()) {
        // Keys that are not text or not known are skipped, so {"foo": 1} passes while {"rk": 1}
        // fails on its type.
        if (!e.first.isText()) continue;
        std::optional<bool>* slot = nullptr;
        if (e.first.asText() == "rk") slot = &o.rk;
        if (e.first.asText() == "up") slot = &o.up;
        if (e.first.asText() == "uv") slot = &o.uv;
        if (!slot) continue;
        if (!e.second.isBool()) {
            status = kErrCborUnexpectedType;
            return false;
        }
        *slot = e.second.asBool();
    }
    return true;
}

// Builds the start of authenticatorData: 32 bytes of hash, 1 of flags and 4 of counter, 37 in all.
// makeCredential appends the attested credential data to it.
Bytes authData(const Bytes& rpIdHash, uint8_t flags, uint32_t signCount) {
    Bytes ad = rpIdHash;
    ad.push_back(flags);
    appendU32(ad, signCount);
    return ad;
}

CborValue descriptor(const Bytes& id) {
    CborValue d = CborValue::map();
    d.set("id", CborValue::bytes(id));
    d.set("type", CborValue::text("public-key"));
    return d;
}

// A descriptor from an allow or exclude list: {"id": bytes, "type": text}.
bool descriptorId(const CborValue& d, Bytes& id, uint8_t& status) {
    const CborValue* i = d.find(std::string("id"));
    const CborValue* t = d.find(std::string("type"));
    if (!d.isMap() || !i || !t) {
        status = d.isMap() ? kErrMissingParameter : kErrCborUnexpectedType;
        return false;
    }
    if (!i->isBytes() || !t->isText()) {
        status = kErrCborUnexpectedType;
        return false;
    }
    // Written only on success, just as status is written only on failure.
    id = i->asBytes();
    return true;
}

}  // namespace

// The credential id is the private key itself, sealed under the master key, so a non-resident
// credential needs no storage here. The rpIdHash goes in as associated data, which ties the id to
// one relying party. Layout: version (1), IV (12), sealed scalar (32), tag (16), 61 bytes
// together.
std::optional<Bytes> Authenticator::wrapKey(const crypto::EcKey& key, const Bytes& rpIdHash) {
    // GCM needs a new IV for each seal under the same key; a repeated one would expose the
    // relation between two scalars and weaken the tag.
    auto iv = crypto::random(12);
    if (!iv) return std::nullopt;
    Bytes scalar = key.privateScalar();
    auto sealed = crypto::aes256GcmSeal(state_.masterKey, *iv, rpIdHash, scalar);
    // Done before the result is tested, so the plain scalar is cleared on the failure path too.
    wipe(scalar);
    if (!sealed) return std::nullopt;
    Bytes id{kCredentialIdVersion};
    append(id, *iv);
    append(id, *sealed);
    return id;
}

// Reverses wrapKey. An empty result means the id does not belong to this key and relying party:
// wrong length or version, altered bytes, another rpIdHash or another master key all end here.
// Callers use that as their ownership test.
std::optional<crypto::EcKey> Authenticator::unwrapKey(const Bytes& credentialId, const Bytes& rpIdHash) {
    // The length test runs first, which keeps the index and the fixed offsets below in range: byte
    // 0 is the version, 1 to 12 the IV, 13 to 60 the sealed scalar and tag.
    if (credentialId.size() != 1 + 12 + 32 + 16 || credentialId[0] != kCredentialIdVersion) return std::nullopt;
    Bytes iv(credentialId.begin() + 1, credentialId.begin() + 13);
    Bytes sealed(credentialId.begin() + 13, credentialId.end());
    auto scalar = crypto::aes256GcmOpen(state_.masterKey, iv, rpIdHash, sealed);
    if (!scalar) return std::nullopt;
    auto key = crypto::EcKey::fromPrivate(*scalar);
    wipe(*scalar);
    return key;
}

// A zero-length pinUvAuthParam asks the key to show itself: touch, then tell
// whether a PIN is set.
uint8_t Authenticator::emptyPinAuth(const CtapRequestContext& ctx) {
    // No path returns kOk, so callers hand the result straight to fail.
    if (uint8_t st = userPresence(ctx); st != kOk) return st;
    return state_.pinSet ? kErrPinInvalid : kErrPinNotSet;
}

// Checks run from cheap to costly: parameters, user verification, exclude list, free space, then
// touch. The key pair is made and signCount raised only after all of them pass.
Authenticator::Reply Authenticator::makeCredential(const CborValue& params, const CtapRequestContext& ctx) {
    const CborValue* cdh = params.find(1);
    const CborValue* rp = params.find(2);
    const CborValue* user = params.find(3);
    const CborValue* algs = params.find(4);
    const CborValue* exclude = params.find(5);
    const CborValue* auth = params.find(8);
    const CborValue* protocol = params.find(9);
    if (!cdh || !rp || !user || !algs) return fail(kErrMissingParameter);
    if (!cdh->isBytes() || !rp->isMap() || !user->isMap() || !algs->isArray() || (exclude && !exclude->isArray()) ||
        (auth && !auth->isBytes()))
        return fail(kErrCborUnexpectedType);
    const CborValue* rpIdV = rp->find(std::string("id"));
    const CborValue* userIdV = user->find(std::string("id"));
    if (!rpIdV || !userIdV) return fail(kErrMissingParameter);
    if (!rpIdV->isText() || !userIdV->isBytes()) return fail(kErrCborUnexpectedType);
    if (userIdV->asBytes().size() > kUserIdMax) return fail(kErrInvalidLength);
    // Answered before algorithms and options are looked at, but after the required parameters have
    // been checked.
    if (auth && auth->asBytes().empty()) return fail(emptyPinAuth(ctx));

    bool es256 = false;
    // The walk goes on after a match, so a malformed later entry still fails the request.
    // Well-formed entries of other kinds are passed over: [-257, -7] is accepted, [-257] alone is
    // unsupported.
    for (const auto& p : algs->items()) {
        const CborValue* alg = p.find(std::string("alg"));
        const CborValue* type = p.find(std::string("type"));
        if (!p.isMap() || !alg || !type || !alg->isInteger() || !type->isText()) return fail(kErrCborUnexpectedType);
        if (type->asText() == "public-key" && alg->asInt() == kCoseEs256) es256 = true;
    }
    if (!es256) return fail(kErrUnsupportedAlgorithm);

    Options opt;
    uint8_t st = kOk;
    if (!readOptions(params.find(7), opt, st)) return fail(st);
    // Registration needs a touch in every case, so up may be absent or true but not false.
    if (opt.up && !*opt.up) return fail(kErrInvalidOption);
    const bool rk = opt.rk.value_or(false);
    const std::string rpId = rpIdV->asText();

    bool uv = false;
    // A token takes precedence: when one is sent, the uv option is not consulted and no finger is
    // asked for.
    if (auth) {
        st = verifyToken(protocol, auth, cdh->asBytes(), kPermMakeCredential, false, &rpId);
        if (st != kOk) return fail(st);
        uv = true;
    } else if (opt.uv.value_or(false)) {
        if (!hasUv()) return fail(kErrInvalidOption);
        if (state_.uvRetries == 0) return fail(kErrUvBlocked);
        WaitOutcome w = presence_.waitFinger(ctx.cancel, cfg_.userActionTimeoutMs);
        if (w == WaitOutcome::Cancelled) return fail(kErrKeepaliveCancel);
        if (w == WaitOutcome::TimedOut) return fail(kErrUserActionTimeout);
        // Cancel and timeout have returned by now, so they cost no retry. With 3 retries left a
        // mismatch leaves 2 and gives kErrUvInvalid; with 1 left it reaches 0 and gives
        // kErrUvBlocked.
        if (w != WaitOutcome::FingerMatched) {
            state_.uvRetries = uint8_t(state_.uvRetries - 1);
            changed();
            return fail(state_.uvRetries == 0 ? kErrUvBlocked : kErrUvInvalid);
        }
        state_.uvRetries = uint8_t(cfg_.maxUvRetries);
        uv = true;
    } else if (state_.pinSet || hasUv() || state_.alwaysUv) {
        // With a PIN or built-in verification available the platform must fetch a token first. If
        // only alwaysUv is set there is no means to verify yet, so the answer is that a PIN is
        // missing.
        return fail(state_.pinSet || hasUv() ? kErrPuatRequired : kErrPinNotSet);
    }

    const Bytes rpIdHash = crypto::sha256(reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size());
    if (exclude) {
        for (const auto& d : exclude->items()) {
            Bytes id;
            if (!descriptorId(d, id, st)) return fail(st);
            // Resident ids are made by wrapKey as well, so this one test covers both kinds without
            // searching the store.
            if (unwrapKey(id, rpIdHash)) {
                st = userPresence(ctx);
                // The touch comes before the answer, so a site cannot learn silently that this key
                // is registered. Apart from a cancel, the outcome of the touch does not change the
                // reply.
                return fail(st == kErrKeepaliveCancel ? st : uint8_t(kErrCredentialExcluded));
            }
        }
    }

    const Bytes& userId = userIdV->asBytes();
    // An account is the pair of rpId and user id. Registering it again as resident overwrites its
    // slot, so a full store still accepts a known account but refuses a new one.
    auto existing = std::find_if(state_.credentials.begin(), state_.credentials.end(),
                                 [&](const ResidentCredential& c) { return c.rpId == rpId && c.userId == userId; });
    if (rk && existing == state_.credentials.end() && state_.credentials.size() >= cfg_.maxResidentCredentials)
        return fail(kErrKeyStoreFull);

    if ((st = userPresence(ctx)) != kOk) return fail(st);

    auto key = crypto::EcKey::generate();
    std::optional<Bytes> credId = key ? wrapKey(*key, rpIdHash) : std::nullopt;
    // credId is also empty when key generation failed, so this covers both steps.
    if (!credId) return fail(kErrOther);

    if (rk) {
        ResidentCredential c;
        c.credentialId = *credId;
        c.rpId = rpId;
        // These fields are for display only: a missing or wrongly typed one becomes an empty
        // string instead of failing the request.
        auto text = [](const CborValue* m, const char* k) {
            const CborValue* v = m->find(std::string(k));
            return v && v->isText() ? v->asText() : std::string();
        };
        c.rpName = text(rp, "name");
        c.userId = userId;
        c.userName = text(user, "name");
        c.displayName = text(user, "displayName");
        c.icon = text(user, "icon");
        c.publicX = key->publicX();
        c.publicY = key->publicY();
        if (existing != state_.credentials.end())
            *existing = c;
        else
            state_.credentials.push_back(c);
    }
    // One counter serves all credentials. It is raised before authData is built so that the signed
    // value is the new one.
    ++state_.signCount;
    changed();

    // Gives 0x41 without user verification and 0x45 with it.
    uint8_t flags = kFlagUserPresent | kFlagAttestedData | (uv ? kFlagUserVerified : 0);
    Bytes ad = authData(rpIdHash, flags, state_.signCount);
    // Attested credential data in the order WebAuthn fixes: AAGUID, id length in two bytes (61
    // here), id, then the COSE public key.
    append(ad, cfg_.aaguid);
    appendU16(ad, uint16_t(credId->size()));
    append(ad, *credId);
    append(ad, cborEncode(ctapcbor::coseKey(key->publicX(), key->publicY(), kCoseEs256)));

    Bytes signedData = ad;
    append(signedData, cdh->asBytes());
    // The new credential signs its own attestation over authenticator data followed by the client
    // data hash. This is packed self attestation, hence no certificate in the statement.
    auto sig = key->signSha256(signedData);
    if (!sig) return fail(kErrOther);
    CborValue att = CborValue::map();
    att.set("alg", CborValue::integer(kCoseEs256));
    att.set("sig", CborValue::bytes(*sig));

    CborValue m = CborValue::map();
    m.set(1, CborValue::text("packed"));
    m.set(2, CborValue::bytes(ad));
    m.set(3, att);
    return ok(m);
}

Authenticator::Reply Authenticator::getAssertion(const CborValue& params, const CtapRequestContext& ctx) {
    const CborValue* rpIdV = params.find(1);
    const CborValue* cdh = params.find(2);
    const CborValue* allow = params.find(3);
    const CborValue* auth = params.find(6);
    const CborValue* protocol = params.find(7);
    if (!rpIdV || !cdh) return fail(kErrMissingParameter);
    if (!rpIdV->isText() || !cdh->isBytes() || (allow && !allow->isArray()) || (auth && !auth->isBytes()))
        return fail(kErrCborUnexpectedType);
    if (auth && auth->asBytes().empty()) return fail(emptyPinAuth(ctx));
    Options opt;
    uint8_t st = kOk;
    if (!readOptions(params.find(5), opt, st)) return fail(st);
    if (opt.rk) return fail(kErrUnsupportedOption);
    // Unlike makeCredential, this method does no finger check of its own, so a request for uv has
    // to bring a token.
    if (opt.uv.value_or(false) && !auth) return fail(kErrInvalidOption);
    const std::string rpId = rpIdV->asText();
    const bool up = opt.up.value_or(true);

    bool uv = false;
    if (auth) {
        st = verifyToken(protocol, auth, cdh->asBytes(), kPermGetAssertion, false, &rpId);
        if (st != kOk) return fail(st);
        // Without a token the request goes on even if a PIN is set, unless alwaysUv forbids it;
        // the reply then lacks the user-verified flag.
        uv = true;
    } else if (state_.alwaysUv) {
        return fail(state_.pinSet || hasUv() ? kErrPuatRequired : kErrPinNotSet);
    }

    const Bytes rpIdHash = crypto::sha256(reinterpret_cast<const uint8_t*>(rpId.data()), rpId.size());
    // Holds what later replies need, because getNextAssertion receives no parameters.
    AssertionQueue q;
    q.clientDataHash = cdh->asBytes();
    q.rpId = rpId;
    q.flags = uint8_t((up ? kFlagUserPresent : 0) | (uv ? kFlagUserVerified : 0));

    Bytes chosenId;
    std::optional<crypto::EcKey> chosenKey;
    // An empty list counts as no list and leads to the search of resident credentials.
    if (allow && !allow->items().empty()) {
        for (const auto& d : allow->items()) {
            Bytes id;
            if (!descriptorId(d, id, st)) return fail(st);
            // The first id that unwraps wins. Later ones are no longer unwrapped, but their form
            // is still checked.
            if (!chosenKey && (chosenKey = unwrapKey(id, rpIdHash))) chosenId = id;
        }
    } else {
        // Runs from the last slot down, so later additions are offered first; matches in slots 0,
        // 1 and 2 are queued as 2, 1, 0.
        for (size_t i = state_.credentials.size(); i-- > 0;)
            if (state_.credentials[i].rpId == rpId) q.indexes.push_back(i);
    }
    if (!chosenKey && q.indexes.empty()) return fail(kErrNoCredentials);
    if (up && (st = userPresence(ctx)) != kOk) return fail(st);

    // SIZE_MAX stands for no slot in the store; this reply carries no user map.
    if (chosenKey) return assertionFor(SIZE_MAX, chosenId, *chosenKey, q, false, 1);
    const ResidentCredential& first = state_.credentials[q.indexes[0]];
    auto key = unwrapKey(first.credentialId, rpIdHash);
    if (!key) return fail(kErrOther);
    size_t total = q.indexes.size();
    // Entry 0 is answered right here, so getNextAssertion starts at entry 1.
    q.next = 1;
    Reply r = assertionFor(q.indexes[0], first.credentialId, *key, q, true, total);
    if (r.status == kOk && total > 1) assertions_ = q;
    return r;
}

Authenticator::Reply Authenticator::getNextAssertion() {
    // With indexes {4, 1}, getAssertion answers for 4, the next call for 1, and the one after that
    // fails here.
    if (!assertions_ || assertions_->next >= assertions_->indexes.size()) return fail(kErrNotAllowed);
    AssertionQueue& q = *assertions_;
    // Advances before the remaining steps, so an entry that fails is not tried again.
    size_t index = q.indexes[q.next++];
    if (index >= state_.credentials.size()) return fail(kErrNotAllowed);
    const ResidentCredential& c = state_.credentials[index];
    const Bytes rpIdHash = crypto::sha256(reinterpret_cast<const uint8_t*>(q.rpId.data()), q.rpId.size());
    auto key = unwrapKey(c.credentialId, rpIdHash);
    if (!key) return fail(kErrOther);
    return assertionFor(index, c.credentialId, *key, q, true, 0);
}

// Signs one assertion for both callers. A total above 1 adds the credential count, so it appears
// only in the first reply of a series; getNextAssertion passes 0.
Authenticator::Reply Authenticator::assertionFor(size_t index, const Bytes& credentialId, const crypto::EcKey& key,
                                                 AssertionQueue& q, bool withUser, size_t total) {
    ++state_.signCount;
    changed();
    const Bytes rpIdHash = crypto::sha256(reinterpret_cast<const uint8_t*>(q.rpId.data()), q.rpId.size());
    Bytes ad = authData(rpIdHash, q.flags, state_.signCount);
    Bytes signedData = ad;
    append(signedData, q.clientDataHash);
    auto sig = key.signSha256(signedData);
    if (!sig) return fail(kErrOther);
    CborValue m = CborValue::map();
    m.set(1, descriptor(credentialId));
    m.set(2, CborValue::bytes(ad));
    m.set(3, CborValue::bytes(*sig));
    if (withUser && index < state_.credentials.size()) {
        const ResidentCredential& c = state_.credentials[index];
        CborValue u = CborValue::map();
        u.set("id", CborValue::bytes(c.userId));
        // Names are personal data and are given out only after user verification; the user id is
        // sent regardless.
        if (q.flags & kFlagUserVerified) {
            if (!c.userName.empty()) u.set("name", CborValue::text(c.userName));
            if (!c.displayName.empty()) u.set("displayName", CborValue::text(c.displayName));
        }
        m.set(4, u);
    }
    if (total > 1) m.set(5, CborValue::uint(total));
    return ok(m);
}

}  // namespace simkey
