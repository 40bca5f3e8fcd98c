// The logging entry. Every record goes to the process logger's sink.
#pragma once
#include <stdint.h>
#include "KyResult.h"

#define KY_LOG_TRACE   1
#define KY_LOG_FAILED  2
#define KY_LOG_REFUSAL 3

int KyLog(int32_t level, const char* sourceFile, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int KyLogW(int32_t level, const char* sourceFile, int32_t line, const char16_t* format, ...);
int KyLogHex(int32_t level, const char* sourceFile, int32_t line, const uint8_t* data, uint32_t len);
// A value a caller handed in, of whatever length: as KyLogHex up to
// KY_LOG_VALUE_MAX bytes; a longer one logs its first KY_LOG_VALUE_MAX bytes
// and its length in one record, so a huge value cannot flood the log.
#define KY_LOG_VALUE_MAX 256u
int KyLogHexValue(int32_t level, const char* sourceFile, int32_t line, const uint8_t* data, uint32_t len);
// A call's records: from KyLogCallBegin to the matching KyLogCallEnd (they
// nest) the thread's records are kept and go into the ring together when the
// outermost call ends, so a reader has them all once the call has returned,
// for one system call rather than one per record. They go in earlier before
// anything that may wait: a PC/SC call (pivora's device layer), a mutex that
// is held (KyMutexWait), an event (KyEventWait), a sleep (KyOsSleep). A
// process that dies in a call loses only what it logged since the last of
// those.
void KyLogCallBegin(void);
void KyLogCallEnd(void);
// Puts the records the thread holds for its call into the ring now, so a
// reader sees how far a call that waits (or dies waiting) got.
void KyLogCallFlush(void);
void KyLoggerCreate(void);
void KyLoggerDestroy(void);

// Shorthands used across the library.
#define KY_LOG(level, ...) KyLog((level), __FILE__, __LINE__, __VA_ARGS__)
#define KY_LOG_RESULT(r) KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "u4Result = %08X", (unsigned)(r))

#ifdef __cplusplus
// KyLogCallBegin and KyLogCallEnd for a scope.
class KyLogCallRecords {
public:
    KyLogCallRecords() { KyLogCallBegin(); }
    ~KyLogCallRecords() { KyLogCallEnd(); }
    KyLogCallRecords(const KyLogCallRecords&) = delete;
    KyLogCallRecords& operator=(const KyLogCallRecords&) = delete;
};
#endif
