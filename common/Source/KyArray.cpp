// Growable byte array. The allocation is capacity + 2 bytes and the two bytes
// after the used data are always zero, so the data reads as an 8-bit or a
// UTF-16 string.
#include "KyArray.h"
#include "KyCommon.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kTerminator = 2;
constexpr uint32_t kMaxStep = 4096;

// The next growth step: 4096 for large appends, else ten times the append
// when that is more than the current step.
uint32_t NextStep(uint32_t step, uint32_t len)
{
    if (len > kMaxStep - 1 || uint64_t(len) * 10 > kMaxStep - 1) return kMaxStep;
    return len * 10 > step ? len * 10 : step;
}

KyResult Grow(KyArray* a, uint32_t len)
{
    uint32_t step = NextStep(a->growStep, len);
    uint32_t grow = step > len ? step : len;
    uint64_t newCapacity = uint64_t(a->capacity) + grow;
    if (newCapacity + kTerminator > 0xFFFFFFFFu) return KYR_NO_MEMORY;
    uint8_t* block = static_cast<uint8_t*>(malloc(newCapacity + kTerminator));
    if (!block) return KYR_NO_MEMORY;
    if (a->data) {
        memcpy(block, a->data, a->used);
        // The contents may be secret (keys travel through arrays).
        OPENSSL_cleanse(a->data, uint64_t(a->capacity) + kTerminator);
        free(a->data);
    }
    a->data = block;
    a->capacity = static_cast<uint32_t>(newCapacity);
    a->growStep = step;
    return KY_OK;
}

} // namespace

KyResult KyArrayNew(KyArray** array)
{
    if (!array) return KYR_BAD_PARAM;
    *array = static_cast<KyArray*>(calloc(1, sizeof(KyArray)));
    return *array ? KY_OK : KYR_NO_MEMORY;
}

KyResult KyArrayAppend(KyArray* array, const void* data, uint32_t len)
{
    if (!array || (!data && len)) return KYR_BAD_PARAM;
    if (uint64_t(array->capacity) - array->used < uint64_t(len) + kTerminator) {
        KyResult r = Grow(array, len);
        if (r != KY_OK) return r;
    }
    if (len) memcpy(array->data + array->used, data, len);
    array->used += len;
    array->data[array->used] = 0;
    array->data[array->used + 1] = 0;
    ++array->appendCount;
    return KY_OK;
}

uint8_t* KyArrayGetData(KyArray* array)
{
    return array ? array->data : nullptr;
}

uint32_t KyArrayGetLength(const KyArray* array)
{
    return array ? array->used : 0;
}

KyResult KyArrayFree(KyArray** array)
{
    if (!array || !*array) {
        KY_LOG_RESULT(KYR_BAD_PARAM);
        return KYR_BAD_PARAM;
    }
    KyArray* a = *array;
    if (a->data) {
        OPENSSL_cleanse(a->data, uint64_t(a->capacity) + kTerminator);
        free(a->data);
    }
    free(a);
    *array = nullptr;
    return KY_OK;
}
