#include "CLockfreeArrayQueue.h"

#include <errno.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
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

constexpr size_t kHeadSize = offsetof(KyLogRecord, message);
constexpr size_t kMessageSize = sizeof(KyLogRecord::message);
constexpr size_t kTailStart = offsetof(KyLogRecord, time2);
constexpr size_t kTailSize = offsetof(KyLogRecord, zero) - kTailStart;

uint32_t TextLen(const KyLogRecordParts& r) { return r.messageLen < kMessageSize - 1 ? r.messageLen : kMessageSize - 1; }

KyLogRecordParts PartsOf(const KyLogRecord* record, uint32_t messageLen)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    return {bytes, messageLen, bytes + kTailStart};
}

// Writes a record into a slot that holds an earlier record (or zeros): the
// head with the text, the zeros needed over the earlier text where it was
// longer, and the time and process fields. The slot's reserved tail is zero
// in every record, so it is left as it is. On a fresh ring this touches the
// pages a record's text needs, not all 5120 bytes.
void CopyUsed(uint8_t* dst, const KyLogRecordParts& src)
{
    char* message = reinterpret_cast<char*>(dst + kHeadSize);
    const size_t oldLen = strnlen(message, kMessageSize);
    const uint32_t messageLen = TextLen(src);
    const size_t used = static_cast<size_t>(messageLen) + 1;  // with the NUL
    memcpy(dst, src.headAndText, kHeadSize + messageLen);
    message[messageLen] = '\0';
    if (oldLen > used) memset(message + used, 0, oldLen - used);
    memcpy(dst + kTailStart, src.tail, kTailSize);
}

// What a slot needs past a record's text: its NUL and zeros up to the
// second time stamp, so that no byte of the slot's earlier text stays; and
// the reserved tail between one slot's process fields and the next slot.
const uint8_t kZeros[kMessageSize] = {};
constexpr size_t kReservedSize = kKyLogRecordSize - kTailStart - kTailSize;
static_assert(kReservedSize <= sizeof kZeros, "zeros for the reserved tail");

// Records of adjacent slots as the bytes the object holds from the first
// slot's start: per record the head with the text, the NUL and zeros to the
// end of the message field, and the time and process fields; between two
// records the reserved tail, zero in every record. One call: the kernel
// copies into the object's pages without mapping them into this process.
bool FileWrite(int fd, uint64_t at, const KyLogRecordParts* records, uint32_t count)
{
    iovec parts[4 * CLockfreeArrayQueue::kMaxRun];
    int n = 0;
    ssize_t want = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = TextLen(records[i]);
        if (i > 0) parts[n++] = {const_cast<uint8_t*>(kZeros), kReservedSize};
        parts[n++] = {const_cast<uint8_t*>(records[i].headAndText), kHeadSize + len};
        parts[n++] = {const_cast<uint8_t*>(kZeros), kMessageSize - len};
        parts[n++] = {const_cast<uint8_t*>(records[i].tail), kTailSize};
        want += static_cast<ssize_t>(i > 0 ? kKyLogRecordSize : kTailStart + kTailSize);
    }
    ssize_t done;
    do done = pwritev(fd, parts, n, static_cast<off_t>(at));
    while (done < 0 && errno == EINTR);
    return done == want;
}

// The same bytes through the mapping, for an object that refused the write
// (part of it may have gone in, so the whole message field is written again).
void MappedFileWrite(uint8_t* dst, const KyLogRecordParts& record)
{
    const uint32_t messageLen = TextLen(record);
    memcpy(dst, record.headAndText, kHeadSize + messageLen);
    memset(dst + kHeadSize + messageLen, 0, kMessageSize - messageLen);
    memcpy(dst + kTailStart, record.tail, kTailSize);
    memset(dst + kTailStart + kTailSize, 0, kReservedSize);
}

