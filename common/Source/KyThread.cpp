// Threads with a cooperative stop. Nothing here ends a thread by force: a
// thread that ignores the stop request is logged and left to finish alone.
#include "KyCommon.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

struct KyThreadBlock {
    pthread_t m_hThread;
    bool hasThread;
    uint32_t threadId;
    std::atomic<int32_t> state;
    std::atomic<int32_t> refs;  // the owner and the running thread
    // Set after threadId is written, so whoever reads 1 here can also read the id.
    std::atomic<uint32_t> idReady;
    KyThreadProc proc;
    void* arg;
};

namespace {

void Unref(KyThreadBlock* block)
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
    if (block->refs.fetch_sub(1) == 1) delete block;
}

void* Trampoline(void* p)
{
    auto* block = static_cast<KyThreadBlock*>(p);
    block->threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    block->idReady.store(1);
    block->proc(block, block->arg);
    // Replaces a pending stop request too. It must come before Unref, after which the block may be
    // gone.
    block->state.store(KY_THREAD_FINISHED);
    Unref(block);
    return nullptr;
}

} // namespace

KyResult KyThreadBegin(KyThreadProc proc, void* arg, KyThreadBlock** out)
{
    if (!proc || !out) return KYR_BAD_PARAM;
    auto* block = new (std::nothrow) KyThreadBlock();
    if (!block) return KYR_NO_MEMORY;
    block->proc = proc;
    block->arg = arg;
    block->state.store(KY_THREAD_RUNNING);
    // Both references exist before the thread does; otherwise a quick thread could free the block
    // while it is still used here.
    block->refs.store(2);
    if (pthread_create(&block->m_hThread, nullptr, Trampoline, block) != 0) {
        // No thread started, so nobody else holds the second reference.
        delete block;
        return KYR_NO_MEMORY;
    }
    // proc may already be running before *out is set, so it should use the block passed to it.
    block->hasThread = true;
    *out = block;
    return KY_OK;
}

int KyThreadShouldStop(KyThreadBlock* block)
{
    return block && block->state.load() == KY_THREAD_STOP_REQUESTED;
}

// After KY_OK the caller's reference is gone and the pointer must not be used again.
KyResult KyThreadEnd(KyThreadBlock* block)
{
    if (!block || !block->hasThread) return KYR_BAD_PARAM;
    int32_t expected = KY_THREAD_RUNNING;
    // Only a running thread is marked; FINISHED is left alone.
    block->state.compare_exchange_strong(expected, KY_THREAD_STOP_REQUESTED);
    bool joined = false;
    for (int poll = 1; poll <= 40 && !joined; ++poll) {
        if (pthread_tryjoin_np(block->m_hThread, nullptr) == 0) {
            joined = true;
            break;
        }
        KyOsSleep(30);
    }
    if (!joined) {
        KyLog(KY_LOG_TRACE, __FILE__, __LINE__,
              "KyThreadEnd: thread %u did not stop in time, state=%d; left detached",
              block->threadId, static_cast<int>(block->state.load()));
        pthread_detach(block->m_hThread);
    }
    block->hasThread = false;
    Unref(block);  // the running thread frees the block when it ends
    return KY_OK;
}
