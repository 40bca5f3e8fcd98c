/*
 * Writes log records into a ring that lives in a named shared-memory section. Open maps the
 * section, creating it if need be, and attaches the queue to it; the Write overloads then hand
 * their records to KyRingWrite, which pushes them in one common retry loop. When the ring is full,
 * the loop waits as long as readers make progress and otherwise drops records to make room. Open
 * and Close change the object's state under the mutex, while writing does not take it.
 */
#include "CKyShmLogger.h"

#include <sched.h>
#include <string.h>

#include <new>

#include "KyCommon.h"

namespace {
constexpr uint32_t kDropCount = 4096;
constexpr int kStalledReaderTries = 100;
} // namespace

namespace {
// Calls push until it returns 0 for success or 1 for failure; any other result is treated as a
// full ring. The records must stay unchanged until this returns, as each retry reads them again.
template <typename PushFn> bool RingWrite(CLockfreeArrayQueue* queue, PushFn push)
{
    KyLogRingHeader* header = queue->Header();
    if (!header) return false;
    uint32_t p0 = __atomic_load_n(&header->readerProgress, __ATOMIC_ACQUIRE);
    int stalled = 0;
    for (;;) {
        int rc = push();
        if (rc == 0) return true;
        if (rc == 1) return false;
        // With no reader registered there is nobody to wait for, so room is made at once.
        if (__atomic_load_n(&header->readerCount, __ATOMIC_ACQUIRE) <= 0) {
            queue->Drop(kDropCount);
            continue;
        }
        uint32_t p = __atomic_load_n(&header->readerProgress, __ATOMIC_ACQUIRE);
        // Any progress starts the count of stalled tries afresh, so a slow reader that keeps
        // moving is waited for without limit.
        if (p != p0) {
            sched_yield();
            p0 = p;
            stalled = 0;
            continue;
        }
        if (++stalled <= kStalledReaderTries) {
            KyOsSleep(1);
            continue;
        }
        // Reached after 100 sleeps in a row without progress. Setting the reader count to 0 spares
        // later writers the same wait for a reader that may have ended without unregistering.
        queue->Drop(kDropCount);
        __atomic_store_n(&header->readerCount, 0, __ATOMIC_RELEASE);
        stalled = 0;
    }
}
} // namespace

bool KyRingWrite(CLockfreeArrayQueue* queue, const void* record)
{
    return RingWrite(queue, [queue, record] { return queue->Push(record); });
}

bool KyRingWrite(CLockfreeArrayQueue* queue, const KyLogRecord* record, uint32_t messageLen)
{
    return RingWrite(queue, [queue, record, messageLen] { return queue->Push(record, messageLen); });
}

bool KyRingWrite(CLockfreeArrayQueue* queue, const KyLogRecordParts* records, uint32_t count)
{
    return RingWrite(queue, [queue, records, count] { return queue->PushRun(records, count); });
}

CKyShmLogger::CKyShmLogger()
{
    KyMutexCreateEx(0, KY_LOG_RING_MUTEX, nullptr, &m_mutex);
    // If this fails, m_queue stays null: Open returns KYR_NO_MEMORY and Write returns false.
    m_queue = new (std::nothrow) CLockfreeArrayQueue();
}

CKyShmLogger::~CKyShmLogger()
{
    Close();
    delete m_queue;
    if (m_mutex) KyHandleClose(m_mutex);
}

KyResult CKyShmLogger::Open(bool asReader)
{
    if (!m_queue) return KYR_NO_MEMORY;
    KyResult r = KyMutexWait(m_mutex, KY_WAIT_INFINITE);
    if (r != KY_OK) KY_LOG_RESULT(r);
    bool locked = (r == KY_OK);
    r = KY_OK;
    if (!m_open) {
        bool created = false;
        KyShareMem* section = nullptr;
        // Size 0 asks for a section that already exists; only when that fails is one requested
        // with the full size.
        r = KyShareMemOpen(KY_LOG_RING_NAME, 0, &section);
        if (r != KY_OK) {
            r = KyShareMemOpen(KY_LOG_RING_NAME, kKyLogRingUserSize, &section);
            if (r != KY_OK) KY_LOG_RESULT(r);
            created = (r == KY_OK);
        }
        if (r == KY_OK) {
            uint8_t* base = nullptr;
            uint32_t size = 0;
            KyShareMemGetAddress(section, &base);
            KyShareMemGetSize(section, &size);
            // A section this writer created is all zero: a capacity of 0
            // means nobody initialised it yet.
            bool fresh = created || reinterpret_cast<KyLogRingHeader*>(base)->capacity == 0;
            if (!m_queue->Attach(base, size, kKyLogRingCapacity, fresh)) {
                KyShareMemClose(section);
                r = KYR_BAD_DATA;
            } else {
                int fd = -1;
                uint32_t userOffset = 0;
                if (KyShareMemGetFile(section, &fd, &userOffset) == KY_OK) m_queue->SetFile(fd, userOffset);
                m_section = section;
                m_base = base;
                m_size = size;
                m_open = true;
            }
        }
    }
    // Kept apart from the mapping, so a logger already open for writing can become a reader
    // through a later Open(true). If registering fails the section stays open, and the next call
    // tries only this step again.
    if (r == KY_OK && asReader && !m_readerRegistered) {
        m_readerRegistered = m_queue->RegisterReader();
        if (!m_readerRegistered) r = KYR_NOT_READY;
    }
    if (locked) KyMutexRelease(m_mutex);
    return r;
}

void CKyShmLogger::Close()
{
    bool locked = KyMutexWait(m_mutex, KY_WAIT_INFINITE) == KY_OK;
    // The order matters: unregistering changes the header inside the section, and the queue must
    // let go of that memory before the section is closed. The queue object itself remains for a
    // later Open.
    if (m_readerRegistered && m_queue) m_queue->UnregisterReader();
    m_readerRegistered = false;
    if (m_queue) m_queue->Detach();
    if (m_section) KyShareMemClose(m_section);
    m_section = nullptr;
    m_base = nullptr;
    m_size = 0;
    m_open = false;
    if (locked) KyMutexRelease(m_mutex);
}

bool CKyShmLogger::Write(const void* record)
{
    if (!m_open || !m_queue) return false;
    return KyRingWrite(m_queue, record);
}

bool CKyShmLogger::Write(const KyLogRecord* record, uint32_t messageLen)
{
    if (!m_open || !m_queue) return false;
    return KyRingWrite(m_queue, record, messageLen);
}

bool CKyShmLogger::Write(const KyLogRecordParts* records, uint32_t count)
{
    if (!m_open || !m_queue) return false;
    return KyRingWrite(m_queue, records, count);
}
