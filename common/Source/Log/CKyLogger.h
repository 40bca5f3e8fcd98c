// The process logger: builds the fixed record and hands it to one sink.
#pragma once
#include "CKyFileLogger.h"
#include "CKyShmLogger.h"
#include "KyLogRecord.h"

#pragma pack(push, 1)
struct KyLogConfig {
    int32_t mode;     // 0 no sink, 1 shared-memory ring, 2 file
    char name[2048];  // log file path for mode 2; empty: the default
};
#pragma pack(pop)
static_assert(sizeof(KyLogConfig) == 2052, "log configuration size");

#define KY_LOG_MODE_NONE 0
#define KY_LOG_MODE_RING 1
#define KY_LOG_MODE_FILE 2

class ILogger {
public:
    virtual KyResult Configure(const KyLogConfig* config) = 0;
    virtual bool Write(int32_t level, const char* sourceFile, int32_t line, const char* text) = 0;
    virtual ~ILogger() = default;
};

class CKyLogger : public ILogger {
public:
    CKyLogger();
    ~CKyLogger() override;
    KyResult Configure(const KyLogConfig* config) override;
    bool Write(int32_t level, const char* sourceFile, int32_t line, const char* text) override;

    // Records of the calling thread from HoldBegin to the matching HoldEnd
    // (they nest) are kept in the thread and go into the ring together when
    // the outermost one ends, or earlier when the thread's room for them is
    // full. HoldEnd returns true when the outermost hold ended.
    static void HoldBegin();
    static bool HoldEnd();
    static bool HasHeld();
    // Puts the calling thread's held records into the ring now.
    void FlushHeld();
    // Forgets the calling thread's held records (no logger to take them).
    static void DiscardHeld();

private:
    bool Hold(const KyLogRecord& record, uint32_t textLen);
    void RefreshProcessInfo();
    KyResult OpenFileSink(const char* name);
    void CloseFileSink();

    CKyShmLogger m_ring;
    CKyFileLogger m_file;
    KyLogConfig m_config;
    KyHandle m_configMutex = nullptr;
    KyLogProcessInfo m_info;
};

// Fills the process-info block: pid, executable name, version, user name.
void KyLogFillProcessInfo(KyLogProcessInfo* info);
