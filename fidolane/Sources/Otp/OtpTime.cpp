/*
 * Moves a request time that falls late in its step into the next one, and encodes times for
 * commands.
 */
#include "OtpTime.h"

#include "fidolane_abi.h"

uint64_t OtpAdjustedTime(uint64_t t) { return t % 30 >= 25 ? t + 6 : t; }

uint32_t OtpTotpRequestTime(uint64_t now, int period, uint64_t* t)
{
    if (period <= 0) return KY_FIDO_ERR_PARAM;
    uint64_t adjusted = OtpAdjustedTime(now);
    const uint32_t p = uint32_t(period);
    const uint32_t rest = uint32_t(adjusted) % p;
    // Period 45 at 40: no first shift, 5 seconds remain, so t becomes 85.
    if (p - rest <= 5) adjusted += p;
    *t = adjusted;
    return 0;
}

void OtpAppendTimeBytes(uint64_t t, OtpBytes* out)
{
    const uint32_t low = uint32_t(t);
    const uint8_t bytes[8] = {0, 0, 0, 0, uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
    out->insert(out->end(), bytes, bytes + 8);
}
