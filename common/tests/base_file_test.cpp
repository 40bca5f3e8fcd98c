// Whole-file read, streams, descriptor I/O and folder search.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "support/ky_temp_dir.h"

namespace {

TEST(KyFileReadAll, WholeFileWithAnExtraZeroByte)
{
    KyTempDir dir;
    // The explicit length keeps the bytes after the embedded zero; built from the literal alone,
    // the string would stop at "ab".
    const std::string content("ab\0cd\xFF", 6);
    std::string path = dir.Write("data.bin", content);
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(KyFileReadAll(path.c_str(), &buf, &len), KY_OK);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), content);
    // The extra zero sits behind the content and is not counted in len, so text files can be used
    // as C strings directly.
    EXPECT_EQ(buf[len], 0);
    KyBufFree(&buf);

    std::string empty = dir.Write("empty", "");
    ASSERT_EQ(KyFileReadAll(empty.c_str(), &buf, &len), KY_OK);
    EXPECT_EQ(len, 0u);
    // An empty file still yields a buffer, holding just the extra zero, so success never comes
    // with a null pointer here.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
    KyBufFree(&buf);
}

TEST(KyFileReadAll, Failures)
{
    KyTempDir dir;
    uint8_t* buf = nullptr;
    uint32_t len = 7;
    EXPECT_EQ(KyFileReadAll(dir.File("missing").c_str(), &buf, &len), KYR_FILE_CRT);
    EXPECT_EQ(KyFileReadAll(dir.path().c_str(), &buf, &len), KYR_FILE_CRT) << "a folder is no file";
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(KyFileReadAll(nullptr, &buf, &len), KYR_BAD_PARAM);
}

TEST(KyFileOpen, StreamsAndFolders)
{
    KyTempDir dir;
    FILE* f = nullptr;
    std::string path = dir.File("s.txt");
    ASSERT_EQ(KyFileOpen(&f, path.c_str(), "wb"), KY_OK);
    fputs("hello", f);
    fclose(f);
    ASSERT_EQ(KyFileOpen(&f, path.c_str(), "rb"), KY_OK);
    // Zeroed because fread adds no terminator; 5 of the 8 bytes get filled and the rest end the
    // string.
    char text[8] = {0};
    EXPECT_EQ(fread(text, 1, sizeof text, f), 5u);
    fclose(f);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(KyFileOpen(&f, dir.File("missing").c_str(), "rb"), KYR_FILE_CRT);
    EXPECT_EQ(KyFileOpen(nullptr, path.c_str(), "rb"), KYR_BAD_PARAM);
    EXPECT_EQ(KyFileOpen(&f, path.c_str(), nullptr), KYR_BAD_PARAM);

    int isDir = -1;
    ASSERT_EQ(KyFileIsDirectory(dir.path().c_str(), &isDir), KY_OK);
    EXPECT_EQ(isDir, 1);
    ASSERT_EQ(KyFileIsDirectory(path.c_str(), &isDir), KY_OK);
    EXPECT_EQ(isDir, 0);
    EXPECT_EQ(KyFileIsDirectory("", &isDir), KYR_BAD_PARAM);
    // A missing path is reported as a bad parameter, not as the KYR_FILE_CRT that KyFileOpen gives
    // for it.
    EXPECT_EQ(KyFileIsDirectory(dir.File("missing").c_str(), &isDir), KYR_BAD_PARAM);
}

