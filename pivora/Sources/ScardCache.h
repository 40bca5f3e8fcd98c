// The smart-card cache of this machine: per-user files keyed by card id and
// item name, each holding {uint32 freshness, data}. A missing item, another
// freshness, a link or a file of another owner reads as length 0.
#pragma once
#include <stdint.h>

#include "KyResult.h"

namespace ViZevuDorera {

// data null asks the length; a short buffer gives SCARD_E_INSUFFICIENT_BUFFER
// with the length needed.
KyResult ScardReadCache(const uint8_t cardId[16], uint32_t freshness, const char* name, uint8_t* data,
                        uint32_t* pLen);
KyResult ScardWriteCache(const uint8_t cardId[16], uint32_t freshness, const char* name, const uint8_t* data,
                         uint32_t len);

}  // namespace ViZevuDorera
