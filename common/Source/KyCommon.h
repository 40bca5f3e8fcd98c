// The Ky common library: start and stop, the library lock, memory helpers,
// padding, random bytes and the umbrella include for the rest of the library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyResult.h"
#include "KySafeStr.h"
#include "KyString.h"
#include "KyArray.h"
#include "KyFile.h"
#include "KyTime.h"
#include "KySystem.h"
#include "KyThread.h"
#include "KyShareMem.h"
#include "KyLog.h"

// Start and stop: reference counted per build of the library in a process.
KyResult KyCommonInit(void);
KyResult KyCommonFinal(void);       // 0, or 0xFFFFFFFF when not started
int32_t KyCommonStartCount(void);   // for tests and diagnostics
const char* KyCommonVersionText(void);

// Lock and atomics on a caller-given 32-bit word.
int KyAtomicCas(volatile uint32_t* word, uint32_t expected, uint32_t newValue);
int KyCommonSpinLock(volatile uint32_t* word);
int KyCommonSpinUnlock(volatile uint32_t* word);
int KyCommonLock(void);
int KyCommonUnlock(void);
KyResult KyOsSleep(uint32_t ms);

// Memory and buffers.
KyResult KyMemCpy(void* dest, uint32_t destLen, const void* src, uint32_t count);
int KySafeMemCpy(void* dest, uint32_t destLen, const void* src, uint32_t count);
int KyMemMove(void* dest, uint32_t destLen, const void* src, uint32_t count);
KyResult KyMemSet(void* buf, int value, uint32_t len);
KyResult KySecureZero(void* buf, uint32_t len);
void KyReverseBytes(uint8_t* buf, uint32_t len);
void KyReverseCopy(const uint8_t* src, uint8_t* dst, uint32_t len);
void KyXorBuffer(const uint8_t* src, uint8_t* dst, uint32_t len);
KyResult KyBufAlloc(uint8_t** buf, const void* src, uint32_t len);
void KyBufFree(uint8_t** buf);
KyResult KyCopyStringOut(const char* src, uint32_t n, char* out, uint32_t* outLen);
KyResult KyCopyBytesOut(const void* src, uint32_t n, void* out, uint32_t* outLen);
KyResult KyCopyArrayOut(const void* src, uint32_t count, void* out, uint32_t* outCount, uint32_t elemSize);

// Block padding (KyPadType).
#define KY_PAD_ZERO_LEFT 0u
#define KY_PAD_PKCS1_BT1 1u
#define KY_PAD_PKCS1_BT2 2u
#define KY_PAD_PKCS5     5u
#define KY_PAD_BT9       9u
#define KY_PAD_ISO7816   128u
typedef uint32_t KyPadType;
KyResult KyPadData(const uint8_t* in, uint32_t inLen, KyPadType padType, uint32_t blockLen,
                   uint8_t* out, uint32_t* outLen);
KyResult KyUnpadData(const uint8_t* in, uint32_t inLen, KyPadType padType, uint32_t blockLen,
                     uint8_t* out, uint32_t* outLen);

// Random bytes from OpenSSL's generator.
KyResult KyGenRandom(uint8_t* buf, uint32_t len);
void KyGenRandomNonZero(uint8_t* buf, uint32_t len);
// KyGenRandomNonZero with its outcome: 0, or 0xE0600018 with the buffer zeroed.
KyResult KyGenRandomNonZeroChecked(uint8_t* buf, uint32_t len);

// GUID text: 36 characters and a NUL when size >= 37, else zeros.
void KyCreateGuidString(char* out, uint32_t size);
