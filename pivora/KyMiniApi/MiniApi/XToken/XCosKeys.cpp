// File-system applet key pairs: generation (container and temporary keys),
// reading a public key, deletion, and the reading of public-key replies.
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {

namespace {

// Builds the card's key-pair commands and turns its public-key replies into key blobs.
// GenerateKeyPair and ReadPublicKey both end in XCosParsePublicKey, which tells RSA from a curve
// by comparing the reply length with the bit count; GenerateTempKeyPair takes RSA alone and checks
// the length itself. RsaKey and EccKey do the copying and trust their callers to have matched the
// length first. No state is kept between calls.
const uint32_t kRsaExponentLen = 4;
const uint32_t kMaxModulus = 512;
const uint32_t kP521Wire = 68;  // two bytes of padding, then the 66-byte coordinate
// The largest bit count that still divides down to a 512-byte modulus: 4103 / 8 is 512, while 4104
// / 8 would be 513.
const uint32_t kMaxTempBits = 4103;

struct CurveRow {
    uint32_t keyType;  // its sizes are the common curve table's
    uint8_t code;      // the card's curve code
};

const CurveRow kCurves[] = {
    {KY_CURVE_P256, 1},
    {KY_CURVE_P384, 2},
    {KY_CURVE_P521, 3},
};

const CurveRow* CurveByType(uint32_t keyType)
{
    for (const CurveRow& c : kCurves)
        if (c.keyType == keyType) return &c;
    return nullptr;
}

KyResult RsaKey(const uint8_t* data, uint32_t n, KyKeyBlob* key)
{
    // The upper bound keeps the modulus copy within kMaxModulus. The exponent is read from the
    // four bytes after it, so data must hold n + 4 bytes.
    if (!n || n > kMaxModulus) return KY_ERR_BAD_DATA;
    memset(key, 0, sizeof *key);
    key->keyType = KY_KEYTYPE_RSA;
    key->keyLen = n;
    memcpy(key->u.rsa.n, data, n);
    memcpy(key->u.rsa.e, data + n, kRsaExponentLen);
    key->u.rsa.exponentLen = kRsaExponentLen;
    return KY_OK;
}

void EccKey(uint32_t keyType, uint32_t coordLen, const uint8_t* x, const uint8_t* y, KyKeyBlob* key)
{
    // Clearing the whole blob first leaves the private number d zero, as only X and Y come from
    // the card.
    memset(key, 0, sizeof *key);
    key->keyType = keyType;
    key->keyLen = coordLen;
    memcpy(key->u.ecc.X, x, coordLen);
    memcpy(key->u.ecc.Y, y, coordLen);
}

// 0 for the signature key (spec 2), 1 for the exchange key (spec 1).
bool SpecByte(uint32_t keySpec, uint8_t* out)
{
    if (keySpec != 1 && keySpec != 2) return false;
    *out = keySpec == 2 ? 0 : 1;
    return true;
}

}  // namespace

KyResult XCosParsePublicKey(const uint8_t* reply, uint32_t len, uint32_t bits, KyKeyBlob* key)
{
    if (!reply || !key) return KY_ERR_INVALID_ARG;
    // A zero bit count means the reply starts with its own four-byte count, as ReadPublicKey
    // expects. The count is stripped so that the length tests below see key data alone.
    if (!bits) {
        if (len < 4) return KY_ERR_BAD_DATA;
        bits = GetBe32(reply);
        reply += 4;
        len -= 4;
    }
    const uint32_t n = bits / 8;
    // RSA is modulus plus exponent, so 2048 bits need 260 bytes. A P-256 reply is 64 bytes where
    // this test would want 36, so it falls through to the curves.
    if (len == n + kRsaExponentLen) return RsaKey(reply, n, key);
    // P-521 arrives padded on the wire, read below.
    for (const CurveRow& c : kCurves) {
        if (c.keyType != KY_CURVE_P521 && n == KyEccGetKeyLen(c.keyType) && len == 2 * n) {
            EccKey(c.keyType, n, reply, reply + n, key);
            return KY_OK;
        }
    }
    // 521 / 8 rounds down to 65, so this curve is matched by its bit count and 136 bytes. X starts
    // at offset 2 and Y at offset 70, past the padding of each.
    if (bits == 521 && len == 2 * kP521Wire) {
        EccKey(KY_CURVE_P521, KyEccGetKeyLen(KY_CURVE_P521), reply + 2, reply + kP521Wire + 2, key);
        return KY_OK;
    }
    KY_LOG(KY_LOG_REFUSAL, "public key of %u bytes for %u bits", len, bits);
    return KY_ERR_BAD_DATA;
}

namespace xcos {

KyResult DeleteKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, bool publicKey, bool privateKey)
{
    uint8_t spec = 0;
    if (!SpecByte(keySpec, &spec)) return KY_ERR_INVALID_ARG;
    if (!publicKey && !privateKey) return KY_OK;
    // Each key spec owns three selectors: both halves, public only, private only. Deleting just
    // the private half of the exchange key gives 1 * 3 + 2 = 5.
    uint32_t selector = spec * 3 + (publicKey && privateKey ? 0 : publicKey ? 1 : 2);
    XCommand cmd = XCmd(0x79, 0x00, 0x00);
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, cnt);
    PutBe32(cmd.body, selector);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult GenerateKeyPair(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t keyType,
                         uint32_t bits, KyKeyBlob* pub)
{
    uint8_t spec = 0;
    // Zero bits must be refused here, since the parser would take it as a sign that the reply
    // carries its own bit count.
    if (!pub || !bits || !SpecByte(keySpec, &spec)) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0x54, 0x00, spec);
    if (keyType == KY_KEYTYPE_RSA) {
        if (bits > 0xFFFF) return KY_ERR_INVALID_ARG;
        PutBe16(cmd.body, app);
        PutBe16(cmd.body, cnt);
        PutBe16(cmd.body, bits);
    } else {
        const CurveRow* curve = CurveByType(keyType);
        // Curves replace the RSA command entirely: the spec byte moves from P2 to P1 and P2 takes
        // the curve code, or 0 for a type not in the table.
        cmd = XCmd(0x70, spec, curve ? curve->code : 0);
        PutBe16(cmd.body, app);
        PutBe16(cmd.body, cnt);
        // The size is sent in whole 32-bit words, so 521 goes out as 544. The parser below still
        // gets the caller's 521.
        PutBe32(cmd.body, (bits + 31) / 32 * 32);
    }
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    KyKeyBlob key;
    r = XCosParsePublicKey(reply.data(), uint32_t(reply.size()), bits, &key);
    // The parser infers the type from lengths alone, so a well-formed key of another type is
    // caught here, before pub is written.
    if (r == KY_OK && key.keyType != keyType) r = KY_ERR_BAD_DATA;
    if (r != KY_OK) return r;
    *pub = key;
    return KY_OK;
}

