// The encrypted log file, read back by a reader of its own: the key is
// derived with OpenSSL's SHA-1, records are decrypted with a separate RC4 and
// decompressed by LZ4 itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <lz4.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "Log/CKyFileLogger.h"
#include "Log/CKyLogger.h"
#include "support/test_env.h"

namespace {

// Size of the fixed block in front of the first frame. The byte count at offset 44 leaves it out,
// so a whole file is kHeader plus that count.
constexpr uint32_t kHeader = 2048;
const char kDefaultSalt[] = "Pq7ZetrunaLox";

// Reads little-endian byte by byte, so the result depends on neither the host's byte order nor the
// alignment of the offset. The caller must make sure that at + 3 is inside the vector.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Rotates the running sum left by 19 bits, then adds the next byte. For the bytes 01 02 the sum is
// 1 after the first and 0x80000 + 2 = 0x80002 after the second. No bytes give 0.
uint32_t RefChecksum(const uint8_t* p, size_t n)
{
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) h = p[i] + ((h << 19) | (h >> 13));
    return h;
}

uint16_t Rotr16(uint16_t v, int n) { return uint16_t((v >> n) | (v << (16 - n))); }

// The cipher is its own inverse: running it again with the same key restores the input. The state
// is rebuilt on each call, so a record can be decrypted without the ones before it. keyLen must
// not be zero, because it is used as a divisor.
void RefRc4(const uint8_t* key, size_t keyLen, uint8_t* buf, size_t len)
{
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLen]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (size_t n = 0, i = 0, j = 0; n < len; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        buf[n] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

// Joins 16 bytes of SHA1(material) with the last 14 bytes of SHA1(salt), repeats those 30 bytes
// once to make 60, and hashes them. The key is the first 16 bytes of that digest.
std::vector<uint8_t> FileKey(const uint8_t* material, const char* salt)
{
    uint8_t a[20], b[20], d[20];
    SHA1(material, 16, a);
    // The + 1 hashes the terminating zero of the salt too; without it the key would be a different
    // one.
    SHA1(reinterpret_cast<const uint8_t*>(salt), strlen(salt) + 1, b);
    std::vector<uint8_t> joined;
    for (int i = 0; i < 2; ++i) {
        joined.insert(joined.end(), a, a + 16);
        joined.insert(joined.end(), b + 6, b + 20);
    }
    SHA1(joined.data(), joined.size(), d);
    return std::vector<uint8_t>(d, d + 16);
}

// A file that cannot be opened comes back as an empty vector, which ParseLogFile then reports as
// shorter than its header.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// One framed record: its payload as stored, and whether the frame is sound.
struct Frame {
    // Second byte of the frame; DecodeRecord mixes it into the key of this one record.
    uint8_t r;
    // Still encrypted and compressed; ParseLogFile checks it but does not decode it.
    std::vector<uint8_t> data;
};

// The raw header and the frames in file order, oldest first. The header has to travel with the
// frames because the key material lies in it.
struct LogFile {
    std::vector<uint8_t> header;
    std::vector<Frame> frames;
};

::testing::AssertionResult ParseLogFile(const std::string& path, LogFile* out)
{
    auto bytes = ReadFile(path);
    // This has to come first: the fixed offsets read below, up to 1416 + 4, rely on a full header.
    if (bytes.size() < kHeader) return ::testing::AssertionFailure() << "file shorter than its header";
    out->header.assign(bytes.begin(), bytes.begin() + kHeader);
    const auto& h = out->header;
    if (memcmp(h.data(), "1000", 4) || memcmp(h.data() + 4, "3000", 4) || memcmp(h.data() + 1416, "1234", 4))
        return ::testing::AssertionFailure() << "marks";
    // The sum covers bytes 0 to 47, which takes in the record count at 40 and the byte count at
    // 44. Fields from offset 52 on can change without touching it.
    if (Get32(h, 48) != RefChecksum(h.data(), 48)) return ::testing::AssertionFailure() << "header checksum";
    // The field is 32 bytes long, and its first 16 are the material that FileKey hashes.
    for (int i = 8; i < 40; ++i)
        if (h[i] == 0) return ::testing::AssertionFailure() << "zero byte in the random field";
    uint32_t count = Get32(h, 40), length = Get32(h, 44);
    if (bytes.size() != kHeader + size_t(length)) return ::testing::AssertionFailure() << "byte count vs file size";
    size_t pos = kHeader;
    out->frames.clear();
    while (pos < bytes.size()) {
        // Eight bytes is the smallest frame: mark, record byte, two 2-byte length copies and two
        // check bytes around an empty payload. Knowing that these eight are there keeps the reads
        // below in range.
        if (bytes.size() - pos < 8 || bytes[pos] != 0xDA) return ::testing::AssertionFailure() << "frame mark";
        uint16_t c1 = uint16_t(bytes[pos + 2] << 8 | bytes[pos + 3]);
        uint16_t c2 = uint16_t(bytes[pos + 4] << 8 | bytes[pos + 5]);
        // The first copy holds the length rotated right by 5, so rotating left by 5 recovers it.
        // For n = 4 the copies are 0x2000 and 0x0100; 0x2000 rotated left by 5 is 4 again, and 4
        // rotated right by 10 must then match the second copy.
        uint16_t n = uint16_t((c1 << 5) | (c1 >> 11));
        if (Rotr16(n, 5) != c1 || Rotr16(n, 10) != c2) return ::testing::AssertionFailure() << "length copies";
        // Must precede the copy of the payload, since n comes from the file and may reach past its
        // end.
        if (bytes.size() - pos < 8 + size_t(n)) return ::testing::AssertionFailure() << "frame runs past the end";
        Frame f{bytes[pos + 1], std::vector<uint8_t>(bytes.begin() + pos + 6, bytes.begin() + pos + 6 + n)};
        uint32_t sum = RefChecksum(f.data.data(), n);
        // The 32-bit sum is folded into two bytes: highest with second lowest, then lowest with
        // second highest. A sum of 0x12345678 gives 0x12 ^ 0x56 = 0x44 and 0x78 ^ 0x34 = 0x4C.
        if (bytes[pos + 6 + n] != uint8_t((sum >> 24) ^ (sum >> 8)) || bytes[pos + 7 + n] != uint8_t(sum ^ (sum >> 16)))
            return ::testing::AssertionFailure() << "check bytes";
        out->frames.push_back(std::move(f));
        pos += 8 + n;
    }
    // The walk can end exactly at the end of the file and still disagree with the header, so the
    // count is compared separately.
    if (out->frames.size() != count) return ::testing::AssertionFailure() << "record count " << count;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DecodeRecord(const LogFile& file, const Frame& f, const char* salt, KyLogRecord* rec)
{
    auto key = FileKey(file.header.data() + 8, salt);
    // Even key bytes take the frame mark 0xDA and odd ones the record byte, so two records of one
    // file with the same record byte share a key.
    for (int i = 0; i < 16; i += 2) {
        key[i] ^= 0xDA;
        key[i + 1] ^= f.r;
    }
    // RC4 works in place, so it gets a copy and the caller's frame stays as it was stored.
    auto data = f.data;
    RefRc4(key.data(), key.size(), data.data(), data.size());
    // LZ4 returns the number of bytes written, or a negative value for malformed input. Anything
    // but exactly one full record counts as a failure, which is also how a wrong key usually
    // shows.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(rec),
                                int(data.size()), int(sizeof *rec));
    if (n != int(sizeof *rec)) return ::testing::AssertionFailure() << "record does not decompress to 5120 bytes";
    return ::testing::AssertionSuccess();
}

std::vector<KyLogRecord> DecodeAll(const LogFile& file, const char* salt = kDefaultSalt)
{
    std::vector<KyLogRecord> out;
    for (const Frame& f : file.frames) {
        KyLogRecord rec;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
        // record that fails is still pushed, so the indexes keep matching the frames.
        EXPECT_TRUE(DecodeRecord(file, f, salt, &rec));
        out.push_back(rec);
    }
    return out;
}

KyLogRecord MakeRecord(int32_t level, int32_t line, const std::string& text)
{
    KyLogRecord rec;
    // Clearing the whole structure gives the unused tails of the text fields a known value, which
    // the memcmp of whole records depends on.
    memset(&rec, 0, sizeof rec);
    rec.level = level;
    rec.line = line;
    rec.processId = uint32_t(getpid());
    // The time follows from the line number, so records made with different lines also differ in
    // their times.
    rec.time = rec.time2 = 133000000000000000ull + uint64_t(line);
    snprintf(rec.sourceFile, sizeof rec.sourceFile, "%s", "..\\..\\Source\\FileTest.c");
    snprintf(rec.message, sizeof rec.message, "%s", text.c_str());
    return rec;
}

// A header as the sink makes it, with the given counts, for hand-made files.
std::vector<uint8_t> MadeHeader(uint32_t count, uint32_t length)
{
    // Bytes that are not set below keep the filler 0x5A, the process table included.
    std::vector<uint8_t> h(kHeader, 0x5A);
    memcpy(h.data(), "10003000", 8);
    // Gives the values 8 to 39, none of them zero, as ParseLogFile demands. They also fix the key,
    // so a record that the sink adds to such a file can be decoded.
    for (int i = 8; i < 40; ++i) h[i] = uint8_t(i);
    Put32(h, 40, count);
    Put32(h, 44, length);
    // Must come after the count and the byte count are stored, since the sum covers both.
    Put32(h, 48, RefChecksum(h.data(), 48));
    Put32(h, 52, 0);
    memcpy(h.data() + 1416, "1234", 4);
    return h;
}

// A frame around payload bytes (never decrypted: trimming looks at frames only).
void AppendFakeFrame(std::vector<uint8_t>& file, uint32_t index)
{
    uint8_t payload[4];
    memcpy(payload, &index, 4);
    uint16_t n = 4;
    file.push_back(0xDA);
    file.push_back(0x00);
    uint16_t c1 = Rotr16(n, 5), c2 = Rotr16(n, 10);
    file.push_back(uint8_t(c1 >> 8));
    file.push_back(uint8_t(c1));
    file.push_back(uint8_t(c2 >> 8));
    file.push_back(uint8_t(c2));
    file.insert(file.end(), payload, payload + 4);
    uint32_t sum = RefChecksum(payload, 4);
    file.push_back(uint8_t((sum >> 24) ^ (sum >> 8)));
    file.push_back(uint8_t(sum ^ (sum >> 16)));
}

// Replaces any earlier content. The stream closes when the function returns, so the bytes are out
// before a sink opens the file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Gives each test a new folder and a path at which no file exists yet, so the first Open starts
// from nothing.
class FileLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ky-filelog-XXXXXX";
        // mkdtemp replaces the X characters inside tmpl itself, so the array must be writable and
        // is read only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/KyLogX.dat";
    }
    void TearDown() override
    {
        // The file goes first because rmdir refuses a folder that is not empty. In tests that
        // create no file the unlink simply fails.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        // The environment belongs to the process, so a salt left set would change the key in the
        // tests that run after this one.
        unsetenv(KY_LOG_FILE_SALT_ENV);
    }
    std::string dir_, path_;
};

