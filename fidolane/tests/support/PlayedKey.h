// A key played by a function of each request, as the request-byte tables use
// it: every command gets a short, well-formed reply so that each operation of
// every device kind runs to its end. The fuzzers' seeds are recorded from it.
#pragma once
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "fidolane_abi.h"
#include "support/ScriptedDriver.h"

namespace played {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped first, so they may stand anywhere: "001E 06" gives 00 1E 06. An odd last
// digit is ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char ch : text)
        if (ch != ' ') digits.push_back(ch);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const Bytes kOk = {0x90, 0x00};

// Transmit in the base class calls key, which leads here to Answer. That strips any HID framing
// and passes the request to Ctap or Vendor, whose replies are wrapped again on the way back.
class PlayedKey : public ScriptedKeyDriver {
public:
    explicit PlayedKey(KyDevKind kind) : kind_(kind)
    {
        // The function holds this object's address, so it must not outlive the object or be used
        // from a copy of it.
        key = [this](const Bytes& req) { return Answer(req); };
    }

    // Changes only the settings reply in Vendor; GetInfo reports fidoType, which is set
    // separately.
    bool fido21 = true;   // the settings reply's CTAP 2.1 flag

    uint32_t GetInfo(DeviceRecord*, uint8_t item, void* out, uint32_t* len) override
    {
        if (item == kInfoFidoType) {
            *static_cast<uint8_t*>(out) = fidoType;  // the connect probe found FIDO_2_1
            *len = 1;
            return 0;
        }
        if (item == kInfoChannelStatus) return KY_FIDO_ERR_NOT_SUPPORTED;
        if (item == kInfoCardReset) {
            *static_cast<uint8_t*>(out) = 0;
            *len = 1;
            return 0;
        }
        *len = 0;
        // Other items succeed with no data.
        return 0;
    }

private:
    static bool Starts(const Bytes& b, const std::string& prefix)
    {
        Bytes p = Hex(prefix);
        return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
    }
    // The CTAP command inside an APDU of either length form.
    static Bytes Inner(const Bytes& apdu)
    {
        // A zero fifth byte marks the extended form, with two length bytes after it: 80C50300 00
        // 0001 04 has its command at 7, while 80C50300 01 04 has it at 5.
        size_t at = apdu.size() > 7 && apdu[4] == 0 ? 7 : 5;
        // The clamp turns an APDU without data into an empty command, which Ctap's at(0) then
        // rejects by throwing.
        return Bytes(apdu.begin() + long(std::min(at, apdu.size())), apdu.end());
    }
    static Bytes Frame(uint8_t type, const Bytes& body)
    {
        // The length is big-endian: a body of 300 bytes gets 01 2C.
        return Cat({{type, uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
    }

    Bytes Answer(const Bytes& req)
    {
        // On this kind a request starts with a type byte and two length bytes, so it needs at
        // least three bytes. Type 90 carries a bare CTAP command; other types are taken as an APDU
        // and answered as C1.
        if (kind_ == KY_DEVKIND_FIDO_HID) {
            if (req[0] == 0x90) return Frame(0x90, Ctap(Bytes(req.begin() + 3, req.end())));
            return Frame(0xC1, Apdu(Bytes(req.begin() + 3, req.end())));
        }
        return Apdu(req);
    }
    Bytes Apdu(const Bytes& apdu)
    {
        // 80100000 wraps CTAP only through a reader; on other kinds it falls through to Vendor and
        // gets a bare 90 00.
        if (Starts(apdu, "80C50300") || (kind_ == KY_DEVKIND_READER && Starts(apdu, "80100000")))
            return Cat({Ctap(Inner(apdu)), kOk});
        return Vendor(apdu);
    }

    // status and CBOR
    Bytes Ctap(const Bytes& c)
    {
        // Subcommands are read at fixed positions, not by parsing the CBOR: in 06 A? 01 01 02 09
        // the subcommand 09 is at index 5. A request with its map laid out otherwise would pick
        // the wrong reply, and one that is too short throws.
        const Bytes token(32, 0x3C);
        const Bytes rpIdHash(32, 0xAA);
        switch (c.at(0)) {
        case 0x04: return Hex("00 A2 01 81 68 4649444F5F325F31 0D 04");
        case 0x06:
            switch (c.at(5)) {
            case 0x02:
                // A COSE key in which 58 20 announces 32 bytes for each coordinate.
                return Cat({Hex("00 A1 01 A5 01 02 03 38 18 20 01 21 58 20"), ecdh_.publicX(), Hex("22 58 20"),
                            ecdh_.publicY()});
            case 0x05:
            case 0x06:
            case 0x09: return Cat({Hex("00 A1 02 58 20"), token});
            case 0x07: return Hex("00 A1 05 08");
            default: return {0x00};
            }
        case 0x40:
        case 0xB0:
            switch (c.at(5)) {
            // Enrolment starts with template 00 01 and one sample remaining; the next reply says
            // zero, so the capture loop ends after one more step.
            case 0x01: return Hex("00 A3 04 42 00 01 05 00 06 01");
            case 0x02: return Hex("00 A2 05 00 06 00");
            case 0x04: return Hex("00 A1 07 81 A2 01 42 00 01 02 62 61 62");
            default: return {0x00};
            }
        case 0x41:
            switch (c.at(3)) {
            case 0x01: return Hex("00 A2 01 05 02 18 19");
            // The total of 1 tells the caller not to ask for another relying party. The hash is a
            // fixed filler, not computed from the id "x".
            case 0x02: return Cat({Hex("00 A3 03 A1 62 69 64 61 78 04 58 20"), rpIdHash, Hex("05 01")});
            case 0x04:
                return Hex("00 A2 06 A1 62 69 64 41 01 07 A2 62 69 64 41 02 64 74 79 70 65 6A "
                           "7075626C69632D6B6579");
            // 2E is the CTAP status for no credentials.
            case 0x05: return {0x2E};
            default: return {0x00};
            }
        default: return {0x00};
        }
    }

    // data and status word
    Bytes Vendor(const Bytes& apdu)
    {
        // No prefix in this list begins another, so their order does not matter; a new, shorter
        // prefix that covers one of them has to go below it.
        if (Starts(apdu, "80C50200")) {  // settings: sensor, OTP keyboard, CTAP 2.1 flag
            Bytes s(10, 0);
            s[1] = 0x0C;
            s[9] = fido21 ? 0x02 : 0x00;
            return Cat({s, kOk});
        }
        if (Starts(apdu, "80C5020A")) return Cat({{0x00, 0x01}, kOk});
        if (Starts(apdu, "80C5050404")) return Cat({{0x01, 0x03, 0x00, 0x03}, kOk});  // no OTP password
        if (Starts(apdu, "80C5050400")) return Cat({{0x01, 0x05}, kOk});              // sensor, its tries
        if (Starts(apdu, "80C5050405")) return Cat({Bytes(5, 0x00), kOk});
        if (Starts(apdu, "80C50209")) return Cat({{0x00}, kOk});
        if (Starts(apdu, "80C50503")) return Cat({{0x00, 0x00, 0x00, 0x32}, kOk});
        // The two strings carry their lengths in front: 04 "name" and 06 "123456".
        if (Starts(apdu, "80C50500")) return Cat({Hex("01 C1 001E 06 00 00 04 6E616D65 06 313233343536"), kOk});
        if (Starts(apdu, "80C50100")) {
            return Cat({deviceKey_.publicX(), deviceKey_.publicY(), kOk});
        }
        // The last byte is taken as the wanted length, and 0 gives 32 bytes: 0084000008 returns
        // eight bytes of 5A and the status word.
        if (Starts(apdu, "0084")) return Cat({Bytes(apdu.back() ? apdu.back() : 32, 0x5A), kOk});
        if (Starts(apdu, "80570080")) return Cat({Hex("03 01 6162"), kOk});
        if (Starts(apdu, "80570100")) return Cat({Hex("00 01 00 05 01"), kOk});
        if (Starts(apdu, "80570300")) return Cat({Hex("00 00 00"), kOk});
        if (Starts(apdu, "8033FB01")) return Cat({{0x22}, kOk});
        if (Starts(apdu, "8033FFFF")) return Cat({Bytes(16, 0x77), kOk});
        if (Starts(apdu, "8033000002BB00")) return Cat({Bytes(24, 0x00), kOk});
        if (Starts(apdu, "8033000012D1")) return Cat({Hex("D1 04 534E3031"), kOk});
        // Unlisted commands succeed without data, so an operation can go on to its next request.
        return kOk;
    }

    KyDevKind kind_;
    // Both pairs are generated for each object, so replies that carry a public key differ from one
    // object to the next.
    simkey::crypto::EcKey ecdh_ = *simkey::crypto::EcKey::generate();
    simkey::crypto::EcKey deviceKey_ = *simkey::crypto::EcKey::generate();
};

} // namespace played
