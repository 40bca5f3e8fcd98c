// The exact requests that each device manager sends for its PIN, credential,
// fingerprint, OTP, HID-HOTP and applet operations, one table per device
// kind, against a key played by a script. The expected bytes are written out
// by hand from the protocol, not taken from the simulated key, so a request
// that both sides misread still fails here. In a pattern, "xN" stands for N
// bytes that differ from call to call (platform keys, encrypted PINs,
// authentication tags, time, random blocks); every other token is hex.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Manager/FidoDevManager.h"
#include "Manager/GmDevManager.h"
#include "Manager/ReaderDevManager.h"
#include "core/Crypto.h"
#include "fidolane_abi.h"
#include "support/PlayedKey.h"

namespace {

using Bytes = std::vector<uint8_t>;
using played::Cat;
using played::Hex;
using played::kOk;
using played::PlayedKey;

// Gives upper-case digits without spaces, high half of the byte first. The same form serves as
// part of the patterns and as the text printed for a request that does not match.
std::string ToHex(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) s += {kDigits[v >> 4], kDigits[v & 15]};
    return s;
}

// Whether a request matches a pattern: hex tokens must be equal, "xN" skips N bytes.
bool Matches(const Bytes& got, const std::string& pattern)
{
    std::istringstream in(pattern);
    std::string token;
    // Position of the next byte of got not yet accounted for. It never passes the end, which the
    // subtraction further down relies on.
    size_t at = 0;
    while (in >> token) {
        if (token[0] == 'x') {
            at += std::stoul(token.substr(1));
            // A wildcard reaching past the end fails at once. Otherwise got.size() - at would wrap
            // round to a huge number and the comparison below would read outside the request.
            if (at > got.size()) return false;
            continue;
        }
        // Spaces only separate tokens and carry no meaning of their own, so "03 A1" and "03A1"
        // match the same bytes; a token must however hold whole bytes.
        Bytes want = Hex(token);
        if (got.size() - at < want.size() || !std::equal(want.begin(), want.end(), got.begin() + long(at)))
            return false;
        at += want.size();
    }
    // Bytes left over after the last token make the match fail, so a request that is right at the
    // start but too long is not accepted.
    return at == got.size();
}

// How an operation runs: the flag the key reports first (CTAP mode or the
// vendor fingerprint commands), the call, and what it should give.
enum class Mode { Ctap, Vendor };

// One operation and what it must put on the wire. The last three members have defaults, so most
// rows stop after the requests; a row that sets the mode must spell out the result before it, even
// when that is 0.
struct Row {
    const char* name;
    std::function<uint32_t(IDevManager&, void*)> call;
    // One pattern per request, in the order of sending. An empty list is a claim too: the
    // operation must then send nothing at all.
    std::vector<std::string> expected;
    uint32_t result = 0;
    Mode mode = Mode::Ctap;
    uint8_t fidoType = 1;  // 2: the connect probe found a CTAP 2.0 key
};

// Stands in for the token a PIN verification would have returned. Its value does not show in any
// pattern, since the 16-byte tags that the patterns leave open are the only place for it.
const Bytes kToken(32, 0x42);
// The wrappers below pass the lengths 4 and 5 as plain numbers, so a change to either PIN must be
// followed there. The content does not reach the patterns: PINs travel encrypted.
const uint8_t kPin[] = {'1', '2', '3', '4'};
const uint8_t kNewPin[] = {'5', '6', '7', '8', '9'};
// These 16 bytes do appear in the clear, in the deletion request built further down, where the
// length byte 50 also depends on their number.
const Bytes kCredId(16, 0x11);