TEST(FileLogFormat, LengthCopiesOfTheFrame)
{
    // The rotations the frame stores, for n = 0x1234.
    EXPECT_EQ(Rotr16(0x1234, 5), 0xA091);
    // The low ten bits, 0x234, move to the top as 0x8D00 and the remaining 0x1234 >> 10 = 4 lands
    // at the bottom.
    EXPECT_EQ(Rotr16(0x1234, 10), 0x8D04);
}

TEST_F(FileLog, RecordsReadBackExactly)
{
    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    std::vector<KyLogRecord> written;
    for (int i = 0; i < 3; ++i) {
        written.push_back(MakeRecord(1 + i, 100 + i, "record number " + std::to_string(i)));
        ASSERT_EQ(sink.Write(&written.back()), KY_OK);
    }
    // The sink is still open here, so the records and the updated header must be in the file as
    // soon as Write returns.
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    auto records = DecodeAll(file);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0, memcmp(&records[i], &written[i], sizeof(KyLogRecord))) << i;
    // Each record has its own key: the record byte differs between records often
    // enough, but the key material is the file's.
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLog, HeaderCarriesSystemAndProcessFields)
{
    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    KyLogRecord rec = MakeRecord(2, 1, "x");
    ASSERT_EQ(sink.Write(&rec), KY_OK);
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    const auto& h = file.header;
    uint32_t major = 0, minor = 0, build = 0;
    KyOsGetVersionNumbers(&major, &minor, &build);
    EXPECT_EQ(Get32(h, 52), 1u);
    EXPECT_EQ(Get32(h, 56), major);
    EXPECT_EQ(Get32(h, 60), minor);
    EXPECT_EQ(Get32(h, 64), 64u);
    // The process table starts at 72 and has 16 entries of 80 bytes, so it ends at 72 + 1280 =
    // 1352, where the build number follows.
    EXPECT_EQ(Get32(h, 1352), build);
    ASSERT_EQ(Get32(h, 68), 1u);
    KyLogProcessInfo entry;
    memcpy(&entry, h.data() + 72, sizeof entry);
    EXPECT_EQ(entry.processId, uint32_t(getpid()));
    EXPECT_EQ(entry.infoTag, 32u);
    EXPECT_STRNE(entry.exeName, "");
}

