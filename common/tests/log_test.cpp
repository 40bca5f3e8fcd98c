// The logging entry, the record layout and the shared-memory ring.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "support/test_env.h"

namespace {

// Starts the library for the test and attaches a reader to the ring.
class LogRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KyCommonInit(), KY_OK);
        ASSERT_EQ(reader_.Open(true), KY_OK);
        Drain();
    }
    void TearDown() override
    {
        reader_.Close();
        KyCommonFinal();
    }
    std::vector<KyLogRecord> Drain()
    {
        std::vector<KyLogRecord> out;
        static KyLogRecord rec;
        while (reader_.Read(&rec)) out.push_back(rec);
        return out;
    }
    KyLogRingHeader* Header() { return reader_.Queue()->Header(); }

    CKyShmLogger reader_;
};

TEST_F(LogRing, RecordCarriesFieldsAndText)
{
    ASSERT_EQ(KyLog(KY_LOG_FAILED, "..\\..\\Source\\Demo.c", 42, "u4Result = %08X", 0xE0600007u), 1);
    auto records = Drain();
    ASSERT_EQ(records.size(), 1u);
    const KyLogRecord& r = records[0];
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.line, 42);
    EXPECT_STREQ(r.sourceFile, "..\\..\\Source\\Demo.c");
    EXPECT_STREQ(r.message, "u4Result = E0600007");
    EXPECT_EQ(r.processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.threadId, KyGetCurrentThreadId());
    const uint64_t time = r.time, time2 = r.time2;  // packed fields: copy before binding
    EXPECT_EQ(time, time2);
    // FILETIME of now: after 2020 and before 2100.
    EXPECT_GT(time, 132223104000000000ull);
    EXPECT_LT(time, 157469184000000000ull);
#if KY_BUILD_FIDOLANE
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(&r) + 4264;
    for (int i = 0; i < 5120 - 4264; ++i) ASSERT_EQ(tail[i], 0) << i;
#else
    const uint32_t infoTag = r.infoTag;
    EXPECT_EQ(infoTag, 32u);
    EXPECT_STREQ(r.exeName, std::string(program_invocation_short_name).substr(0, 31).c_str());
    EXPECT_STREQ(r.exeVersion, KyCompiledFileVersion());
    for (uint8_t b : r.zero) ASSERT_EQ(b, 0);
#endif
}

TEST_F(LogRing, SourcePathKeepsItsLast127Characters)
{
    std::string exact(127, 'a');
    std::string longer = std::string(73, 'x') + std::string(127, 'b');
    KyLog(1, exact.c_str(), 1, "one");
    KyLog(1, longer.c_str(), 2, "two");
    auto records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::string(records[0].sourceFile), exact);
    EXPECT_EQ(std::string(records[1].sourceFile), std::string(127, 'b'));
}

TEST_F(LogRing, NullFormatLogsNothingAndLongTextIsCut)
{
    EXPECT_EQ(KyLog(1, "f", 1, nullptr), 0);
    EXPECT_TRUE(Drain().empty());
    std::string big(5000, 'q');
    KyLog(1, "f", 1, "%s", big.c_str());
    auto records = Drain();
    // The formatter's own refusal first, then the cut text.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_NE(strstr(records[0].message, "buffer may be too small"), nullptr);
    EXPECT_EQ(strlen(records[1].message), 4096u);
}

TEST_F(LogRing, HexDumpSplitsInto2048ByteChunks)
{
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    KyLogHex(1, "f", 7, data.data(), static_cast<uint32_t>(data.size()));
    auto records = Drain();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(strlen(records[0].message), 4096u);
    EXPECT_EQ(strlen(records[1].message), 4096u);
    EXPECT_EQ(strlen(records[2].message), 1808u);
    EXPECT_EQ(std::string(records[0].message, 8), "00010203");
    EXPECT_EQ(std::string(records[2].message, 4), "0001");  // byte 4096 holds 0x00
    KyLogHex(1, "f", 7, nullptr, 4);
    KyLogHex(1, "f", 7, data.data(), 0);
    records = Drain();
#if KY_BUILD_FIDOLANE
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].message, "");
#else
    EXPECT_TRUE(records.empty());
#endif
}