// The operations, called the same way on every kind.
uint32_t OpReset(IDevManager& m, void* h) { return m.FidoReset(h); }
// From here on each wrapper fixes the arguments, so that one row differs from another only by
// device kind, mode and key type. Output goes to locals that are dropped; the table looks at the
// requests and the return code.
uint32_t OpSetPin(IDevManager& m, void* h) { return m.FidoSetPin(h, kPin, 4); }
uint32_t OpChangePin(IDevManager& m, void* h) { return m.FidoChangePin(h, kPin, 4, kNewPin, 5); }
uint32_t OpVerifyPin(IDevManager& m, void* h)
{
    // The token buffer is 32 bytes and n tells the call so. The token itself is not checked here.
    uint8_t t[32];
    uint32_t n = sizeof t;
    return m.FidoVerifyPin(h, kPin, 4, t, &n);
}
uint32_t OpVerifyPinPerm(IDevManager& m, void* h)
{
    uint8_t t[32];
    uint32_t n = sizeof t;
    return m.FidoVerifyPinWithPermission(h, kPin, 4, t, &n);
}
uint32_t OpVerifyFpPerm(IDevManager& m, void* h)
{
    uint8_t t[32];
    uint32_t n = sizeof t;
    return m.FidoVerifyFpWithPermission(h, t, &n);
}
uint32_t OpSetUv(IDevManager& m, void* h) { return m.FidoSetUv(h); }
uint32_t OpSetUvState(IDevManager& m, void* h) { return m.FidoSetUvState(h, kToken.data(), 32); }
// The 6 comes back in kMinPinLen as the last byte of 02A10106.
uint32_t OpSetMinPinLen(IDevManager& m, void* h) { return m.FidoSetMinPinLen(h, 6, kToken.data(), 32); }
// Same arguments as the call above and the same CTAP body, but the tables expect it inside an APDU
// of its own, 80C5020A, rather than in the usual wrapping for CTAP commands.
uint32_t OpSetMixMinPinLen(IDevManager& m, void* h) { return m.FidoSetMixMinPinLen(h, 6, kToken.data(), 32); }
uint32_t OpSetComplexPin(IDevManager& m, void* h) { return m.FidoSetComplexPin(h, 1); }
uint32_t OpGetComplexPin(IDevManager& m, void* h)
{
    uint8_t s = 0;
    return m.FidoGetComplexPinStatus(h, &s);
}
uint32_t OpGetMinPinLen(IDevManager& m, void* h)
{
    int n = 0;
    return m.FidoGetMinPinLen(h, &n);
}
uint32_t OpEnumCred(IDevManager& m, void* h)
{
    // The list is cleared before the call, so nothing the manager reads from it depends on
    // leftover memory.
    auto list = std::make_unique<BlkEnumCredentialsTag>();
    memset(list.get(), 0, sizeof *list);
    return m.FidoEnumCredential(h, kPin, 4, list.get());
}
uint32_t OpRemoveCred(IDevManager& m, void* h) { return m.FidoRemoveCredential(h, kPin, 4, kCredId.data(), 16); }
// Index 1 and the name "ab" are used by the vendor form, which sends both. In CTAP mode the
// enrolment requests carry neither, only the template number the key has given.
uint32_t OpFpEnroll(IDevManager& m, void* h) { return m.FidoFpEnroll(h, 1, "ab", kToken.data(), 32); }
uint32_t OpFpEnrollNoToken(IDevManager& m, void* h) { return m.FidoFpEnrollWithNoToken(h); }
uint32_t OpFpEnum(IDevManager& m, void* h)
{
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    return m.FidoFpEnum(h, &list, kToken.data(), 32);
}
// The same index 1 is expected as template number 0001 in CTAP mode and within 00000101 in the
// vendor form.
uint32_t OpFpDelete(IDevManager& m, void* h) { return m.FidoFpDelete(h, 1, kToken.data(), 32); }
uint32_t OpFpRename(IDevManager& m, void* h) { return m.FidoFpRename(h, 1, "ab", kToken.data(), 32); }
uint32_t OpFpInfo(IDevManager& m, void* h)
{
    uint32_t a = 0, b = 0;
    int c = 0;
    return m.FidoFpGetInfo(h, &a, &b, &c);
}
uint32_t OpFpVerify(IDevManager& m, void* h)
{
    uint8_t t[32];
    uint32_t n = sizeof t, extra = 0;
    return m.FidoFpVerify(h, t, &n, &extra);
}
uint32_t OpFpCancel(IDevManager& m, void* h) { return m.FidoFpCancel(h, 2); }
uint32_t OpFpProgress(IDevManager& m, void* h)
{
    uint8_t s = 0;
    return m.FidoFpGetEnrollState(h, &s);
}
uint32_t OpOtpPinInfo(IDevManager& m, void* h)
{
    uint8_t a, b, c, d;
    return m.OTPGetPinInfo(h, &a, &b, &c, &d);
}
uint32_t OpOtpRead(IDevManager& m, void* h)
{
    auto list = std::make_unique<BlkEnumAccInfoTag>();
    memset(list.get(), 0, sizeof *list);
    int count = 0;
    return m.OTPReadAccount(h, list.get(), &count);
}
// The secret is Base32 and decodes to the five bytes "12345". The account has a name and a null
// issuer, and the code and delete calls below must use the same pair.
uint32_t OpOtpAdd(IDevManager& m, void* h) { return m.OTPAddAccount(h, "n", nullptr, "GEZDGNBV", 1, 1, 30, 6, 0); }
uint32_t OpOtpDelete(IDevManager& m, void* h) { return m.OTPDeleteAccount(h, "n", nullptr); }
// The 30 is the step in seconds, and the code depends on the clock; that is why its pattern leaves
// four bytes open, while the HOTP one is fixed throughout.
uint32_t OpTotp(IDevManager& m, void* h)
{
    char code[32] = {};
    return m.OTPRefreshToken(h, "n", nullptr, 30, code);
}
uint32_t OpHotp(IDevManager& m, void* h)
{
    char code[32] = {};
    return m.OTPRefreshHOTPToken(h, "n", nullptr, code);
}
uint32_t OpOtpReset(IDevManager& m, void* h) { return m.OTPReset(h); }
uint32_t OpTotpInfo(IDevManager& m, void* h)
{
    uint32_t capacity = 0, info = 0;
    return m.FidoGetTOTPInfo(h, &capacity, &info);
}
uint32_t OpExpiry(IDevManager& m, void* h)
{
    int state = 0;
    return m.OTPCheckExpire(h, &state);
}
uint32_t OpOtpLock(IDevManager& m, void* h) { return m.OTPLock(h); }
uint32_t OpOtpFpState(IDevManager& m, void* h)
{
    uint8_t present = 0;
    uint32_t limit = 0;
    return m.OTPGetFpState(h, &present, &limit);
}
uint32_t OpOtpFpAuthState(IDevManager& m, void* h)
{
    uint8_t state = 0;
    return m.OTPGetFpAuthState(h, &state);
}
uint32_t OpGenSeed(IDevManager& m, void* h)
{
    // 65 characters hold 32 bytes written as 64 hex digits, and a terminator. 32 is also the
    // number of bytes kChallenge asks for.
    char text[65];
    uint32_t n = sizeof text;
    return m.FidoGenSeed(h, text, &n, true);
}
uint32_t OpFlashSeed(IDevManager& m, void* h)
{
    // The value of the seed is not visible in the request, but its length is: 20 bytes pad to 32
    // and follow a 64-byte host key, which gives the 96 bytes, 0x60, of kSeedWrite.
    const Bytes seed(20, 0x31);
    return m.FidoFlashSeed(h, seed.data(), 20, 0);
}
uint32_t OpSetting(IDevManager& m, void* h) { return m.FidoSetting(h, 1); }
// The switch is sent the other way round: the tables expect the value 00 for this 1, whereas the
// numeric keypad call below sends its 1 as 01. Keep that in mind before making the two look alike.
uint32_t OpAutoEnter(IDevManager& m, void* h) { return m.FidoEnableAutoEnter(h, 1); }
uint32_t OpNumeric(IDevManager& m, void* h) { return m.FidoSetNumeric(h, 1); }
// Several settings in one call, each sent as its own request. The 4 goes out as 80C5020401 04, the
// 0 as 80C5020201 01, inverted as for auto-enter, and the -1 produces no request, so it leaves its
// setting alone.
uint32_t OpConfig(IDevManager& m, void* h) { return m.FidoConfig(h, 4, 0, -1); }
uint32_t OpGetApplets(IDevManager& m, void* h)
{
    uint8_t piv = 0, pgp = 0;
    return m.GetAppletState(h, &piv, &pgp);
}
// The values 3 and 1 cannot be read back from the patterns, because the body of the write differs
// from call to call. These rows fix the order, headers and lengths of the requests.
uint32_t OpSetApplets(IDevManager& m, void* h) { return m.SetAppletState(h, 3, 1); }
uint32_t OpAppletSet(IDevManager& m, void* h)
{
    uint8_t flag = 0;
    return m.EnableAppletSet(h, &flag);
}

