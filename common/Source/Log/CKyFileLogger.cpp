/*
 * Appends log records to a file, each compressed with LZ4, encrypted with RC4 and wrapped in a
 * small frame, behind a header that stays mapped. Opening maps the file, settles the header and
 * then derives the key from the header's random bytes, so those steps must keep their order. A
 * write builds the frame, trims a file that holds too many records, writes after the last record
 * and only then moves the header's counts on. Those counts, not the file size, say where the
 * records end. Open, Write and Close take the mutex; the private methods do not take it
 * themselves.
 */
#include "CKyFileLogger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CKyLogger.h"
#include "KyChecksum.h"
#include "KyCommon.h"
#include "KyDeriveKey.h"
#include "KySymm.h"

namespace {

constexpr int32_t kLz4Acceleration = 8;
constexpr uint32_t kMaxCompressed = 5370;
// Stopping short of the checksum field covers the marks, the random bytes and the two record
// counts. The system and process fields lie after it, so NoteSystem and NoteProcess can change
// them without a new checksum.
constexpr uint32_t kChecksummedBytes = offsetof(KyLogFileHeader, checksum);
const uint8_t kMark1[4] = {0x31, 0x30, 0x30, 0x30};
const uint8_t kMark2[4] = {0x33, 0x30, 0x30, 0x30};
const uint8_t kMark3[4] = {0x31, 0x32, 0x33, 0x34};

// The two copies of a record's length are rotated by 5 and by 10. A length of 100 (0x0064) is
// stored as 0x2003 and 0x1900, and RotateLeft16 by the same amounts turns both back into 100.
uint16_t RotateRight16(uint16_t v, unsigned n) { return static_cast<uint16_t>((v >> n) | (v << (16 - n))); }
uint16_t RotateLeft16(uint16_t v, unsigned n) { return static_cast<uint16_t>((v << n) | (v >> (16 - n))); }

void PutBigEndian16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t GetBigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t HeaderChecksum(const KyLogFileHeader* h)
{
    return KyChecksum32(reinterpret_cast<const uint8_t*>(h), kChecksummedBytes);
}

const char* KeySalt()
{
    const char* salt = getenv(KY_LOG_FILE_SALT_ENV);
    return salt && *salt ? salt : KY_DERIVE_KEY_SALT;
}

// Length of the framed record at pos, or 0 when it is not a sound frame
// that lies wholly within len bytes.
uint32_t FrameLengthAt(const uint8_t* data, uint32_t len, uint32_t pos)
{
    // pos must not be beyond len, or the unsigned subtraction would wrap.
    if (len - pos < kKyLogFileFrameSize || data[pos] != kKyLogFileRecordMark) return 0;
    uint16_t n1 = RotateLeft16(GetBigEndian16(data + pos + 2), 5);
    uint16_t n2 = RotateLeft16(GetBigEndian16(data + pos + 4), 10);
    if (n1 != n2 || uint64_t(kKyLogFileFrameSize) + n1 > len - pos) return 0;
    return kKyLogFileFrameSize + n1;
}

// Where the newest `keep` of `count` records start, or bytes when a record
// on the way is damaged (the file then starts empty).
uint32_t KeptRecordsStart(const uint8_t* data, uint32_t bytes, uint32_t count, uint32_t keep)
{
    uint32_t pos = 0;
    // Records have no index, so the walk steps from one stored length to the next. count must not
    // be below keep; TrimIfFull meets this because it acts from 32768 records on and the limit is
    // at most 32767. With a limit of 20480 the first 12288 records are skipped.
    for (uint32_t skipped = 0; skipped < count - keep; ++skipped) {
        uint32_t len = FrameLengthAt(data, bytes, pos);
        if (len == 0) return bytes;
        pos += len;
    }
    return pos;
}

// A file that cannot be cut gets its stale tail overwritten with zeros.
void CutFile(int fd, uint64_t end, uint64_t oldEnd)
{
    if (ftruncate(fd, off_t(end)) == 0) return;
    static const uint8_t zeros[4096] = {};
    // Goes in blocks of 4096 with a shorter last one: a tail of 10000 bytes takes writes of 4096,
    // 4096 and 1808.
    for (uint64_t at = end; at < oldEnd; at += sizeof zeros) {
        uint64_t left = oldEnd - at;
        KyFileWrite(fd, zeros, at, left < sizeof zeros ? uint32_t(left) : uint32_t(sizeof zeros));
    }
}

class MutexHold {
public:
    // The result of the wait is kept so that the destructor releases only a mutex that was really
    // taken. Callers ask Held before they go on.
    explicit MutexHold(KyHandle mutex) : m_mutex(mutex), m_result(KyMutexWait(mutex, KY_WAIT_INFINITE)) {}
    ~MutexHold()
    {
        if (m_result == KY_OK) KyMutexRelease(m_mutex);
    }
    bool Held() const { return m_result == KY_OK; }
private:
    KyHandle m_mutex;
    KyResult m_result;
};

} // namespace