// A value a caller hands in is dumped up to 256 bytes, with its length when
// it is longer, in one record however long it is.
TEST_F(LogRing, CallerValueDumpIsCappedWithItsLength)
{
    const uint32_t kHuge = 100u * 1000u * 1000u;  // a 100 MB label: only its start is read
    std::unique_ptr<uint8_t, decltype(&free)> data(static_cast<uint8_t*>(calloc(kHuge, 1)), &free);
    ASSERT_TRUE(data);
    for (uint32_t i = 0; i < 300; ++i) data.get()[i] = static_cast<uint8_t>(i);
    std::string hex256;
    for (uint32_t i = 0; i < 256; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02X", i);
        hex256 += two;
    }
    struct Case {
        uint32_t len;
        std::string text;
    } cases[] = {
        {1, "00"},
        {255, hex256.substr(0, 510)},
        {256, hex256},
        {257, hex256 + "... (257 bytes)"},
        {kHuge, hex256 + "... (100000000 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KyLogHexValue(1, "f", 9, data.get(), c.len), 1) << c.len;
        auto records = Drain();
        ASSERT_EQ(records.size(), 1u) << c.len;
        EXPECT_EQ(std::string(records[0].message), c.text) << c.len;
    }
    EXPECT_EQ(KyLogHexValue(1, "f", 9, nullptr, 300), 0);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(LogRing, WideTextIsConvertedToUtf8)
{
    KyLogW(1, "f", 3, u"%s=%d", u"\u4e2d\u6587", 5);
    auto records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].message, "\xe4\xb8\xad\xe6\x96\x87=5");
}

TEST_F(LogRing, FullRingWithoutReaderDropsOldest4096)
{
    reader_.Close();  // no reader registered now
    KyLogRingHeader* h = nullptr;
    CKyShmLogger probe;
    ASSERT_EQ(probe.Open(false), KY_OK);
    h = probe.Queue()->Header();
    ASSERT_EQ(h->readerCount, 0);
    uint32_t start = h->readIndex;
    while (h->commitIndex - h->readIndex < kKyLogRingCapacity - 1) KyLog(1, "f", 1, "fill");
    ASSERT_EQ(h->commitIndex - h->readIndex, kKyLogRingCapacity - 1);  // full
    EXPECT_EQ(KyLog(1, "f", 1, "one more"), 1);
    EXPECT_EQ(h->readIndex - start, 4096u);
    EXPECT_EQ(h->commitIndex - h->readIndex, kKyLogRingCapacity - 4096);
    probe.Close();
    ASSERT_EQ(reader_.Open(true), KY_OK);
}

TEST_F(LogRing, StalledReaderIsGivenUpAfterItsGrace)
{
    KyLogRingHeader* h = Header();
    ASSERT_EQ(h->readerCount, 1);
    while (h->commitIndex - h->readIndex < kKyLogRingCapacity - 1) {
        // Filling with a registered reader that never reads: the last slot
        // blocks, so stop one short.
        KyLog(1, "f", 1, "fill");
    }
    uint32_t before = h->readIndex;
    EXPECT_EQ(KyLog(1, "f", 1, "after stall"), 1);
    EXPECT_EQ(h->readerCount, 0);
    EXPECT_EQ(h->readIndex - before, 4096u);
}

TEST(LogRingQueue, RejectsBadAttachments)
{
    std::vector<uint8_t> mem(64 + 8 * 5120);
    CLockfreeArrayQueue q;
    EXPECT_FALSE(q.Attach(nullptr, 100, 8, true));
    EXPECT_FALSE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 6, true));   // not a power of two
    EXPECT_FALSE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 16, true));  // too small
    ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 8, true));
    CLockfreeArrayQueue other;
    EXPECT_FALSE(other.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 4, false));  // other capacity
    EXPECT_TRUE(other.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 8, false));
}

TEST(LogRingQueue, HoldsCapacityMinusOneAndKeepsOrder)
{
    std::vector<uint8_t> mem(64 + 8 * 5120);
    CLockfreeArrayQueue q;
    ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 8, true));
    static KyLogRecord rec;
    memset(&rec, 0, sizeof rec);
    // Run around the ring a few times.
    uint32_t next = 0, expect = 0;
    for (int round = 0; round < 5; ++round) {
        for (;;) {
            rec.line = static_cast<int32_t>(next);
            int rc = q.Push(&rec);
            if (rc == -1) break;
            ASSERT_EQ(rc, 0);
            ++next;
        }
        EXPECT_EQ(q.Count(), 7u);
        while (q.Count() > 2) {
            static KyLogRecord out;
            ASSERT_TRUE(q.Pop(&out));
            EXPECT_EQ(out.line, static_cast<int32_t>(expect++));
        }
    }
    EXPECT_EQ(q.Drop(100), 2u);
    EXPECT_EQ(q.Count(), 0u);
    CLockfreeArrayQueue detached;
    EXPECT_EQ(detached.Push(&rec), 1);
}

