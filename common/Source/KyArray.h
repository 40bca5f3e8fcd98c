// Growable byte array; the two bytes after the used data are always zero.
#pragma once
#include <stdint.h>
#include "KyResult.h"

typedef struct KyArray {
    uint8_t* data;
    uint32_t capacity;
    uint32_t used;
    uint32_t growStep;
    int32_t appendCount;
} KyArray;

KyResult KyArrayNew(KyArray** array);
KyResult KyArrayAppend(KyArray* array, const void* data, uint32_t len);
uint8_t* KyArrayGetData(KyArray* array);
uint32_t KyArrayGetLength(const KyArray* array);
KyResult KyArrayFree(KyArray** array);
