/*
 * Wraps LZ4 block compression in result codes and in/out lengths. Compression works in a
 * caller-held context whose state block is allocated once and reused, while decompression needs no
 * context. *dstLen carries the buffer's capacity in and the produced size out.
 */
#include "KyLz4.h"

#include <lz4.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

namespace {

// Marks a live context; KyLz4FreeContext clears it.
constexpr uint32_t kMagic = 0x345A4C00;
// Inputs of this size or more are refused, which also keeps the bound below from overflowing 32
// bits.
constexpr uint32_t kMaxInput = 0x7E000000;
// LZ4 wants its state aligned: it starts on a 16-byte boundary of an aligned block.
constexpr size_t kStateAlign = 16;

} // namespace

struct KyLz4Context {
    uint32_t magic;
    uint32_t stateSize;
    uint8_t reserved[8];
    alignas(kStateAlign) uint8_t state[1];  // stateSize bytes
};
static_assert(offsetof(KyLz4Context, state) % kStateAlign == 0, "LZ4 state alignment");

KyResult KyLz4CreateContext(KyLz4Context** ctx)
{
    if (!ctx) return KYR_BAD_PARAM;
    uint32_t stateSize = static_cast<uint32_t>(LZ4_sizeofState());
    size_t total = offsetof(KyLz4Context, state) + stateSize;
    // aligned_alloc wants a size that is a multiple of the alignment, so a total of 36 would
    // become 48.
    total = (total + kStateAlign - 1) / kStateAlign * kStateAlign;
    auto* c = static_cast<KyLz4Context*>(aligned_alloc(kStateAlign, total));
    if (!c) return KYR_NO_MEMORY;
    memset(c, 0, total);
    c->magic = kMagic;
    c->stateSize = stateSize;
    *ctx = c;
    return KY_OK;
}

KyResult KyLz4Compress(KyLz4Context* ctx, int32_t acceleration, const uint8_t* src, uint32_t srcLen,
                       uint8_t* dst, uint32_t* dstLen)
{
    if (!ctx || ctx->magic != kMagic || !src || srcLen == 0 || srcLen >= kMaxInput || dst == src ||
        !dstLen)
        return KYR_BAD_PARAM;
    // Worst case for data that does not compress: 1000 bytes need 1000 + 3 + 16 = 1019. A smaller
    // buffer is refused even if the result might fit.
    uint32_t bound = srcLen + srcLen / 255 + 16;
    if (!dst) {
        *dstLen = bound;
        return KY_OK;
    }
    if (*dstLen < bound) {
        *dstLen = bound;
        return KYR_BUFFER_TOO_SMALL;
    }
    // LZ4 takes its capacity as an int, so a larger one is clamped.
    int capacity = *dstLen > uint32_t(INT_MAX) ? INT_MAX : static_cast<int>(*dstLen);
    int n = LZ4_compress_fast_extState(ctx->state, reinterpret_cast<const char*>(src),
                                       reinterpret_cast<char*>(dst), static_cast<int>(srcLen),
                                       capacity, acceleration);
    if (n <= 0) return KYR_BAD_DATA;
    *dstLen = static_cast<uint32_t>(n);
    return KY_OK;
}

KyResult KyLz4Decompress(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t* dstLen)
{
    if (!src || !dst || !dstLen || srcLen > uint32_t(INT_MAX) || *dstLen > uint32_t(INT_MAX))
        return KYR_BAD_PARAM;
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                static_cast<int>(srcLen), static_cast<int>(*dstLen));
    if (n < 0) return KYR_BAD_DATA;
    *dstLen = static_cast<uint32_t>(n);
    return KY_OK;
}

KyResult KyLz4FreeContext(KyLz4Context** ctx)
{
    // The caller's pointer is set to null below, so a second call through the same variable is
    // refused here.
    if (!ctx || !*ctx || (*ctx)->magic != kMagic) return KYR_BAD_PARAM;
    (*ctx)->magic = 0;
    free(*ctx);
    *ctx = nullptr;
    return KY_OK;
}