// Pieces that recur in the tables.
const std::string kSelectOtp = "00A4040008F00000014F747001";
// The 08 is the length of the applet identifier that follows. Rows for the external reader need
// this selection ahead of CTAP commands and kSelectOtp ahead of vendor commands.
const std::string kSelectFido = "00A4040008A0000006472F0001";
// Command 06 with a map of two entries: protocol 1 and subcommand 2, which asks for the key's
// public key. Each operation that encrypts a PIN or a PIN hash has to send this first.
const std::string kKeyAgreement = "06A201010202";
// The platform key under map key 3: kty 2, alg -25, crv 1, x, y.
const std::string kCose = "A501020338182001215820 x32 225820 x32";
// The same key with the keys -2, -3, -1, 1, 3, as the credential-management token writes it.
const std::string kCoseReordered = "A5215820 x32 225820 x32 2001 0102 033818";
// The length bytes in the tables follow from these pieces. Here 6 + 1 + 78 for the platform key +
// 19 for the tag + 67 for the encrypted PIN make 171, the AB in the rows. The PIN takes 64 bytes
// whatever its length.
const std::string kSetPin = "06A501010203 03 " + kCose + " 045810 x16 055840 x64";
// One 19-byte entry more than setting a PIN, for the hash of the old one: 190 bytes, BE in the
// rows. The entries stand in the order 5, 4, 6, and since patterns are compared byte by byte, that
// order matters.
const std::string kChangePin = "06A601010204 03 " + kCose + " 055840 x64 045810 x16 065810 x16";
// The older way to get a token, without a permission. The rows for a CTAP 2.0 key expect it where
// a newer key is asked through kCredToken. 104 bytes, 68 in hex.
const std::string kGetPinToken = "06A401010205 03 " + kCose + " 065810 x16";
// The PIN hash is written with the short header 50 here and with 58 10 in kGetPinToken; both mean
// 16 bytes, but the request is one byte shorter. The permission 0x20 is above 23 and so needs the
// extra byte 18. In total 106 bytes, 6A.
const std::string kConfigToken = "06A501010209 03 " + kCose + " 0650 x16 091820";
// Same subcommand as above with permission 04, which fits in one byte, so 105 bytes, 69. The
// platform key is 78 bytes in either order of its entries, so only the order and not the length
// tells the two forms apart.
const std::string kCredToken = "06A501010209 03 " + kCoseReordered + " 0650 x16 0904";
// A token obtained with a finger instead of a PIN: the platform key is sent, but no PIN hash,
// which leaves 87 bytes, 57 in hex.
const std::string kUvToken = "06A401010206 03 " + kCose + " 0904";
// The form with a token. The row for the call without one expects just 0DA10102, the same
// subcommand with no protocol and no tag.
const std::string kToggleUv = "0DA3010203010450 x16";
// Subcommand 3 with the new length in a map of its own, 02A10106. The 28 bytes appear as 1C both
// in the CTAP wrappings and in the 80C5020A command that reuses this body.
const std::string kMinPinLen = "0DA40103 02A10106 03010450 x16";
// Credential management: metadata, first relying party, its first credential
// and the next (refused), deletion of the 16-byte id 11...11.
const std::string kCredMetadata = "41A301010301 0450 x16";
// Subcommand 2 differs from the metadata request by this one byte; both carry a tag and are 24
// bytes, 18 in hex.
const std::string kCredRpBegin = "41A301020301 0450 x16";
// The 32 bytes AA are the hash of the relying party. The operation is given no such value, so it
// has to come from the played key's reply to the request before, and the two must stay the same.
const std::string kCredBegin = "41A40104 02A1015820 " + ToHex(Bytes(32, 0xAA)) + " 03010450 x16";
// Asks for the next entry of the listing begun just before, so it carries neither a tag nor the
// relying party, and is sent directly after kCredBegin.
const std::string kCredNext = "41A10105";
// The texts are "id", "type" and "public-key". With the 16-byte id the parts add up to 64 bytes,
// the 40 in the rows; an id of another length changes both that and the 50.
const std::string kCredDelete =
    "41A40106 02A102A2626964 50 " + ToHex(kCredId) + " 6474797065 6A7075626C69632D6B6579 03010450 x16";
// Fingerprints in CTAP mode: template 00 01 from the key's first reply.
const std::string kBioBegin = "40A501010201 03A103194E20 04010550 x16";
// Map 03 gains the template number 0001 as its first entry, so A1 becomes A2 and the request grows
// by 4 bytes, from 32 to 36. The wait stays 4E20, that is 20000 milliseconds.
const std::string kBioNext = "40A501010202 03A2014200 01 03194E20 04010550 x16";
// Command B0 in place of 40, and the map has three entries instead of five because protocol and
// tag are left out: 12 bytes instead of 32.
const std::string kBioBeginNoToken = "B0A301010201 03A103194E20";
const std::string kBioNextNoToken = "B0A301010202 03A2014200 01 03194E20";
// No parameter map is needed to list, so the count is A4 and the entries go from 02 straight to
// 04.
const std::string kBioList = "40A401010204 04010550 x16";
const std::string kBioRemove = "40A501010206 03A10142 0001 04010550 x16";
// The name follows as a text of two letters, 62 6162. Unlike the vendor form below it is not
// padded, so its length changes the request: 36 bytes for "ab".
const std::string kBioRename = "40A501010205 03A20142000102 626162 04010550 x16";
// Needs no token, hence no protocol or tag. Over the FIDO HID interface this request is not
// expected at all; there a cancel works without sending anything.
const std::string kBioCancel = "40A201010203";
// This is a PIN command, 06, not a fingerprint command, although the row for fingerprint tries
// uses it and the vendor HID and card interfaces send it with the length form of fingerprint
// requests.
const std::string kUvRetries = "06A201010207";
// Vendor fingerprint commands: index 1, alias and name "ab".
const std::string kName16 = "6162" + ToHex(Bytes(14, 0));
// The body is 4 + 16 + 6 + 16 = 42 bytes, 2A. The last 16 differ from call to call because they
// depend on random bytes: a challenge fetched from the key on the HID kinds, the host's own on the
// card interface.
const std::string kVendorEnroll = "80570200 2A 00000101 " + kName16 + " 0096001E001E x16";
const std::string kVendorVerify = "8057030003000001";
// Index and 16 changing bytes make 20, hence 14. As for enrolment, the HID kinds must fetch a
// challenge right before it.
const std::string kVendorDelete = "80570401 14 00000101 x16";
// The same 14 as for deletion, but here the 16 bytes are the padded name. There is no changing
// part, so no challenge goes ahead of it.
const std::string kVendorRename = "80570B01 14 00000101 " + kName16;
const std::string kVendorList = "80570080020000";
const std::string kVendorInfo = "805701000400000100";
const std::string kVendorCancel = "8057050000";
// Asks for 0x20 = 32 random bytes. It also serves the seed generation rows on the HID kinds, while
// the card and reader kinds expect no request there.
const std::string kChallenge = "0084000020";
// OTP: the password state, the store's size, all codes at the adjusted time.
const std::string kOtpPinInfo = "80C50504 04 00000000";
// Besides reporting the capacity on its own, this goes out between the password state and the
// request for the codes when the accounts are listed.
const std::string kOtpInfo = "80C50503 01 00";
// Fetches the key's public key without a body. It has to come before each write of an account or a
// seed, since those bodies are encrypted with what it yields.
const std::string kDeviceKey = "80C5010000";
// An account "n" without issuer: its add record (secret "12345") and its
// delete record both pad to 16 bytes, sent after the host's key.
const std::string kRecordWrite = "80C50502 50 x80";
// 12 bytes: the type 01, eight bytes of which only the lower four change with time, then 00 and
// the name "n" with its length 01 in front.
const std::string kTotp = "80C50500 0C 01 00000000 x4 00 016E";
// Same layout as the TOTP request with type 02. The eight bytes are all zero here, since no time
// is involved, so this pattern needs no wildcard.
const std::string kHotp = "80C50500 0C 02 0000000000000000 00 016E";
const std::string kOtpReset = "80C5050200";
const std::string kExpiry = "80C5020901 00";
const std::string kOtpLock = "80C5050601 00";
const std::string kOtpFpState = "80C5050400";
const std::string kOtpFpAuthState = "80C50504 05 0000000000";
// The seed write in the plain form: 20 bytes padded to 32, after the host key.
const std::string kSeedWrite = "80C50000 60 x96";
// Applet switches: read; unlock and the proven state.
const std::string kAppletRead = "8033FB010100";
// Sent directly before the write; the 16 bytes change from call to call and so are only counted.
// Without this request ahead of it a write row does not match.
const std::string kAppletUnlock = "8033FFFF10 x16";
const std::string kAppletWrite = "8033FB0020 x32";
const std::string kAppletProbe = "8033000002BB00";

