// The log file sink: an encrypted, compressed record file behind a 2048-byte
// header that stays mapped while the sink is open. Owner-only (0600).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyLogRecord.h"
#include "KyLz4.h"
#include "KyResult.h"
#include "KyShareMem.h"

#define KY_LOG_FILE_NAME "KyLogX.dat"
#define KY_LOG_FILE_MUTEX "{KyFileLog-D2CE63B8}"
// A non-empty value replaces the salt text the file key is derived with.
#define KY_LOG_FILE_SALT_ENV "KY_LOG_FILE_SALT"

constexpr uint32_t kKyLogFileHeaderSize = 2048;
constexpr uint32_t kKyLogFileDefaultLimit = 20480;
constexpr uint32_t kKyLogFileMaxLimit = 0x7FFF;
constexpr uint32_t kKyLogFileTrimAt = 0x8000;
constexpr uint32_t kKyLogFileMaxProcesses = 16;
constexpr uint8_t kKyLogFileRecordMark = 0xDA;
constexpr uint32_t kKyLogFileFrameSize = 8;  // mark, R, two length copies, two check bytes

#pragma pack(push, 1)
struct KyLogFileHeader {
    uint8_t mark1[4];            // 31 30 30 30
    uint8_t mark2[4];            // 33 30 30 30
    uint8_t random[32];          // non-zero; bytes 8-23 of the file are the key material
    uint32_t recordCount;
    uint32_t recordBytes;        // record bytes after the header
    uint32_t checksum;           // KyChecksum32 of bytes 0-47
    uint32_t systemSet;          // 1 once the system fields are set
    uint32_t osMajor;
    uint32_t osMinor;
    uint32_t osBits;             // 64 or 32
    uint32_t processCount;       // at most 16
    KyLogProcessInfo processes[kKyLogFileMaxProcesses];
    uint32_t osBuild;
    uint8_t filler[60];
    uint8_t mark3[4];            // 31 32 33 34
    uint8_t filler2[628];
};
#pragma pack(pop)
static_assert(sizeof(KyLogFileHeader) == kKyLogFileHeaderSize, "log file header size");
static_assert(offsetof(KyLogFileHeader, recordCount) == 40, "record count");
static_assert(offsetof(KyLogFileHeader, recordBytes) == 44, "record bytes");
static_assert(offsetof(KyLogFileHeader, checksum) == 48, "header checksum");
static_assert(offsetof(KyLogFileHeader, systemSet) == 52, "system flag");
static_assert(offsetof(KyLogFileHeader, osMajor) == 56, "OS major version");
static_assert(offsetof(KyLogFileHeader, osMinor) == 60, "OS minor version");
static_assert(offsetof(KyLogFileHeader, osBits) == 64, "bitness");
static_assert(offsetof(KyLogFileHeader, processCount) == 68, "process count");
static_assert(offsetof(KyLogFileHeader, processes) == 72, "process entries");
static_assert(offsetof(KyLogFileHeader, osBuild) == 1352, "OS build");
static_assert(offsetof(KyLogFileHeader, mark3) == 1416, "third mark");

class CKyFileLogger {
public:
    CKyFileLogger();
    virtual ~CKyFileLogger();
    CKyFileLogger(const CKyFileLogger&) = delete;
    CKyFileLogger& operator=(const CKyFileLogger&) = delete;

    // path NULL or empty: KyLogX.dat in the host executable's folder. A limit
    // of 0 or above 0x7FFF means 20480. Failure: 0xE0600014.
    KyResult Open(const char* path, uint32_t limit);
    // 0xE060001D with no file open.
    KyResult Write(const KyLogRecord* record);
    void Close();

private:
    KyResult OpenLocked(const char* path, uint32_t limit);
    KyResult MapFile(const char* path);
    KyResult PrepareHeader();
    KyResult DeriveFileKey();
    KyResult WriteLocked(const KyLogRecord* record);
    KyResult Frame(const KyLogRecord* record, uint8_t* frame, uint32_t* frameLen);
    KyResult TrimIfFull();
    void NoteSystem();
    void NoteProcess();
    void UnmapAndClose();

    int m_file = -1;
    KyLogFileHeader* m_header = nullptr;  // the mapped first 2048 bytes
    char m_path[260] = {};
    uint32_t m_limit = kKyLogFileDefaultLimit;
    KyHandle m_mutex = nullptr;
    KyLz4Context* m_lz4 = nullptr;
    bool m_writing = false;
    uint8_t m_maskedKey[16] = {};
    uint8_t m_mask[16] = {};
    uint32_t m_osMajor = 0, m_osMinor = 0, m_osBits = 0, m_osBuild = 0;
    bool m_osKnown = false;
    KyLogProcessInfo m_info = {};
};
