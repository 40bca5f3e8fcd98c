// Named mutexes and events: robust, process-shared pthread objects in regions.
#include "kyplat_objects.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstring>
#include <new>

namespace kyplat {

// Layout of an event, placed at the start of a shared region or on the heap for an unnamed event.
// Processes that map the same region must agree on it field for field. Once InitState has run,
// signaled is read and written only with lock held.
struct State {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    uint32_t signaled;
};

namespace {

// Mutex asks for the recursive type, so its owner can wait on it again. State::lock does not,
// because a condition wait must give the lock up with a single unlock.
void InitMutex(pthread_mutex_t* m, bool shared, bool recursive)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // An owner that dies leaves the mutex abandoned, not locked forever.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void InitState(State* s, bool shared)
{
    InitMutex(&s->lock, shared, false);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    if (shared) pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Must be the same clock that Event::Wait passes to Deadline. Against the default realtime
    // clock a monotonic deadline would normally lie far in the past, and timed waits would end at
    // once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s->cond, &attr);
    pthread_condattr_destroy(&attr);
    s->signaled = 0;
}

// Turns a relative wait into the absolute time the pthread calls expect. With 1500 ms at 10.7 s
// the sums are 11 s and 1200000000 ns, carried to 12 s and 200000000 ns. Both nanosecond parts are
// below one second, so one carry is enough.
timespec Deadline(clockid_t clock, uint32_t ms)
{
    timespec ts;
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

WaitResult LockResult(pthread_mutex_t* m, int rc)
{
    switch (rc) {
    case 0: return kWaitObject0;
    case EOWNERDEAD:
        // The caller already owns the mutex here. Unlocking it without this call would make it
        // unusable for good. kWaitAbandoned therefore still means "locked", and the caller has to
        // release it.
        pthread_mutex_consistent(m);
        return kWaitAbandoned;
    case ETIMEDOUT: case EBUSY: return kWaitTimeout;
    default: return kWaitFailed;
    }
}

WaitResult LockWithTimeout(pthread_mutex_t* m, uint32_t ms)
{
    if (ms == kInfinite) return LockResult(m, pthread_mutex_lock(m));
    if (ms == 0) return LockResult(m, pthread_mutex_trylock(m));
    // Monotonic, so a change of the wall clock neither cuts a wait short nor
    // stretches it.
    timespec until = Deadline(CLOCK_MONOTONIC, ms);
    return LockResult(m, pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until));
}

} // namespace

// ---- Mutex ----

int Mutex::Create(const std::string& posixName, Mutex** out, bool* created)
{
    Mutex* m = new (std::nothrow) Mutex();
    if (!m) return ENOMEM;
    if (posixName.empty()) {
        auto* local = new (std::nothrow) pthread_mutex_t;
        if (!local) { delete m; return ENOMEM; }
        InitMutex(local, false, true);
        m->local_ = local;
        if (created) *created = true;
        *out = m;
        return 0;
    }
    // The initialiser runs only when this call creates the region, before the final name is
    // linked. An opener gets the mutex as it stands, possibly locked.
    int rc = RegionCreateOrOpen(posixName, sizeof(pthread_mutex_t), [](uint8_t* p) {
        InitMutex(reinterpret_cast<pthread_mutex_t*>(p), true, true);
    }, &m->region_);
    if (rc != 0) { delete m; return rc; }
    // An existing region keeps the size its creator gave it, which may be too small for a mutex.
    // Deleting m also closes the region.
    if (m->region_.size < sizeof(pthread_mutex_t)) { delete m; return EINVAL; }
    m->shared_ = m->region_.addr;
    if (created) *created = m->region_.created;
    *out = m;
    return 0;
}

int Mutex::Open(const std::string& posixName, Mutex** out)
{
    Mutex* m = new (std::nothrow) Mutex();
    if (!m) return ENOMEM;
    int rc = RegionOpen(posixName, &m->region_);
    if (rc == 0 && m->region_.size < sizeof(pthread_mutex_t)) rc = EINVAL;
    if (rc != 0) { delete m; return rc; }
    m->shared_ = m->region_.addr;
    *out = m;
    return 0;
}

// Only the heap mutex is destroyed. One in a region may still be in use by other processes, so it
// is just unmapped.
Mutex::~Mutex()
{
    if (local_) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(local_));
        delete static_cast<pthread_mutex_t*>(local_);
    }
    RegionClose(&region_);
}

