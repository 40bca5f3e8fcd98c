// One shape for the refusals of the memory and string helpers: level 3,
// "<function> failed due to <reason>", at the caller's source line.
#pragma once
#include "KyLog.h"

#define KY_LOG_REFUSED(reason) \
    KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s failed due to %s", __func__, (reason))
