// The fixed 5120-byte log record, the same in the ring and in the log file.
#pragma once
#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
// Packing puts time at offset 132, where natural alignment would move it to 136. The ring's
// partial writes find their blocks by the offsets of message, time2 and zero, so these fields must
// keep their order.
struct KyLogRecord {
    int32_t level;
    char sourceFile[128];
    uint64_t time;          // FILETIME: 100 ns since 1601, UTC
    uint32_t processId;
    uint32_t threadId;
    int32_t line;
    char message[4104];
    uint64_t time2;
    uint32_t infoTag;       // ring mode: 32
    char exeName[32];
    char exeVersion[20];
    char userName[20];
    // Fills the record from 4340 to 5120 bytes. CopyUsed does not copy this field, so data put
    // here would be lost.
    uint8_t zero[780];
};
#pragma pack(pop)

static_assert(sizeof(KyLogRecord) == 5120, "log record size");
static_assert(offsetof(KyLogRecord, sourceFile) == 4, "sourceFile");
static_assert(offsetof(KyLogRecord, time) == 132, "time");
static_assert(offsetof(KyLogRecord, processId) == 140, "processId");
static_assert(offsetof(KyLogRecord, threadId) == 144, "threadId");
static_assert(offsetof(KyLogRecord, line) == 148, "line");
static_assert(offsetof(KyLogRecord, message) == 152, "message");
static_assert(offsetof(KyLogRecord, time2) == 4256, "time2");
static_assert(offsetof(KyLogRecord, infoTag) == 4264, "infoTag");
static_assert(offsetof(KyLogRecord, exeName) == 4268, "exeName");
static_assert(offsetof(KyLogRecord, exeVersion) == 4300, "exeVersion");
static_assert(offsetof(KyLogRecord, userName) == 4320, "userName");
static_assert(offsetof(KyLogRecord, zero) == 4340, "zero");

constexpr uint32_t kKyLogRecordSize = sizeof(KyLogRecord);

// Process-info block of the logger (80 bytes).
#pragma pack(push, 1)
struct KyLogProcessInfo {
    uint32_t processId;
    char exeName[32];
    uint32_t infoTag;  // 32
    char exeVersion[20];
    char userName[20];
};
#pragma pack(pop)
static_assert(sizeof(KyLogProcessInfo) == 80, "process-info block size");

// Header of the shared-memory ring (offsets within the section's user area).
#pragma pack(push, 1)
struct KyLogRingHeader {
    // Must be a power of two, because a slot number is an index masked with capacity - 1.
    uint32_t capacity;
    // Runs on past the capacity: with 0x8000 slots, index 0x8001 means slot 1.
    uint32_t reserveIndex;
    uint32_t readIndex;
    // Equals reserveIndex when no claim is pending; Pop stops here.
    uint32_t commitIndex;
    uint32_t readerProgress;
    // A negative count makes RegisterReader refuse.
    int32_t readerCount;
    uint8_t zero[40];
};
#pragma pack(pop)
static_assert(sizeof(KyLogRingHeader) == 64, "ring header size");

#define KY_LOG_RING_NAME "{KyShmLogByLockfreeCirculayArray-4b1a}"
#define KY_LOG_RING_MUTEX "{KyMutexForShmLog-4b1a}"
constexpr uint32_t kKyLogRingCapacity = 0x8000;
// 65 + 32768 * 5120 = 167772225 bytes, one more than the header and slots take.
constexpr uint32_t kKyLogRingUserSize = 65 + kKyLogRingCapacity * kKyLogRecordSize;
