// The time rules of the OTP commands: a code asked for near the end of a
// 30-second step is asked for the next step, and the eight time bytes.
#pragma once
#include <stdint.h>

#include "OtpTransport.h"

// t, plus 6 when t mod 30 is 25 or more.
uint64_t OtpAdjustedTime(uint64_t t);
// The time of a TOTP code request: the adjusted time, plus period when 5
// seconds or less of the period remain. period below 1 is KY_FIDO_ERR_PARAM.
uint32_t OtpTotpRequestTime(uint64_t now, int period, uint64_t* t);
// Four zero bytes and the low 32 bits of t, big-endian.
void OtpAppendTimeBytes(uint64_t t, OtpBytes* out);