// The vendor tunnel of the key's vendor HID and own card interfaces: one-byte
// Lc for PIN, credential and settings commands, 00 and two length bytes for
// fingerprint requests.
std::string Tunnel(const std::string& lc, const std::string& c) { return "80C50300 " + lc + " " + c; }
// The extra 00 marks a length of two bytes, so len must have four digits: 32 bytes are written 00
// 0020 here but just 20 by Tunnel. The same CTAP body therefore needs a different helper for
// fingerprint commands.
std::string TunnelExt(const std::string& len, const std::string& c) { return "80C50300 00" + len + " " + c; }
// The NFC binding of an external reader.
std::string Nfc(const std::string& lc, const std::string& c) { return "80100000 " + lc + " " + c; }
// CTAPHID: a CBOR message, or an APDU in the vendor frame.
std::string Cbor(const std::string& len, const std::string& c) { return "90" + len + " " + c; }
// The length counts the whole APDU with its 5-byte header: the key agreement of 6 bytes is an APDU
// of 11, so its frame says 000B. It always takes two bytes, high byte first, as in Cbor.
std::string VendorFrame(const std::string& len, const std::string& apdu) { return "C1" + len + " " + apdu; }

// Kind 1, the key's vendor HID interface: APDUs in feature reports, nothing selected.
std::vector<Row> VendorHidTable()
{
    // The key agreement opens every sequence that uses a PIN, and on this kind it is the first
    // request as nothing is selected. Fingerprint bodies go through TunnelExt, the rest of CTAP
    // through Tunnel.
    const std::string ka = Tunnel("06", kKeyAgreement);
    // A row with KY_FIDO_ERR_NOT_SUPPORTED and no requests means the call is turned down before
    // anything is sent. Removing a credential appears twice: a key of type 2 gets the token
    // request without a permission, and the deletion itself is the same. Enrolment progress also
    // sends nothing, but succeeds.
    return {
        {"reset", OpReset, {Tunnel("01", "07")}},
        {"set PIN", OpSetPin, {ka, Tunnel("AB", kSetPin)}},
        {"change PIN", OpChangePin, {ka, Tunnel("BE", kChangePin)}},
        {"verify PIN", OpVerifyPin, {ka, Tunnel("68", kGetPinToken)}},
        {"verify PIN with permission", OpVerifyPinPerm, {ka, Tunnel("6A", kConfigToken)}},
        {"verify finger with permission", OpVerifyFpPerm, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"alwaysUv", OpSetUv, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"alwaysUv with token", OpSetUvState, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"minimum PIN length", OpSetMinPinLen, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"read minimum PIN length", OpGetMinPinLen, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"complex-PIN minimum length", OpSetMixMinPinLen, {"80C5020A 1C " + kMinPinLen}},
        {"complex-PIN rule", OpSetComplexPin, {"80C5020A0101"}},
        {"complex-PIN state", OpGetComplexPin, {"80C5020A00"}},
        {"list credentials", OpEnumCred,
         {ka, Tunnel("69", kCredToken), Tunnel("18", kCredMetadata), Tunnel("18", kCredRpBegin),
          Tunnel("3D", kCredBegin), Tunnel("04", kCredNext)}},
        {"remove credential", OpRemoveCred, {ka, Tunnel("69", kCredToken), Tunnel("40", kCredDelete)}},
        {"remove credential, CTAP 2.0 key", OpRemoveCred,
         {ka, Tunnel("68", kGetPinToken), Tunnel("40", kCredDelete)}, 0, Mode::Ctap, 2},
        {"enrol", OpFpEnroll, {TunnelExt("0020", kBioBegin), TunnelExt("0024", kBioNext)}},
        {"enrol without token", OpFpEnrollNoToken,
         {TunnelExt("000C", kBioBeginNoToken), TunnelExt("0010", kBioNextNoToken)}},
        {"list fingerprints", OpFpEnum, {TunnelExt("001A", kBioList)}},
        {"delete fingerprint", OpFpDelete, {TunnelExt("0020", kBioRemove)}},
        {"rename fingerprint", OpFpRename, {TunnelExt("0024", kBioRename)}},
        {"fingerprint tries", OpFpInfo, {TunnelExt("0006", kUvRetries)}},
        {"verify finger", OpFpVerify, {ka, TunnelExt("0057", kUvToken)}},
        {"cancel", OpFpCancel, {TunnelExt("0006", kBioCancel)}},
        {"enrolment progress", OpFpProgress, {}},
        {"vendor enrol", OpFpEnroll, {kChallenge, kVendorEnroll}, 0, Mode::Vendor},
        {"vendor verify", OpFpVerify, {kVendorVerify}, 0, Mode::Vendor},
        {"vendor delete", OpFpDelete, {kChallenge, kVendorDelete}, 0, Mode::Vendor},
        {"vendor rename", OpFpRename, {kVendorRename}, 0, Mode::Vendor},
        {"vendor list", OpFpEnum, {kVendorList}, 0, Mode::Vendor},
        {"vendor sensor", OpFpInfo, {kVendorInfo}, 0, Mode::Vendor},
        {"vendor cancel", OpFpCancel, {kVendorCancel}, 0, Mode::Vendor},
        {"OTP password state", OpOtpPinInfo, {kOtpPinInfo}},
        {"OTP accounts", OpOtpRead, {kOtpPinInfo, kOtpInfo, "80C50500 000009 03 00000000 x4"}},
        {"add OTP account", OpOtpAdd, {kOtpPinInfo, kDeviceKey, kRecordWrite}},
        {"delete OTP account", OpOtpDelete, {kOtpPinInfo, kDeviceKey, kRecordWrite}},
        {"TOTP code", OpTotp, {kOtpPinInfo, kTotp}},
        {"HOTP code", OpHotp, {kOtpPinInfo, kHotp}},
        {"OTP reset", OpOtpReset, {kOtpReset}},
        {"OTP capacity", OpTotpInfo, {kOtpInfo}},
        {"OTP expiry", OpExpiry, {kExpiry}},
        {"OTP lock", OpOtpLock, {kOtpLock}},
        {"OTP finger state", OpOtpFpState, {kOtpFpState}},
        {"OTP finger protection", OpOtpFpAuthState, {kOtpFpAuthState}},
        {"generate seed", OpGenSeed, {kChallenge}},
        {"write seed", OpFlashSeed, {kOtpPinInfo, kDeviceKey, kSeedWrite}},
        {"interfaces", OpSetting, {"80C5020101 01"}},
        {"auto-enter", OpAutoEnter, {"80C5020201 00"}},
        {"numeric keypad", OpNumeric, {"80C5020601 01"}},
        {"several settings", OpConfig, {"80C5020401 04", "80C5020201 01"}},
        {"read applet switches", OpGetApplets, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"write applet switches", OpSetApplets, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"applet switches offered", OpAppletSet, {kAppletProbe}},
    };
}