KyResult GenerateTempKeyPair(CxTokenCos& cos, uint32_t bits, KyKeyBlob* pub)
{
    // Fewer than 8 bits would give a modulus of zero bytes; the upper limit keeps the count within
    // both RsaKey's buffer and the 16-bit field.
    if (!pub || bits < 8 || bits > kMaxTempBits) return KY_ERR_INVALID_ARG;
    XCommand cmd{0x80, 0x54, 0x01, 0x01, XForm::Short};
    PutBe16(cmd.body, bits);
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    const uint32_t n = bits / 8;
    if (reply.size() != n + kRsaExponentLen) {
        KY_LOG(KY_LOG_REFUSAL, "temporary key of %u bytes for %u bits", unsigned(reply.size()), bits);
        return KY_ERR_BAD_DATA;
    }
    return RsaKey(reply.data(), n, pub);
}

KyResult ReadPublicKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, KyKeyBlob* pub)
{
    uint8_t spec = 0;
    if (!pub || !SpecByte(keySpec, &spec)) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0x88, spec, 0x00);
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, cnt);
    XBytes reply;
    KyResult r = XTransmit(cos, cmd, &reply);
    if (r != KY_OK) return KY_FAIL(r);
    return XCosParsePublicKey(reply.data(), uint32_t(reply.size()), 0, pub);
}

}  // namespace xcos
}  // namespace ViZevuDorera
