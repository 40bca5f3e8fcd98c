// A thin wrapper over LZ4's block functions, shared by the log file and the
// config archive.
#pragma once
#include <stdint.h>
#include "KyResult.h"

typedef struct KyLz4Context KyLz4Context;

KyResult KyLz4CreateContext(KyLz4Context** ctx);
// dst NULL: dstLen receives the bound srcLen + srcLen / 255 + 16. A dstLen
// below the bound is 0xE0600005 with the bound; else dstLen becomes the
// compressed size.
KyResult KyLz4Compress(KyLz4Context* ctx, int32_t acceleration, const uint8_t* src, uint32_t srcLen,
                       uint8_t* dst, uint32_t* dstLen);
// Safe block decompression into the capacity dstLen; dstLen becomes the output size.
KyResult KyLz4Decompress(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t* dstLen);
KyResult KyLz4FreeContext(KyLz4Context** ctx);
