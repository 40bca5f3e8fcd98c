/*
 * Converts an OtpState to a CBOR map and back, for the state file. Writing stores the fields under
 * text keys; reading looks up the same keys through typed helpers that check the CBOR type before
 * they assign. One failed helper rejects the whole state, so a caller gets a complete OtpState or
 * nullopt. The key strings are all that ties the two directions together: a renamed key must
 * change on both sides.
 */
#include "OtpState.h"

namespace simkey {

namespace {

template <typename T>
bool readUint(const CborValue& m, const char* key, T& out) {
    const CborValue* v = m.find(std::string(key));
    // The bound is the largest value T can hold, so T must be unsigned. For uint8_t, ~T(0) is
    // promoted to the int -1 and cast back to 255; a stored 256 is then refused instead of being
    // cut down to 0.
    if (!v || !v->isUnsigned() || v->raw() > uint64_t(T(~T(0)))) return false;
    out = T(v->raw());
    return true;
}

bool readBool(const CborValue& m, const char* key, bool& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isBool()) return false;
    out = v->asBool();
    return true;
}

bool readBytes(const CborValue& m, const char* key, Bytes& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isBytes()) return false;
    out = v->asBytes();
    return true;
}

bool readText(const CborValue& m, const char* key, std::string& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isText()) return false;
    out = v->asText();
    return true;
}

CborValue accountToCbor(const OtpAccount& a) {
    CborValue m = CborValue::map();
    m.set("totp", CborValue::boolean(a.totp));
    m.set("sha256", CborValue::boolean(a.sha256));
    m.set("period", CborValue::uint(a.period));
    m.set("digits", CborValue::uint(a.digits));
    m.set("touch", CborValue::boolean(a.touch));
    m.set("issuer", CborValue::text(a.issuer));
    m.set("name", CborValue::text(a.name));
    m.set("secret", CborValue::bytes(a.secret));
    m.set("counter", CborValue::uint(a.counter));
    return m;
}

// The nine keys are all required. The || chain stops at the first bad one, and the half-filled
// account is dropped with the return.
std::optional<OtpAccount> accountFromCbor(const CborValue& m) {
    OtpAccount a;
    if (!readBool(m, "totp", a.totp) || !readBool(m, "sha256", a.sha256) || !readUint(m, "period", a.period) ||
        !readUint(m, "digits", a.digits) || !readBool(m, "touch", a.touch) || !readText(m, "issuer", a.issuer) ||
        !readText(m, "name", a.name) || !readBytes(m, "secret", a.secret) || !readUint(m, "counter", a.counter))
        return std::nullopt;
    return a;
}

}  // namespace

CborValue otpStateToCbor(const OtpState& s) {
    CborValue m = CborValue::map();
    CborValue accounts = CborValue::array();
    // Array order is vector order, and loading pushes in the same order, so accounts keep their
    // positions.
    for (const auto& a : s.accounts) accounts.push(accountToCbor(a));
    m.set("accounts", accounts);
    m.set("passwordSet", CborValue::boolean(s.passwordSet));
    m.set("passwordHash", CborValue::bytes(s.passwordHash));
    m.set("passwordLength", CborValue::uint(s.passwordLength));
    m.set("passwordTries", CborValue::uint(s.passwordTries));
    m.set("fingerprintProtect", CborValue::boolean(s.fingerprintProtect));
    m.set("deviceKey", CborValue::bytes(s.deviceKey));
    m.set("seed", CborValue::bytes(s.seed));
    m.set("seedFlags", CborValue::uint(s.seedFlags));
    m.set("seedCounter", CborValue::uint(s.seedCounter));
    m.set("interfacesOff", CborValue::uint(s.interfacesOff));
    m.set("autoEnterOff", CborValue::uint(s.autoEnterOff));
    m.set("keyboardItem04", CborValue::uint(s.keyboardItem04));
    m.set("numericKeypad", CborValue::uint(s.numericKeypad));
    m.set("fingerprintVerify", CborValue::boolean(s.fingerprintVerify));
    return m;
}

std::optional<OtpState> otpStateFromCbor(const CborValue* v) {
    OtpState s;
    // No entry is a success with the defaults, unlike the nullopt given for a malformed one.
    if (!v) return s;
    const CborValue& m = *v;
    const CborValue* accounts = m.find(std::string("accounts"));
    // Keys in this chain are mandatory. A new field added here would make existing state files
    // fail to load; give it the optional form used for fingerprintVerify below.
    if (!m.isMap() || !accounts || !accounts->isArray() || !readBool(m, "passwordSet", s.passwordSet) ||
        !readBytes(m, "passwordHash", s.passwordHash) || !readUint(m, "passwordLength", s.passwordLength) ||
        !readUint(m, "passwordTries", s.passwordTries) || !readBool(m, "fingerprintProtect", s.fingerprintProtect) ||
        !readBytes(m, "deviceKey", s.deviceKey) || !readBytes(m, "seed", s.seed) ||
        !readUint(m, "seedFlags", s.seedFlags) || !readUint(m, "seedCounter", s.seedCounter) ||
        !readUint(m, "interfacesOff", s.interfacesOff) || !readUint(m, "autoEnterOff", s.autoEnterOff) ||
        !readUint(m, "keyboardItem04", s.keyboardItem04) || !readUint(m, "numericKeypad", s.numericKeypad))
        return std::nullopt;
    // Written by later builds only: a state file without it has the setting off.
    if (m.find(std::string("fingerprintVerify")) && !readBool(m, "fingerprintVerify", s.fingerprintVerify))
        return std::nullopt;
    // 32 bytes is the size of a SHA-256 digest. The length matters only while a password is set,
    // so the empty default hash loads.
    if (s.passwordSet && s.passwordHash.size() != 32) return std::nullopt;
    for (const auto& item : accounts->items()) {
        auto a = accountFromCbor(item);
        // One malformed account fails the whole load rather than vanishing from the list.
        if (!a) return std::nullopt;
        s.accounts.push_back(std::move(*a));
    }
    return s;
}

}  // namespace simkey
