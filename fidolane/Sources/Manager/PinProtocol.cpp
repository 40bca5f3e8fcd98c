/*
 * Runs the host's half of the PIN key agreement and computes the encrypted and authenticated
 * values that PIN requests carry. Open has to succeed first: it fetches the key's public point,
 * makes a platform key pair, hashes the common point into shared_ and only then sets open_. The
 * encrypting, decrypting and authenticating methods refuse to work until open_ is set and all key
 * on shared_, while AppendCoseKey writes out the public half that lets the key reach the same
 * secret. The free functions need no session: they authenticate with a token the caller holds,
 * translate status bytes and write CBOR integers.
 */
#include "PinProtocol.h"

#include <string.h>

#include "CborReader.h"
#include "Driver/ByteBuffer.h"
#include "KyAlg.h"
#include "KyCommon.h"
#include "KyLog.h"

namespace {

// getKeyAgreement: clientPIN, protocol 1, subcommand 2.
const uint8_t kGetKeyAgreement[] = {0x06, 0xA2, 0x01, 0x01, 0x02, 0x02};

// Ties the curve handle to a scope, so that each return from Open after this object is made also
// frees the handle.
class EccKey {
public:
    ~EccKey() { KyEccFree(&key_); }
    KyEccKey** Out() { return &key_; }
    KyEccKey* Get() const { return key_; }

private:
    KyEccKey* key_ = nullptr;
};

// The CBOR of a getKeyAgreement reply, between the status byte and the
// status word, or a result code for a refused reply.
uint32_t KeyAgreementCbor(const Carriage& carriage, const Reply& reply, CborReader* cbor)
{
    // Outside the vendor tunnel the status is byte 0, so the CBOR starts at 1 and the status word
    // ends the reply.
    uint32_t at = 1, end = reply.Length();
    if (carriage.Kind() == CarriageKind::CtapHid) {
        // Vendor frame: C1, its length, the status, the CBOR and the status word.
        const uint32_t frame = 3 + (uint32_t(reply.At(1)) << 8 | reply.At(2));
        // A frame that starts C1 00 50 claims 3 + 80 = 83 bytes. A reply shorter than its claim is
        // refused; bytes beyond the frame are ignored, because end is set to the frame's length.
        if (reply.At(0) != 0xC1 || frame > reply.Length()) return FAIL_RESULT(1);
        at = 4;
        end = frame;
    }
    // The status byte and both status-word bytes must be there; otherwise end - 2 below would fall
    // before at and the CBOR range would be reversed.
    if (end < at + 2) return FAIL_RESULT(1);
    uint32_t sw = SwToResult(reply.Data(), end);
    if (sw) return FAIL_RESULT(sw);
    if (reply.At(at - 1) != 0) return FAIL_RESULT(1);
    *cbor = CborReader(reply.Data() + at, reply.Data() + end - 2);
    return KY_FIDO_OK;
}

// The key's point from {1: COSE key}, read by the COSE keys whatever their
// order: an EC2 key (kty 2) on P-256 (crv 1) with 32-byte x (-2) and y (-3).
bool ReadPeerPoint(CborReader cbor, uint8_t xy[64])
{
    uint32_t entries;
    if (!cbor.Map(&entries) || !cbor.FindKey(entries, 1) || !cbor.Map(&entries)) return false;
    // Each lookup searches a copy of the reader, so cbor itself stays at the first entry for the
    // next lookup.
    auto intOf = [&](int64_t key, int64_t* v) {
        CborReader at = cbor;
        return at.FindKey(entries, key) && at.Int(v);
    };
    auto coordOf = [&](int64_t key, uint8_t* out) {
        CborReader at = cbor;
        const uint8_t* data;
        uint32_t len;
        if (!at.FindKey(entries, key) || !at.Bytes(&data, &len) || len != 32) return false;
        memcpy(out, data, 32);
        return true;
    };
    int64_t kty = 0, crv = 0;
    return intOf(1, &kty) && kty == 2 && intOf(-1, &crv) && crv == 1 && coordOf(-2, xy) && coordOf(-3, xy + 32);
}

} // namespace