WaitResult Mutex::Wait(uint32_t ms)
{
    auto* m = static_cast<pthread_mutex_t*>(local_ ? local_ : shared_);
    return LockWithTimeout(m, ms);
}

int Mutex::Release()
{
    auto* m = static_cast<pthread_mutex_t*>(local_ ? local_ : shared_);
    return pthread_mutex_unlock(m);
}

// ---- Event ----

int Event::Create(const std::string& posixName, Event** out, bool* created)
{
    Event* e = new (std::nothrow) Event();
    if (!e) return ENOMEM;
    if (posixName.empty()) {
        auto* local = new (std::nothrow) State;
        if (!local) { delete e; return ENOMEM; }
        InitState(local, false);
        e->local_ = local;
        e->state_ = local;
        if (created) *created = true;
        *out = e;
        return 0;
    }
    int rc = RegionCreateOrOpen(posixName, sizeof(State), [](uint8_t* p) {
        InitState(reinterpret_cast<State*>(p), true);
    }, &e->region_);
    if (rc != 0) { delete e; return rc; }
    if (e->region_.size < sizeof(State)) { delete e; return EINVAL; }
    e->state_ = reinterpret_cast<State*>(e->region_.addr);
    if (created) *created = e->region_.created;
    *out = e;
    return 0;
}

Event::~Event()
{
    if (local_) {
        pthread_cond_destroy(&static_cast<State*>(local_)->cond);
        pthread_mutex_destroy(&static_cast<State*>(local_)->lock);
        delete static_cast<State*>(local_);
    }
    RegionClose(&region_);
}

// Waiting does not consume the signal: signaled stays 1 until Reset, so later waits pass as well.
// Wait(0) is a poll, since its deadline has already been reached when the condition wait starts.
WaitResult Event::Wait(uint32_t ms)
{
    if (LockWithTimeout(&state_->lock, kInfinite) == kWaitFailed) return kWaitFailed;
    timespec until = Deadline(CLOCK_MONOTONIC, ms == kInfinite ? 0 : ms);
    WaitResult result = kWaitObject0;
    while (!state_->signaled) {
        int rc = (ms == kInfinite) ? pthread_cond_wait(&state_->cond, &state_->lock)
                                   : pthread_cond_timedwait(&state_->cond, &state_->lock, &until);
        // The condition wait has retaken the lock from an owner that died. Once repaired it is
        // held as usual, and the loop checks signaled again.
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&state_->lock);
        } else if (rc == ETIMEDOUT) {
            // Set may have run between the timeout and the retaking of the lock; such a wait still
            // counts as successful.
            if (!state_->signaled) result = kWaitTimeout;
            break;
        } else if (rc != 0) {
            result = kWaitFailed;
            break;
        }
    }
    pthread_mutex_unlock(&state_->lock);
    return result;
}

int Event::Set()
{
    if (LockWithTimeout(&state_->lock, kInfinite) == kWaitFailed) return EINVAL;
    state_->signaled = 1;
    pthread_cond_broadcast(&state_->cond);
    pthread_mutex_unlock(&state_->lock);
    return 0;
}

int Event::Reset()
{
    if (LockWithTimeout(&state_->lock, kInfinite) == kWaitFailed) return EINVAL;
    state_->signaled = 0;
    pthread_mutex_unlock(&state_->lock);
    return 0;
}

} // namespace kyplat
