/*
 * Builds PIN, token, reset and authenticator-setting requests as raw CBOR bytes, sends them over
 * the given Carriage and turns the replies into library results. PIN operations open a PinSession
 * first, since its key agreement gives both the COSE key placed in the request and the secret that
 * encrypts the PIN and decrypts a returned token. A transport error is returned before the reply
 * is read; after that the carriage kind decides which frame bytes, CTAP status or card status word
 * count. Nothing is kept between calls: session, request and reply are locals.
 */
#include "FidoPin.h"

#include <string.h>

#include "GetInfoReply.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "PinProtocol.h"

namespace {

constexpr uint8_t kClientPin = 0x06;
constexpr uint8_t kReset = 0x07;
constexpr uint8_t kConfig = 0x0D;
constexpr uint8_t kToggleAlwaysUv = 0x02;
constexpr uint8_t kSetMinPinLength = 0x03;
constexpr uint8_t kStatusPolicy = 0x37;
constexpr int kMaxPinLength = 63;

void Put(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
void Put(std::vector<uint8_t>& out, const uint8_t* p, uint32_t n) { out.insert(out.end(), p, p + n); }

// 0, or the status word's result on a card carriage.
uint32_t CardSw(const Carriage& carriage, const Reply& reply)
{
    // CTAPHID replies have no trailing status word, so their last two bytes must not be judged as
    // one.
    return carriage.Kind() == CarriageKind::CtapHid ? KY_FIDO_OK : Carriage::SwResult(reply);
}

// Sends a request that carries PIN material; the request is wiped after.
uint32_t SendSecret(const Carriage& carriage, std::vector<uint8_t>& c, Reply* reply)
{
    uint32_t err = carriage.Ctap(c, reply, KY_XMIT_SENSITIVE);
    // The send error is held until the wipe is done, so a failed send clears the buffer too.
    KySecureZero(c.data(), static_cast<uint32_t>(c.size()));
    return err;
}

} // namespace

uint32_t ReadTokenField(const Carriage& carriage, const Reply& reply, const PinSession& session, uint8_t* token,
                        uint32_t* tokenLen)
{
    uint32_t at = carriage.CborAt();
    // A1 02 is a map with exactly one entry, key 2. This fixes the entry count, which is why the
    // value Map gives below is not checked again.
    if (reply.At(at) != 0xA1 || reply.At(at + 1) != 0x02) return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    uint8_t header = reply.At(at + 2);
    uint32_t n;
    // CBOR puts a byte string's length in the header up to 23, so 16 bytes start with 50; 32 bytes
    // need the extra length byte, 58 20.
    if (header == 0x50) {
        n = 16;
    } else if (header == 0x58 && reply.At(at + 3) == 0x20) {
        n = 32;
    } else {
        return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    }
    // The field must lie inside the CBOR: a card's status word after a token
    // cut short is no part of it.
    CborReader body = carriage.Body(reply);
    uint32_t entries, len;
    uint64_t key;
    const uint8_t* enc;
    // The reader walks the same bytes within the CBOR's bounds, and its length must agree with the
    // header read above before n bytes are decrypted.
    if (!body.Map(&entries) || !body.Uint(&key) || !body.Bytes(&enc, &len) || len != n)
        return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    // Decryption goes to a local buffer, so a failed decryption or a token too long for the caller
    // leaves both outputs untouched.
    uint8_t plain[kMaxTokenLength];
    uint32_t err = session.DecryptToken(enc, n, plain);
    // A caller that states its capacity gets nothing written when the token does not fit.
    if (!err && token && tokenLen && *tokenLen < n) err = KY_FIDO_ERR_BUFFER_TOO_SMALL;
    // With a NULL tokenLen no capacity is known, so token must then hold 32 bytes. A NULL token
    // still gets its length reported.
    if (!err) {
        if (token) memcpy(token, plain, n);
        if (tokenLen) *tokenLen = n;
    }
    KySecureZero(plain, sizeof plain);
    return err;
}

namespace {

// The length counts bytes, not characters. The strict bound leaves room for at least one zero byte
// in CTAP's 64-byte padded PIN block, so 63 bytes pass and 64 do not.
bool ValidPin(const uint8_t* pin, uint32_t len) { return pin && len > 0 && len < kPinBlock; }

// How a token request's refusal reaches the caller. A wrong or blocked PIN
// maps to 0x3003/0x3004 where mapped; the rest differs by manager.
struct TokenStatusRule {
    bool mapped;     // 0x31/0x33 and 0x32/0x34 become the PIN codes
    bool policy;     // 0x37 becomes 0x3005
    bool otherOne;   // any other status gives 1 rather than itself
    bool frameByte;  // a reply that is not a CBOR frame gives its byte 3
};

// One row per (manager's carriage, permission); mapStatus false is the
// reader's authenticator-configuration token, which hands statuses on as they are.
TokenStatusRule TokenStatusRuleOf(CarriageKind kind, uint8_t permissions, bool mapStatus)
{
    // Off CTAPHID the permission makes no difference and mapStatus alone decides; on CTAPHID it is
    // the reverse, and mapStatus is ignored.
    if (kind != CarriageKind::CtapHid) return {mapStatus, false, false, false};
    switch (permissions) {
    case kPermAuthnrCfg: return {true, true, false, true};
    case kPermCredMgmt: return {true, false, true, false};
    default: return {true, false, false, false};
    }
}

uint32_t TokenStatusResult(const TokenStatusRule& rule, uint8_t status)
{
    // Policy is tested before the mapping so that 0x37 gets its own code whatever the other flags
    // say.
    if (rule.policy && status == kStatusPolicy) return KY_FIDO_ERR_PIN_POLICY;
    uint32_t mapped = rule.mapped ? MapTokenStatus(status) : status;
    // A status the mapping leaves unchanged is not a PIN refusal. With otherOne set, 0x31
    // therefore still returns its PIN code, while an unmapped status collapses to 1.
    if (mapped == status && rule.otherOne) return 1;
    return mapped;
}

} // namespace

uint32_t FidoResetKey(const Carriage& carriage)
{
    // The reset command is a single byte with no parameter map.
    const uint8_t c = kReset;
    Reply reply(100);
    uint32_t err = carriage.Ctap(&c, 1, &reply);
    if (err) return err;
    // These are CTAP's statuses for an expired user action, a reset not allowed at this moment
    // (for instance too long after power-up) and a cancelled wait. Other refusals give 1.
    switch (carriage.Status(reply)) {
    case 0x00: return KY_FIDO_OK;
    case 0x2F: return KY_FIDO_ERR_TIMEOUT;
    case 0x30: return KY_FIDO_ERR_NOT_ALLOWED;
    case 0x2D: return KY_FIDO_ERR_CANCELLED;
    default: return 1;
    }
}

uint32_t FidoSetPinOn(const Carriage& carriage, const uint8_t* pin, uint32_t len)
{
    // Arguments are checked before the session opens, so a bad PIN length costs no exchange with
    // the key.
    if (!ValidPin(pin, len)) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    PinSession session;
    uint32_t err = session.Open(carriage);
    if (err) return err;
    uint8_t newPinEnc[kPinBlock], auth[kPinAuthLength];
    if ((err = session.NewPinEnc(pin, len, newPinEnc))) return err;
    // The authentication covers the encrypted PIN, not the plain one, so NewPinEnc has to run
    // first.
    if ((err = session.Authenticate(newPinEnc, sizeof newPinEnc, auth))) return err;
    std::vector<uint8_t> c;
    // Map of five: 1 is the protocol, 2 the subcommand setPIN (3), then 3, 4 and 5. The bytes end
    // with key 03 because AppendCoseKey writes its value directly after.
    Put(c, {kClientPin, 0xA5, 0x01, 0x01, 0x02, 0x03, 0x03});
    session.AppendCoseKey(c);
    Put(c, {0x04, 0x58, 0x10});
    Put(c, auth, sizeof auth);
    // 58 40 announces 64 bytes, so kPinBlock must match it, just as 58 10 above must match
    // kPinAuthLength.
    Put(c, {0x05, 0x58, 0x40});
    Put(c, newPinEnc, sizeof newPinEnc);
    Reply reply;
    if ((err = SendSecret(carriage, c, &reply))) return err;
    uint8_t status = carriage.Status(reply);
    if (status == 0) return KY_FIDO_OK;
    return status == kStatusPolicy ? KY_FIDO_ERR_PIN_POLICY : 1;
}

uint32_t FidoChangePinOn(const Carriage& carriage, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                         uint32_t newLen)
{
    if (!ValidPin(oldPin, oldLen) || !ValidPin(newPin, newLen)) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    PinSession session;
    uint32_t err = session.Open(carriage);
    if (err) return err;
    uint8_t hashEnc[16], newPinEnc[kPinBlock], auth[kPinAuthLength];
    if ((err = session.PinHashEnc(oldPin, oldLen, hashEnc))) return err;
    if ((err = session.NewPinEnc(newPin, newLen, newPinEnc))) return err;
    // CTAP defines the signed message for changePIN as the encrypted new PIN followed by the
    // encrypted old PIN hash. Swapping the two copies makes the key refuse the change.
    uint8_t signedData[kPinBlock + 16];
    memcpy(signedData, newPinEnc, kPinBlock);
    memcpy(signedData + kPinBlock, hashEnc, 16);
    if ((err = session.Authenticate(signedData, sizeof signedData, auth))) return err;
    std::vector<uint8_t> c;
    // A6 announces six entries: two here, then the COSE key, new PIN, authentication and old PIN
    // hash. Adding or dropping one means changing this byte too.
    Put(c, {kClientPin, 0xA6, 0x01, 0x01, 0x02, 0x04, 0x03});
    session.AppendCoseKey(c);
    Put(c, {0x05, 0x58, 0x40});
    Put(c, newPinEnc, sizeof newPinEnc);
    Put(c, {0x04, 0x58, 0x10});
    Put(c, auth, sizeof auth);
    Put(c, {0x06, 0x58, 0x10});
    Put(c, hashEnc, sizeof hashEnc);
    Reply reply;
    if ((err = SendSecret(carriage, c, &reply))) return err;
    // A card that refused the APDU itself reports that in its status word, so this is looked at
    // before the CTAP status.
    if ((err = CardSw(carriage, reply))) return FAIL_RESULT(err);
    // The key's status goes to the caller as it is (0x31 wrong PIN, 0x37 policy).
    return carriage.Status(reply);
}

uint32_t FidoPinToken(const Carriage& carriage, const uint8_t* pin, uint32_t len, uint8_t permissions, bool mapStatus,
                      uint8_t* token, uint32_t* tokenLen)
{
    if (!ValidPin(pin, len)) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    PinSession session;
    uint32_t err = session.Open(carriage);
    if (err) return err;
    uint8_t hashEnc[16];
    if ((err = session.PinHashEnc(pin, len, hashEnc))) return err;
    std::vector<uint8_t> c;
    // Subcommand 05 is getPinToken with four entries; 09 is the form with permissions, whose fifth
    // entry, key 9, is appended last.
    if (permissions == 0) {
        Put(c, {kClientPin, 0xA4, 0x01, 0x01, 0x02, 0x05, 0x03});
        session.AppendCoseKey(c);
    } else {
        Put(c, {kClientPin, 0xA5, 0x01, 0x01, 0x02, 0x09, 0x03});
        session.AppendCoseKey(c, permissions == kPermCredMgmt);
    }
    // The FIDO HID interface writes the configuration token's PIN hash with
    // the two-byte header, as getPinToken does; every other form uses 50.
    if (permissions == 0 || (carriage.Kind() == CarriageKind::CtapHid && permissions == kPermAuthnrCfg))
        Put(c, {0x06, 0x58, 0x10});
    else
        Put(c, {0x06, 0x50});
    Put(c, hashEnc, sizeof hashEnc);
    if (permissions) {
        c.push_back(0x09);
        // The shortest CBOR form depends on the value: permission 04 is the single byte 04, while
        // 20 (decimal 32) exceeds 23 and becomes 18 20.
        AppendCborUint(c, permissions);
    }
    Reply reply;
    if ((err = carriage.Ctap(c, &reply, KY_XMIT_SENSITIVE))) return err;
    if ((err = CardSw(carriage, reply))) return FAIL_RESULT(err);
    const TokenStatusRule rule = TokenStatusRuleOf(carriage.Kind(), permissions, mapStatus);
    // A CTAPHID CBOR reply starts with 90 and the high length byte, zero for a reply under 256
    // bytes. Anything else is taken as an error frame: BF 00 01 06 returns 0x06. A zero in that
    // place becomes a response error, so a failure can't read as KY_FIDO_OK.
    if (rule.frameByte && (reply.At(0) != 0x90 || reply.At(1) != 0))
        return reply.At(3) ? reply.At(3) : FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    if (uint8_t status = carriage.Status(reply)) return TokenStatusResult(rule, status);
    // The token is encrypted under this session's shared secret, so the session that sent the
    // request must also read the reply.
    return ReadTokenField(carriage, reply, session, token, tokenLen);
}

uint32_t FidoToggleAlwaysUv(const Carriage& carriage, const uint8_t* token, uint32_t tokenLen)
{
    std::vector<uint8_t> c{kConfig};
    // Both pointer and length must be given; otherwise the command goes out unauthenticated as a
    // map of one entry, A1 01 02.
    if (token && tokenLen) {
        uint8_t auth[kPinAuthLength];
        uint32_t err = ConfigAuthParam(token, tokenLen, kToggleAlwaysUv, nullptr, 0, auth);
        if (err) return err;
        // Map of three: 1 is the subcommand, 3 the PIN protocol and 4 the 16-byte authentication.
        // toggleAlwaysUv has no parameters, hence the nullptr and 0 passed for them.
        Put(c, {0xA3, 0x01, kToggleAlwaysUv, 0x03, 0x01, 0x04, 0x50});
        Put(c, auth, sizeof auth);
    } else {
        Put(c, {0xA1, 0x01, kToggleAlwaysUv});
    }
    Reply reply(100);
    uint32_t err = carriage.Ctap(c, &reply);
    if (err) return err;
    return carriage.Status(reply) ? 1 : KY_FIDO_OK;
}

uint32_t BuildSetMinPinLength(int len, const uint8_t* token, uint32_t tokenLen, std::vector<uint8_t>* c)
{
    if (len < 0 || len > kMaxPinLength) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    // subCommandParams {1: n}, n in its shortest CBOR form.
    std::vector<uint8_t> params{0xA1, 0x01};
    // A length of 8 gives A1 01 08; 32 gives A1 01 18 20, one byte longer.
    AppendCborUint(params, static_cast<uint32_t>(len));
    // assign discards whatever the caller's vector held. A2 covers the subcommand and its
    // parameters; A4 also counts the protocol and authentication appended below.
    c->assign({kConfig, static_cast<uint8_t>(token && tokenLen ? 0xA4 : 0xA2), 0x01, kSetMinPinLength, 0x02});
    Put(*c, params.data(), static_cast<uint32_t>(params.size()));
    if (token && tokenLen) {
        uint8_t auth[kPinAuthLength];
        // The authentication covers the very bytes placed in the command, so params must not
        // change between the two uses.
        uint32_t err = ConfigAuthParam(token, tokenLen, kSetMinPinLength, params.data(),
                                       static_cast<uint32_t>(params.size()), auth);
        // On this path *c already holds the start of a command, so a caller must not send it after
        // an error.
        if (err) return err;
        Put(*c, {0x03, 0x01, 0x04, 0x50});
        Put(*c, auth, sizeof auth);
    }
    return KY_FIDO_OK;
}

uint32_t FidoSetMinPinLength(const Carriage& carriage, int len, const uint8_t* token, uint32_t tokenLen)
{
    std::vector<uint8_t> c;
    uint32_t err = BuildSetMinPinLength(len, token, tokenLen, &c);
    if (err) return err;
    Reply reply;
    if ((err = carriage.Ctap(c, &reply))) return err;
    uint8_t status = carriage.Status(reply);
    // Over CTAPHID a policy refusal keeps its own code. Card carriages give 1 for any CTAP status,
    // then report a bad status word.
    if (carriage.Kind() == CarriageKind::CtapHid) {
        if (status == 0) return KY_FIDO_OK;
        return status == kStatusPolicy ? KY_FIDO_ERR_PIN_POLICY : 1;
    }
    if (status) return 1;
    return CardSw(carriage, reply);
}

uint32_t FidoSetComplexMinPinLength(const Carriage& carriage, int len, const uint8_t* token, uint32_t tokenLen)
{
    std::vector<uint8_t> c;
    uint32_t err = BuildSetMinPinLength(len, token, tokenLen, &c);
    if (err) return err;
    // The one-byte length is enough: with a token the command is at most 5 + 4 + 4 + 16 = 29
    // bytes, and 8 for a length of 8 without one.
    std::vector<uint8_t> apdu{0x80, 0xC5, 0x02, 0x0A, static_cast<uint8_t>(c.size())};
    Put(apdu, c.data(), static_cast<uint32_t>(c.size()));
    Reply reply;
    if ((err = carriage.Vendor(apdu, &reply))) return err;
    // C1 marks a vendor reply frame on CTAPHID; another first byte means the key did not answer
    // the command.
    if (carriage.Kind() == CarriageKind::CtapHid && reply.At(0) != 0xC1) return 1;
    if (carriage.Kind() == CarriageKind::NfcBinding) {
        // On the NFC binding the first byte is the command's own status and is judged before the
        // card's status word.
        if (reply.At(0)) return 1;
        return Carriage::SwResult(reply);
    }
    return reply.At(carriage.VendorDataAt()) ? KY_FIDO_ERR_SET_PIN : KY_FIDO_OK;
}

uint32_t FidoSetComplexPinRule(const Carriage& carriage, int enable)
{
    // Exactly 1 switches the rule on. Any other value, 2 or -1 included, sends 0 and switches it
    // off.
    const uint8_t apdu[] = {0x80, 0xC5, 0x02, 0x0A, 0x01, static_cast<uint8_t>(enable == 1 ? 1 : 0)};
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    if (err) return err;
    if (carriage.Kind() == CarriageKind::CtapHid) {
        if (reply.At(0) != 0xC1) return 1;
        // Byte 3 is the first one after the frame's command byte and two length bytes.
        return reply.At(3) ? KY_FIDO_ERR_SET_PIN : KY_FIDO_OK;
    }
    return reply.At(0) ? KY_FIDO_ERR_SET_COMPLEX_PIN : KY_FIDO_OK;
}

uint32_t FidoGetComplexPinRule(const Carriage& carriage, uint8_t* status)
{
    if (!status) return KY_FIDO_ERR_PARAM;
    // The same instruction as the setter, with a final 00 in place of a length and value, reads
    // the rule.
    const uint8_t apdu[] = {0x80, 0xC5, 0x02, 0x0A, 0x00};
    Reply reply;
    uint32_t err = carriage.Vendor(apdu, sizeof apdu, &reply);
    if (err) return err;
    if (carriage.Kind() == CarriageKind::CtapHid) {
        if (reply.At(0) != 0xC1) return 1;
    } else if ((err = Carriage::SwResult(reply))) {
        return FAIL_RESULT(err);
    }
    // The first data byte counts while the byte after it is nonzero: 01 01 reports 1, 01 00
    // reports 0.
    uint32_t at = carriage.VendorDataAt();
    *status = reply.At(at + 1) ? reply.At(at) : 0;
    return KY_FIDO_OK;
}

uint32_t FidoReadMinPinLength(const Carriage& carriage, int* len)
{
    if (!len) return KY_FIDO_ERR_PARAM;
    Reply reply;
    uint32_t err = SendGetInfo(carriage, &reply);
    if (err) return err;
    if ((err = carriage.CtapFrameResult(reply))) return carriage.Kind() == CarriageKind::CtapHid ? 1 : FAIL_RESULT(err);
    // On CTAPHID the output starts at 0, so a key that reports no minimum reads as 0 there; on
    // other carriages the caller's value stays.
    if (carriage.Kind() == CarriageKind::CtapHid) *len = 0;
    uint32_t value = 0;
    // A refusal by the key or an absent field is not an error here: the call still returns
    // KY_FIDO_OK. A reported 32 is passed on, 33 becomes 0.
    if (carriage.Status(reply) == 0 && ReadMinPinLength(reply, carriage.CborAt(), &value))
        *len = value <= uint32_t(kMaxMinPinLength) ? static_cast<int>(value) : 0;
    return KY_FIDO_OK;
}