// The logger's records are copied as far as they are used: a slot that held
// an earlier record, whatever its length, ends up byte for byte the new one,
// and the record's bytes past its text are not read.
TEST(LogRingQueue, UsedPartCopyLeavesTheWholeRecordInItsSlot)
{
    std::vector<uint8_t> mem(64 + 2 * 5120);
    struct Case {
        size_t oldLen;  // 4104: an earlier slot content without a NUL
        size_t newLen;
    } cases[] = {{4103, 5}, {5, 4103}, {0, 0}, {60, 60}, {61, 60}, {4104, 10}, {300, 0}};
    for (const Case& c : cases) {
        CLockfreeArrayQueue q;
        ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 2, true));
        // Slot 0 holds an earlier record with every field set.
        static KyLogRecord old;
        memset(&old, 0x5A, sizeof old);
        memset(old.zero, 0, sizeof old.zero);
        if (c.oldLen < sizeof old.message) {
            memset(old.message + c.oldLen, 0, sizeof old.message - c.oldLen);
            memset(old.message, 'o', c.oldLen);
        }
        ASSERT_EQ(q.Push(&old), 0);
        static KyLogRecord out;
        ASSERT_TRUE(q.Pop(&out));
        ASSERT_EQ(q.Push(&old), 0);  // slot 1, so that slot 0 comes round again
        ASSERT_TRUE(q.Pop(&out));
        // The new record as a reader must see it, and the logger's copy of it
        // with junk where it sets nothing.
        static KyLogRecord expect, built;
        memset(&expect, 0, sizeof expect);
        expect.level = 2;
        strcpy(expect.sourceFile, "src.c");
        expect.time = expect.time2 = 0x01D0000000000001ull;
        expect.processId = 7;
        expect.threadId = 8;
        expect.line = 9;
        memset(expect.message, 'n', c.newLen);
        expect.infoTag = 32;
        strcpy(expect.exeName, "prog");
        memset(&built, 0xCC, sizeof built);
        memcpy(&built, &expect, offsetof(KyLogRecord, message) + c.newLen + 1);
        memcpy(&built.time2, &expect.time2, offsetof(KyLogRecord, zero) - offsetof(KyLogRecord, time2));
        ASSERT_EQ(q.Push(&built, static_cast<uint32_t>(c.newLen)), 0);
        ASSERT_TRUE(q.Pop(&out));
        EXPECT_EQ(memcmp(&out, &expect, sizeof out), 0) << c.oldLen << " -> " << c.newLen;
    }
}

