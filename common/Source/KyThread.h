// Threads with a cooperative stop: no thread is ever killed.
#pragma once
#include <stdint.h>
#include "KyResult.h"

#define KY_THREAD_RUNNING        0
#define KY_THREAD_STOP_REQUESTED 2
#define KY_THREAD_FINISHED       3

typedef struct KyThreadBlock KyThreadBlock;
typedef uint32_t (*KyThreadProc)(KyThreadBlock* block, void* arg);

// Starts a thread running proc(block, arg); the routine should watch KyThreadShouldStop.
KyResult KyThreadBegin(KyThreadProc proc, void* arg, KyThreadBlock** block);
int KyThreadShouldStop(KyThreadBlock* block);
// Asks the thread to stop and joins it within about 1.2 s; a thread that does not
// end in time is logged and left detached. Frees the block.
KyResult KyThreadEnd(KyThreadBlock* block);