TEST_F(FileLog, WriteWithoutFileAndBadPaths)
{
    CKyFileLogger sink;
    KyLogRecord rec = MakeRecord(1, 1, "nowhere");
    EXPECT_EQ(sink.Write(&rec), KYR_NOT_CREATED);
    EXPECT_EQ(sink.Open((dir_ + "/missing/dir/KyLogX.dat").c_str(), 0), KYR_FILE_API);
    EXPECT_EQ(sink.Open(dir_.c_str(), 0), KYR_FILE_API);  // a folder is no log file
    // A failed Open leaves the sink without a file, so Write answers as it did before the first
    // Open.
    EXPECT_EQ(sink.Write(&rec), KYR_NOT_CREATED);
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    sink.Close();
    EXPECT_EQ(sink.Write(&rec), KYR_NOT_CREATED);
}

TEST_F(FileLog, ReopenAppendsToTheSameFile)
{
    KyLogRecord first = MakeRecord(1, 1, "first"), second = MakeRecord(1, 2, "second");
    {
        CKyFileLogger sink;
        ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
        ASSERT_EQ(sink.Write(&first), KY_OK);
        ASSERT_EQ(sink.Open(path_.c_str(), 7), KY_OK);  // same path: only the limit changes
        ASSERT_EQ(sink.Write(&second), KY_OK);
    }
    // A new object has to take over the counts from the header on disk; had it started from zero,
    // the record count would not match the three frames.
    CKyFileLogger again;
    ASSERT_EQ(again.Open(path_.c_str(), 0), KY_OK);
    ASSERT_EQ(again.Write(&first), KY_OK);
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    auto records = DecodeAll(file);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[0].message, "first");
    EXPECT_STREQ(records[1].message, "second");
    EXPECT_STREQ(records[2].message, "first");
}

