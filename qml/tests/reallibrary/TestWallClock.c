/* The time-of-day calls of this test program, answering a time the test set
 * (see TestWallClock.h). Written in C: the replaced calls keep the C
 * declarations of the system headers. The program exports them, so the
 * libraries it loads read this clock too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#define KY_CLOCK_UNSET INT64_MIN
#define KY_EXPORTED __attribute__((visibility("default")))

static _Atomic int64_t g_setSeconds = KY_CLOCK_UNSET;

KY_EXPORTED void kyTestSetWallClock(int64_t unixSeconds) { atomic_store(&g_setSeconds, unixSeconds); }
KY_EXPORTED void kyTestClearWallClock(void) { atomic_store(&g_setSeconds, KY_CLOCK_UNSET); }

typedef int (*ClockGettimeFn)(clockid_t, struct timespec*);
typedef int (*GettimeofdayFn)(struct timeval*, void*);

static int isWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

KY_EXPORTED int clock_gettime(clockid_t id, struct timespec* ts)
{
    // The C library declares ts non-null; a caller may still pass none.
    struct timespec* volatile out = ts;
    const int64_t set = atomic_load(&g_setSeconds);
    if (set != KY_CLOCK_UNSET && out && isWallClock(id)) {
        out->tv_sec = (time_t)set;
        out->tv_nsec = 0;
        return 0;
    }
    static _Atomic(ClockGettimeFn) real;
    ClockGettimeFn fn = atomic_load(&real);
    if (!fn) {
        fn = (ClockGettimeFn)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&real, fn);
    }
    return fn(id, ts);
}

KY_EXPORTED int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    struct timeval* volatile out = tv;
    const int64_t set = atomic_load(&g_setSeconds);
    if (set != KY_CLOCK_UNSET && out) {
        out->tv_sec = (time_t)set;
        out->tv_usec = 0;
        return 0;
    }
    static _Atomic(GettimeofdayFn) real;
    GettimeofdayFn fn = atomic_load(&real);
    if (!fn) {
        fn = (GettimeofdayFn)dlsym(RTLD_NEXT, "gettimeofday");
        atomic_store(&real, fn);
    }
    return fn(tv, tz);
}