// A writer that died in its copy may have left the slot's earlier text past
// its own NUL (it set the NUL but had not cleared the rest yet, or was still
// copying). The next record in this slot clears only up to the first NUL, so
// clear the rest now, as every completed record has it.
void ClearPastText(uint8_t* slot)
{
    char* message = reinterpret_cast<char*>(slot + kHeadSize);
    const size_t len = strnlen(message, kMessageSize);
    if (len == kMessageSize) {
        message[kMessageSize - 1] = '\0';
        return;
    }
    memset(message + len + 1, 0, kMessageSize - len - 1);
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Whether every page of the range is already in the ring's section (made by
// another process, or by an earlier pass of the ring).
bool AllPagesMade(void* from, size_t len, size_t page)
{
    unsigned char made[64];
    const size_t pages = len / page;
    if (pages > sizeof made || mincore(from, len, made) != 0) return false;
    for (size_t i = 0; i < pages; ++i)
        if (!(made[i] & 1)) return false;
    return true;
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
    memset(m_populated, 0, sizeof m_populated);
    m_populateOff = capacity > kKyLogRingCapacity;
    return true;
}

// Before the first write into a run of slots, maps the run's pages in with
// one call (the kernel fills them as a fault would). On a fresh ring each
// new page otherwise costs a fault of its own, which is most of a record's
// cost there. Pages another process already made are mapped by a read
// populate instead: the kernel then maps a block of neighbouring pages at
// each fault (writable, the section being shared), about half the cost of
// a write populate, which takes one fault per page; for pages not yet made
// the write populate is the cheaper one.
void CLockfreeArrayQueue::Populate(uint32_t index)
{
    if (__atomic_load_n(&m_populateOff, __ATOMIC_RELAXED)) return;
    const uint32_t run = (index & (m_capacity - 1)) / kRunSlots;
    uint8_t& bits = m_populated[run / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (run % 8));
    if (__atomic_load_n(&bits, __ATOMIC_RELAXED) & bit) return;
    __atomic_fetch_or(&bits, bit, __ATOMIC_RELAXED);
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uint32_t first = run * kRunSlots;
    const uint32_t end = first + kRunSlots < m_capacity ? first + kRunSlots : m_capacity;
    uintptr_t from = reinterpret_cast<uintptr_t>(Slot(first)) & ~(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(Slot(end - 1)) + kKyLogRecordSize;
    to = (to + page - 1) & ~(page - 1);
    // Older kernels lack the call and a foreign mapping may refuse it: the
    // writes then fault the pages in one by one, as before.
    void* start = reinterpret_cast<void*>(from);
    const int advice = AllPagesMade(start, to - from, page) ? MADV_POPULATE_READ : MADV_POPULATE_WRITE;
    if (madvise(start, to - from, advice) != 0 && errno == EINVAL)
        __atomic_store_n(&m_populateOff, true, __ATOMIC_RELAXED);
}

void CLockfreeArrayQueue::Detach()
{
    m_header = nullptr;
    m_capacity = 0;
    m_fd = -1;
}

void CLockfreeArrayQueue::SetFile(int fd, uint64_t headerOffset)
{
    m_fd = fd;
    m_fileHeader = headerOffset;
    m_fileWrites = 0;
}

// A store through the mapping into a page this process has not touched yet
// makes the kernel map that page first, which costs far more than writing
// the record (tens of microseconds on some virtual machines), and a process
// touches a new page with nearly every record until it has gone round the
// whole ring. pwrite copies into the object's pages without mapping them
// here: a short-lived process pays one system call per record instead. A
// process that has written kKyLogRingFileWrites records writes through its
// mapping from then on, its faults spread over a long life.
bool CLockfreeArrayQueue::UseFile()
{
    return m_fd >= 0 && __atomic_load_n(&m_fileWrites, __ATOMIC_RELAXED) < kKyLogRingFileWrites;
}

// Records into `count` slots from `index` on, in one write per stretch of
// adjacent slots (two where the run passes the ring's end).
void CLockfreeArrayQueue::WriteRunToFile(uint32_t index, const KyLogRecordParts* records, uint32_t count)
{
    while (count > 0) {
        const uint32_t slot = index & (m_capacity - 1);
        const uint32_t n = count < m_capacity - slot ? count : m_capacity - slot;
        const uint64_t at = m_fileHeader + sizeof(KyLogRingHeader) + static_cast<uint64_t>(slot) * kKyLogRecordSize;
        if (FileWrite(m_fd, at, records, n)) {
            __atomic_fetch_add(&m_fileWrites, n, __ATOMIC_RELAXED);
        } else {
            // Should the object refuse the write, the mapping takes the
            // records, as it took every record before.
            for (uint32_t i = 0; i < n; ++i) MappedFileWrite(Slot(index + i), records[i]);
        }
        index += n;
        records += n;
        count -= n;
    }
}

uint8_t* CLockfreeArrayQueue::Slot(uint32_t index) const
{
    return reinterpret_cast<uint8_t*>(m_header) + sizeof(KyLogRingHeader) +
           static_cast<size_t>(index & (m_capacity - 1)) * kKyLogRecordSize;
}

int CLockfreeArrayQueue::Push(const void* record)
{
    return PushWith(true, 1, [this, record](uint32_t index) { CopyRecord(Slot(index), record); });
}

int CLockfreeArrayQueue::Push(const KyLogRecord* record, uint32_t messageLen)
{
    const KyLogRecordParts parts = PartsOf(record, messageLen);
    return PushRun(&parts, 1);
}

int CLockfreeArrayQueue::PushRun(const KyLogRecordParts* records, uint32_t count)
{
    if (count == 0) return 0;
    if (count > kMaxRun) return -1;
    if (!UseFile())
        return PushWith(true, count, [this, records, count](uint32_t index) {
            for (uint32_t i = 0; i < count; ++i) CopyUsed(Slot(index + i), records[i]);
        });
    return PushWith(false, count,
                    [this, records, count](uint32_t index) { WriteRunToFile(index, records, count); });
}

// Claims `count` adjacent slots with one compare-exchange, has copy(first)
// put the records into them, and commits them together. viaMapping says
// whether copy stores through the mapping, whose pages are then worth
// making ahead.
template <typename Copy> int CLockfreeArrayQueue::PushWith(bool viaMapping, uint32_t count, Copy copy)
{
    if (!Attached()) return 1;
    if (viaMapping) {
        const uint32_t first = Load(&m_header->reserveIndex);
        Populate(first);
        if (count > 1) Populate(first + count - 1);
    }
    const uint32_t mask = m_capacity - 1;
    if (count > mask) return -1;
    int spins = 0;
    uint64_t stallStart = 0;
    uint32_t stalledCommit = 0;
    for (;;) {
        uint32_t read = Load(&m_header->readIndex);
        uint32_t commit = Load(&m_header->commitIndex);
        uint32_t reserve = Load(&m_header->reserveIndex);
        // Full when the last slot claimed would meet the read index.
        if (((reserve - read) & mask) + count > mask) return -1;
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
            for (uint32_t i = commit; i != reserve && i - commit < m_capacity; ++i) ClearPastText(Slot(i));
        }
        if (!Cas(&m_header->reserveIndex, reserve, reserve + count)) {
            spins = 0;
            continue;
        }
        copy(reserve);
        Cas(&m_header->commitIndex, reserve, reserve + count);
        if (!viaMapping) return 0;
        // The next record most likely goes into the next slot, which is far
        // out of the caches: ask now for the lines of its head, of a short
        // text and of its time and process fields (a hint; it never faults a
        // page in), so the next call does not wait for memory.
        const uint8_t* next = Slot(reserve + count);
        for (size_t at = 0; at < kHeadSize + 128; at += 60) __builtin_prefetch(next + at, 1);
        __builtin_prefetch(next + kTailStart, 1);
        __builtin_prefetch(next + kTailStart + kTailSize - 1, 1);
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
