// Desktop build of the common library's functions on POSIX threads.
#include "KyCommon.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include <QDebug>

// Sleep, string, thread and log helpers over POSIX calls. KyThreadBegin allocates a block holding
// two references, one for the owner and one for the running thread, and threadEntry runs the
// caller's routine on it. Stop requests and the finished mark both travel through the atomic
// m_state. KyThreadEnd and KyThreadCloseHandle give up the owner's reference, so the caller must
// not use the block after either.
struct KyThreadBlock {
    pthread_t m_hThread;
    bool m_hasHandle;           // false once closed or ended
    bool m_joined;              // the thread was waited for and has ended
    uint32_t m_u4ThreadId;      // not filled by this build
    std::atomic<int32_t> m_state;
    std::atomic<int32_t> m_refs; // the owner and the running thread
    KyThreadProc m_proc;
    void* m_arg;
};

namespace {

// The wait in KyThreadEnd is bounded at about 40 * 30 = 1200 ms, or 10 * 30 = 300 ms once the
// thread reports itself finished.
constexpr uint32_t kEndPollMs = 30;
constexpr int kEndPolls = 40;
constexpr int kEndPollsOnceFinished = 10;

// fetch_sub returns the count before the decrement, so whoever sees 1 held the last reference and
// deletes the block.
void release(KyThreadBlock* block)
{
    if (block->m_refs.fetch_sub(1) == 1)
        delete block;
}

void* threadEntry(void* p)
{
    auto* block = static_cast<KyThreadBlock*>(p);
    // Running, unless a stop was asked for before the thread got here: a
    // plain store would lose that request.
    int32_t fresh = KY_THREAD_NEW;
    block->m_state.compare_exchange_strong(fresh, KY_THREAD_RUNNING);
    block->m_proc(block, block->m_arg);
    block->m_state.store(KY_THREAD_FINISHED);
    // Must come last: the block may be gone once this reference is dropped.
    release(block);
    return nullptr;
}

bool usable(const KyThreadBlock* block)
{
    return block != nullptr && block->m_hasHandle;
}

} // namespace

uint32_t KyOsSleep(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second.
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left into the same struct, so a signal resumes the wait instead of
    // restarting it.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    return KY_OK;
}

uint32_t KyOsGetLastError()
{
    return static_cast<uint32_t>(errno);
}