TEST_F(FileLog, DamagedHeaderStartsTheFileOver)
{
    {
        CKyFileLogger sink;
        ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
        KyLogRecord rec = MakeRecord(1, 1, "old");
        ASSERT_EQ(sink.Write(&rec), KY_OK);
    }
    auto bytes = ReadFile(path_);
    // Offset 44 lies in the range the header checksum covers, so this header is wrong in two ways:
    // its sum and its size.
    Put32(bytes, 44, 0x7FFFFFF0);  // a byte count the file cannot hold, checksum left stale
    WriteFile(path_, bytes);
    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    KyLogRecord rec = MakeRecord(1, 2, "new");
    ASSERT_EQ(sink.Write(&rec), KY_OK);
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    auto records = DecodeAll(file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].message, "new");
}

TEST_F(FileLog, KeySaltIsASetting)
{
    // Set before the sink exists, so the salt is in place at whatever point the sink reads it.
    setenv(KY_LOG_FILE_SALT_ENV, "site salt", 1);
    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    KyLogRecord rec = MakeRecord(3, 9, "salted");
    ASSERT_EQ(sink.Write(&rec), KY_OK);
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    ASSERT_EQ(file.frames.size(), 1u);
    KyLogRecord back;
    ASSERT_TRUE(DecodeRecord(file, file.frames[0], "site salt", &back));
    EXPECT_EQ(0, memcmp(&back, &rec, sizeof rec));
    KyLogRecord wrong;
    // A wrong key may fail to decompress or may yield some other record; both are accepted, and
    // only getting the true record back is an error. The order matters, as wrong is filled only
    // when decoding succeeds.
    EXPECT_FALSE(DecodeRecord(file, file.frames[0], kDefaultSalt, &wrong) && !memcmp(&wrong, &rec, sizeof rec));
}

