/*
 * Builds command APDUs, sends them through the caller's callback and splits each reply into data
 * and status word. OtpExchange returns only transport and framing failures; the key's own status
 * word stays in the reply for OtpSwResult to judge.
 */
#include "OtpTransport.h"

#include <string.h>

#include "KyCommon.h"
#include "fidolane_abi.h"

OtpBytes OtpVendorApdu(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t len, bool extendedLc)
{
    OtpBytes apdu{0x80, 0xC5, p1, p2};
    if (extendedLc) {
        // Extended Lc is a zero marker and two length bytes: 300 goes out as 00 01 2C.
        apdu.push_back(0x00);
        apdu.push_back(uint8_t(len >> 8));
    }
    // The one-byte form holds only the low 8 bits, so len must not exceed 255 there.
    apdu.push_back(uint8_t(len));
    if (len > 0) apdu.insert(apdu.end(), data, data + len);
    return apdu;
}

uint32_t OtpExchange(const OtpTransmit& transmit, const OtpBytes& apdu, uint32_t capacity, OtpReply* out,
                     bool sensitive)
{
    OtpBytes reply(capacity, 0);
    uint32_t replyLen = capacity;
    uint32_t r = transmit(apdu.data(), uint32_t(apdu.size()), reply.data(), &replyLen, sensitive);
    if (r != 0) return r;
    // Comes before the subtractions below, which would wrap for lengths 0 and 1.
    if (replyLen < 2 || replyLen > capacity) return KY_FIDO_ERR_RESPONSE;
    out->sw = uint16_t(reply[replyLen - 2] << 8 | reply[replyLen - 1]);
    out->data.assign(reply.begin(), reply.begin() + (replyLen - 2));
    OtpWipe(reply);
    return 0;
}

uint32_t OtpSwResult(uint16_t sw) { return sw == 0x9000 ? 0 : (KY_FIDO_ERR_SW | sw); }

void OtpWipe(OtpBytes& bytes)
{
    if (!bytes.empty()) KySecureZero(bytes.data(), uint32_t(bytes.size()));
}

uint32_t OtpGetChallenge(const OtpTransmit& transmit, uint8_t n, uint8_t* out, bool checkSw)
{
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpBytes{0x00, 0x84, 0x00, 0x00, n}, kOtpReplyCapacity, &reply, true);
    if (r == 0 && checkSw) r = OtpSwResult(reply.sw);
    if (r == 0 && reply.data.size() < n) r = KY_FIDO_ERR_RESPONSE;
    if (r == 0) memcpy(out, reply.data.data(), n);
    OtpWipe(reply.data);
    return r;
}