// A ring in an anonymous shared object, mapped and open as a file, as the
// section of the log ring is.
class FileRing {
public:
    explicit FileRing(uint32_t slots) : size_(64 + slots * 5120u)
    {
        fd_ = memfd_create("ring", MFD_CLOEXEC);
        if (fd_ < 0 || ftruncate(fd_, size_) != 0) return;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p != MAP_FAILED) base_ = static_cast<uint8_t*>(p);
    }
    ~FileRing()
    {
        if (base_) munmap(base_, size_);
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    uint8_t* base() const { return base_; }
    uint32_t size() const { return size_; }

private:
    uint32_t size_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

// How a record goes into a slot: the whole record through the mapping (a
// writer of another build), the used part through the mapping, or the used
// part written into the object as a file.
enum class WritePath { WholeMapped, UsedMapped, File };
const char* PathName(WritePath p)
{
    return p == WritePath::WholeMapped ? "whole record, mapped" : p == WritePath::UsedMapped ? "used part, mapped" : "file";
}

int PushBy(CLockfreeArrayQueue& q, WritePath path, const FileRing& ring, KyLogRecord* rec, uint32_t len)
{
    q.SetFile(path == WritePath::File ? ring.fd() : -1, 0);
    return path == WritePath::WholeMapped ? q.Push(rec) : q.Push(rec, len);
}

// Every way of writing leaves a slot byte for byte the record, whichever way
// wrote the slot's earlier record and whatever its length: writers of both
// kinds share one ring.
TEST(LogRingQueue, AllWritePathsLeaveTheSameSlotOverAnyEarlierRecord)
{
    const WritePath paths[] = {WritePath::WholeMapped, WritePath::UsedMapped, WritePath::File};
    const std::pair<size_t, size_t> lengths[] = {{4103, 5}, {5, 4103}, {0, 0}, {60, 60}, {61, 60}, {3000, 1}, {300, 0}};
    FileRing ring(2);
    ASSERT_NE(ring.base(), nullptr);
    static KyLogRecord old, expect, built, out;
    for (WritePath before : paths)
        for (WritePath now : paths)
            for (const auto& len : lengths) {
                SCOPED_TRACE(std::string(PathName(before)) + " then " + PathName(now) + ", " +
                             std::to_string(len.first) + " -> " + std::to_string(len.second));
                memset(ring.base(), 0, ring.size());
                CLockfreeArrayQueue q;
                ASSERT_TRUE(q.Attach(ring.base(), ring.size(), 2, true));
                // Slot 0 holds an earlier record, every field set.
                memset(&old, 0x5A, sizeof old);
                memset(old.zero, 0, sizeof old.zero);
                memset(old.message, 0, sizeof old.message);
                memset(old.message, 'o', len.first);
                ASSERT_EQ(PushBy(q, before, ring, &old, static_cast<uint32_t>(len.first)), 0);
                ASSERT_TRUE(q.Pop(&out));
                ASSERT_EQ(q.Push(&old), 0);  // slot 1, so that slot 0 comes round again
                ASSERT_TRUE(q.Pop(&out));
                memset(&expect, 0, sizeof expect);
                expect.level = 2;
                strcpy(expect.sourceFile, "src.c");
                expect.time = expect.time2 = 0x01D0000000000001ull;
                expect.processId = 7;
                expect.threadId = 8;
                expect.line = 9;
                memset(expect.message, 'n', len.second);
                expect.infoTag = 32;
                strcpy(expect.exeName, "prog");
                strcpy(expect.userName, "user");
                // The logger's copy has junk where the used-part writers read nothing.
                if (now == WritePath::WholeMapped) {
                    built = expect;
                } else {
                    memset(&built, 0xCC, sizeof built);
                    memcpy(&built, &expect, offsetof(KyLogRecord, message) + len.second + 1);
                    memcpy(&built.time2, &expect.time2, offsetof(KyLogRecord, zero) - offsetof(KyLogRecord, time2));
                }
                ASSERT_EQ(PushBy(q, now, ring, &built, static_cast<uint32_t>(len.second)), 0);
                ASSERT_TRUE(q.Pop(&out));
                EXPECT_EQ(memcmp(&out, &expect, sizeof out), 0);
                EXPECT_EQ(memcmp(ring.base() + 64, &expect, sizeof expect), 0);
            }
}

// Records written as one run into adjacent slots, by either way of writing
// and across the ring's end, leave each slot byte for byte its record over
// earlier records of every length, and are committed together.
TEST(LogRingQueue, ARunOfRecordsLeavesEachSlotItsWholeRecord)
{
    constexpr uint32_t kSlots = 8;
    const size_t oldLens[kSlots] = {4103, 0, 60, 3000, 4104, 1, 200, 4000};  // 4104: no NUL
    const size_t newLens[] = {5, 4103, 0, 60, 61, 3000, 1};
    FileRing ring(kSlots);
    ASSERT_NE(ring.base(), nullptr);
    static KyLogRecord old, out;
    static KyLogRecord expect[7], built[7];
    for (bool file : {true, false})
        for (uint32_t start : {0u, 3u, 6u})  // 6: the run passes the ring's end
            for (uint32_t count : {1u, 2u, 7u}) {
                SCOPED_TRACE(std::string(file ? "file" : "mapped") + ", from slot " + std::to_string(start) + ", " +
                             std::to_string(count) + " records");
                memset(ring.base(), 0, ring.size());
                CLockfreeArrayQueue q;
                ASSERT_TRUE(q.Attach(ring.base(), ring.size(), kSlots, true));
                // Every slot holds an earlier record written whole.
                for (uint32_t i = 0; i < kSlots + start; ++i) {
                    memset(&old, 0x5A, sizeof old);
                    memset(old.zero, 0, sizeof old.zero);
                    const size_t len = oldLens[i % kSlots];
                    if (len < sizeof old.message) {
                        memset(old.message, 0, sizeof old.message);
                        memset(old.message, 'o', len);
                    }
                    ASSERT_EQ(q.Push(&old), 0);
                    ASSERT_TRUE(q.Pop(&out));
                }
                KyLogRecordParts parts[7];
                for (uint32_t i = 0; i < count; ++i) {
                    memset(&expect[i], 0, sizeof expect[i]);
                    expect[i].level = 1 + static_cast<int32_t>(i);
                    snprintf(expect[i].sourceFile, sizeof expect[i].sourceFile, "src%u.c", i);
                    expect[i].time = expect[i].time2 = 0x01D0000000000001ull + i;
                    expect[i].processId = 7;
                    expect[i].threadId = 8;
                    expect[i].line = static_cast<int32_t>(100 + i);
                    memset(expect[i].message, 'a' + static_cast<int>(i), newLens[i]);
                    expect[i].infoTag = 32;
                    strcpy(expect[i].exeName, "prog");
                    strcpy(expect[i].userName, "user");
                    // Junk where the run's writer reads nothing.
                    memset(&built[i], 0xCC, sizeof built[i]);
                    memcpy(&built[i], &expect[i], offsetof(KyLogRecord, message) + newLens[i]);
                    memcpy(&built[i].time2, &expect[i].time2, offsetof(KyLogRecord, zero) - offsetof(KyLogRecord, time2));
                    const auto* bytes = reinterpret_cast<const uint8_t*>(&built[i]);
                    parts[i] = {bytes, static_cast<uint32_t>(newLens[i]), bytes + offsetof(KyLogRecord, time2)};
                }
                q.SetFile(file ? ring.fd() : -1, 0);
                const uint32_t first = q.Header()->reserveIndex;
                ASSERT_EQ(q.PushRun(parts, count), 0);
                EXPECT_EQ(q.Header()->reserveIndex, first + count);
                EXPECT_EQ(q.Header()->commitIndex, first + count);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint32_t slot = (start + i) % kSlots;
                    EXPECT_EQ(memcmp(ring.base() + 64 + slot * 5120u, &expect[i], sizeof expect[i]), 0) << "slot " << slot;
                    ASSERT_TRUE(q.Pop(&out));
                    EXPECT_EQ(memcmp(&out, &expect[i], sizeof out), 0) << "record " << i;
                }
                EXPECT_FALSE(q.Pop(&out));
            }
}

