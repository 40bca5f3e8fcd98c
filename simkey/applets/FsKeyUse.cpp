// The private-key operations of a container's keys; each needs a verified user.
#include "FsApplet.h"
#include "FsBody.h"

namespace simkey {

namespace {

// P1 02 the signature key, 12 the exchange key.
int specOf(uint8_t p1) { return p1 == 0x02 ? 0 : p1 == 0x12 ? 1 : -1; }

// The digest's value: leading zero bytes (the host's padding) off, so a
// short digest keeps its value on every curve.
Bytes digestValue(const Bytes& field) {
    size_t zeros = 0;
    while (zeros + 1 < field.size() && field[zeros] == 0) ++zeros;
    return Bytes(field.begin() + long(zeros), field.end());
}

// A coordinate at its wire length (P-521: two zero bytes first).
void appendWire(Bytes& out, const uint8_t* value, const fskey::Curve& curve) {
    out.insert(out.end(), curve.wire - curve.size, 0);
    out.insert(out.end(), value, value + curve.size);
}

}  // namespace

// Raw RSA with the container's key: signatures (input already formatted by
// the host) and decryption alike.
Bytes FsApplet::rsaPrivate(const CommandApdu& cmd) {
    const int spec = specOf(cmd.p1);
    if (spec < 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const Bytes input = body.rest();
    if (!body.good() || input.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto key = privateKey(*c, spec);
    if (!key || !key->isRsa()) return swOnly(fssw::kNotFound);
    if (input.size() != (key->bits() + 7) / 8) return swOnly(sw::kWrongLength);
    auto out = key->rsaRaw(input);
    if (!out) return swOnly(fssw::kWrongData);  // not below the modulus
    return withSw(std::move(*out), sw::kOk);
}

// Answer: uint32 bit length, r, s (each at the wire length).
Bytes FsApplet::eccSign(const CommandApdu& cmd) {
    const int spec = specOf(cmd.p1);
    if (spec < 0 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const Bytes digest = body.rest();
    if (!body.good() || digest.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto key = privateKey(*c, spec);
    const fskey::Curve* curve = key ? key->curve() : nullptr;
    if (!curve) return swOnly(fssw::kNotFound);
    if (digest.size() != curve->wire) return swOnly(sw::kWrongLength);
    auto rs = key->ecdsa(digestValue(digest));
    if (!rs) return swOnly(fssw::kConditions);
    Bytes reply;
    appendU32(reply, curve->bits);
    appendWire(reply, rs->data(), *curve);
    appendWire(reply, rs->data() + curve->size, *curve);
    return withSw(std::move(reply), sw::kOk);
}

// With the exchange key (P1 10): the shared point X || Y, at the wire length
// of the peer point.
Bytes FsApplet::ecdh(const CommandApdu& cmd) {
    if (cmd.p1 != 0x10 || cmd.p2 != 0) return swOnly(fssw::kBadP1P2);
    FsBody body(cmd.data);
    FsApplication* app = application(body.u16());
    const uint16_t cnt = body.u16();
    const Bytes point = body.rest();
    if (!body.good() || point.empty()) return swOnly(sw::kWrongLength);
    if (!app) return swOnly(fssw::kNotFound);
    FsContainer* c = container(*app, cnt);
    if (!c) return swOnly(fssw::kNoContainer);
    if (!userVerified(*app)) return swOnly(fssw::kSecurityStatus);
    auto key = privateKey(*c, 1);
    const fskey::Curve* curve = key ? key->curve() : nullptr;
    if (!curve) return swOnly(fssw::kNotFound);
    if (point.size() != 2 * curve->wire) return swOnly(sw::kWrongLength);
    const size_t lead = curve->wire - curve->size;
    const Bytes x(point.begin() + long(lead), point.begin() + long(curve->wire));
    const Bytes y(point.begin() + long(curve->wire + lead), point.end());
    auto shared = key->ecdhPoint(x, y);
    if (!shared) return swOnly(fssw::kWrongData);
    Bytes reply;
    appendWire(reply, shared->data(), *curve);
    appendWire(reply, shared->data() + curve->size, *curve);
    wipe(*shared);
    return withSw(std::move(reply), sw::kOk);
}

}  // namespace simkey
