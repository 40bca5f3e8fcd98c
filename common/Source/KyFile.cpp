// Files: whole-file read, C run-time streams, descriptors with positioned
// I/O, and folder search with shell patterns.
#include "KyFile.h"
#include "KyCommon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool IsDirectoryStream(FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

// Size of an open stream by seeking to its end; it must leave room for the
// extra zero byte in 32 bits.
KyResult StreamSize(FILE* f, uint32_t* size)
{
    if (fseeko(f, 0, SEEK_END) != 0) return KYR_FILE_READ;
    off_t end = ftello(f);
    if (end < 0) return KYR_FILE_READ;
    if (end >= off_t(0xFFFFFFFFu)) return KYR_DATA_TOO_LONG;
    *size = static_cast<uint32_t>(end);
    return fseeko(f, 0, SEEK_SET) == 0 ? KY_OK : KYR_FILE_READ;
}

KyResult ReadStream(FILE* f, uint8_t** buf, uint32_t* len)
{
    uint32_t size = 0;
    KyResult r = StreamSize(f, &size);
    if (r != KY_OK) return r;
    uint8_t* data = nullptr;
    r = KyBufAlloc(&data, nullptr, size + 1);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    if (fread(data, 1, size, f) != size) {
        KyBufFree(&data);
        return KYR_FILE_READ;
    }
    *buf = data;
    *len = size;
    return KY_OK;
}

} // namespace

KyResult KyFileReadAll(const char* path, uint8_t** buf, uint32_t* len)
{
    if (!path || !buf || !len) return KYR_BAD_PARAM;
    // There are no share modes here, so the one open covers both of the
    // Windows attempts; a folder cannot be opened as a file there either.
    FILE* f = fopen(path, "rbe");
    if (!f) return KYR_FILE_CRT;
    KyResult r = IsDirectoryStream(f) ? KYR_FILE_CRT : ReadStream(f, buf, len);
    fclose(f);
    return r;
}

KyResult KyFileOpen(FILE** file, const char* path, const char* mode)
{
    if (!file || !path || !mode) return KYR_BAD_PARAM;
    *file = fopen(path, (std::string(mode) + "e").c_str());  // not inherited by child processes
    return *file ? KY_OK : KYR_FILE_CRT;
}

KyResult KyFileIsDirectory(const char* path, int* isDir)
{
    struct stat st;
    if (!path || !*path || !isDir || stat(path, &st) != 0) return KYR_BAD_PARAM;
    *isDir = S_ISDIR(st.st_mode) ? 1 : 0;
    return KY_OK;
}

KyResult KyFileCreate(const char* path, int readOnly, uint32_t disposition, KyFileHandle* handle)
{
    if (!path || !handle) return KYR_BAD_PARAM;
    int flags = O_CLOEXEC | (readOnly ? O_RDONLY : O_RDWR);
    switch (disposition) {
    case KY_FILE_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case KY_FILE_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case KY_FILE_OPEN_EXISTING: break;
    default: return KYR_BAD_PARAM;
    }
    // New files are the user's own: what the library writes is private.
    int fd = open(path, flags, 0600);
    *handle = fd;
    return fd >= 0 ? KY_OK : KYR_FILE_API;
}

KyResult KyFileClose(KyFileHandle* handle)
{
    if (!handle) return KYR_BAD_PARAM;
    if (*handle != KY_INVALID_FILE) close(*handle);
    *handle = KY_INVALID_FILE;
    return KY_OK;
}

KyResult KyFileGetSize(KyFileHandle handle, uint64_t* size)
{
    struct stat st;
    if (!size) return KYR_BAD_PARAM;
    if (fstat(handle, &st) != 0) return KYR_FILE_API;
    *size = static_cast<uint64_t>(st.st_size);
    return KY_OK;
}

KyResult KyFileRead(KyFileHandle handle, void* buf, uint64_t offset, uint32_t len)
{
    if (!buf && len) return KYR_BAD_PARAM;
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (uint32_t done = 0; done < len;) {
        if (offset + done > uint64_t(INT64_MAX)) return KYR_FILE_READ;
        ssize_t n = pread(handle, p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return KYR_FILE_READ;  // error, or the end of the file came first
        done += static_cast<uint32_t>(n);
    }
    return KY_OK;
}

KyResult KyFileWrite(KyFileHandle handle, const void* buf, uint64_t offset, uint32_t len)
{
    if (!buf && len) return KYR_BAD_PARAM;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (uint32_t done = 0; done < len;) {
        if (offset + done > uint64_t(INT64_MAX)) return KYR_FILE_WRITE;
        ssize_t n = pwrite(handle, p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return KYR_FILE_WRITE;
        done += static_cast<uint32_t>(n);
    }
    return KY_OK;
}

// ---- folder search ----

struct KyFileFind {
    DIR* dir;
    char folder[520];   // with a trailing '/'
    char pattern[520];  // folder + pattern; the pattern part is matched against names
    size_t patternAt;   // where the pattern starts in `pattern`
    char last[520];     // the path handed out last
};

namespace {

constexpr size_t kFindPath = 520;

bool Fits(size_t len) { return len < kFindPath; }

const char* NextMatch(KyFileFind* find)
{
    const char* pattern = find->pattern + find->patternAt;
    size_t folderLen = strlen(find->folder);
    for (struct dirent* e = readdir(find->dir); e; e = readdir(find->dir)) {
        const char* name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        if (fnmatch(pattern, name, 0) != 0) continue;
        if (!Fits(folderLen + strlen(name))) continue;  // a path the record cannot hold
        memcpy(find->last, find->folder, folderLen);
        strcpy(find->last + folderLen, name);
        return find->last;
    }
    return nullptr;
}

} // namespace

KyResult KyFileFindOpen(const char* folder, const char* pattern, KyFileFind** find)
{
    if (!folder || !*folder || !find) return KYR_BAD_PARAM;
    // "*.*" means every entry to the Windows callers this API came from.
    if (!pattern || !*pattern || !strcmp(pattern, "*.*")) pattern = "*";
    size_t folderLen = strlen(folder);
    bool addSlash = folder[folderLen - 1] != '/';
    if (!Fits(folderLen + addSlash)) {
        KY_LOG_RESULT(KYR_BUFFER_TOO_SMALL);
        return KYR_BUFFER_TOO_SMALL;
    }
    if (!Fits(folderLen + addSlash + strlen(pattern))) return KYR_BAD_PARAM;
    KyFileFind* f = static_cast<KyFileFind*>(calloc(1, sizeof(KyFileFind)));
    if (!f) {
        KY_LOG_RESULT(KYR_NO_MEMORY);
        return KYR_NO_MEMORY;
    }
    memcpy(f->folder, folder, folderLen);
    if (addSlash) f->folder[folderLen] = '/';
    f->patternAt = strlen(f->folder);
    memcpy(f->pattern, f->folder, f->patternAt);
    strcpy(f->pattern + f->patternAt, pattern);
    *find = f;
    return KY_OK;
}

const char* KyFileFindFirst(KyFileFind* find)
{
    if (!find) return nullptr;
    if (find->dir) closedir(find->dir);
    find->dir = opendir(find->folder);
    return find->dir ? NextMatch(find) : nullptr;
}

const char* KyFileFindNext(KyFileFind* find)
{
    if (!find) return nullptr;
    if (!find->dir) return KyFileFindFirst(find);
    return NextMatch(find);
}

void KyFileFindClose(KyFileFind** find)
{
    if (!find || !*find) return;
    if ((*find)->dir) closedir((*find)->dir);
    free(*find);
    *find = nullptr;
}