// Kind 3, the key's own card interface: as kind 1 behind a selection of the
// vendor applet, with the host's random numbers in place of GET CHALLENGE.
std::vector<Row> KeyCcidTable()
{
    const std::string ka = Tunnel("06", kKeyAgreement);
    // Where an OTP operation first asks for the password state, the selection is expected again
    // before the next step, so sel stands twice in those rows.
    const std::string sel = kSelectOtp;
    // Not every row begins with a selection: removing a credential, cancelling, the OTP capacity,
    // auto-enter, the numeric keypad and the combined settings are expected without one, while the
    // interface setting has it. Adding sel to these for the sake of uniformity would make them
    // fail.
    return {
        {"reset", OpReset, {sel, Tunnel("01", "07")}},
        {"set PIN", OpSetPin, {sel, ka, Tunnel("AB", kSetPin)}},
        {"change PIN", OpChangePin, {sel, ka, Tunnel("BE", kChangePin)}},
        {"verify PIN", OpVerifyPin, {sel, ka, Tunnel("68", kGetPinToken)}},
        {"verify PIN with permission", OpVerifyPinPerm, {sel, ka, Tunnel("6A", kConfigToken)}},
        {"verify finger with permission", OpVerifyFpPerm, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"alwaysUv", OpSetUv, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"alwaysUv with token", OpSetUvState, {sel, Tunnel("18", kToggleUv)}},
        {"minimum PIN length", OpSetMinPinLen, {sel, Tunnel("1C", kMinPinLen)}},
        {"read minimum PIN length", OpGetMinPinLen, {sel, Tunnel("01", "04")}},
        {"complex-PIN minimum length", OpSetMixMinPinLen, {sel, "80C5020A 1C " + kMinPinLen}},
        {"complex-PIN rule", OpSetComplexPin, {sel, "80C5020A0101"}},
        {"complex-PIN state", OpGetComplexPin, {sel, "80C5020A00"}},
        {"list credentials", OpEnumCred,
         {sel, ka, Tunnel("69", kCredToken), Tunnel("18", kCredMetadata), Tunnel("18", kCredRpBegin),
          Tunnel("3D", kCredBegin), Tunnel("04", kCredNext)}},
        {"remove credential", OpRemoveCred, {ka, Tunnel("69", kCredToken), Tunnel("40", kCredDelete)}},
        {"remove credential, CTAP 2.0 key", OpRemoveCred,
         {ka, Tunnel("68", kGetPinToken), Tunnel("40", kCredDelete)}, 0, Mode::Ctap, 2},
        {"enrol", OpFpEnroll, {sel, TunnelExt("0020", kBioBegin), TunnelExt("0024", kBioNext)}},
        {"enrol without token", OpFpEnrollNoToken,
         {sel, TunnelExt("000C", kBioBeginNoToken), TunnelExt("0010", kBioNextNoToken)}},
        {"list fingerprints", OpFpEnum, {sel, TunnelExt("001A", kBioList)}},
        {"delete fingerprint", OpFpDelete, {sel, TunnelExt("0020", kBioRemove)}},
        {"rename fingerprint", OpFpRename, {sel, TunnelExt("0024", kBioRename)}},
        {"fingerprint tries", OpFpInfo, {sel, TunnelExt("0006", kUvRetries)}},
        {"verify finger", OpFpVerify, {sel, ka, TunnelExt("0057", kUvToken)}},
        {"cancel", OpFpCancel, {TunnelExt("0006", kBioCancel)}},
        {"enrolment progress", OpFpProgress, {}},
        {"vendor enrol", OpFpEnroll, {sel, kVendorEnroll}, 0, Mode::Vendor},
        {"vendor verify", OpFpVerify, {sel, kVendorVerify}, 0, Mode::Vendor},
        {"vendor delete", OpFpDelete, {sel, kVendorDelete}, 0, Mode::Vendor},
        {"vendor rename", OpFpRename, {sel, kVendorRename}, 0, Mode::Vendor},
        {"vendor list", OpFpEnum, {sel, kVendorList}, 0, Mode::Vendor},
        {"vendor sensor", OpFpInfo, {sel, kVendorInfo}, 0, Mode::Vendor},
        {"vendor cancel", OpFpCancel, {kVendorCancel}, 0, Mode::Vendor},
        {"OTP password state", OpOtpPinInfo, {sel, kOtpPinInfo}},
        {"OTP accounts", OpOtpRead, {sel, kOtpPinInfo, sel, kOtpInfo, "80C50500 000009 03 00000000 x4"}},
        {"add OTP account", OpOtpAdd, {sel, kOtpPinInfo, sel, kDeviceKey, kRecordWrite}},
        {"delete OTP account", OpOtpDelete, {sel, kOtpPinInfo, sel, kDeviceKey, kRecordWrite}},
        {"TOTP code", OpTotp, {sel, kOtpPinInfo, sel, kTotp}},
        {"HOTP code", OpHotp, {sel, kOtpPinInfo, sel, kHotp}},
        {"OTP reset", OpOtpReset, {sel, kOtpReset}},
        {"OTP capacity", OpTotpInfo, {kOtpInfo}},
        {"OTP expiry", OpExpiry, {sel, kExpiry}},
        {"OTP lock", OpOtpLock, {sel, kOtpLock}},
        {"OTP finger state", OpOtpFpState, {sel, kOtpFpState}},
        {"OTP finger protection", OpOtpFpAuthState, {sel, kOtpFpAuthState}},
        {"generate seed", OpGenSeed, {}},
        {"write seed", OpFlashSeed, {sel, kOtpPinInfo, sel, kDeviceKey, kSeedWrite}},
        {"interfaces", OpSetting, {sel, "80C5020101 01"}},
        {"auto-enter", OpAutoEnter, {"80C5020201 00"}},
        {"numeric keypad", OpNumeric, {"80C5020601 01"}},
        {"several settings", OpConfig, {"80C5020401 04", "80C5020201 01"}},
        // The switches live in the vendor applet, which the operation selects.
        {"read applet switches", OpGetApplets, {sel, kAppletRead}},
        {"write applet switches", OpSetApplets, {sel, kAppletUnlock, kAppletWrite}},
        {"applet switches offered", OpAppletSet, {sel, kAppletProbe}},
    };
}

