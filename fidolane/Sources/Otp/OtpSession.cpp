/*
 * Builds an encrypted and authenticated channel to a security key and seals or opens single
 * messages on it. Ensure runs the handshake while either key member is all zero: a status query, a
 * fresh P-256 exchange signed by the key, then a derivation that fills both members. Sealing,
 * opening and the raw runs and tags read those members without checking them, so Ensure must have
 * succeeded first. Drop clears them, which is also how the object records that no session exists.
 */
#include "OtpSession.h"

#include <string.h>

#include "KyAlg.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "fidolane_abi.h"

namespace {

constexpr uint32_t kIvLen = 16;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kExchangeReplyLen = 196;  // key's X || Y, then r || s on P-521

bool AnyNonZero(const uint8_t* p, uint32_t len)
{
    // ORs all bytes together instead of stopping at the first hit, so the time taken does not
    // depend on the key's contents.
    uint8_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) acc |= p[i];
    return acc != 0;
}

// Frees a curve object on every way out.
struct EccHolder {
    KyEccKey* key = nullptr;
    ~EccHolder() { KyEccFree(&key); }
};

uint32_t HmacSha256(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t out[32])
{
    uint32_t outLen = 32;
    return KyHmac(KY_HASH_SHA256, key, keyLen, data, len, out, &outLen);
}

// HKDF-SHA256 with a 32-byte zero salt; one output block per label.
uint32_t DeriveKeys(const uint8_t ikm[32], uint8_t keys[64])
{
    // The trailing 01 is the HKDF block counter for the first output block. The sizeof - 1 below
    // drops only the terminating NUL and keeps that counter in the MAC input.
    static const char kHmacLabel[] = "TOTP HMAC key\x01";
    static const char kAesLabel[] = "TOTP AES key\x01";
    uint8_t salt[32] = {};
    uint8_t prk[32];
    uint32_t r = HmacSha256(salt, sizeof salt, ikm, 32, prk);
    if (r == 0) r = HmacSha256(prk, 32, (const uint8_t*)kHmacLabel, sizeof kHmacLabel - 1, keys);
    if (r == 0) r = HmacSha256(prk, 32, (const uint8_t*)kAesLabel, sizeof kAesLabel - 1, keys + 32);
    KySecureZero(prk, sizeof prk);
    return r;
}

uint32_t CheckIdentity(const OtpTransmit& transmit, const OtpTrustAnchor& anchor)
{
    uint8_t zeros[9] = {};
    OtpReply status;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x04, zeros, 9, false), kOtpSessionReplyCapacity, &status);
    if (r != 0) return r;
    // Bytes a short reply does not reach read as 0.
    status.data.resize(status.data.size() < 9 ? 9 : status.data.size(), 0);
    // Both fields are big-endian: bytes 00 01 at offsets 5 and 6 read as version 1. Version 1 must
    // report the anchor's identifier, any other version must report 0.
    const uint16_t version = uint16_t(status.data[5] << 8 | status.data[6]);
    const uint16_t keyId = uint16_t(status.data[7] << 8 | status.data[8]);
    const bool ok = version == 1 ? keyId == anchor.keyId : keyId == 0;
    return ok ? 0 : KY_FIDO_ERR_RESPONSE;
}

// ECDSA P-521 over SHA-512(hostKey || keyKey) with the anchor's key.
uint32_t VerifyKeyHalf(const uint8_t hostXY[64], const uint8_t keyXY[64], const uint8_t sig[132],
                       const OtpTrustAnchor& anchor)
{
    uint8_t signedPart[128];
    memcpy(signedPart, hostXY, 64);
    memcpy(signedPart + 64, keyXY, 64);
    // P-521 numbers take 66 bytes and SHA-512 gives 64, so the hash goes in at offset 2 behind two
    // zero bytes, which keeps its big-endian value.
    uint8_t digest[66] = {};
    if (KyHash(KY_HASH_SHA512, signedPart, sizeof signedPart, digest + 2) != 64) return KYR_BAD_DATA;
    EccHolder p521;
    uint32_t r = KyEccNew(KY_CURVE_P521, &p521.key);
    if (r == 0) r = KyEccVerify(p521.key, anchor.verificationKey, digest, sig);
    return r;
}

}  // namespace

