// The host time that the OTP list and code commands carry.
#pragma once
#include <stdint.h>

#include "KyTime.h"

// Seconds since 1970-01-01 UTC.
inline uint64_t OtpClockNow()
{
    constexpr uint64_t kTicksPerSecond = 10000000;      // FILETIME counts 100 ns
    constexpr uint64_t kSeconds1601To1970 = 11644473600;
    return KyTimeNowFileTime() / kTicksPerSecond - kSeconds1601To1970;
}