// Kind 2, the key's FIDO HID interface: CTAP2 in CBOR messages, the key
// agreement and every vendor APDU in the vendor frame.
std::vector<Row> FidoHidTable()
{
    // The key agreement is the only CTAP2 command that is wrapped twice here, as an APDU in the
    // tunnel and then in the vendor frame: 5 + 6 = 11 bytes, 000B. The token request that follows
    // it goes out as a plain CBOR message.
    const std::string ka = VendorFrame("000B", Tunnel("06", kKeyAgreement));
    const std::string challenge = VendorFrame("0005", kChallenge);
    // 9 bytes: the 5-byte header and a body of 4. It comes first in the rows that read, add,
    // delete or compute OTP codes and in the one that writes a seed.
    const std::string pinInfo = VendorFrame("0009", kOtpPinInfo);
    // Lengths change with the wrapping: enrolment by vendor command is 42 bytes of body and 47,
    // 002F, in its frame. The request for all OTP codes uses a one-byte length here and a
    // three-byte one on the other kinds. Asking whether applet switches are offered succeeds
    // without sending anything, whereas reading or writing them is not supported.
    return {
        {"reset", OpReset, {Cbor("0001", "07")}},
        {"set PIN", OpSetPin, {ka, Cbor("00AB", kSetPin)}},
        {"change PIN", OpChangePin, {ka, Cbor("00BE", kChangePin)}},
        {"verify PIN", OpVerifyPin, {ka, Cbor("0068", kGetPinToken)}},
        // The one request that writes the PIN hash as 58 10.
        {"verify PIN with permission", OpVerifyPinPerm,
         {ka, Cbor("006B", "06A501010209 03 " + kCose + " 065810 x16 091820")}},
        {"verify finger with permission", OpVerifyFpPerm, {ka, Cbor("0057", kUvToken)}},
        {"alwaysUv", OpSetUv, {Cbor("0004", "0DA10102")}},
        {"alwaysUv with token", OpSetUvState, {Cbor("0018", kToggleUv)}},
        {"minimum PIN length", OpSetMinPinLen, {Cbor("001C", kMinPinLen)}},
        {"read minimum PIN length", OpGetMinPinLen, {Cbor("0001", "04")}},
        {"complex-PIN minimum length", OpSetMixMinPinLen, {VendorFrame("0021", "80C5020A 1C " + kMinPinLen)}},
        {"complex-PIN rule", OpSetComplexPin, {VendorFrame("0006", "80C5020A0101")}},
        {"complex-PIN state", OpGetComplexPin, {VendorFrame("0005", "80C5020A00")}},
        {"list credentials", OpEnumCred,
         {ka, Cbor("0069", kCredToken), Cbor("0018", kCredMetadata), Cbor("0018", kCredRpBegin),
          Cbor("003D", kCredBegin), Cbor("0004", kCredNext)}},
        {"remove credential", OpRemoveCred, {ka, Cbor("0069", kCredToken), Cbor("0040", kCredDelete)}},
        {"remove credential, CTAP 2.0 key", OpRemoveCred,
         {ka, Cbor("0068", kGetPinToken), Cbor("0040", kCredDelete)}, 0, Mode::Ctap, 2},
        {"enrol", OpFpEnroll, {Cbor("0020", kBioBegin), Cbor("0024", kBioNext)}},
        {"enrol without token", OpFpEnrollNoToken, {Cbor("000C", kBioBeginNoToken), Cbor("0010", kBioNextNoToken)}},
        {"list fingerprints", OpFpEnum, {Cbor("001A", kBioList)}},
        {"delete fingerprint", OpFpDelete, {Cbor("0020", kBioRemove)}},
        {"rename fingerprint", OpFpRename, {Cbor("0024", kBioRename)}},
        {"fingerprint tries", OpFpInfo, {Cbor("0006", kUvRetries)}},
        {"verify finger", OpFpVerify, {ka, Cbor("0057", kUvToken)}},
        {"cancel", OpFpCancel, {}},  // the channel's wait ends and the flag is set; nothing is sent
        {"enrolment progress", OpFpProgress, {}},
        {"vendor enrol", OpFpEnroll, {challenge, VendorFrame("002F", kVendorEnroll)}, 0, Mode::Vendor},
        {"vendor verify", OpFpVerify, {VendorFrame("0008", kVendorVerify)}, 0, Mode::Vendor},
        {"vendor delete", OpFpDelete, {challenge, VendorFrame("0019", kVendorDelete)}, 0, Mode::Vendor},
        {"vendor rename", OpFpRename, {VendorFrame("0019", kVendorRename)}, 0, Mode::Vendor},
        {"vendor list", OpFpEnum, {VendorFrame("0007", kVendorList)}, 0, Mode::Vendor},
        {"vendor sensor", OpFpInfo, {VendorFrame("0009", kVendorInfo)}, 0, Mode::Vendor},
        {"vendor cancel", OpFpCancel, {}, 0, Mode::Vendor},
        {"OTP password state", OpOtpPinInfo, {pinInfo}},
        {"OTP accounts", OpOtpRead,
         {pinInfo, VendorFrame("0006", kOtpInfo), VendorFrame("000E", "80C50500 09 03 00000000 x4")}},
        {"add OTP account", OpOtpAdd, {pinInfo, VendorFrame("0005", kDeviceKey), VendorFrame("0055", kRecordWrite)}},
        {"delete OTP account", OpOtpDelete,
         {pinInfo, VendorFrame("0005", kDeviceKey), VendorFrame("0055", kRecordWrite)}},
        {"TOTP code", OpTotp, {pinInfo, VendorFrame("0011", kTotp)}},
        {"HOTP code", OpHotp, {pinInfo, VendorFrame("0011", kHotp)}},
        {"OTP reset", OpOtpReset, {VendorFrame("0005", kOtpReset)}},
        {"OTP capacity", OpTotpInfo, {VendorFrame("0006", kOtpInfo)}},
        {"OTP expiry", OpExpiry, {VendorFrame("0006", kExpiry)}},
        {"OTP lock", OpOtpLock, {VendorFrame("0006", kOtpLock)}},
        {"OTP finger state", OpOtpFpState, {VendorFrame("0005", kOtpFpState)}},
        {"OTP finger protection", OpOtpFpAuthState, {VendorFrame("000A", kOtpFpAuthState)}},
        {"generate seed", OpGenSeed, {challenge}},
        {"write seed", OpFlashSeed, {pinInfo, VendorFrame("0005", kDeviceKey), VendorFrame("0065", kSeedWrite)}},
        {"interfaces", OpSetting, {VendorFrame("0006", "80C5020101 01")}},
        {"auto-enter", OpAutoEnter, {VendorFrame("0006", "80C5020201 00")}},
        {"numeric keypad", OpNumeric, {VendorFrame("0006", "80C5020601 01")}},
        {"several settings", OpConfig, {VendorFrame("0006", "80C5020401 04"), VendorFrame("0006", "80C5020201 01")}},
        {"read applet switches", OpGetApplets, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"write applet switches", OpSetApplets, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"applet switches offered", OpAppletSet, {}},
    };
}

