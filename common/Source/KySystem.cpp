// OS and process services on Linux.
#include "KySystem.h"
#include "KyCommon.h"
#include "kyplat_objects.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#ifndef KY_FILE_VERSION
#define KY_FILE_VERSION "0.0.0.0"
#endif

uint32_t KyOsGetVersion(void)
{
    // The code table knows only Windows systems; anything else counts as new.
    return KY_OS_UNKNOWN;
}

void KyOsGetVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build)
{
    unsigned v[3] = {0, 0, 0};
    struct utsname u;
    if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &v[0], &v[1], &v[2]);
    if (major) *major = v[0];
    if (minor) *minor = v[1];
    if (build) *build = v[2];
}

int KyOsIs64Bit(void)
{
    if (sizeof(void*) == 8) return 1;
    // A 32-bit process: ask what the machine is.
    struct utsname u;
    return uname(&u) == 0 && strstr(u.machine, "64") ? 1 : 0;
}

uint64_t KyGetTickCount64(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t KyGetTickCount(void)
{
    return static_cast<uint32_t>(KyGetTickCount64());
}

uint32_t KyGetCurrentThreadId(void)
{
    return static_cast<uint32_t>(gettid());
}

uint32_t KyGetCurrentProcessId(void)
{
    return static_cast<uint32_t>(getpid());
}

namespace {

volatile uint32_t g_userNameLock = 0;
char g_userName[260];

// Reads the account name of the effective user into g_userName.
bool ReadUserName()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (1u << 20))
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || !found) {
        KY_LOG(KY_LOG_FAILED, "ProcessGetUserName(): getpwuid_r return %d!!!", rc);
        return false;
    }
    if (strlen(pw.pw_name) >= sizeof g_userName) {
        KY_LOG(KY_LOG_FAILED, "ProcessGetUserName(): user name too long!!!");
        return false;
    }
    strcpy(g_userName, pw.pw_name);
    return true;
}

} // namespace

const char* ProcessGetUserName(void)
{
    KyCommonSpinLock(&g_userNameLock);
    bool have = g_userName[0] != '\0' || ReadUserName();
    KyCommonSpinUnlock(&g_userNameLock);
    return have ? g_userName : nullptr;
}

int KyOsProcRunInActiveSession(void)
{
    // No console-session split stands between a Linux process and the keys.
    return 1;
}

KyResult KyGetModuleDir(char* out)
{
    return KyGetModuleDirEx(out, 260);
}

KyResult KyGetModuleDirEx(char* out, uint32_t size)
{
    if (!out || size == 0) return KYR_BAD_PARAM;
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n < 0) return kyplat::WinErrorFromErrno(errno);
    if (n == PATH_MAX) return KY_WIN_INSUFFICIENT_BUFFER;  // the name may have been cut
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) return KY_WIN_FILE_NOT_FOUND;
    size_t dirLen = static_cast<size_t>(slash - path) + 1;  // keeps the trailing '/'
    if (dirLen >= size) return KYR_BUFFER_TOO_SMALL;
    memcpy(out, path, dirLen);
    out[dirLen] = '\0';
    return KY_OK;
}

const char* KyCompiledFileVersion(void)
{
    return KY_FILE_VERSION;
}

KyResult KyGetFileVersion(const char* modulePath, char* out, uint32_t* outLen)
{
    if (!modulePath || !*modulePath) return KY_WIN_INVALID_PARAMETER;
    if (!outLen) return KYR_BAD_PARAM;
    // No version resources here: every module of the suite carries the version
    // it was built with, so only the file's existence is asked of the system.
    struct stat st;
    if (stat(modulePath, &st) != 0) return kyplat::WinErrorFromErrno(errno);
    unsigned part[4] = {0, 0, 0, 0};
    sscanf(KY_FILE_VERSION, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
    char text[32];
    int n = snprintf(text, sizeof text, "%u.%u.%u.%u", part[0] & 0xFFFFu, part[1] & 0xFFFFu,
                     part[2] & 0xFFFFu, part[3] & 0xFFFFu);
    return KyCopyStringOut(text, static_cast<uint32_t>(n), out, outLen);
}
