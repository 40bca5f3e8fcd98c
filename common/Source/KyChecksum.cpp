/*
 * Folds a byte buffer into 32 bits; null data gives 0.
 */
#include "KyChecksum.h"

uint32_t KyChecksum32(const uint8_t* data, uint32_t len)
{
    uint32_t h = 0;
    if (!data) return h;
    for (uint32_t i = 0; i < len; ++i) h = data[i] + ((h << 19) | (h >> 13));
    return h;
}