// Kind 4, an external reader: CTAP2 in the NFC binding behind a selection of
// the FIDO applet, vendor commands to the vendor applet. Every operation
// selects what it needs: the card may hold the other applet.
std::vector<Row> ReaderTable()
{
    const std::string ka = Nfc("06", kKeyAgreement);
    const std::string sel = kSelectFido;
    // The two selections must not be mixed up: fingerprint, PIN and credential commands follow
    // sel, while OTP, the applet switches and the seed write follow otp. The complex-PIN minimum
    // length follows sel although its APDU is a vendor one.
    const std::string otp = kSelectOtp;
    // Verifying a PIN asks for the credential-management token on a CTAP 2.1 key, unlike on the
    // other kinds, hence the extra row for a CTAP 2.0 key. Removing a credential, the complex-PIN
    // state and the OTP capacity are expected without a selection. The vendor fingerprint commands
    // have no equivalent here and must be refused with nothing sent.
    return {
        {"reset", OpReset, {sel, Nfc("01", "07")}},
        {"set PIN", OpSetPin, {sel, ka, Nfc("AB", kSetPin)}},
        {"change PIN", OpChangePin, {sel, ka, Nfc("BE", kChangePin)}},
        // The credential-management token (the key speaks CTAP 2.1).
        {"verify PIN", OpVerifyPin, {sel, ka, Nfc("69", kCredToken)}},
        {"verify PIN with permission", OpVerifyPinPerm, {sel, ka, Nfc("6A", kConfigToken)}},
        {"verify finger with permission", OpVerifyFpPerm, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"alwaysUv", OpSetUv, {sel, Nfc("04", "0DA10102")}},
        {"alwaysUv with token", OpSetUvState, {sel, Nfc("18", kToggleUv)}},
        {"minimum PIN length", OpSetMinPinLen, {sel, Nfc("1C", kMinPinLen)}},
        // Not T=0: getInfo in the extended form.
        {"read minimum PIN length", OpGetMinPinLen, {sel, "80100000 000001 04"}},
        {"complex-PIN minimum length", OpSetMixMinPinLen, {sel, "80C5020A 1C " + kMinPinLen}},
        {"complex-PIN rule", OpSetComplexPin, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"complex-PIN state", OpGetComplexPin, {"80C5020A00"}},
        {"list credentials", OpEnumCred,
         {sel, ka, Nfc("69", kCredToken), Nfc("18", kCredMetadata), Nfc("18", kCredRpBegin), Nfc("3D", kCredBegin),
          Nfc("04", kCredNext)}},
        {"remove credential", OpRemoveCred, {ka, Nfc("69", kCredToken), Nfc("40", kCredDelete)}},
        {"remove credential, CTAP 2.0 key", OpRemoveCred,
         {ka, Nfc("68", kGetPinToken), Nfc("40", kCredDelete)}, 0, Mode::Ctap, 2},
        {"verify PIN, CTAP 2.0 key", OpVerifyPin, {sel, ka, Nfc("68", kGetPinToken)}, 0, Mode::Ctap, 2},
        {"enrol", OpFpEnroll, {sel, Nfc("20", kBioBegin), Nfc("24", kBioNext)}},
        {"enrol without token", OpFpEnrollNoToken, {sel, Nfc("0C", kBioBeginNoToken), Nfc("10", kBioNextNoToken)}},
        {"list fingerprints", OpFpEnum, {sel, Nfc("1A", kBioList)}},
        {"delete fingerprint", OpFpDelete, {sel, Nfc("20", kBioRemove)}},
        {"rename fingerprint", OpFpRename, {sel, Nfc("24", kBioRename)}},
        {"fingerprint tries", OpFpInfo, {sel, Nfc("06", kUvRetries)}},
        {"verify finger", OpFpVerify, {sel, ka, Nfc("57", kUvToken)}},
        {"cancel", OpFpCancel, {}},  // the flag only; the waiting verification acts on it
        {"enrolment progress", OpFpProgress, {}},
        {"vendor enrol", OpFpEnroll, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"vendor verify", OpFpVerify, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"vendor delete", OpFpDelete, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"vendor rename", OpFpRename, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"vendor list", OpFpEnum, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"vendor sensor", OpFpInfo, {}, KY_FIDO_ERR_NOT_SUPPORTED, Mode::Vendor},
        {"OTP password state", OpOtpPinInfo, {otp, kOtpPinInfo}},
        {"OTP accounts", OpOtpRead, {otp, kOtpPinInfo, otp, kOtpInfo, "80C50500 000009 03 00000000 x4"}},
        {"add OTP account", OpOtpAdd, {otp, kOtpPinInfo, otp, kDeviceKey, kRecordWrite}},
        {"delete OTP account", OpOtpDelete, {otp, kOtpPinInfo, otp, kDeviceKey, kRecordWrite}},
        {"TOTP code", OpTotp, {otp, kOtpPinInfo, otp, kTotp}},
        {"HOTP code", OpHotp, {otp, kOtpPinInfo, otp, kHotp}},
        {"OTP reset", OpOtpReset, {otp, kOtpReset}},
        {"OTP capacity", OpTotpInfo, {kOtpInfo}},
        {"OTP expiry", OpExpiry, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"OTP lock", OpOtpLock, {otp, kOtpLock}},
        // The reader's key always has its sensor: only the selection goes out.
        {"OTP finger state", OpOtpFpState, {otp}},
        {"OTP finger protection", OpOtpFpAuthState, {otp, kOtpFpAuthState}},
        {"generate seed", OpGenSeed, {}},
        {"write seed", OpFlashSeed, {otp, kOtpPinInfo, otp, kDeviceKey, kSeedWrite}},
        {"interfaces", OpSetting, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"auto-enter", OpAutoEnter, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"numeric keypad", OpNumeric, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"several settings", OpConfig, {}, KY_FIDO_ERR_NOT_SUPPORTED},
        {"read applet switches", OpGetApplets, {otp, kAppletRead}},
        {"write applet switches", OpSetApplets, {otp, kAppletUnlock, kAppletWrite}},
        {"applet switches offered", OpAppletSet, {otp, kAppletProbe}},
    };
}

