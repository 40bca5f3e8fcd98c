#include "CKyLogger.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "KyCommon.h"

namespace {

// Keeps the last `max` characters of a path.
void CopyTail(char* dest, uint32_t destSize, const char* src)
{
    size_t len = strlen(src);
    size_t max = destSize - 1;
    const char* start = len > max ? src + (len - max) : src;
    memcpy(dest, start, (len > max ? max : len) + 1);
}

void ExecutableName(char* out, uint32_t size)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        out[0] = '\0';
        return;
    }
    path[n] = '\0';
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // Cut silently: the field is only a hint for the reader.
    size_t len = strnlen(base, size - 1);
    memcpy(out, base, len);
    out[len] = '\0';
}

// Process and thread ids cost a system call each; every record needs both.
// The cache is dropped in a forked child, whose ids differ.
std::atomic<uint32_t> g_forkGeneration{1};
std::atomic<uint32_t> g_cachedPid{0};
thread_local uint32_t t_cachedTid = 0;
thread_local uint32_t t_tidGeneration = 0;

// The records a thread holds during a call: each as its head, its text and
// its time and process fields, one after another.
constexpr uint32_t kHeldBytes = 8192;
constexpr uint32_t kHeldMax = 32;
constexpr size_t kHeadSize = offsetof(KyLogRecord, message);
constexpr size_t kTailStart = offsetof(KyLogRecord, time2);
constexpr size_t kTailSize = offsetof(KyLogRecord, zero) - kTailStart;
static_assert(kHeadSize + sizeof(KyLogRecord::message) + kTailSize <= kHeldBytes, "room for the longest record");
static_assert(kHeldMax <= CLockfreeArrayQueue::kMaxRun, "held records go in one run");
struct HeldRecords {
    uint32_t depth;
    uint32_t count;
    uint32_t used;
    uint16_t start[kHeldMax];
    uint16_t textLen[kHeldMax];
    uint8_t bytes[kHeldBytes];
};
thread_local HeldRecords t_held;

void OnFork()
{
    g_forkGeneration.fetch_add(1);
    g_cachedPid.store(0);
    // The parent puts these into the ring; the child must not again.
    t_held.count = 0;
    t_held.used = 0;
}

uint32_t CachedProcessId()
{
    static const int registered = pthread_atfork(nullptr, nullptr, OnFork);
    (void)registered;
    uint32_t pid = g_cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = KyGetCurrentProcessId();
        g_cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint32_t CachedThreadId()
{
    uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (t_tidGeneration != generation) {
        t_cachedTid = KyGetCurrentThreadId();
        t_tidGeneration = generation;
    }
    return t_cachedTid;
}

} // namespace

void KyLogFillProcessInfo(KyLogProcessInfo* info)
{
    memset(info, 0, sizeof *info);
    info->processId = KyGetCurrentProcessId();
    ExecutableName(info->exeName, sizeof info->exeName);
    info->infoTag = 32;
    snprintf(info->exeVersion, sizeof info->exeVersion, "%s", KyCompiledFileVersion());
    const char* user = ProcessGetUserName();
    if (user) snprintf(info->userName, sizeof info->userName, "%s", user);
}

CKyLogger::CKyLogger()
{
    memset(&m_config, 0, sizeof m_config);
    memset(&m_info, 0, sizeof m_info);
    KyMutexCreate(nullptr, &m_configMutex);
}

CKyLogger::~CKyLogger()
{
    FlushHeld();
    m_ring.Close();
    CloseFileSink();
    if (m_configMutex) KyHandleClose(m_configMutex);
}

KyResult CKyLogger::OpenFileSink(const char* name)
{
    if (!memchr(name, '\0', sizeof m_config.name)) return KYR_FILE_API;  // a name without its end
    return m_file.Open(name, kKyLogFileDefaultLimit);
}

void CKyLogger::CloseFileSink() { m_file.Close(); }

void CKyLogger::RefreshProcessInfo() { KyLogFillProcessInfo(&m_info); }