// One limit and its outcome: limitAsked goes to Open, and kept is how many old records remain, not
// counting the one whose Write sets off the trim.
struct TrimCase {
    uint32_t limitAsked;
    uint32_t kept;
};

class FileLogTrim : public FileLog, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(FileLogTrim, FullFileKeepsTheNewestRecords)
{
    // The file starts with 32768 frames, 393216 bytes in all. The next Write drops the oldest ones
    // and then adds its own, which is why kept + 1 frames are expected.
    const uint32_t total = 0x8000;
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < total; ++i) AppendFakeFrame(records, i);
    auto file = MadeHeader(total, uint32_t(records.size()));
    file.insert(file.end(), records.begin(), records.end());
    WriteFile(path_, file);

    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), GetParam().limitAsked), KY_OK);
    KyLogRecord rec = MakeRecord(2, 5, "after the trim");
    ASSERT_EQ(sink.Write(&rec), KY_OK);

    LogFile parsed;
    ASSERT_TRUE(ParseLogFile(path_, &parsed));
    const uint32_t kept = GetParam().kept;
    ASSERT_EQ(parsed.frames.size(), kept + 1);
    for (uint32_t i = 0; i < kept; ++i) {
        uint32_t index;
        memcpy(&index, parsed.frames[i].data.data(), 4);
        // The survivors must be the newest ones in their old order: with kept = 5 the indexes run
        // from 32763 to 32767.
        ASSERT_EQ(index, total - kept + i);
    }
    KyLogRecord back;
    // The key comes from the header as it stands after the trim, so this also shows that header
    // and new record still belong together.
    ASSERT_TRUE(DecodeRecord(parsed, parsed.frames.back(), kDefaultSalt, &back));
    EXPECT_STREQ(back.message, "after the trim");
}

// Limits of 5 and 0x7FFF are taken as asked, while 0 and 0x8000, the size of the full file, both
// fall back to 20480.
INSTANTIATE_TEST_SUITE_P(Limits, FileLogTrim,
                         ::testing::Values(TrimCase{5, 5}, TrimCase{0, 20480}, TrimCase{0x8000, 20480},
                                           TrimCase{0x7FFF, 0x7FFF}),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                             return "Asked" + std::to_string(info.param.limitAsked) + "Kept" +
                                    std::to_string(info.param.kept);
                         });

TEST_F(FileLog, DamagedRecordWhileTrimmingEmptiesTheFile)
{
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < 0x8000; ++i) AppendFakeFrame(records, i);
    // Frames are 12 bytes, so offset 36 is the first byte of the fourth. The header itself stays
    // valid, and the damage shows only when the frames are walked.
    records[12 * 3] = 0xDB;  // the fourth record loses its mark
    auto file = MadeHeader(0x8000, uint32_t(records.size()));
    file.insert(file.end(), records.begin(), records.end());
    WriteFile(path_, file);

    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 10), KY_OK);
    KyLogRecord rec = MakeRecord(2, 6, "alone");
    ASSERT_EQ(sink.Write(&rec), KY_OK);
    LogFile parsed;
    ASSERT_TRUE(ParseLogFile(path_, &parsed));
    // The three sound frames before the damaged one are dropped as well; only the new record
    // remains.
    ASSERT_EQ(parsed.frames.size(), 1u);
    EXPECT_STREQ(DecodeAll(parsed)[0].message, "alone");
}