std::unique_ptr<IDevManager> MakeManager(KyDevKind kind, ISODriver* driver)
{
    // The default serves two kinds, the vendor HID and the key's own card interface. One class
    // handles both and is told which by its second argument, so a new kind without a case of its
    // own would end up there.
    switch (kind) {
    case KY_DEVKIND_FIDO_HID: return std::make_unique<FidoDevManager>(driver);
    case KY_DEVKIND_READER: return std::make_unique<ReaderDevManager>(driver);
    default: return std::make_unique<GmDevManager>(driver, kind);
    }
}

// A parameter of the test: the kind, its table and a name for the output. rows is a pointer to the
// function, so a table is built when the test runs and not while the parameters are listed.
struct Table {
    KyDevKind kind;
    std::vector<Row> (*rows)();
    const char* name;
};

// GoogleTest finds this overload by the type of its argument and prints the name; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const Table& t, std::ostream* os) { *os << t.name; }

class RequestBytesTest : public ::testing::TestWithParam<Table> {};

TEST_P(RequestBytesTest, EachOperationSendsExactlyTheseRequests)
{
    const KyDevKind kind = GetParam().kind;
    for (const Row& row : GetParam().rows()) {
        SCOPED_TRACE(row.name);
        // Each row starts with a new key and a new manager, so a selected applet, a token or a
        // mode left by one operation cannot change the requests of the next, and rows can be moved
        // freely.
        PlayedKey key(kind);
        // Must be set before the device information is read, because that is how the manager
        // learns which of the two fingerprint command sets to use.
        key.fido21 = row.mode == Mode::Ctap;
        key.fidoType = row.fidoType;
        std::unique_ptr<IDevManager> manager = MakeManager(kind, &key);
        static uint8_t record;  // never read: the played key ignores the handle
        void* h = &record;
        // The key's CTAP 2.1 flag reaches the manager with the device information.
        auto info = std::make_unique<BlkDevInfoTag>();
        memset(info.get(), 0, sizeof *info);
        // This call comes before the operation and its own result is not checked; what counts is
        // the flag it leaves in info and in the manager.
        manager->FidoGetDevInfo(h, info.get());
        // Without the right flag the row would test the wrong command set, so this stops the whole
        // table and does not just note a failure.
        ASSERT_EQ(info->m_u1Fido21, row.mode == Mode::Ctap ? 1 : 0);
        // Drops the requests made while reading the device information, so that index 0 is the
        // operation's first request.
        key.requests.clear();

        EXPECT_EQ(row.call(*manager, h), row.result);
        // The longer of the two lists is walked, so a missing request and an extra one both fail,
        // each shown against "(nothing)". With the shorter list, an operation that sends too much
        // would pass.
        const size_t n = std::max(key.requests.size(), row.expected.size());
        for (size_t i = 0; i < n; ++i) {
            std::string got = i < key.requests.size() ? ToHex(key.requests[i]) : "(nothing)";
            std::string want = i < row.expected.size() ? row.expected[i] : "(nothing)";
            // The two index checks come first and stop the evaluation, so Matches is called only
            // when a request and a pattern both exist.
            EXPECT_TRUE(i < key.requests.size() && i < row.expected.size() && Matches(key.requests[i], want))
                << "request " << i << "\n  sent:     " << got << "\n  expected: " << want;
        }
    }
}

// The last argument turns the name into the end of the test's name, so a single kind can be run by
// a filter. The names must differ from each other and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, RequestBytesTest,
                         ::testing::Values(Table{KY_DEVKIND_VENDOR_HID, VendorHidTable, "VendorHid"},
                                           Table{KY_DEVKIND_FIDO_HID, FidoHidTable, "FidoHid"},
                                           Table{KY_DEVKIND_KEY_CCID, KeyCcidTable, "KeyCcid"},
                                           Table{KY_DEVKIND_READER, ReaderTable, "Reader"}),
                         [](const ::testing::TestParamInfo<Table>& p) { return std::string(p.param.name); });

// The pattern reader itself: a wildcard spans exactly its bytes.
TEST(RequestPattern, WildcardsSpanExactlyTheirLength)
{
    // Two bytes, three skipped and one more end exactly at 6, the size of the request.
    EXPECT_TRUE(Matches(Hex("0102AABBCC03"), "0102 x3 03"));
    // Skipping only two bytes puts the last token on CC instead of 03.
    EXPECT_FALSE(Matches(Hex("0102AABBCC03"), "0102 x2 03"));
    // All tokens match, but 04 is left over at the end.
    EXPECT_FALSE(Matches(Hex("0102AABBCC0304"), "0102 x3 03"));
    // The wildcard asks for a third byte where the request has two.
    EXPECT_FALSE(Matches(Hex("0102"), "0102 x1"));
}

} // namespace