KyResult CKyLogger::Configure(const KyLogConfig* config)
{
    if (!config) return KYR_BAD_PARAM;
    KyMutexWait(m_configMutex, KY_WAIT_INFINITE);
    if (memcmp(config, &m_config, sizeof m_config) == 0) {
        KyMutexRelease(m_configMutex);
        return KY_OK;
    }
    FlushHeld();
    KyResult r = KY_OK;
    if (config->mode == KY_LOG_MODE_RING) {
        CloseFileSink();
        if (m_ring.Open(false) != KY_OK) r = KYR_BAD_PARAM;
    } else if (config->mode == KY_LOG_MODE_FILE) {
        m_ring.Close();
        if (OpenFileSink(config->name) != KY_OK) r = KYR_BAD_PARAM;
    } else {
        m_ring.Close();
        CloseFileSink();
    }
    if (r == KY_OK) {
        m_config = *config;
        RefreshProcessInfo();
    }
    KyMutexRelease(m_configMutex);
    return r;
}

bool CKyLogger::Write(int32_t level, const char* sourceFile, int32_t line, const char* text)
{
    const int32_t mode = m_config.mode;
    if (mode != KY_LOG_MODE_RING && mode != KY_LOG_MODE_FILE) return false;
    // The ring copies only the head, the text and the time and process
    // fields of a record and takes the rest as zero, so only those are set
    // here; the file sink stores whole records.
    KyLogRecord record;
    if (mode == KY_LOG_MODE_FILE) memset(&record, 0, sizeof record);
    record.level = level;
    record.processId = CachedProcessId();
    record.threadId = CachedThreadId();
    record.line = line;
    record.time = record.time2 = KyTimeNowFileTime();
    memset(record.sourceFile, 0, sizeof record.sourceFile);
    if (sourceFile) CopyTail(record.sourceFile, sizeof record.sourceFile, sourceFile);
    size_t textLen = text ? strnlen(text, sizeof record.message - 1) : 0;
    memcpy(record.message, text ? text : "", textLen);
    record.message[textLen] = '\0';
    if (mode == KY_LOG_MODE_FILE) return m_file.Write(&record) == KY_OK;
    record.infoTag = 0;
    memset(record.exeName, 0, offsetof(KyLogRecord, zero) - offsetof(KyLogRecord, exeName));
#if !KY_BUILD_FIDOLANE
    if (m_info.processId == 0) RefreshProcessInfo();
    m_info.processId = record.processId;
    record.infoTag = 32;
    memcpy(record.exeName, m_info.exeName, sizeof record.exeName);
    memcpy(record.exeVersion, m_info.exeVersion, sizeof record.exeVersion);
    memcpy(record.userName, m_info.userName, sizeof record.userName);
#endif
    if (t_held.depth > 0 && m_ring.IsOpen()) return Hold(record, static_cast<uint32_t>(textLen));
    return m_ring.Write(&record, static_cast<uint32_t>(textLen));
}

void CKyLogger::HoldBegin() { ++t_held.depth; }

bool CKyLogger::HoldEnd()
{
    if (t_held.depth == 0) return false;
    return --t_held.depth == 0;
}

bool CKyLogger::HasHeld() { return t_held.count != 0; }

void CKyLogger::DiscardHeld()
{
    t_held.count = 0;
    t_held.used = 0;
}

bool CKyLogger::Hold(const KyLogRecord& record, uint32_t textLen)
{
    const uint32_t size = static_cast<uint32_t>(kHeadSize + textLen + kTailSize);
    if (t_held.count == kHeldMax || t_held.used + size > kHeldBytes) FlushHeld();
    uint8_t* at = t_held.bytes + t_held.used;
    memcpy(at, &record, kHeadSize + textLen);
    memcpy(at + kHeadSize + textLen, &record.time2, kTailSize);
    t_held.start[t_held.count] = static_cast<uint16_t>(t_held.used);
    t_held.textLen[t_held.count] = static_cast<uint16_t>(textLen);
    t_held.used += size;
    ++t_held.count;
    return true;
}

void CKyLogger::FlushHeld()
{
    const uint32_t count = t_held.count;
    if (count == 0) return;
    KyLogRecordParts parts[kHeldMax];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = t_held.bytes + t_held.start[i];
        parts[i] = {at, t_held.textLen[i], at + kHeadSize + t_held.textLen[i]};
    }
    // Given up before the write, which may sleep for a stalled reader (and
    // a sleeping thread puts its held records in).
    DiscardHeld();
    if (m_ring.IsOpen()) m_ring.Write(parts, count);
}
