// Controls of the fake middleware that the tests load in place of
// libpivora.so, resolved by name like the exports.
#pragma once

#include <cstdint>

extern "C" {
typedef void (*FakePiv_Reset_t)();
// Makes the named export return `result`.
typedef void (*FakePiv_ForceResult_t)(const char* exportName, uint32_t result);
typedef int (*FakePiv_CallCount_t)(const char* exportName);
// The arguments of the export's last call as text ("<none>" when not called).
typedef void (*FakePiv_LastArgs_t)(const char* exportName, char* out, uint32_t capacity);
// Delivered to the callback during the next Q_MiniDetectChange.
typedef void (*FakePiv_QueueEvent_t)(void* token, uint32_t event);
typedef void (*FakePiv_SetPinInfo_t)(int pinId, uint32_t maxRetry, uint32_t remaining, uint8_t isDefault);
// The thread that called Q_MiniDetectChange last (0: none yet).
typedef uint64_t (*FakePiv_DetectThread_t)();
// Holds Q_MiniAcquireContext until released; waits until a call is held.
typedef void (*FakePiv_SetAcquireBlocking_t)(int block);
typedef int (*FakePiv_WaitAcquireHeld_t)(int timeoutMs);
// The same for Q_MiniDetectChange: a monitor thread that does not come back.
typedef void (*FakePiv_SetDetectBlocking_t)(int block);
typedef int (*FakePiv_WaitDetectHeld_t)(int timeoutMs);
// Bytes the named export writes to its output buffer on success (no NUL
// added); Q_PivGetDefaultPin also reports their number as the length.
typedef void (*FakePiv_SetOutput_t)(const char* exportName, const char* bytes, uint32_t len);
// What Q_CntGetInfoExt reports for a slot (a certificate of certLen bytes).
typedef void (*FakePiv_SetContainer_t)(uint8_t slot, uint32_t keyFlags, uint32_t algId, uint32_t keyLen,
                                       uint32_t certLen);
typedef void (*FakePiv_SetDevInfo_t)(uint32_t flags, uint8_t vendor6, uint8_t vendor7);
// Holds Q_AuthFingerprint like a sensor waiting for a finger, until
// Q_CancelAuthFingerprint; waits until a call is held.
typedef void (*FakePiv_SetFingerprintBlocking_t)(int block);
typedef int (*FakePiv_WaitFingerprintHeld_t)(int timeoutMs);
}
