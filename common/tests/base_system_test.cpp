// OS and process services on Linux.
#include <gtest/gtest.h>

#include <limits.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "KyCommon.h"
#include "support/ky_temp_dir.h"

namespace {

// Compares the process and operating system helpers with what Linux itself reports through uname,
// clock_gettime, getpid, gettid, getpwuid and /proc/self/exe. Most expected values are therefore
// worked out at run time, while the system kind, the 64-bit answer and the active session are
// fixed. The module folder and file version tests also check how the functions treat a buffer that
// is one byte too short.
TEST(KyOsGetVersion, UnknownSystemCountsAsNew)
{
    EXPECT_EQ(KyOsGetVersion(), KY_OS_UNKNOWN);
    EXPECT_GE(KyOsGetVersion(), KY_OS_VISTA);
}

TEST(KyOsGetVersionNumbers, FromTheKernelRelease)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    unsigned major = 0, minor = 0, patch = 0;
    // A release such as "5.10.7-x" gives 5, 10 and 7; a part that is not there keeps its initial
    // 0.
    sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    uint32_t a = 0, b = 0, c = 0;
    KyOsGetVersionNumbers(&a, &b, &c);
    EXPECT_EQ(a, major);
    EXPECT_EQ(b, minor);
    EXPECT_EQ(c, patch);
    EXPECT_GT(a, 0u);
    KyOsGetVersionNumbers(nullptr, &b, nullptr);  // any out-pointer may be NULL
    EXPECT_EQ(b, minor);
}

TEST(KyOsIs64Bit, ThisMachine)
{
    EXPECT_EQ(KyOsIs64Bit(), 1);
}

TEST(KyGetTickCount, MonotonicMilliseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Taken before the first reading and cut to whole milliseconds, so a count from the same clock
    // cannot be lower.
    uint64_t reference = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    uint64_t t1 = KyGetTickCount64();
    EXPECT_GE(t1, reference);
    EXPECT_LT(t1, reference + 60000);
    uint64_t t2 = KyGetTickCount64();
    EXPECT_GE(t2, t1);
    EXPECT_EQ(static_cast<uint32_t>(KyGetTickCount64()) - KyGetTickCount() <= 1000u, true)
        << "the 32-bit count is the low half";
}

TEST(KyGetCurrentIds, ProcessAndThreads)
{
    EXPECT_EQ(KyGetCurrentProcessId(), static_cast<uint32_t>(getpid()));
    uint32_t mine = KyGetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    // The join makes the thread's write to other complete and visible before it is read below.
    std::thread([&other] { other = KyGetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

TEST(ProcessGetUserName, TheEffectiveUserCached)
{
    struct passwd* pw = getpwuid(geteuid());
    if (!pw) GTEST_SKIP() << "this user has no account entry";
    const char* name = ProcessGetUserName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, pw->pw_name);
    EXPECT_EQ(ProcessGetUserName(), name) << "one cached buffer";
}

TEST(KyOsProcRunInActiveSession, AlwaysActive)
{
    EXPECT_EQ(KyOsProcRunInActiveSession(), 1);
}

std::string ExeDir()
{
    char path[PATH_MAX + 1];
    // readlink writes no NUL, so the string is built from the returned count.
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return {};
    std::string p(path, static_cast<size_t>(n));
    // The + 1 keeps the slash: "/a/b/test" gives "/a/b/".
    return p.substr(0, p.rfind('/') + 1);
}

TEST(KyGetModuleDir, FolderOfTheExecutableWithTrailingSlash)
{
    std::string expected = ExeDir();
    ASSERT_FALSE(expected.empty());
    char out[PATH_MAX];
    // KyGetModuleDir takes no size, so it is called only when the folder and its NUL fit in 260
    // characters.
    if (expected.size() < 260) {
        ASSERT_EQ(KyGetModuleDir(out), KY_OK);
        EXPECT_EQ(out, expected);
    }
    ASSERT_EQ(KyGetModuleDirEx(out, static_cast<uint32_t>(expected.size() + 1)), KY_OK);
    EXPECT_EQ(out, expected);
    // size() alone leaves no room for the NUL.
    EXPECT_EQ(KyGetModuleDirEx(out, static_cast<uint32_t>(expected.size())), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(KyGetModuleDirEx(nullptr, 10), KYR_BAD_PARAM);
}

TEST(KyGetFileVersion, CompiledInVersionForAnExistingFile)
{
    const std::string compiled = KyCompiledFileVersion();
    EXPECT_TRUE(std::regex_match(compiled, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << compiled;

    KyTempDir dir;
    // A '%' in the path is just a character: the path is never a format.
    std::string path = dir.Write("lib%s%n%d.so", "x");
    uint32_t len = 0;
    ASSERT_EQ(KyGetFileVersion(path.c_str(), nullptr, &len), KY_OK);
    EXPECT_EQ(len, compiled.size() + 1);
    char out[64];
    memset(out, '#', sizeof out);
    // Holds the text but not its NUL. The call has to report the full size again and leave the
    // buffer untouched, which the '#' shows.
    uint32_t shortLen = len - 1;
    EXPECT_EQ(KyGetFileVersion(path.c_str(), out, &shortLen), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, len);
    EXPECT_EQ(out[0], '#');
    len = sizeof out;
    ASSERT_EQ(KyGetFileVersion(path.c_str(), out, &len), KY_OK);
    EXPECT_EQ(out, compiled);

    // len carries the capacity in and the size out, so it is set again before the buffer is
    // offered.
    len = sizeof out;
    EXPECT_EQ(KyGetFileVersion(dir.File("missing.so").c_str(), out, &len), KY_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(KyGetFileVersion(path.c_str(), out, nullptr), KYR_BAD_PARAM);
}

} // namespace