// A run that does not fit beside the unread records is refused whole.
TEST(LogRingQueue, ARunThatDoesNotFitIsRefusedWhole)
{
    std::vector<uint8_t> mem(64 + 8 * 5120);
    CLockfreeArrayQueue q;
    ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 8, true));
    static KyLogRecord rec;
    memset(&rec, 0, sizeof rec);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(q.Push(&rec), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
    const KyLogRecordParts part = {bytes, 0, bytes + offsetof(KyLogRecord, time2)};
    const KyLogRecordParts parts[4] = {part, part, part, part};
    EXPECT_EQ(q.PushRun(parts, 4), -1);  // 4 + 4 would leave no free slot
    EXPECT_EQ(q.Header()->reserveIndex, 4u);
    EXPECT_EQ(q.PushRun(parts, 3), 0);  // capacity - 1 held
    EXPECT_EQ(q.Count(), 7u);
}

// Whether the page holding `addr` is in this process's page tables.
bool PageMapped(const void* addr)
{
    static const long page = sysconf(_SC_PAGESIZE);
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / static_cast<uintptr_t>(page) * 8);
    const bool ok = pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
    close(fd);
    return !ok || (entry >> 63) != 0;
}

// A writer that claimed a slot and died before committing does not block the
// ring for ever: the next writer takes its commit over.
TEST(LogRingQueue, TakesOverTheCommitOfADeadWriter)
{
    std::vector<uint8_t> mem(64 + 8 * 5120);
    CLockfreeArrayQueue q;
    ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), 8, true));
    static KyLogRecord rec;
    memset(&rec, 0, sizeof rec);
    ASSERT_EQ(q.Push(&rec), 0);
    q.Header()->reserveIndex += 1;  // claimed, never committed
    rec.line = 99;
    ASSERT_EQ(q.Push(&rec), 0);
    EXPECT_EQ(q.Header()->commitIndex, 3u);
    EXPECT_EQ(q.Header()->reserveIndex, 3u);
}