// Compares as unsigned char, so bytes from 0x80 up sort after ASCII whatever the sign of plain
// char.
int KyStrCmp(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
    const auto* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
    for (; *x != 0 && *x == *y; ++x, ++y) {
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int KyStrCopy(char* dest, uint32_t destLen, const char* src)
{
    if (dest == nullptr || destLen == 0)
        return 0;
    if (src == nullptr) {
        dest[0] = '\0';
        return 0;
    }
    uint32_t i = 0;
    // Leaves room for the NUL: with destLen 4, "abcd" copies "abc" and stops at 'd' (returns 0),
    // while "abc" stops at its own NUL (returns 1).
    for (; i + 1 < destLen && src[i] != '\0'; ++i)
        dest[i] = src[i];
    dest[i] = '\0';
    return src[i] == '\0' ? 1 : 0;
}

void KyMemSet(uint8_t* buf, uint8_t value, uint32_t len)
{
    if (buf == nullptr || len == 0)
        return;
    // Written through a volatile pointer and read back, so the fill of a
    // buffer about to be freed is not dropped by the compiler.
    volatile uint8_t* bytes = buf;
    do {
        for (uint32_t i = 0; i < len; ++i)
            bytes[i] = value;
    } while (bytes[0] != value);
}

uint32_t KyThreadBegin(KyThreadProc proc, void* arg, KyThreadBlock** out)
{
    if (proc == nullptr || out == nullptr)
        return KY_ERR_PARAM;
    auto* block = new (std::nothrow) KyThreadBlock{};
    if (block == nullptr)
        return KY_ERR_NO_MEMORY;
    block->m_proc = proc;
    block->m_arg = arg;
    block->m_state.store(KY_THREAD_NEW);
    // Both references are counted before the thread starts, because it may finish and release its
    // own before pthread_create returns.
    block->m_refs.store(2);
    if (pthread_create(&block->m_hThread, nullptr, threadEntry, block) != 0) {
        // No thread exists to drop the second reference, so the block is deleted directly.
        delete block;
        return KY_ERR_GENERAL;
    }
    block->m_hasHandle = true;
    *out = block;
    return KY_OK;
}

// Tests only for null, not m_hasHandle: the thread may keep asking after its owner gave up the
// handle.
bool KyThreadShouldExit(KyThreadBlock* block)
{
    return block != nullptr && block->m_state.load() == KY_THREAD_STOP_REQUESTED;
}

uint32_t KyThreadEnd(KyThreadBlock* block)
{
    if (!usable(block))
        return KY_ERR_PARAM;
    int32_t state = block->m_state.load();
    // A failed exchange reloads state, so the loop ends either with the request placed or with the
    // thread found finished, which is never overwritten.
    while (state != KY_THREAD_FINISHED &&
           !block->m_state.compare_exchange_weak(state, KY_THREAD_STOP_REQUESTED)) {
    }
    // KyThreadWaitExit may already have joined the thread, and a thread can be joined only once.
    bool joined = block->m_joined;
    int pollsSinceFinished = 0;
    for (int poll = 0; !joined && poll < kEndPolls && pollsSinceFinished < kEndPollsOnceFinished; ++poll) {
        if (pthread_tryjoin_np(block->m_hThread, nullptr) == 0) {
            joined = true;
            break;
        }
        if (block->m_state.load() == KY_THREAD_FINISHED)
            ++pollsSinceFinished;
        KyOsSleep(kEndPollMs);
    }
    if (!joined) {
        KyDebugPrint("KyThreadEnd: the thread did not stop in time; left running detached");
        pthread_detach(block->m_hThread);
    }
    block->m_hasHandle = false;
    release(block); // a thread left running frees the block when it ends
    return joined ? KY_OK : KY_ERR_TIMEOUT;
}

// Lets go without asking the thread to stop; it runs on and frees the block when it ends.
uint32_t KyThreadCloseHandle(KyThreadBlock* block)
{
    if (!usable(block))
        return KY_ERR_PARAM;
    if (!block->m_joined)
        pthread_detach(block->m_hThread);
    block->m_hasHandle = false;
    release(block);
    return KY_OK;
}

// An unusable block reads as 0, the same value as KY_THREAD_NEW.
int32_t KyThreadGetState(KyThreadBlock* block)
{
    return usable(block) ? block->m_state.load() : 0;
}

uint32_t KyThreadSetState(KyThreadBlock* block, uint32_t state)
{
    if (!usable(block) || state < KY_THREAD_RUNNING || state > KY_THREAD_FINISHED)
        return KY_ERR_PARAM;
    block->m_state.store(static_cast<int32_t>(state));
    return KY_OK;
}

uint32_t KyThreadWaitExit(KyThreadBlock* block, uint32_t ms)
{
    if (!usable(block))
        return KY_ERR_PARAM;
    // A finished thread is not joined here, so m_joined stays false and the later end or close
    // still joins or detaches it.
    if (block->m_joined || block->m_state.load() == KY_THREAD_FINISHED)
        return KY_OK;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries into seconds: 700000000 ns plus 500 ms gives 1200000000, stored as one more second
    // and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int result = pthread_timedjoin_np(block->m_hThread, nullptr, &deadline);
    if (result == ETIMEDOUT)
        return KY_ERR_TIMEOUT;
    if (result != 0)
        return KY_ERR_GENERAL;
    // Ended and joined: closing or ending the block only frees it now.
    block->m_joined = true;
    block->m_state.store(KY_THREAD_FINISHED);
    return KY_OK;
}

void KyDebugPrint(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 bytes and the NUL.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qDebug().noquote() << text;
}

int KyLog(int32_t level, const char* sourceFile, int32_t line, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qDebug().noquote() << level << sourceFile << line << text;
    return 0;
}
