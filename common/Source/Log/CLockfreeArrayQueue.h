// Multi-process ring of fixed records. Writers claim a slot only when every
// earlier claim is committed, so claim-copy-commit runs one writer at a time;
// the indices are 32-bit counters changed by compare-exchange.
#pragma once
#include "KyLogRecord.h"

// A log record by its used parts: the head (the fields before the message)
// directly followed by the text (messageLen characters, at most 4103; more
// are cut), and the time and process fields from the second time stamp on.
// Every other byte of the record counts as zero.
struct KyLogRecordParts {
    const uint8_t* headAndText;
    uint32_t messageLen;
    const uint8_t* tail;
};

class CLockfreeArrayQueue {
public:
    virtual ~CLockfreeArrayQueue() = default;

    // base: the ring header; size: bytes available from base. A fresh ring is
    // initialised with `capacity`; an existing one must already hold it.
    bool Attach(uint8_t* base, uint32_t size, uint32_t capacity, bool fresh);
    void Detach();
    bool Attached() const { return m_capacity != 0; }
    // Writes records with pwrite into `fd`, the object the ring is mapped
    // from, whose byte `headerOffset` is the ring header; -1 writes through
    // the mapping. See UseFile() for why.
    void SetFile(int fd, uint64_t headerOffset);

    // 0 stored, -1 full, 1 not attached.
    int Push(const void* record);
    // The same for a log record whose message holds messageLen characters
    // (at most 4103; more are cut) before its NUL. The record's bytes after that NUL up to
    // the second time stamp, and its reserved tail, count as zero and are not
    // read: only the rest is copied, and what the slot's previous record left
    // past our text is cleared, so the slot ends up the whole record.
    int Push(const KyLogRecord* record, uint32_t messageLen);
    // Several records into adjacent slots, claimed and committed together
    // (at most kMaxRun): one write where the records go in as a file.
    int PushRun(const KyLogRecordParts* records, uint32_t count);
    static constexpr uint32_t kMaxRun = 64;
    // Drops up to n committed records from the read end; returns how many.
    uint32_t Drop(uint32_t n);

    // Reader side (the log viewer).
    bool RegisterReader();
    void UnregisterReader();
    // Copies the oldest committed record out; false when none is there.
    bool Pop(void* record);

    KyLogRingHeader* Header() const { return m_header; }
    uint32_t Capacity() const { return m_capacity; }
    uint32_t Count() const;

private:
    template <typename Copy> int PushWith(bool viaMapping, uint32_t count, Copy copy);
    uint8_t* Slot(uint32_t index) const;
    bool UseFile();
    void WriteRunToFile(uint32_t index, const KyLogRecordParts* records, uint32_t count);

    void Populate(uint32_t index);

    KyLogRingHeader* m_header = nullptr;
    uint32_t m_capacity = 0;
    // Runs of slots this process has mapped in with one call, so that a
    // fresh ring costs one kernel entry per run rather than one per page.
    static constexpr uint32_t kRunSlots = 16;
    static constexpr uint32_t kMaxRuns = kKyLogRingCapacity / kRunSlots;
    uint8_t m_populated[kMaxRuns / 8] = {};
    bool m_populateOff = false;
    int m_fd = -1;
    uint64_t m_fileHeader = 0;
    uint32_t m_fileWrites = 0;  // records this process wrote with pwrite
};

// Records a writer puts into the object with pwrite before it writes through
// its mapping: a process that has written this many has shown it lives long
// enough to gain from having the ring's pages in its own page tables. Going
// over takes a fault on every page of the ring once, which costs as much as
// a dozen rounds of system calls where faults are dear, hence the count.
constexpr uint32_t kKyLogRingFileWrites = 16 * kKyLogRingCapacity;