// A writer killed part-way through its copy leaves the slot with its text's
// NUL but the earlier, longer text still behind it (or still copying). After
// the takeover, a later shorter record in that slot must still be the whole
// record: zero past its text, with nothing of either earlier text.
TEST(LogRingQueue, ASlotTakenOverFromADeadWriterHoldsNoOlderTextLater)
{
    constexpr uint32_t kSlots = 4;
    std::vector<uint8_t> mem(64 + kSlots * 5120);
    struct Case {
        const char* how;
        size_t oldLen;   // the slot's text before the dead writer
        size_t deadLen;  // what the dead writer had copied
        bool nul;        // and whether it had set its NUL
    } cases[] = {{"killed before clearing", 3000, 4, true},
                 {"killed before clearing, a full earlier text", 4103, 0, true},
                 {"killed before clearing, no NUL in the slot", 4104, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        memset(mem.data(), 0, mem.size());
        CLockfreeArrayQueue q;
        ASSERT_TRUE(q.Attach(mem.data(), static_cast<uint32_t>(mem.size()), kSlots, true));
        static KyLogRecord rec, out;
        auto build = [](size_t len, char fill) {
            memset(&rec, 0, sizeof rec);
            rec.level = 1;
            strcpy(rec.sourceFile, "src.c");
            rec.time = rec.time2 = 0x01D0000000000002ull;
            rec.line = static_cast<int32_t>(len);
            memset(rec.message, fill, len < sizeof rec.message ? len : sizeof rec.message);
            rec.infoTag = 32;
            return static_cast<uint32_t>(len);
        };
        // Slot 0 holds the earlier text; the ring is then written round to it.
        const uint32_t oldLen = build(c.oldLen, 'o');
        ASSERT_EQ(c.oldLen < sizeof rec.message ? q.Push(&rec, oldLen) : q.Push(&rec), 0);
        for (uint32_t i = 1; i < kSlots; ++i) {
            ASSERT_TRUE(q.Pop(&out));
            ASSERT_EQ(q.Push(&rec, build(1, 'f')), 0);
        }
        ASSERT_TRUE(q.Pop(&out));
        // The dead writer claims slot 0 and stops part-way through its copy.
        q.Header()->reserveIndex += 1;
        char* message = reinterpret_cast<char*>(mem.data() + 64 + offsetof(KyLogRecord, message));
        memset(message, 'd', c.deadLen);
        if (c.nul) message[c.deadLen] = '\0';
        // The next writer takes its commit over and writes slot 1.
        ASSERT_EQ(q.Push(&rec, build(5, 'x')), 0);
        ASSERT_EQ(q.Header()->commitIndex, kSlots + 2);
        ASSERT_TRUE(q.Pop(&out));  // what the dead writer left
        ASSERT_TRUE(q.Pop(&out));
        // Round to slot 0 again; a short record there is the whole record.
        for (uint32_t i = 2; i < kSlots; ++i) {
            ASSERT_EQ(q.Push(&rec, build(1, 'f')), 0);
            ASSERT_TRUE(q.Pop(&out));
        }
        const uint32_t len = build(2, 'n');
        static KyLogRecord expect;
        expect = rec;
        ASSERT_EQ(q.Push(&rec, len), 0);
        ASSERT_TRUE(q.Pop(&out));
        EXPECT_EQ(memcmp(&out, &expect, sizeof out), 0);
        size_t stale = 0;
        for (size_t i = len; i < sizeof out.message; ++i) stale += out.message[i] != 0;
        EXPECT_EQ(stale, 0u) << "bytes of an earlier text past the record's own";
    }
}

// Writers in several processes, one reader draining: nothing is lost while the
// reader keeps up, and each writer's records arrive in its own order.
TEST_F(LogRing, SeveralWriterProcessesOneReader)
{
    const int kWriters = 4, kEach = 12000;  // more than the ring holds
    KyLogRingHeader* header = Header();
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                // The writers keep to half the ring, so they never wait on the
                // reader: on a loaded machine a reader kept off the processor
                // for the stall limit would be given up by design, which is
                // not what this test is about (a test of its own covers it).
                while (__atomic_load_n(&header->reserveIndex, __ATOMIC_ACQUIRE) -
                           __atomic_load_n(&header->readIndex, __ATOMIC_ACQUIRE) >
                       header->capacity / 2)
                    KyOsSleep(1);
                KyLog(1, "writer", w, "w%d #%d", w, i);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    std::map<int, int> nextSeq;
    int received = 0, alive = kWriters;
    static KyLogRecord rec;
    while (alive > 0 || reader_.Read(&rec)) {
        // Read as fast as possible; only with the ring empty look for the
        // writers that have ended.
        if (alive > 0 && !reader_.Read(&rec)) {
            for (pid_t& pid : pids) {
                int status;
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    --alive;
                }
            }
            KyOsSleep(0);
            continue;
        }
        if (strcmp(rec.sourceFile, "writer") != 0) continue;
        int w = -1, seq = -1;
        ASSERT_EQ(sscanf(rec.message, "w%d #%d", &w, &seq), 2);
        ASSERT_EQ(w, rec.line);
        ASSERT_EQ(seq, nextSeq[w]) << "writer " << w;
        nextSeq[w] = seq + 1;
        ++received;
    }
    EXPECT_EQ(received, kWriters * kEach);
    EXPECT_EQ(Header()->readerCount, 1);  // we were never given up
}

