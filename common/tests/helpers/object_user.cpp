// A process that uses the common library's named objects the way a library
// does, for the lifetime tests: it starts the library (which opens the log
// ring and its mutexes), logs, and opens a mutex, an event and a section that
// it never closes. Then it ends as told:
//   exit   returns from main (a normal exit), 0 when its log line got into the ring
//   crash  takes the log ring's mutex and its own mutex, then is killed holding them
#include <signal.h>
#include <string.h>

#include "KyCommon.h"
#include "Log/KyLogRecord.h"

// Everything is left open on purpose: no leak report under the sanitizers.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    bool crash = strcmp(argv[1], "crash") == 0;
    if (!crash && strcmp(argv[1], "exit") != 0) return 2;
    if (KyCommonInit() != KY_OK) return 3;
    if (!KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "object user: %s", argv[1])) return 4;
    KyHandle mutex = nullptr, event = nullptr;
    KyShareMem* section = nullptr;
    int created = 0;
    if (KyMutexCreateEx(0, "user-mutex", nullptr, &mutex) != KY_OK) return 5;
    if (KyEventCreate(0, "user-event", &created, &event) != KY_OK) return 5;
    if (KyShareMemOpen("user-section", 64, &section) != KY_OK) return 5;
    if (crash) {
        KyHandle ringMutex = nullptr;
        if (KyMutexCreateEx(0, KY_LOG_RING_MUTEX, nullptr, &ringMutex) != KY_OK) return 6;
        KyMutexWait(ringMutex, KY_WAIT_INFINITE);
        KyMutexWait(mutex, KY_WAIT_INFINITE);
        raise(SIGKILL);
    }
    return 0;  // nothing closed, the library not stopped
}