PinSession::~PinSession()
{
    KySecureZero(shared_, sizeof shared_);
    KySecureZero(platformXY_, sizeof platformXY_);
}

uint32_t PinSession::Open(const Carriage& carriage)
{
    Reply reply;
    uint32_t err;
    if (carriage.Kind() == CarriageKind::CtapHid) {
        // The FIDO interface takes getKeyAgreement in the vendor tunnel.
        std::vector<uint8_t> apdu{0x80, 0xC5, 0x03, 0x00, sizeof kGetKeyAgreement};
        apdu.insert(apdu.end(), kGetKeyAgreement, kGetKeyAgreement + sizeof kGetKeyAgreement);
        err = carriage.Vendor(apdu, &reply);
    } else {
        err = carriage.Ctap(kGetKeyAgreement, sizeof kGetKeyAgreement, &reply);
    }
    if (err) return err;
    CborReader cbor(reply.Data(), 0u);
    if ((err = KeyAgreementCbor(carriage, reply, &cbor))) return err;
    uint8_t peer[64];
    if (!ReadPeerPoint(cbor, peer)) return FAIL_RESULT(1);

    EccKey ecc;
    uint8_t priv[32];
    uint8_t point[64];
    // Each step runs only when those before it succeeded, and the wipes after them run either way,
    // so a failure does not return with the private key or the common point left on the stack.
    err = KyEccNew(KY_CURVE_P256, ecc.Out());
    if (!err) err = KyEccGenKeyPair(ecc.Get(), priv, platformXY_);
    if (!err) err = KyEccDeriveShared(ecc.Get(), priv, peer, point);
    // Protocol one hashes only the x coordinate, the first 32 of the point's 64 bytes.
    if (!err && KyHash(KY_HASH_SHA256, point, 32, shared_) != 32) err = KYR_BAD_PARAM;
    KySecureZero(priv, sizeof priv);
    KySecureZero(point, sizeof point);
    KySecureZero(peer, sizeof peer);
    if (err) return FAIL_RESULT(err);
    open_ = true;
    return KY_FIDO_OK;
}

