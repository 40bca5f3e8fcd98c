// Start and stop of the library, its lock, and the small atomics it is built on.
#include "KyCommon.h"
#include "KyCommunication.h"
#include "KyEcc.h"

#include <sched.h>
#include <time.h>

#ifndef KY_COMMON_VERSION_TEXT
#define KY_COMMON_VERSION_TEXT "KyCommon lib version 6.4.0.11"
#endif

namespace {
// 0 is free, 1 is held.
volatile uint32_t g_libraryLock = 0;
// Changed only while the library lock is held.
int32_t g_startCount = 0;
} // namespace

const char* KyCommonVersionText(void) { return KY_COMMON_VERSION_TEXT; }

int KyAtomicCas(volatile uint32_t* word, uint32_t expected, uint32_t newValue)
{
    if (!word) return 0;
    return __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST) ? 1 : 0;
}

// Not re-entrant: a thread that takes the same word twice waits forever. Between attempts it
// sleeps 10 ms.
int KyCommonSpinLock(volatile uint32_t* word)
{
    if (!word) return 0;
    while (!KyAtomicCas(word, 0, 1)) KyOsSleep(10);
    return 1;
}

// No owner is recorded, so any thread can release the word. Returns 0 when it was not held.
int KyCommonSpinUnlock(volatile uint32_t* word)
{
    return KyAtomicCas(word, 1, 0);
}

int KyCommonLock(void) { return KyCommonSpinLock(&g_libraryLock); }
int KyCommonUnlock(void) { return KyCommonSpinUnlock(&g_libraryLock); }

KyResult KyOsSleep(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return KY_OK;
    }
    KyLogCallFlush();
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into ts, so each retry sleeps only
    // for the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return KY_OK;
}

KyResult KyCommonInit(void)
{
    KyCommonLock();
    // Only the first start does the work. The curve table comes first because its failure aborts
    // the start; at that point nothing else needs undoing and the count is still 0.
    if (g_startCount == 0) {
        KyResult r = KyEccCurveTableInit();
        if (r != KY_OK) {
            KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "u4Result = %08X", r);
            KyCommonUnlock();
            return r;
        }
        KyGetTickCount64();
        KyNamespaceAcquire();
        KyLoggerCreate();
        KyLogObjectFolder();
        KyCommunicationInit();
    }
    ++g_startCount;
    KyCommonUnlock();
    return KY_OK;
}

KyResult KyCommonFinal(void)
{
    KyCommonLock();
    if (g_startCount == 0) {
        KyCommonUnlock();
        return 0xFFFFFFFFu;
    }
    // Only the stop that matches the first start tears down, in the reverse order of KyCommonInit.
    if (--g_startCount == 0) {
        KyCommunicationFinal();
        KyLoggerDestroy();
        KyNamespaceRelease();
        KyEccCurveTableFree();
    }
    KyCommonUnlock();
    return KY_OK;
}

int32_t KyCommonStartCount(void) { return g_startCount; }
