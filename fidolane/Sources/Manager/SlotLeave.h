// The leave line every OTP and keyboard slot writes: its result, with the
// failing step logged where the slot ends with one.
#pragma once
#include <stdint.h>

#include "KyLog.h"
#include "fidolane_abi.h"

inline uint32_t Leave(const char* exportName, uint32_t r)
{
    if (r != 0) KY_LOG_RESULT(r);
    KY_LOG(KY_LOG_TRACE, "%s leave, u4Result=%08X", exportName, r);
    return r;
}

// An argument refused before anything is sent.
inline uint32_t Refused(const char* exportName) { return Leave(exportName, KY_FIDO_ERR_PARAM); }
