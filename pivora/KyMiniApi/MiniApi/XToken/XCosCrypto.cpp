// File-system applet private-key operations, all wrapped: RSA signature and
// decryption, ECDSA over a digest fitted to the coordinate length, ECDH.
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

// Runs RSA and ECC private-key operations inside the card; the key itself is named only by
// application, container and P1. KeyCmd puts the two handles in front of the data and marks the
// command wrapped and sensitive, then Send transmits it and clears the body. Without a secure
// channel context the operations fail in XTransmit. P-521 values travel with two extra bytes in
// front of each coordinate, which are added before sending and skipped in replies.
const uint32_t kP521 = KyEccGetKeyLen(KY_CURVE_P521);
const uint32_t kP521Wire = 68;  // two bytes of padding, then the coordinate

// P1 of a private-key operation: 02 for the signature key, 12 for the exchange key.
bool KeyP1(uint32_t keySpec, uint8_t* p1)
{
    // 1 is the exchange key and 2 the signature key; any other value is refused before a command
    // is built.
    if (keySpec != 1 && keySpec != 2) return false;
    *p1 = keySpec == 2 ? 0x02 : 0x12;
    return true;
}

XCommand KeyCmd(uint8_t ins, uint8_t p1, uint16_t app, uint16_t cnt, const uint8_t* data, uint32_t len)
{
    XCommand cmd = XCmd(ins, p1, 0x00, {}, true);
    cmd.sensitive = true;
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, cnt);
    PutBytes(cmd.body, data, len);
    return cmd;
}

KyResult Send(CxTokenCos& cos, XCommand& cmd, XBytes* reply)
{
    KyResult r = XTransmit(cos, cmd, reply);
    // Cleared whether or not the command succeeded, so the same command cannot be sent again.
    cmd.body.clear();
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult BadLength(const char* what, size_t got)
{
    KY_LOG(KY_LOG_REFUSAL, "%s: reply of %u bytes", what, unsigned(got));
    return KY_ERR_BAD_DATA;
}

}  // namespace

KyResult RsaSign(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, const uint8_t* in, uint32_t len,
                 uint8_t* out)
{
    uint8_t p1 = 0;
    if (!in || !len || !out || !KeyP1(keySpec, &p1)) return KY_ERR_INVALID_ARG;
    XCommand cmd = KeyCmd(0x58, p1, app, cnt, in, len);
    XBytes reply;
    KyResult r = Send(cos, cmd, &reply);
    if (r != KY_OK) return r;
    // The reply must be as long as the input, so the caller passes a block of the full modulus
    // length and gives out the same room, 256 bytes each for RSA-2048.
    if (reply.size() != len) return BadLength("RsaSign", reply.size());
    memcpy(out, reply.data(), len);
    return KY_OK;
}

KyResult RsaDecrypt(CxTokenCos& cos, uint16_t app, uint16_t cnt, const uint8_t* in, uint32_t len, uint8_t* out,
                    uint32_t* outLen)
{
    if (!in || !len || !out || !outLen) return KY_ERR_INVALID_ARG;
    // This is the same instruction as the signature, with P1 fixed to the exchange key.
    XCommand cmd = KeyCmd(0x58, 0x12, app, cnt, in, len);
    XBytes reply;
    KyResult r = Send(cos, cmd, &reply);
    if (r == KY_OK) r = KyCopyBytesOut(reply.data(), uint32_t(reply.size()), out, outLen);
    // The reply holds the decrypted data, so it is cleared on failure too.
    reply.clear();
    return r;
}

KyResult EccSign(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t coordLen,
                 const uint8_t* digest, uint32_t digestLen, uint8_t* sig)
{
    uint8_t p1 = 0;
    if (!digest || !digestLen || !sig || !coordLen || coordLen > kP521 || !KeyP1(keySpec, &p1))
        return KY_ERR_INVALID_ARG;
    // Fitted to L bytes: zeros in front of a shorter digest, the first L of a longer one.
    const uint32_t fit = coordLen == kP521 ? kP521Wire : coordLen;
    XBytes fitted(fit, 0);
    // A 20-byte digest for a 32-byte coordinate gets 12 zeros in front, and a 64-byte digest for a
    // 48-byte one keeps its first 48. For P-521 the fitted length is 68, so a 64-byte digest gets
    // 4 zeros and needs no separate padding.
    if (digestLen < fit)
        memcpy(fitted.data() + fit - digestLen, digest, digestLen);
    else
        memcpy(fitted.data(), digest, fit);
    XCommand cmd = KeyCmd(0x74, p1, app, cnt, fitted.data(), fit);
    XBytes reply;
    KyResult r = Send(cos, cmd, &reply);
    if (r != KY_OK) return r;
    if (coordLen == kP521) {
        // 4 bytes, then r and s each after two bytes of padding.
        if (reply.size() < 4 + 2 * kP521Wire) return BadLength("EccSign", reply.size());
        // r starts at 6, after the 4 leading bytes and 2 of padding; s starts 68 bytes later, at
        // 74. sig needs room for two coordinates.
        memcpy(sig, reply.data() + 6, kP521);
        memcpy(sig + kP521, reply.data() + 6 + kP521Wire, kP521);
        return KY_OK;
    }
    // For a 32-byte coordinate the reply must have at least 68 bytes, and r and s are bytes 4 to
    // 67.
    if (reply.size() < 2 * coordLen + 4) return BadLength("EccSign", reply.size());
    memcpy(sig, reply.data() + 4, 2 * coordLen);
    return KY_OK;
}

KyResult Ecdh(CxTokenCos& cos, uint16_t app, uint16_t cnt, const uint8_t* point, uint32_t pointLen, uint8_t* secret,
              uint32_t* secretLen)
{
    if (!point || !pointLen || pointLen % 2 || !secret || !secretLen) return KY_ERR_INVALID_ARG;
    // The curve is told by length alone. The point is both coordinates without a leading format
    // byte, so P-256 takes 64 bytes; for P-521 each half gets its two zero bytes below.
    const bool p521 = pointLen == 2 * kP521;
    XBytes sent;
    if (p521) {
        for (const uint8_t* half : {point, point + kP521}) {
            sent.insert(sent.end(), 2, 0x00);
            PutBytes(sent, half, kP521);
        }
    } else {
        PutBytes(sent, point, pointLen);
    }
    XCommand cmd = KeyCmd(0x82, 0x10, app, cnt, sent.data(), uint32_t(sent.size()));
    XBytes reply;
    KyResult r = Send(cos, cmd, &reply);
    if (r != KY_OK) return r;
    if (reply.size() != sent.size()) {
        reply.clear();
        return BadLength("Ecdh", reply.size());
    }
    // Only the first half of the reply becomes the secret: bytes 0 to 31 for P-256, and bytes 2 to
    // 67 for P-521, past the padding.
    r = p521 ? KyCopyBytesOut(reply.data() + 2, kP521, secret, secretLen)
             : KyCopyBytesOut(reply.data(), pointLen / 2, secret, secretLen);
    reply.clear();
    return r;
}

}  // namespace xcos
}  // namespace ViZevuDorera