uint32_t PinSession::PinHashEnc(const uint8_t* pin, uint32_t len, uint8_t out[16]) const
{
    // An empty PIN may come with a null pointer, but a null pointer with a length is refused.
    if (!open_ || (!pin && len)) return KY_FIDO_ERR_PARAM;
    uint8_t digest[32];
    if (KyHash(KY_HASH_SHA256, pin, len, digest) != 32) return FAIL_RESULT(KYR_BAD_PARAM);
    uint32_t outLen = 16;
    // Only the first half of the 32-byte digest is encrypted, which is exactly one AES block.
    uint32_t err = KySymmEncryptIv(KY_SYMM_AES256, shared_, nullptr, digest, 16, out, &outLen);
    KySecureZero(digest, sizeof digest);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

uint32_t PinSession::NewPinEnc(const uint8_t* pin, uint32_t len, uint8_t out[kPinBlock]) const
{
    // At most 63 bytes pass, so at least one zero follows the PIN in the block; the key finds the
    // PIN's end by that padding.
    if (!open_ || !pin || len >= kPinBlock) return KY_FIDO_ERR_PARAM;
    uint8_t block[kPinBlock] = {};
    memcpy(block, pin, len);
    uint32_t outLen = kPinBlock;
    uint32_t err = KySymmEncryptIv(KY_SYMM_AES256, shared_, nullptr, block, kPinBlock, out, &outLen);
    KySecureZero(block, sizeof block);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

uint32_t PinSession::Authenticate(const uint8_t* data, uint32_t len, uint8_t out[kPinAuthLength]) const
{
    if (!open_) return KY_FIDO_ERR_PARAM;
    // The shared secret takes the token's place as the HMAC key.
    return TokenAuthParam(shared_, sizeof shared_, data, len, out);
}

uint32_t PinSession::DecryptToken(const uint8_t* enc, uint32_t len, uint8_t* out) const
{
    // A token is one or two AES blocks, and out must have room for len bytes. A session that is
    // not open gets the same response error as a bad length.
    if (!open_ || !enc || !out || (len != 16 && len != 32)) return KY_FIDO_ERR_RESPONSE;
    uint32_t outLen = len;
    uint32_t err = KySymmDecryptIv(KY_SYMM_AES256, shared_, nullptr, enc, len, out, &outLen);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

void PinSession::AppendCoseKey(std::vector<uint8_t>& out, bool credMgmtOrder) const
{
    const uint8_t* x = platformXY_;
    const uint8_t* y = platformXY_ + 32;
    // CBOR writes a negative n as -1 - n on top of 0x20: 0x20 is -1, 0x21 is -2, 0x22 is -3, and
    // 38 18 is -1 - 24 = -25, the algorithm id.
    const uint8_t kty[] = {0x01, 0x02}, alg[] = {0x03, 0x38, 0x18}, crv[] = {0x20, 0x01};
    auto put = [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
    auto coord = [&](uint8_t key, const uint8_t* v) {
        const uint8_t head[] = {key, 0x58, 0x20};
        put(head, 3);
        put(v, 32);
    };
    // A5 opens a map of five pairs, so both branches must write exactly five.
    out.push_back(0xA5);
    if (credMgmtOrder) {
        coord(0x21, x);
        coord(0x22, y);
        put(crv, 2);
        put(kty, 2);
        put(alg, 3);
    } else {
        put(kty, 2);
        put(alg, 3);
        put(crv, 2);
        coord(0x21, x);
        coord(0x22, y);
    }
}

uint32_t TokenAuthParam(const uint8_t* token, uint32_t tokenLen, const uint8_t* data, uint32_t len,
                        uint8_t out[kPinAuthLength])
{
    if (!token || !tokenLen || !out) return KY_FIDO_ERR_PARAM;
    uint8_t mac[64];
    uint32_t macLen = sizeof mac;
    uint32_t err = KyHmac(KY_HASH_SHA256, token, tokenLen, data, len, mac, &macLen);
    // The 32-byte MAC is cut to its first 16 bytes, and out stays untouched when the HMAC fails.
    if (!err) memcpy(out, mac, kPinAuthLength);
    KySecureZero(mac, sizeof mac);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

uint32_t ConfigAuthParam(const uint8_t* token, uint32_t tokenLen, uint8_t subCommand, const uint8_t* params,
                         uint32_t paramsLen, uint8_t out[kPinAuthLength])
{
    // With three parameter bytes the MAC covers 32 + 1 + 1 + 3 = 37 bytes. Null params are left
    // out whatever paramsLen says.
    std::vector<uint8_t> data(32, 0xFF);
    data.push_back(0x0D);
    data.push_back(subCommand);
    if (params) data.insert(data.end(), params, params + paramsLen);
    return TokenAuthParam(token, tokenLen, data.data(), static_cast<uint32_t>(data.size()), out);
}

uint32_t MapTokenStatus(uint8_t status)
{
    // CTAP separates a wrong PIN (0x31) from a failed PIN authentication (0x33), and a blocked PIN
    // (0x32) from one blocked until a power cycle (0x34); callers see one code for each pair.
    // Other values, including 0 for success, pass through.
    switch (status) {
    case 0x31:
    case 0x33: return KY_FIDO_ERR_PIN_INVALID;
    case 0x32:
    case 0x34: return KY_FIDO_ERR_PIN_BLOCKED;
    default: return status;
    }
}

void AppendCborUint(std::vector<uint8_t>& out, uint32_t v)
{
    // Values below 24 fit in the head byte itself; 24 becomes 18 18, 500 becomes 19 01 F4 and
    // 65536 becomes 1A 00 01 00 00.
    if (v < 24) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xFF) {
        out.push_back(0x18);
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(0x19);
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    } else {
        out.push_back(0x1A);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    }
}
