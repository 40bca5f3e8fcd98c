// The KyTime record and its text formats.
#pragma once
#include <stdint.h>
#include "KyResult.h"

typedef struct KyTime {
    uint16_t year;
    uint16_t month;        // 1-12
    uint16_t day;
    uint16_t dayOfWeek;    // 0 Sunday .. 6
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
    uint16_t microseconds; // 0-999
    uint16_t reserved[4];  // always zero
} KyTime;

int KyTimeIsValid(const KyTime* time);
KyResult KyTimeGetCurrent(KyTime* time);
KyResult KyTimeToLocal(KyTime* time);
KyResult KyTimeFormat(const KyTime* time, const char* pattern, char* out, uint32_t* outLen);
// Windows FILETIME (100 ns since 1601, UTC) of the current time.
uint64_t KyTimeNowFileTime(void);
