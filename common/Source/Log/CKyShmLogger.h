// The ring sink: records go into the shared-memory ring that every process of
// the suite writes and an outside reader drains.
#pragma once
#include "CLockfreeArrayQueue.h"
#include "KyShareMem.h"

class CKyShmLogger {
public:
    CKyShmLogger();
    virtual ~CKyShmLogger();

    KyResult Open(bool asReader);
    void Close();
    bool Write(const void* record);
    // A record built by the logger: see CLockfreeArrayQueue::Push.
    bool Write(const KyLogRecord* record, uint32_t messageLen);
    // Several records into adjacent slots: see CLockfreeArrayQueue::PushRun.
    bool Write(const KyLogRecordParts* records, uint32_t count);
    bool IsOpen() const { return m_open; }
    CLockfreeArrayQueue* Queue() { return m_queue; }

    // Reader side, for the log viewer.
    bool Read(void* record) { return m_open && m_readerRegistered && m_queue->Pop(record); }

private:
    KyShareMem* m_section = nullptr;
    KyHandle m_mutex = nullptr;
    bool m_open = false;
    bool m_readerRegistered = false;
    CLockfreeArrayQueue* m_queue = nullptr;
    uint8_t* m_base = nullptr;
    uint32_t m_size = 0;
};

// Writes one record into a queue with the ring's rules for a full ring:
// without a reader the oldest 4096 records go; a live reader is waited for;
// a reader that makes no progress for about 100 ms counts as gone.
bool KyRingWrite(CLockfreeArrayQueue* queue, const void* record);
bool KyRingWrite(CLockfreeArrayQueue* queue, const KyLogRecord* record, uint32_t messageLen);
bool KyRingWrite(CLockfreeArrayQueue* queue, const KyLogRecordParts* records, uint32_t count);
