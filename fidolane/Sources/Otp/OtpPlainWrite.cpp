/*
 * Sends an account record to the key without a session. Each write fetches the device's public
 * key, derives a fresh AES key from a new host key pair, and sends the host public key ahead of
 * the ciphertext so that the key can derive the same secret. The fetch and encrypt helpers also
 * serve the plain seed write, which passes its own IV.
 */
#include "OtpPlainWrite.h"

#include <algorithm>

#include "KyAlg.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "fidolane_abi.h"

namespace {

// The key decrypts plain writes with the same IV.
const uint8_t kRecordIv[16] = {0x5B, 0x07, 0xE2, 0xC9, 0x4A, 0x1D, 0x68, 0xF3,
                               0xB0, 0x2E, 0x7C, 0x91, 0x4D, 0x6A, 0x83, 0xF1};

}  // namespace

uint32_t OtpFetchDeviceKey(const OtpTransmit& transmit, uint8_t deviceXY[64])
{
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpBytes{0x80, 0xC5, 0x01, 0x00, 0x00}, kOtpReplyCapacity, &reply);
    if (r == 0) r = OtpSwResult(reply.sw);
    // The value 1 stands apart from the mapped errors, and OTPWriteRecordPlain returns it without
    // logging. deviceXY is left unwritten then.
    if (r == 0 && reply.data.size() != 64) return 1;
    if (r == 0) std::copy(reply.data.begin(), reply.data.end(), deviceXY);
    return r;
}

uint32_t OtpEncryptForDevice(const uint8_t deviceXY[64], const uint8_t iv[16], const uint8_t* record,
                             uint32_t recordLen, uint8_t hostXY[64], OtpBytes* c)
{
    KyEccKey* ecc = nullptr;
    uint8_t priv[32], shared[64], recordKey[32];
    // PKCS padding adds 1 to 16 bytes, so this room is always enough: 201 bytes become 208, and 32
    // become 48. paddedLen goes in as the capacity and comes back as the padded size.
    OtpBytes padded(recordLen + 16);
    uint32_t paddedLen = uint32_t(padded.size());
    uint32_t r = KyEccNew(KY_CURVE_P256, &ecc);
    if (r == 0) r = KyEccGenKeyPair(ecc, priv, hostXY);
    if (r == 0) r = KyEccDeriveShared(ecc, priv, deviceXY, shared);
    // Only the first 32 of the 64 shared bytes, the X coordinate, are hashed. KyHash returns the
    // digest length, so anything but 32 is a failure.
    if (r == 0 && KyHash(KY_HASH_SHA256, shared, 32, recordKey) != 32) r = KYR_BAD_DATA;
    if (r == 0) r = KyPadData(record, recordLen, KY_PAD_PKCS5, 16, padded.data(), &paddedLen);
    if (r == 0) {
        c->assign(paddedLen, 0);
        uint32_t cLen = paddedLen;
        r = KySymmEncryptIv(KY_SYMM_AES256, recordKey, iv, padded.data(), paddedLen, c->data(), &cLen);
    }
    // Every path reaches this cleanup, so the private key, shared secret and AES key are cleared
    // after a failure too.
    KyEccFree(&ecc);
    KySecureZero(priv, sizeof priv);
    KySecureZero(shared, sizeof shared);
    KySecureZero(recordKey, sizeof recordKey);
    OtpWipe(padded);
    return r;
}

uint32_t OTPWriteRecordPlain(const OtpTransmit& transmit, const uint8_t* record, uint32_t recordLen)
{
    // The limit is 6 header bytes plus three texts of 1 + 64 bytes each, 201 in all.
    if (!record || recordLen == 0 || recordLen > kOtpMaxRecordLen) return KY_FIDO_ERR_PARAM;
    uint8_t deviceXY[64];
    uint32_t r = OtpFetchDeviceKey(transmit, deviceXY);
    if (r != 0) {
        if (r != 1) KY_LOG_RESULT(r);
        return r;
    }
    uint8_t hostXY[64];
    OtpBytes c;
    r = OtpEncryptForDevice(deviceXY, kRecordIv, record, recordLen, hostXY, &c);
    if (r == 0) {
        OtpBytes body(hostXY, hostXY + 64);
        body.insert(body.end(), c.begin(), c.end());
        const uint32_t len = uint32_t(body.size());
        OtpReply reply;
        // Long records need the extended length form: 175 bytes pad to 176 and give a body of 240,
        // while 176 pad to 192 and give 256.
        r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x02, body.data(), len, len > 255), kOtpReplyCapacity, &reply);
        if (r == 0) r = OtpSwResult(reply.sw);
    }
    if (r != 0) KY_LOG_RESULT(r);
    return r;
}
