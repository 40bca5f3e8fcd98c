/*
 * Writes the keyboard slot's seed and the one-byte device settings, and turns a seed into text. A
 * seed write takes two steps: OtpSeedPayload lays out the bytes, then OTPWriteSeedPlain or
 * OTPWriteSeedSession encrypts them, and both end in SendSeed. The plain form fetches the device
 * key first, while the session form relies on a session the caller has already set up.
 */
#include "OtpKeyboard.h"

#include <string.h>

#include "Driver/Base32.h"
#include "Driver/HexText.h"
#include "OtpPlainWrite.h"
#include "fidolane_abi.h"

namespace {

// The key opens plain seed writes with a zero IV.
const uint8_t kSeedIv[16] = {};

uint32_t SendSeed(const OtpTransmit& transmit, const OtpBytes& body)
{
    // The command is built with a one-byte length, so a larger body is refused before sending. The
    // longest seed fits in the plain form: 2 + 64 bytes pad to 80, and with the 64-byte host key
    // make 144.
    if (body.size() > 0xFF) return KY_FIDO_ERR_PARAM;
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x00, 0x00, body.data(), uint32_t(body.size()), false),
                             kOtpReplyCapacity, &reply, true);
    return r ? r : OtpSwResult(reply.sw);
}

} // namespace

// Base32Encode takes no length because the seed is fixed at 32 bytes: 256 bits at 5 per character
// need 52 characters, and four "=" complete the last group of eight.
void OtpSeedText(const uint8_t seed[32], bool hex, char* text, uint32_t* length)
{
    if (hex)
        BytesToHexText(seed, kOtpSeedBytes, text);
    else
        Base32Encode(seed, text);
    *length = uint32_t(strlen(text));
}

OtpBytes OtpSeedPayload(const uint8_t* seed, uint32_t len, uint32_t flags)
{
    OtpBytes payload(2 + len);
    payload[0] = uint8_t(flags);
    // The length is held in one byte, so len must not exceed 255. With len 0 the seed pointer is
    // not read.
    payload[1] = uint8_t(len);
    if (len > 0) memcpy(payload.data() + 2, seed, len);
    return payload;
}

uint32_t OTPWriteSeedPlain(const OtpTransmit& transmit, const OtpBytes& payload)
{
    uint8_t deviceXY[64], hostXY[64];
    // A device key of the wrong size comes back as 1 and is passed on as it is, with no seed data
    // sent.
    uint32_t r = OtpFetchDeviceKey(transmit, deviceXY);
    OtpBytes c;
    if (r == 0) r = OtpEncryptForDevice(deviceXY, kSeedIv, payload.data(), uint32_t(payload.size()), hostXY, &c);
    if (r != 0) return r;
    OtpBytes body(hostXY, hostXY + sizeof hostXY);
    body.insert(body.end(), c.begin(), c.end());
    return SendSeed(transmit, body);
}

uint32_t OTPWriteSeedSession(const OtpTransmit& transmit, const OtpSession& session, const OtpBytes& payload)
{
    OtpBytes body;
    uint32_t r = session.SealSingle(payload.data(), uint32_t(payload.size()), &body);
    return r ? r : SendSeed(transmit, body);
}

uint32_t OTPWriteSetting(const OtpTransmit& transmit, OtpSetting item, uint8_t value)
{
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x02, uint8_t(item), &value, 1, false), kOtpReplyCapacity,
                             &reply);
    return r ? r : OtpSwResult(reply.sw);
}