TEST_F(FileLog, ProcessesShareTheFileAndTheNewestSixteenAreListed)
{
    CKyFileLogger sink;
    ASSERT_EQ(sink.Open(path_.c_str(), 0), KY_OK);
    KyLogRecord rec = MakeRecord(1, 1, "parent");
    ASSERT_EQ(sink.Write(&rec), KY_OK);
    std::vector<uint32_t> children;
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    for (int i = 0; i < 16; ++i) {
        // Each child opens the file itself and so adds its own process id. The 4 bytes it sends
        // fit easily in the pipe's buffer, so it can finish before the parent reads.
        int status = RunInChild([&] {
            CKyFileLogger child;
            KyLogRecord r = MakeRecord(1, 2, "child");
            uint32_t pid = uint32_t(getpid());
            bool ok = child.Open(path_.c_str(), 0) == KY_OK && child.Write(&r) == KY_OK;
            return ok && write(pipeFd[1], &pid, 4) == 4;
        });
        ASSERT_EQ(status, 0);
        uint32_t pid = 0;
        ASSERT_EQ(read(pipeFd[0], &pid, 4), 4);
        children.push_back(pid);
    }
    close(pipeFd[0]);
    close(pipeFd[1]);
    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    // The list of processes is capped at 16, the records are not: the parent's record stays
    // although its entry is gone.
    EXPECT_EQ(file.frames.size(), 17u);
    ASSERT_EQ(Get32(file.header, 68), 16u);
    for (int i = 0; i < 16; ++i) {
        KyLogProcessInfo entry;
        memcpy(&entry, file.header.data() + 72 + 80 * i, sizeof entry);
        EXPECT_EQ(entry.processId, children[i]) << "entry " << i;  // the parent, oldest, was dropped
    }
}

TEST_F(FileLog, LoggerWritesThroughTheFileSinkInModeTwo)
{
    CKyLogger logger;
    KyLogConfig config;
    memset(&config, 0, sizeof config);
    config.mode = KY_LOG_MODE_FILE;
    snprintf(config.name, sizeof config.name, "%s", path_.c_str());
    ASSERT_EQ(logger.Configure(&config), KY_OK);
    ASSERT_TRUE(logger.Write(KY_LOG_FAILED, "..\\..\\Source\\KyCommon.c", 77, "u4Result = E0600007"));

    LogFile file;
    ASSERT_TRUE(ParseLogFile(path_, &file));
    auto records = DecodeAll(file);
    ASSERT_EQ(records.size(), 1u);
    const KyLogRecord& r = records[0];
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.line, 77);
    EXPECT_STREQ(r.sourceFile, "..\\..\\Source\\KyCommon.c");
    EXPECT_STREQ(r.message, "u4Result = E0600007");
    EXPECT_EQ(r.processId, uint32_t(getpid()));
    EXPECT_EQ(uint64_t(r.time), uint64_t(r.time2));  // copies: the packed fields are not aligned
    // Bytes 4264 to 5119, 856 in all, must be zero, so nothing left over in memory reaches the
    // file with a record.
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(&r) + 4264;
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 5120 - 4264), std::vector<uint8_t>(5120 - 4264, 0));

    config.mode = KY_LOG_MODE_NONE;
    ASSERT_EQ(logger.Configure(&config), KY_OK);
    EXPECT_FALSE(logger.Write(KY_LOG_TRACE, "x.c", 1, "not written"));
    // Parsing clears the frames from the earlier read, so the count is that of the file now:
    // switching the log off neither adds a record nor removes the old one.
    ASSERT_TRUE(ParseLogFile(path_, &file));
    EXPECT_EQ(file.frames.size(), 1u);
}

TEST_F(FileLog, LoggerRefusesAFileItCannotOpen)
{
    CKyLogger logger;
    KyLogConfig config;
    memset(&config, 0, sizeof config);
    config.mode = KY_LOG_MODE_FILE;
    snprintf(config.name, sizeof config.name, "%s/no/such/dir/KyLogX.dat", dir_.c_str());
    // The logger reports a bad parameter here, whereas the sink's own Open gives KYR_FILE_API for
    // such a path.
    EXPECT_EQ(logger.Configure(&config), KYR_BAD_PARAM);
    // Fills the array to its last byte, so a reader looking for the terminator would run past the
    // field. Configure has to refuse the name instead.
    memset(config.name, 'a', sizeof config.name);  // a name without its end
    EXPECT_EQ(logger.Configure(&config), KYR_BAD_PARAM);
}

} // namespace
