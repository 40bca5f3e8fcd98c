/*
 * Turns a shared secret and a moving factor into a decimal code: totpCode reduces a time to a step
 * count and hands it to hotpCode, which does the arithmetic. Unusable input gives an empty string.
 */
#include "OtpCodes.h"

#include <cstdio>

namespace simkey::otp {

std::string hotpCode(HashAlg alg, const Bytes& secret, uint64_t counter, unsigned digits) {
    Bytes message;
    appendU32(message, uint32_t(counter >> 32));
    appendU32(message, uint32_t(counter));
    Bytes mac = hmac(alg, secret, message);
    // The largest offset, 15, reads bytes 15 to 18, so 20 bytes are enough for any offset.
    if (mac.size() < 20 || digits < 1 || digits > 10) return {};
    // Dynamic truncation: 31 bits from the offset that the last nibble names.
    size_t offset = mac.back() & 0x0F;
    uint64_t binary = readU32(mac.data() + offset) & 0x7FFFFFFFu;
    uint64_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i) modulus *= 10;
    char text[16];
    std::snprintf(text, sizeof text, "%0*llu", int(digits), static_cast<unsigned long long>(binary % modulus));
    return text;
}

std::string totpCode(HashAlg alg, const Bytes& secret, uint64_t t, unsigned period, unsigned digits) {
    if (period == 0) return {};
    // With period 30, t = 59 gives counter 1 and t = 60 gives counter 2.
    return hotpCode(alg, secret, t / period, digits);
}

}  // namespace simkey::otp
