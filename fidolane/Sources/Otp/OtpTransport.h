// How the OTP operations reach the key: one APDU out, the reply with its
// status word back, through a callback that the device manager supplies
// (it adds its own carriage and applet selection).
#pragma once
#include <stdint.h>

#include <functional>
#include <vector>

// apdu: the command; reply: room for *replyLen bytes, *replyLen then holds the
// reply length (data and status word). sensitive: the command or its reply
// carries secret material (codes, secrets) and neither may be logged. Returns 0 or the transport's code.
using OtpTransmit = std::function<uint32_t(const uint8_t* apdu, uint32_t len, uint8_t* reply,
                                           uint32_t* replyLen, bool sensitive)>;

using OtpBytes = std::vector<uint8_t>;

struct OtpReply {
    OtpBytes data;   // the reply before the status word
    uint16_t sw = 0;
};

// Reply capacities of the OTP exchanges.
constexpr uint32_t kOtpReplyCapacity = 2048;
constexpr uint32_t kOtpListCapacity = 8192;
constexpr uint32_t kOtpSessionReplyCapacity = 4096;

// 80 C5 p1 p2, Lc in the one-byte or the extended form, then data. An empty
// data part with the one-byte form sends Lc 00.
OtpBytes OtpVendorApdu(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t len, bool extendedLc);

// Sends apdu with a reply buffer of capacity bytes, cleared first. A reply
// without a status word, or longer than the buffer, is KY_FIDO_ERR_RESPONSE.
uint32_t OtpExchange(const OtpTransmit& transmit, const OtpBytes& apdu, uint32_t capacity, OtpReply* out,
                     bool sensitive = false);

// 0 for 9000, else KY_FIDO_ERR_SW | sw.
uint32_t OtpSwResult(uint16_t sw);

// GET CHALLENGE 00 84 00 00 n: the key's first n random bytes. checkSw: a
// status word other than 9000 gives its code. A reply with fewer than n data
// bytes is KY_FIDO_ERR_RESPONSE. The reply may become a secret (a seed), so
// it is never logged.
uint32_t OtpGetChallenge(const OtpTransmit& transmit, uint8_t n, uint8_t* out, bool checkSw);

// Overwrites a buffer that held secret bytes.
void OtpWipe(OtpBytes& bytes);
