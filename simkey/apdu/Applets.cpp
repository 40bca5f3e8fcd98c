#include "Applets.h"

#include "../core/Cbor.h"

namespace simkey {

const Bytes& FidoApplet::aid() const {
    static const Bytes kAid{0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
    return kAid;
}

Bytes FidoApplet::selectResponse() const {
    static const char kVersion[] = "FIDO_2_0";
    return Bytes(kVersion, kVersion + sizeof kVersion - 1);
}

Bytes FidoApplet::process(const CommandApdu& cmd) {
    // NFCCTAP_MSG; P1 bit 7 only says the platform could use NFCCTAP_GETRESPONSE.
    if (cmd.cla == 0x80 && cmd.ins == 0x10) {
        if ((cmd.p1 & 0x7F) != 0 || cmd.p2 != 0) return swOnly(sw::kIncorrectP1P2);
        if (cmd.data.empty()) return swOnly(sw::kWrongLength);
        return withSw(ctap_(cmd.data), sw::kOk);
    }
    if (vendor_)
        if (auto reply = vendor_(cmd)) return *reply;
    return swOnly(sw::kInsNotSupported);
}

const Bytes& VendorApplet::aid() const {
    static const Bytes kAid{0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};
    return kAid;
}

Bytes VendorApplet::selectResponse() const { return {}; }

namespace {

// The biometric commands (40, and the key's own B0) and the clientPIN
// subcommands that go with them (06 the token by finger, 07 its retries)
// come through the tunnel only in the extended form.
bool tunnelsExtendedOnly(const Bytes& c) {
    if (c[0] == 0x40 || c[0] == 0xB0) return true;
    if (c[0] != 0x06) return false;
    CborDecodeResult d = cborDecode(c.data() + 1, c.size() - 1);
    const CborValue* sub = d.value ? d.value->find(2) : nullptr;
    return sub && sub->isUnsigned() && (sub->raw() == 0x06 || sub->raw() == 0x07);
}

}  // namespace

Bytes VendorApplet::process(const CommandApdu& cmd) {
    if (cmd.cla == 0x80 && cmd.ins == 0xC5 && cmd.p1 == 0x03 && cmd.p2 == 0x00) {
        if (cmd.data.empty()) return swOnly(sw::kWrongLength);
        if (!cmd.extended && tunnelsExtendedOnly(cmd.data)) return swOnly(sw::kWrongLength);
        return withSw(ctap_(cmd.data), sw::kOk);
    }
    if (vendor_)
        if (auto reply = vendor_(cmd)) return *reply;
    return swOnly(sw::kInsNotSupported);
}

}  // namespace simkey