TEST(KyFileCreate, Dispositions)
{
    KyTempDir dir;
    std::string path = dir.File("f");
    KyFileHandle h = KY_INVALID_FILE;
    // Opening a missing file must not create it, which the successful create-new two calls later
    // confirms.
    EXPECT_EQ(KyFileCreate(path.c_str(), 0, KY_FILE_OPEN_EXISTING, &h), KYR_FILE_API);
    EXPECT_EQ(h, KY_INVALID_FILE);
    ASSERT_EQ(KyFileCreate(path.c_str(), 0, KY_FILE_CREATE_NEW, &h), KY_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "new files are owner-only";
    ASSERT_EQ(KyFileWrite(h, "12345", 0, 5), KY_OK);
    ASSERT_EQ(KyFileClose(&h), KY_OK);
    EXPECT_EQ(h, KY_INVALID_FILE);
    EXPECT_EQ(KyFileClose(&h), KY_OK) << "closing a closed handle is harmless";

    EXPECT_EQ(KyFileCreate(path.c_str(), 0, KY_FILE_CREATE_NEW, &h), KYR_FILE_API);
    // With 1 as the second argument the handle can be read but not written, as the refused write
    // below shows; the handles written to in these tests are opened with 0.
    ASSERT_EQ(KyFileCreate(path.c_str(), 1, KY_FILE_OPEN_EXISTING, &h), KY_OK);
    uint64_t size = 0;
    ASSERT_EQ(KyFileGetSize(h, &size), KY_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(KyFileWrite(h, "x", 0, 1), KYR_FILE_WRITE) << "opened read-only";
    KyFileClose(&h);

    ASSERT_EQ(KyFileCreate(path.c_str(), 0, KY_FILE_CREATE_ALWAYS, &h), KY_OK);
    ASSERT_EQ(KyFileGetSize(h, &size), KY_OK);
    EXPECT_EQ(size, 0u) << "create-always truncates";
    KyFileClose(&h);

    // The values on either side of the valid dispositions, 0 and 4, are refused although the file
    // exists.
    EXPECT_EQ(KyFileCreate(path.c_str(), 0, 4, &h), KYR_BAD_PARAM);
    EXPECT_EQ(KyFileCreate(path.c_str(), 0, 0, &h), KYR_BAD_PARAM);
    EXPECT_EQ(KyFileGetSize(KY_INVALID_FILE, &size), KYR_FILE_API);
}

TEST(KyFileReadWrite, PositionedExactLengths)
{
    KyTempDir dir;
    KyFileHandle h = KY_INVALID_FILE;
    ASSERT_EQ(KyFileCreate(dir.File("p").c_str(), 0, KY_FILE_CREATE_NEW, &h), KY_OK);
    ASSERT_EQ(KyFileWrite(h, "abcdef", 0, 6), KY_OK);
    // The last two arguments are offset and length. Writing 2 bytes at offset 2 replaces "cd" in
    // place, giving "abXYef", and leaves the rest of the file alone.
    ASSERT_EQ(KyFileWrite(h, "XY", 2, 2), KY_OK);
    ASSERT_EQ(KyFileWrite(h, "Z", 10, 1), KY_OK);  // past the end: the gap reads as zeros
    char buf[11];
    ASSERT_EQ(KyFileRead(h, buf, 0, 11), KY_OK);
    EXPECT_EQ(std::string(buf, 11), std::string("abXYef\0\0\0\0Z", 11));
    ASSERT_EQ(KyFileRead(h, buf, 3, 2), KY_OK);
    EXPECT_EQ(std::string(buf, 2), "Ye");
    // The file is 11 bytes long, so 4 bytes from offset 8 would need 12. A read delivers the full
    // length or fails; there is no short count to check.
    EXPECT_EQ(KyFileRead(h, buf, 8, 4), KYR_FILE_READ) << "fewer bytes than asked";
    EXPECT_EQ(KyFileRead(h, buf, 0, 0), KY_OK);
    KyFileClose(&h);
    EXPECT_EQ(KyFileRead(KY_INVALID_FILE, buf, 0, 1), KYR_FILE_READ);
    EXPECT_EQ(KyFileWrite(KY_INVALID_FILE, buf, 0, 1), KYR_FILE_WRITE);
}

// Collects the results in a set, since a folder is read in no fixed order. EXPECT is used because
// ASSERT cannot return from a function with a result. Each name is copied before the next call, so
// nothing depends on how long the returned pointer stays valid.
std::set<std::string> FindAll(const std::string& folder, const char* pattern)
{
    std::set<std::string> found;
    KyFileFind* find = nullptr;
    EXPECT_EQ(KyFileFindOpen(folder.c_str(), pattern, &find), KY_OK);
    for (const char* p = KyFileFindFirst(find); p; p = KyFileFindNext(find)) found.insert(p);
    KyFileFindClose(&find);
    EXPECT_EQ(find, nullptr);
    return found;
}

TEST(KyFileFind, PatternsAndPaths)
{
    KyTempDir dir;
    dir.Write("a.dat", "1");
    dir.Write("b.dat", "2");
    dir.Write("c.txt", "3");
    dir.Write(".hidden", "4");
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
    const std::string d = dir.path() + "/";

    // Results carry the folder in front of the name, so they can be opened as they are.
    EXPECT_EQ(FindAll(dir.path(), "*.dat"), (std::set<std::string>{d + "a.dat", d + "b.dat"}));
    EXPECT_EQ(FindAll(d, "*.dat"), (std::set<std::string>{d + "a.dat", d + "b.dat"}))
        << "a trailing '/' is not doubled";
    const std::set<std::string> all{d + "a.dat", d + "b.dat", d + "c.txt", d + ".hidden", d + "sub"};
    EXPECT_EQ(FindAll(dir.path(), nullptr), all) << "no pattern is '*'; '.' and '..' are skipped";
    // "*.*" also finds "sub", which has no dot: it means all entries, where an ordinary glob would
    // demand the dot.
    EXPECT_EQ(FindAll(dir.path(), "*.*"), all);
    EXPECT_EQ(FindAll(dir.path(), "?.txt"), (std::set<std::string>{d + "c.txt"}));
    EXPECT_TRUE(FindAll(dir.path(), "*.none").empty());
    // For a missing folder, opening the search still succeeds, as FindAll checks; it just finds
    // nothing.
    EXPECT_TRUE(FindAll(dir.File("missing"), nullptr).empty());
}

TEST(KyFileFind, FirstRestartsTheSearch)
{
    KyTempDir dir;
    dir.Write("only", "1");
    KyFileFind* find = nullptr;
    ASSERT_EQ(KyFileFindOpen(dir.path().c_str(), nullptr, &find), KY_OK);
    // Copied into a string so the comparison below does not rely on the pointer surviving the
    // later calls.
    std::string first = KyFileFindFirst(find);
    // The folder has a single entry, so this call runs the search to its end, and the next First
    // has to start again from there.
    EXPECT_EQ(KyFileFindNext(find), nullptr);
    EXPECT_EQ(KyFileFindFirst(find), first);
    KyFileFindClose(&find);
}

TEST(KyFileFind, LimitsAndBadArguments)
{
    KyFileFind* find = nullptr;
    EXPECT_EQ(KyFileFindOpen("", nullptr, &find), KYR_BAD_PARAM);
    EXPECT_EQ(KyFileFindOpen(nullptr, nullptr, &find), KYR_BAD_PARAM);
    EXPECT_EQ(KyFileFindOpen("/tmp", nullptr, nullptr), KYR_BAD_PARAM);
    // The limit includes the terminating zero: 519 characters and a '/' make 520, and the zero
    // would be the 521st.
    EXPECT_EQ(KyFileFindOpen(std::string(519, 'a').c_str(), nullptr, &find), KYR_BUFFER_TOO_SMALL)
        << "the folder and its '/' must fit in 520 characters";
    EXPECT_EQ(KyFileFindOpen(std::string(510, 'a').c_str(), "0123456789", &find), KYR_BAD_PARAM)
        << "the search path must fit too";
    EXPECT_EQ(find, nullptr);
    // The longest case that fits: '/' and 516 letters are 517, the added '/' and the pattern make
    // 519, and the zero fills 520. No such folder exists, so opening checks the lengths only.
    ASSERT_EQ(KyFileFindOpen(("/" + std::string(516, 'a')).c_str(), "*", &find), KY_OK);
    KyFileFindClose(&find);
    // The first close has set find to null, so closing again must do no harm.
    KyFileFindClose(&find);
    EXPECT_EQ(KyFileFindFirst(nullptr), nullptr);
}

} // namespace