// A writer puts its records into the ring without mapping the ring's pages
// into its own address space: a short-lived process pays no page fault per
// record. The reader still gets each record whole.
TEST_F(LogRing, WriterLeavesTheSlotPagesOutOfItsPageTables)
{
    CKyShmLogger writer;
    ASSERT_EQ(writer.Open(false), KY_OK);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(writer.Queue()->Header());
    const uint32_t first = Header()->reserveIndex;
    const uint32_t kRecords = 64;
    static KyLogRecord rec;
    for (uint32_t i = 0; i < kRecords; ++i) {
        memset(&rec, 0, sizeof rec);
        rec.line = static_cast<int32_t>(i);
        snprintf(rec.message, sizeof rec.message, "record %u", i);
        ASSERT_TRUE(writer.Write(&rec, static_cast<uint32_t>(strlen(rec.message))));
    }
    // The header's page is the writer's; a read of it may map a few pages
    // around it, so look from 128 KiB on.
    const long page = sysconf(_SC_PAGESIZE);
    size_t checked = 0;
    for (uint32_t i = 0; i < kRecords; ++i) {
        const uint32_t slot = (first + i) & (kKyLogRingCapacity - 1);
        const uint8_t* at = base + 64 + static_cast<size_t>(slot) * 5120;
        for (const uint8_t* p = at; p < at + 5120; p += page) {
            if (p < base + 128 * 1024) continue;
            EXPECT_FALSE(PageMapped(p)) << "slot " << slot;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
    auto records = Drain();
    ASSERT_EQ(records.size(), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) {
        EXPECT_EQ(records[i].line, static_cast<int32_t>(i));
        EXPECT_EQ(std::string(records[i].message), "record " + std::to_string(i));
    }
    writer.Close();
}

// The records a thread logs during a call are all in the ring once the call
// returns, in their order, each the record the same line gives outside a
// call: nested calls, more records than a call keeps at once, a long text
// and a hex dump among them.
TEST_F(LogRing, ACallsRecordsAreInTheRingWhenItReturns)
{
    const std::string longText(4000, 'L');
    auto logLines = [&] {
        KyLog(1, "call.c", 1, "++++++C_Demo : start(hard)");
        {
            KyLogCallRecords inner;
            for (int i = 0; i < 40; ++i) KyLog(2, "call.c", 100 + i, "line %d", i);
        }
        KyLog(3, "call.c", 2, "%s", longText.c_str());
        std::vector<uint8_t> data(5000, 0xAB);
        KyLogHex(1, "call.c", 3, data.data(), static_cast<uint32_t>(data.size()));
        KyLog(1, "call.c", 4, "------C_Demo : end (OK)");
    };
    logLines();
    const auto plain = Drain();
    ASSERT_EQ(plain.size(), 46u);
    {
        KyLogCallRecords call;
        logLines();
    }
    const auto held = Drain();
    ASSERT_EQ(held.size(), plain.size());
    const size_t timeAt = offsetof(KyLogRecord, time), time2At = offsetof(KyLogRecord, time2);
    for (size_t i = 0; i < held.size(); ++i) {
        const auto* a = reinterpret_cast<const uint8_t*>(&plain[i]);
        const auto* b = reinterpret_cast<const uint8_t*>(&held[i]);
        // Byte for byte but the two time stamps.
        EXPECT_EQ(memcmp(a, b, timeAt), 0) << i;
        EXPECT_EQ(memcmp(a + timeAt + 8, b + timeAt + 8, time2At - timeAt - 8), 0) << i;
        EXPECT_EQ(memcmp(a + time2At + 8, b + time2At + 8, sizeof(KyLogRecord) - time2At - 8), 0) << i;
    }
    // A call in which the library stops loses nothing it logged before.
    ASSERT_EQ(KyCommonStartCount(), 1);
    {
        KyLogCallRecords call;
        KyLog(1, "call.c", 5, "before the stop");
        ASSERT_EQ(KyCommonFinal(), 0u);
        KyLog(1, "call.c", 6, "after the stop");
    }
    ASSERT_EQ(KyCommonInit(), KY_OK);
    const auto last = Drain();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_STREQ(last[0].message, "before the stop");
}

// A call that waits (a sleep, a mutex another thread holds, an event) has
// what it logged so far in the ring while it waits; a free mutex is no wait
// and leaves the records held.
TEST_F(LogRing, AWaitingCallsRecordsAreInTheRingMeanwhile)
{
    KyHandle held = nullptr, free = nullptr, event = nullptr;
    int created = 0;
    ASSERT_EQ(KyMutexCreate(nullptr, &held), KY_OK);
    ASSERT_EQ(KyMutexCreate(nullptr, &free), KY_OK);
    ASSERT_EQ(KyEventCreate(0, nullptr, &created, &event), KY_OK);
    std::promise<void> taken, done;
    std::thread holder([&] {
        KyMutexWait(held, KY_WAIT_INFINITE);
        taken.set_value();
        done.get_future().wait();
        KyMutexRelease(held);
    });
    taken.get_future().wait();
    const struct {
        const char* wait;
        std::function<void()> run;
        bool waits;
    } kCases[] = {
        {"sleep", [] { KyOsSleep(1); }, true},
        {"held mutex", [&] { EXPECT_EQ(KyMutexWait(held, 1), KYR_TIMEOUT); }, true},
        {"event", [&] { EXPECT_EQ(KyEventWait(event, 1), KYR_TIMEOUT); }, true},
        {"free mutex", [&] { EXPECT_EQ(KyMutexWait(free, 1), KY_OK); KyMutexRelease(free); }, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.wait);
        KyLogCallRecords call;
        KyLog(1, "call.c", 1, "++++++C_WaitForSlotEvent : start(hard)");
        KyLog(1, "call.c", 2, "flags = 0x0");
        c.run();
        const auto seen = Drain();
        if (!c.waits) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_STREQ(seen[0].message, "++++++C_WaitForSlotEvent : start(hard)");
        EXPECT_STREQ(seen[1].message, "flags = 0x0");
    }
    done.set_value();
    holder.join();
    KyHandleClose(held);
    KyHandleClose(free);
    KyEventClose(event);
    Drain();
}

// The record a test writer puts into the ring: text of a length that changes
// with each record (so shorter texts overwrite longer ones), all of it
// derivable from the record's line and source fields.
void BuildTestRecord(KyLogRecord* rec, int writer, int seq, bool wholeRecord)
{
    memset(rec, 0, sizeof *rec);
    rec->level = 1;
    snprintf(rec->sourceFile, sizeof rec->sourceFile, "writer%d", writer);
    rec->line = seq;
    rec->processId = static_cast<uint32_t>(getpid());
    rec->time = rec->time2 = 0x01D0000000000000ull + static_cast<uint64_t>(seq);
    const size_t len = static_cast<size_t>(seq * 131 % 3500);
    int n = snprintf(rec->message, sizeof rec->message, "w%d #%d ", writer, seq);
    memset(rec->message + n, 'a' + (seq % 26), len);
    if (wholeRecord) {
        rec->infoTag = 32;
        strcpy(rec->exeName, "otherbuild");
    }
}

// Writers of every kind (single records, whole records through a mapping,
// runs of records) in several processes at once, over a ring whose slots all
// hold long earlier texts: every record arrives whole, byte for byte, and
// each writer's in its own order.
TEST_F(LogRing, WritersOfBothKindsInSeveralProcessesNeverTearARecord)
{
    const int kWriters = 6, kEach = 2000;  // all of them fit in the ring
    // One round of long texts first, so that each record goes into a slot
    // with an older, longer text to clear.
    const std::string longText(3900, 'L');
    for (uint32_t i = 0; i < kKyLogRingCapacity; ++i) {
        KyLog(1, "fill", 1, "%s", longText.c_str());
        if (i % 1024 == 1023) Drain();
    }
    Drain();
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            static KyLogRecord rec;
            const bool whole = w % 3 == 1;
            const bool runs = w % 3 == 2;
            // The odd writers write whole records through a mapping of
            // their own, as a writer of another build does.
            KyShareMem* section = nullptr;
            uint8_t* base = nullptr;
            uint32_t size = 0;
            CLockfreeArrayQueue mapped;
            if (whole && (KyShareMemOpen(KY_LOG_RING_NAME, 0, &section) != KY_OK ||
                          KyShareMemGetAddress(section, &base) != KY_OK ||
                          KyShareMemGetSize(section, &size) != KY_OK ||
                          !mapped.Attach(base, size, kKyLogRingCapacity, false)))
                _exit(2);
            CKyShmLogger writer;
            if (!whole && writer.Open(false) != KY_OK) _exit(3);
            // The third kind writes runs of 1 to 7 records, as calls do.
            static KyLogRecord run[7];
            KyLogRecordParts parts[7];
            for (int i = 0; i < kEach;) {
                if (runs) {
                    const int n = std::min(1 + i % 7, kEach - i);
                    for (int j = 0; j < n; ++j) {
                        BuildTestRecord(&run[j], w, i + j, false);
                        const auto* bytes = reinterpret_cast<const uint8_t*>(&run[j]);
                        parts[j] = {bytes, static_cast<uint32_t>(strlen(run[j].message)),
                                    bytes + offsetof(KyLogRecord, time2)};
                    }
                    if (!writer.Write(parts, static_cast<uint32_t>(n))) _exit(4);
                    i += n;
                    continue;
                }
                BuildTestRecord(&rec, w, i, whole);
                const bool ok = whole ? KyRingWrite(&mapped, &rec)
                                      : writer.Write(&rec, static_cast<uint32_t>(strlen(rec.message)));
                if (!ok) _exit(4);
                ++i;
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<int, int> nextSeq;
    std::map<int, uint32_t> writerPid;
    static KyLogRecord rec, expect;
    int received = 0;
    while (reader_.Read(&rec)) {
        int w = -1;
        if (sscanf(rec.sourceFile, "writer%d", &w) != 1) continue;
        ASSERT_EQ(rec.line, nextSeq[w]) << "writer " << w;
        BuildTestRecord(&expect, w, rec.line, w % 3 == 1);
        expect.processId = rec.processId;
        if (!writerPid.count(w)) writerPid[w] = rec.processId;
        ASSERT_EQ(rec.processId, writerPid[w]);
        ASSERT_EQ(memcmp(&rec, &expect, sizeof rec), 0) << "writer " << w << " #" << rec.line;
        nextSeq[w] = rec.line + 1;
        ++received;
    }
    EXPECT_EQ(received, kWriters * kEach);
}

TEST(LogLifecycle, SilentBeforeStartAndAfterStop)
{
    EXPECT_EQ(KyCommonFinal(), 0xFFFFFFFFu);
    CKyShmLogger reader;
    ASSERT_EQ(KyCommonInit(), KY_OK);
    ASSERT_EQ(KyCommonInit(), KY_OK);  // counts only
    EXPECT_EQ(KyCommonStartCount(), 2);
    ASSERT_EQ(reader.Open(true), KY_OK);
    static KyLogRecord rec;
    while (reader.Read(&rec)) {
    }
    EXPECT_EQ(KyCommonFinal(), KY_OK);
    KyLog(1, "f", 1, "still started");
    EXPECT_EQ(KyCommonFinal(), KY_OK);
    KyLog(1, "f", 1, "stopped");
    ASSERT_TRUE(reader.Read(&rec));
    EXPECT_STREQ(rec.message, "still started");
    EXPECT_FALSE(reader.Read(&rec));
    EXPECT_EQ(KyCommonFinal(), 0xFFFFFFFFu);
    reader.Close();
}

} // namespace
