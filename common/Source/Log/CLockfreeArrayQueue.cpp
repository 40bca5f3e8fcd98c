#include "CLockfreeArrayQueue.h"

#include <sched.h>
#include <string.h>
#include <time.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
inline uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline bool Cas(uint32_t* p, uint32_t expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline int32_t LoadI(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline bool CasI(int32_t* p, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
constexpr int kSpinsBeforeTakeover = 1000;
// A writer that was only preempted must not lose its slot: take over only
// once the claim has also been pending this long.
constexpr uint64_t kTakeoverAfterMs = 200;

// The ring is far larger than any cache: stream the record past the cache
// instead of reading each line in before overwriting it.
void CopyRecord(uint8_t* dst, const void* src)
{
#if defined(__x86_64__)
    const auto* from = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < kKyLogRecordSize; i += 8) {
        long long v;
        memcpy(&v, from + i, sizeof v);
        _mm_stream_si64(reinterpret_cast<long long*>(dst + i), v);
    }
    _mm_sfence();
#else
    memcpy(dst, src, kKyLogRecordSize);
#endif
}

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
} // namespace

bool CLockfreeArrayQueue::Attach(uint8_t* base, uint32_t size, uint32_t capacity, bool fresh)
{
    if (!base || capacity == 0 || (capacity & (capacity - 1)) != 0) return false;
    if (size < sizeof(KyLogRingHeader) ||
        (size - sizeof(KyLogRingHeader)) / kKyLogRecordSize < capacity)
        return false;
    auto* header = reinterpret_cast<KyLogRingHeader*>(base);
    if (fresh) {
        memset(header, 0, sizeof *header);
        __atomic_store_n(&header->capacity, capacity, __ATOMIC_RELEASE);
    } else if (Load(&header->capacity) != capacity) {
        return false;
    }
    m_header = header;
    m_capacity = capacity;
    return true;
}

void CLockfreeArrayQueue::Detach()
{
    m_header = nullptr;
    m_capacity = 0;
}

uint8_t* CLockfreeArrayQueue::Slot(uint32_t index) const
{
    return reinterpret_cast<uint8_t*>(m_header) + sizeof(KyLogRingHeader) +
           static_cast<size_t>(index & (m_capacity - 1)) * kKyLogRecordSize;
}

int CLockfreeArrayQueue::Push(const void* record)
{
    if (!Attached()) return 1;
    const uint32_t mask = m_capacity - 1;
    int spins = 0;
    uint64_t stallStart = 0;
    uint32_t stalledCommit = 0;
    for (;;) {
        uint32_t read = Load(&m_header->readIndex);
        uint32_t commit = Load(&m_header->commitIndex);
        uint32_t reserve = Load(&m_header->reserveIndex);
        if (((reserve + 1) & mask) == (read & mask)) return -1;
        if (commit != reserve) {
            // Another writer is copying. After a while assume it died between
            // claim and commit, and take its commit over.
            if (spins == 0 || commit != stalledCommit) {
                spins = 0;
                stallStart = NowMs();
                stalledCommit = commit;
            }
            if (++spins < kSpinsBeforeTakeover || NowMs() - stallStart < kTakeoverAfterMs) {
                sched_yield();
                continue;
            }
            if (!Cas(&m_header->commitIndex, commit, reserve)) continue;
        }
        if (!Cas(&m_header->reserveIndex, reserve, reserve + 1)) {
            spins = 0;
            continue;
        }
        CopyRecord(Slot(reserve), record);
        Cas(&m_header->commitIndex, reserve, reserve + 1);
        return 0;
    }
}

uint32_t CLockfreeArrayQueue::Drop(uint32_t n)
{
    if (!Attached()) return 0;
    if (n > m_capacity) n = m_capacity;
    uint32_t read = Load(&m_header->readIndex);
    uint32_t commit = Load(&m_header->commitIndex);
    uint32_t available = commit - read;
    if (available > m_capacity) return 0;  // the reader moved meanwhile
    uint32_t count = available < n ? available : n;
    if (count == 0) return 0;
    return Cas(&m_header->readIndex, read, read + count) ? count : 0;
}

uint32_t CLockfreeArrayQueue::Count() const
{
    if (!Attached()) return 0;
    return Load(&m_header->commitIndex) - Load(&m_header->readIndex);
}

bool CLockfreeArrayQueue::RegisterReader()
{
    if (!Attached()) return false;
    for (;;) {
        int32_t count = LoadI(&m_header->readerCount);
        if (count < 0) return false;  // readers refused
        if (CasI(&m_header->readerCount, count, count + 1)) return true;
    }
}

void CLockfreeArrayQueue::UnregisterReader()
{
    if (!Attached()) return;
    for (;;) {
        int32_t count = LoadI(&m_header->readerCount);
        if (count <= 0) return;  // a writer already counted us as gone
        if (CasI(&m_header->readerCount, count, count - 1)) return;
    }
}

bool CLockfreeArrayQueue::Pop(void* record)
{
    if (!Attached()) return false;
    for (;;) {
        uint32_t read = Load(&m_header->readIndex);
        uint32_t commit = Load(&m_header->commitIndex);
        if (read == commit) return false;
        memcpy(record, Slot(read), kKyLogRecordSize);
        // If a writer dropped records meanwhile, the copy may be torn: retry.
        if (Cas(&m_header->readIndex, read, read + 1)) {
            __atomic_add_fetch(&m_header->readerProgress, 1, __ATOMIC_SEQ_CST);
            return true;
        }
    }
}
