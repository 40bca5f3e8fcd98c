// The desktop program's own small build of the common library's sleep,
// string and thread functions that the middleware client uses. Results are
// the common library's codes.
#pragma once

#include <stdint.h>

#include "KyResult.h"  // KY_OK, as the common library defines it

#define KY_ERR_NO_MEMORY 0xE0600002u
#define KY_ERR_PARAM 0xE0600007u
#define KY_ERR_TIMEOUT 0xE060000Bu
#define KY_ERR_GENERAL 0xE0FFFFFFu

// Thread states, changed atomically.
#define KY_THREAD_NEW 0
#define KY_THREAD_RUNNING 1
#define KY_THREAD_STOP_REQUESTED 2
#define KY_THREAD_FINISHED 3

struct KyThreadBlock;
// The routine gets its own block, so it can watch for a stop request from
// its first instruction on.
typedef uint32_t (*KyThreadProc)(KyThreadBlock* block, void* arg);

uint32_t KyOsSleep(uint32_t ms);
uint32_t KyOsGetLastError();

// Byte-wise; a null pointer counts as an empty string.
int KyStrCmp(const char* a, const char* b);
// Copies at most destLen - 1 bytes and always ends dest with NUL. 1 when all
// of src fit, 0 when it was cut or an argument is unusable.
int KyStrCopy(char* dest, uint32_t destLen, const char* src);
void KyMemSet(uint8_t* buf, uint8_t value, uint32_t len);

uint32_t KyThreadBegin(KyThreadProc proc, void* arg, KyThreadBlock** out);
bool KyThreadShouldExit(KyThreadBlock* block);
// Asks the thread to stop and waits for it (40 polls of 30 ms, 10 once it
// reports itself finished). A thread that does not end in time is logged
// and left running detached with its stop request standing: nothing ends a
// thread by force. KY_ERR_TIMEOUT then, so that the caller keeps alive what
// the thread may still use. The block is released either way.
uint32_t KyThreadEnd(KyThreadBlock* block);
uint32_t KyThreadCloseHandle(KyThreadBlock* block);
int32_t KyThreadGetState(KyThreadBlock* block);
uint32_t KyThreadSetState(KyThreadBlock* block, uint32_t state);
uint32_t KyThreadWaitExit(KyThreadBlock* block, uint32_t ms);

// The program's debug log (printf format).
void KyDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The common library's log call, for the shared sources the program builds
// in (the iteration cap of password-based keys): it goes to the debug stream.
int KyLog(int32_t level, const char* sourceFile, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