CKyFileLogger::CKyFileLogger() { KyMutexCreate(KY_LOG_FILE_MUTEX, &m_mutex); }

CKyFileLogger::~CKyFileLogger()
{
    // Must come before the handle is closed, because Close waits on the mutex.
    Close();
    if (m_mutex) KyHandleClose(m_mutex);
}

KyResult CKyFileLogger::Open(const char* path, uint32_t limit)
{
    MutexHold hold(m_mutex);
    if (!hold.Held()) return KYR_FILE_API;
    return OpenLocked(path, limit);
}

KyResult CKyFileLogger::OpenLocked(const char* path, uint32_t limit)
{
    // Every limit that gets past this line is below the trim threshold of 0x8000, which the
    // subtraction in KeptRecordsStart relies on.
    if (limit == 0 || limit > kKyLogFileMaxLimit) limit = kKyLogFileDefaultLimit;
    char resolved[sizeof m_path];
    if (path && *path) {
        if (strlen(path) >= sizeof resolved) return KYR_FILE_API;
        strcpy(resolved, path);
    } else if (KyGetModuleDir(resolved) != KY_OK || !KyStrCat(resolved, sizeof resolved, KY_LOG_FILE_NAME)) {
        return KYR_FILE_API;
    }
    // Opening the same path again changes only the limit; the mapping, the key and the records
    // stay. m_path counts only while a header is mapped, since UnmapAndClose leaves its text
    // behind.
    if (m_header && strcmp(resolved, m_path) == 0) {
        m_limit = limit;
        return KY_OK;
    }
    // The old file goes first, so a failure further down leaves the logger with no file open and
    // Write returns KYR_NOT_CREATED.
    UnmapAndClose();
    if (!m_lz4 && KyLz4CreateContext(&m_lz4) != KY_OK) return KYR_NO_MEMORY;
    KyResult r = MapFile(resolved);
    if (r == KY_OK) r = PrepareHeader();
    if (r == KY_OK) r = DeriveFileKey();
    if (r != KY_OK) {
        UnmapAndClose();
        return r;
    }
    strcpy(m_path, resolved);
    m_limit = limit;
    KyOsGetVersionNumbers(&m_osMajor, &m_osMinor, &m_osBuild);
    m_osBits = KyOsIs64Bit() ? 64 : 32;
    m_osKnown = true;
    KyLogFillProcessInfo(&m_info);
    return KY_OK;
}