bool OtpEqualConstTime(const uint8_t* a, const uint8_t* b, uint32_t len)
{
    // The volatile accumulator keeps the compiler from ending the loop at the first difference.
    volatile uint8_t diff = 0;
    for (uint32_t i = 0; i < len; ++i) diff = diff | uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

bool OtpSession::Established() const
{
    return AnyNonZero(m_u1OtpHmacKey, 32) && AnyNonZero(m_u1OtpAesKey, 32);
}

void OtpSession::Drop()
{
    KySecureZero(m_u1OtpHmacKey, sizeof m_u1OtpHmacKey);
    KySecureZero(m_u1OtpAesKey, sizeof m_u1OtpAesKey);
}

uint32_t OtpSession::Ensure(const OtpTransmit& transmit, const OtpTrustAnchor& anchor)
{
    if (Established()) return 0;
    // The handshake writes here and not into the members, because DeriveKeys can fail after its
    // first half is written. The copy is wiped on success and failure alike.
    uint8_t keys[64];
    uint32_t r = Handshake(transmit, anchor, keys);
    if (r == 0) {
        memcpy(m_u1OtpHmacKey, keys, 32);
        memcpy(m_u1OtpAesKey, keys + 32, 32);
    } else {
        KY_LOG_RESULT(r);
    }
    KySecureZero(keys, sizeof keys);
    return r;
}

uint32_t OtpSession::Handshake(const OtpTransmit& transmit, const OtpTrustAnchor& anchor, uint8_t keys[64])
{
    uint32_t r = CheckIdentity(transmit, anchor);
    if (r != 0) return r;

    EccHolder p256;
    // From here on there is no early return: each step runs only while r is 0, so control always
    // reaches the two wipes at the end.
    uint8_t priv[32], hostXY[64], shared[64];
    r = KyEccNew(KY_CURVE_P256, &p256.key);
    if (r == 0) r = KyEccGenKeyPair(p256.key, priv, hostXY);
    OtpReply ex;
    if (r == 0) r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x09, hostXY, 64, false), kOtpSessionReplyCapacity, &ex);
    // The size is checked before the pointers below reach into the reply: 64 bytes of public key,
    // then 132 of signature.
    if (r == 0 && ex.data.size() < kExchangeReplyLen) r = KY_FIDO_ERR_RESPONSE;
    // The signature covers the fresh hostXY, so a reply recorded from an earlier exchange does not
    // verify. It has to pass before the key's half is used for the shared secret.
    if (r == 0) r = VerifyKeyHalf(hostXY, ex.data.data(), ex.data.data() + 64, anchor);
    if (r == 0) r = KyEccDeriveShared(p256.key, priv, ex.data.data(), shared);
    if (r == 0) r = DeriveKeys(shared, keys);
    KySecureZero(priv, sizeof priv);
    KySecureZero(shared, sizeof shared);
    return r;
}

uint32_t OtpSession::EncryptRun(const uint8_t* iv, const uint8_t* in, uint32_t len, uint8_t* out) const
{
    uint32_t outLen = len;
    return KySymmEncryptIv(KY_SYMM_AES256, m_u1OtpAesKey, iv, in, len, out, &outLen);
}

uint32_t OtpSession::DecryptRun(const uint8_t* iv, const uint8_t* in, uint32_t len, uint8_t* out) const
{
    uint32_t outLen = len;
    return KySymmDecryptIv(KY_SYMM_AES256, m_u1OtpAesKey, iv, in, len, out, &outLen);
}

uint32_t OtpSession::Tag(const uint8_t* data, uint32_t len, uint8_t tag[16]) const
{
    uint8_t mac[32];
    uint32_t r = HmacSha256(m_u1OtpHmacKey, 32, data, len, mac);
    if (r == 0) memcpy(tag, mac, kTagLen);
    return r;
}

uint32_t OtpSession::SealSingle(const uint8_t* payload, uint32_t len, OtpBytes* body) const
{
    // PKCS5 padding adds 1 to 16 bytes, so len + 16 is enough room. A 20-byte payload pads to 32
    // and gives a body of 16 + 32 + 16 = 64 bytes.
    OtpBytes padded(len + 16);
    uint32_t paddedLen = uint32_t(padded.size());
    uint32_t r = KyPadData(payload, len, KY_PAD_PKCS5, 16, padded.data(), &paddedLen);
    body->assign(kIvLen + paddedLen + kTagLen, 0);
    // iv and c point into body, so it must not be resized until the tag is written.
    uint8_t* iv = body->data();
    uint8_t* c = iv + kIvLen;
    if (r == 0) r = KyGenRandom(iv, kIvLen);
    if (r == 0) r = EncryptRun(iv, padded.data(), paddedLen, c);
    if (r == 0) r = Tag(c, paddedLen, c + paddedLen);
    OtpWipe(padded);
    if (r != 0) body->clear();
    return r;
}

uint32_t OtpSession::OpenReply(const OtpReply& reply, OtpBytes* data) const
{
    if (reply.sw != 0x9000) return OtpSwResult(reply.sw);
    const uint32_t total = uint32_t(reply.data.size());
    // Keeps the subtraction for cLen from wrapping below zero.
    if (total < kIvLen + kTagLen) return KY_FIDO_ERR_RESPONSE;
    const uint8_t* iv = reply.data.data();
    const uint8_t* c = iv + kIvLen;
    const uint32_t cLen = total - kIvLen - kTagLen;
    uint8_t tag[kTagLen];
    uint32_t r = Tag(c, cLen, tag);
    if (r != 0) return r;
    if (!OtpEqualConstTime(tag, c + cLen, kTagLen)) return KY_FIDO_ERR_RESPONSE;
    if (cLen == 0 || cLen % 16 != 0) return KY_FIDO_ERR_RESPONSE;
    OtpBytes plain(cLen);
    uint32_t plainLen = cLen;
    r = KySymmDecryptIv(KY_SYMM_AES256, m_u1OtpAesKey, iv, c, cLen, plain.data(), &plainLen);
    uint32_t dataLen = plainLen;
    if (r == 0) {
        // Sized for the padded length first, as the unpadded length is known only afterwards; the
        // resize below trims it. Failures before this point leave data as it was, later ones empty
        // it.
        data->assign(plainLen, 0);
        r = KyUnpadData(plain.data(), plainLen, KY_PAD_PKCS5, 16, data->data(), &dataLen);
    }
    OtpWipe(plain);
    if (r == 0) {
        data->resize(dataLen);
    } else {
        OtpWipe(*data);
        data->clear();
    }
    return r;
}