// The log is the user's own: created 0600 and kept so, never through a link.
KyResult CKyFileLogger::MapFile(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return KYR_FILE_API;
    struct stat st;
    // The mode given to open applies only to a file it creates, so fchmod sets it on one that was
    // already there. Anything but a regular file is refused.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0;
    // A short file is extended with zeros, so that the mapping lies within the file. In a new file
    // this gives the zero first word that PrepareHeader looks for.
    if (ok && st.st_size < off_t(kKyLogFileHeaderSize)) ok = ftruncate(fd, kKyLogFileHeaderSize) == 0;
    void* addr = ok ? mmap(nullptr, kKyLogFileHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (addr == MAP_FAILED) {
        close(fd);
        return KYR_FILE_API;
    }
    m_file = fd;
    m_header = static_cast<KyLogFileHeader*>(addr);
    return KY_OK;
}

// A new file (first word 0) gets a fresh header. A header that is not ours,
// or whose counts do not fit the file, is not trusted: the file starts over.
KyResult CKyFileLogger::PrepareHeader()
{
    KyLogFileHeader* h = m_header;
    uint64_t fileSize = 0;
    if (KyFileGetSize(m_file, &fileSize) != KY_OK) return KYR_FILE_API;
    uint32_t firstWord;
    memcpy(&firstWord, h, 4);
    // The subtraction cannot wrap, because MapFile made the file at least as long as the header. A
    // file longer than the counts say is accepted, and the next write goes where the counts end.
    bool trusted = firstWord != 0 && !memcmp(h->mark1, kMark1, 4) && !memcmp(h->mark2, kMark2, 4) &&
                   h->checksum == HeaderChecksum(h) &&
                   uint64_t(h->recordBytes) <= fileSize - kKyLogFileHeaderSize;
    if (trusted) return KY_OK;

    KyLogFileHeader fresh;
    if (KyGenRandom(reinterpret_cast<uint8_t*>(&fresh), sizeof fresh) != KY_OK ||
        KyGenRandomNonZeroChecked(fresh.random, sizeof fresh.random) != KY_OK)
        return KYR_RANDOM_FAILED;
    memcpy(fresh.mark1, kMark1, 4);
    memcpy(fresh.mark2, kMark2, 4);
    fresh.recordCount = 0;
    fresh.recordBytes = 0;
    fresh.checksum = HeaderChecksum(&fresh);
    // Zero makes the next NoteSystem fill the system fields and set processCount to 0. Until then
    // they hold random bytes.
    fresh.systemSet = 0;
    memcpy(fresh.mark3, kMark3, 4);
    // Old records are cut off before the new header goes in. If the cut fails, the old header is
    // still in place.
    if (ftruncate(m_file, kKyLogFileHeaderSize) != 0) return KYR_FILE_API;
    memcpy(h, &fresh, sizeof fresh);
    return KY_OK;
}

// Only key XOR mask stays in memory.
KyResult CKyFileLogger::DeriveFileKey()
{
    uint8_t derived[KY_DERIVE_KEY_SIZE];
    uint32_t derivedLen = sizeof derived;
    if (!KyDeriveKeyWithSalt(KeySalt(), m_header->random, sizeof m_header->random, derived, &derivedLen))
        return KYR_ALG_UNAVAILABLE;
    KyResult r = KyGenRandomNonZeroChecked(m_mask, sizeof m_mask);
    // Only the first 16 bytes of the derived key are used. Frame undoes the mask with a second
    // XOR.
    for (uint32_t i = 0; r == KY_OK && i < sizeof m_maskedKey; ++i) m_maskedKey[i] = derived[i] ^ m_mask[i];
    KySecureZero(derived, sizeof derived);
    return r;
}

KyResult CKyFileLogger::Write(const KyLogRecord* record)
{
    if (!record) return KYR_BAD_PARAM;
    MutexHold hold(m_mutex);
    if (!hold.Held()) return KYR_NOT_CREATED;
    // m_writing is read and set only with the mutex held, so finding it true means this same
    // thread has come back in. The inner line is dropped and reported as success.
    if (m_writing) return KY_OK;  // a log line from inside this write
    m_writing = true;
    KyResult r = WriteLocked(record);
    m_writing = false;
    return r;
}

KyResult CKyFileLogger::WriteLocked(const KyLogRecord* record)
{
    if (!m_header) return KYR_NOT_CREATED;
    uint8_t frame[kKyLogFileFrameSize + kMaxCompressed];
    uint32_t frameLen = 0;
    KyResult r = Frame(record, frame, &frameLen);
    // Runs after Frame, so a record that cannot be framed costs no old ones, and before the offset
    // is worked out, because trimming changes recordBytes.
    if (r == KY_OK) r = TrimIfFull();
    if (r != KY_OK) return r;
    uint64_t offset = uint64_t(kKyLogFileHeaderSize) + m_header->recordBytes;
    if (offset + frameLen > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    r = KyFileWrite(m_file, frame, offset, frameLen);
    if (r != KY_OK) return r;
    // The counts move only after the write succeeded. After a failed write the next record goes to
    // the same offset and covers whatever was left there.
    m_header->recordCount += 1;
    m_header->recordBytes += frameLen;
    m_header->checksum = HeaderChecksum(m_header);
    NoteSystem();
    NoteProcess();
    return KY_OK;
}

// Compressed, encrypted under the record key, framed with its lengths and check bytes.
KyResult CKyFileLogger::Frame(const KyLogRecord* record, uint8_t* frame, uint32_t* frameLen)
{
    uint8_t r8 = 0;
    KyResult r = KyGenRandom(&r8, 1);
    if (r != KY_OK) return r;
    uint8_t* data = frame + 6;
    // Goes in as the room for compressed data and comes back as the size used. With 6 bytes before
    // the data and 2 after it, the longest frame just fits the caller's buffer.
    uint32_t n = kMaxCompressed;
    r = KyLz4Compress(m_lz4, kLz4Acceleration, reinterpret_cast<const uint8_t*>(record), sizeof *record, data, &n);
    if (r != KY_OK) return r;
    uint8_t key[16];
    // Even key bytes are mixed with the record mark and odd ones with r8, which is stored in the
    // frame so that the record key can be built again from the file key.
    for (uint32_t i = 0; i < sizeof key; ++i) key[i] = m_maskedKey[i] ^ m_mask[i] ^ (i % 2 ? r8 : kKyLogFileRecordMark);
    uint32_t outLen = n;
    r = KySymmEncrypt(KY_SYMM_RC4, key, data, n, data, &outLen);
    KySecureZero(key, sizeof key);
    if (r != KY_OK) return r;
    uint32_t h = KyChecksum32(data, n);
    frame[0] = kKyLogFileRecordMark;
    frame[1] = r8;
    PutBigEndian16(frame + 2, RotateRight16(static_cast<uint16_t>(n), 5));
    PutBigEndian16(frame + 4, RotateRight16(static_cast<uint16_t>(n), 10));
    // Folds the checksum of the encrypted bytes into two: 0x12345678 gives 0x12 ^ 0x56 = 0x44,
    // then 0x78 ^ 0x34 = 0x4C.
    data[n] = static_cast<uint8_t>((h >> 24) ^ (h >> 8));
    data[n + 1] = static_cast<uint8_t>(h ^ (h >> 16));
    *frameLen = kKyLogFileFrameSize + n;
    return KY_OK;
}

// At 0x8000 records only the newest `limit` are kept.
KyResult CKyFileLogger::TrimIfFull()
{
    KyLogFileHeader* h = m_header;
    if (h->recordCount < kKyLogFileTrimAt) return KY_OK;
    uint32_t bytes = h->recordBytes;
    uint8_t* data = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
    if (!data) return KYR_NO_MEMORY;
    // Stays at the end, which keeps nothing, if the records cannot be read back. The log then
    // starts empty and the new record is still written.
    uint32_t keptFrom = bytes;
    if (bytes >= kKyLogFileFrameSize && KyFileRead(m_file, data, kKyLogFileHeaderSize, bytes) == KY_OK)
        keptFrom = KeptRecordsStart(data, bytes, h->recordCount, m_limit);
    uint32_t kept = bytes - keptFrom;
    KyResult r = kept ? KyFileWrite(m_file, data + keptFrom, kKyLogFileHeaderSize, kept) : KY_OK;
    free(data);
    if (r != KY_OK) return r;
    h->recordCount = kept ? m_limit : 0;
    h->recordBytes = kept;
    h->checksum = HeaderChecksum(h);
    CutFile(m_file, uint64_t(kKyLogFileHeaderSize) + kept, uint64_t(kKyLogFileHeaderSize) + bytes);
    return KY_OK;
}

void CKyFileLogger::NoteSystem()
{
    KyLogFileHeader* h = m_header;
    // A changed major version rewrites the fields and also empties the process list.
    if (!m_osKnown || (h->systemSet != 0 && h->osMajor == m_osMajor)) return;
    h->osMajor = m_osMajor;
    h->osMinor = m_osMinor;
    h->osBits = m_osBits;
    h->osBuild = m_osBuild;
    h->processCount = 0;
    h->systemSet = 1;
}

// One entry per process; with 16 present the oldest makes room.
void CKyFileLogger::NoteProcess()
{
    KyLogFileHeader* h = m_header;
    // Asked anew for each record, so a forked child gets an entry of its own.
    m_info.processId = KyGetCurrentProcessId();
    // The checksum does not cover processCount, so it is capped here to keep the loop inside the
    // array.
    uint32_t count = h->processCount < kKyLogFileMaxProcesses ? h->processCount : kKyLogFileMaxProcesses;
    for (uint32_t i = 0; i < count; ++i) {
        KyLogProcessInfo& entry = h->processes[i];
        if (entry.processId != m_info.processId) continue;
        if (entry.exeName[0] != m_info.exeName[0]) entry = m_info;
        return;
    }
    if (count == kKyLogFileMaxProcesses) {
        // Entries 1 to 15 move down to 0 to 14 and the new one takes slot 15.
        memmove(&h->processes[0], &h->processes[1], (count - 1) * sizeof(KyLogProcessInfo));
        --count;
    }
    h->processes[count] = m_info;
    h->processCount = count + 1;
}

void CKyFileLogger::UnmapAndClose()
{
    // Copes with a half-finished open and with repeated calls. A null m_header is what the other
    // methods take to mean that no file is open.
    if (m_header) munmap(m_header, kKyLogFileHeaderSize);
    m_header = nullptr;
    if (m_file >= 0) close(m_file);
    m_file = -1;
    KySecureZero(m_maskedKey, sizeof m_maskedKey);
    KySecureZero(m_mask, sizeof m_mask);
}

void CKyFileLogger::Close()
{
    MutexHold hold(m_mutex);
    UnmapAndClose();
    m_path[0] = '\0';
    if (m_lz4) KyLz4FreeContext(&m_lz4);
    m_limit = kKyLogFileDefaultLimit;
}
