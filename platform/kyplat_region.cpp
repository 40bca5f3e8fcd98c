// Shared regions in the user's object folder with atomic publication and
// last-closer removal (kept regions excepted).
#include "kyplat_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kyplat {

namespace {

// Objects are files of the user's object folder (see ObjectFolder); link()
// there publishes a fully initialised region under its final name in one step.

uint64_t Fnv1a64(const std::string& s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Regions this process has open, by descriptor, so that a normal exit can
// remove the names it is the last user of. Never freed: regions may still be
// closed by other exit-time code after the pass below.
struct OpenRegion {
    std::string path;
    pid_t opener;  // a forked child inherits the table but not the regions' names
    bool kept;     // its name outlives its last user
};

struct OpenRegions {
    std::mutex lock;
    std::map<int, OpenRegion> byFd;
};

OpenRegions& Registry()
{
    // Never destroyed: exit-time code may still open or close regions after
    // the pass below. When the library is unloaded the table goes with it on
    // purpose, so the leak checker is told not to count it.
    static OpenRegions* regions = [] {
        OpenRegions* table = new OpenRegions();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(table);
#endif
        return table;
    }();
    return *regions;
}

void Register(int fd, const std::string& path, bool kept)
{
    OpenRegions& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byFd[fd] = OpenRegion{path, getpid(), kept};
}

void Unregister(int fd)
{
    OpenRegions& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byFd.erase(fd);
}

// Removes the name when no other process has the region open (our shared
// lock is the only one) and the name still leads to our region. The lock is
// held exclusively while we look, so an opener that gets the old region sees
// its link count at 0 and creates a fresh one.
void UnlinkIfLastUser(int fd, const std::string& path)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat mine, named;
    if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
        unlink(path.c_str());
    }
}

// At a normal exit (or when the library is unloaded) every region still open
// loses its name if this process was its last user. The mappings stay, since
// code that runs later in the exit may still log. Each region's lock is let
// go after its turn, so the last of several descriptors, or of the copies of
// this layer that each library carries, finds itself the last user.
__attribute__((destructor)) void RemoveNamesAtExit()
{
    OpenRegions& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    pid_t self = getpid();
    for (auto& entry : r.byFd) {
        if (entry.second.opener != self) continue;
        if (!entry.second.kept) UnlinkIfLastUser(entry.first, entry.second.path);
        flock(entry.first, LOCK_UN);
    }
    r.byFd.clear();
    RemovePrivateFolder();
}

// Only the caller's user may have made a region it opens, and nobody else may
// open it: a region someone else prepared under our name could feed us data
// or collect what we write.
bool OwnerOnly(const struct stat& st)
{
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool MarkedKept(const struct stat& st)
{
    return (st.st_mode & S_IXUSR) != 0;
}

// Every object name the library builds starts with one of these after the
// prefix; a longer prefix that merely begins with ours (another process's
// own prefix) never matches.
const char* const kNameStarts[] = {"NAMESPACE_", "Global"};

bool IsOurName(const char* entry, const std::string& prefix)
{
    if (strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
    for (const char* start : kNameStarts)
        if (strncmp(entry + prefix.size(), start, strlen(start)) == 0) return true;
    return false;
}

// Removes one object when nobody holds it: every holder keeps a shared lock
// on it for as long as it has it open, and the kernel drops the lock with the
// process, however it ends. The name is removed only while it still leads to
// the object we locked.
void RemoveIfAbandoned(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat mine;
    if (fstat(fd, &mine) == 0 && OwnerOnly(mine) && !MarkedKept(mine) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat named;
        if (lstat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            unlink(path.c_str());
    }
    close(fd);
}

// A process killed by a signal closes nothing, so without a next user its
// objects (the log ring, token blocks) would stay in the folder for good.
// The first open under a prefix removes that prefix's objects that no live
// process holds, as Windows drops an object with its last handle; kept
// regions stay, as they do at a normal exit.
void RemoveAbandonedOnce(const std::string& posixName, const std::string& folder)
{
    static std::mutex lock;
    static std::set<std::string>* swept = [] {
        auto* set = new std::set<std::string>();  // never freed: exit-time opens may still look
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(set);
#endif
        return set;
    }();
    std::string prefix = ObjectPrefix();
    if (posixName.compare(1, prefix.size(), prefix) != 0) return;  // not under the prefix
    std::lock_guard<std::mutex> guard(lock);
    if (!swept->insert(folder + "/" + prefix).second) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> paths;
    while (dirent* e = readdir(dir))
        if (IsOurName(e->d_name, prefix)) paths.push_back(folder + "/" + e->d_name);
    closedir(dir);
    for (const std::string& path : paths) RemoveIfAbandoned(path);
}

int MapShared(int fd, size_t size, uint8_t** addr)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return errno;
    *addr = static_cast<uint8_t*>(p);
    return 0;
}

// Opens and maps an existing region. EAGAIN means it was being removed: retry.
int TryOpen(const std::string& posixName, const std::string& path, Region* region, bool kept)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) return kRefusedObject;  // a link is nothing we made
    if (fd < 0) return errno;
    struct stat owner;
    if (fstat(fd, &owner) != 0 || !OwnerOnly(owner)) {
        close(fd);
        return kRefusedObject;
    }
    // A shared lock marks us as a user; the last closer takes it exclusively.
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) { int e = errno; close(fd); return e; }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) { int e = errno; close(fd); return e; }
    if (st.st_nlink == 0) { close(fd); return EAGAIN; }
    if (st.st_size <= 0) { close(fd); return EAGAIN; }
    // Marked before this opener can close it, so no last closer removes it.
    if (kept && !MarkedKept(st) && fchmod(fd, 0700) != 0) { int e = errno; close(fd); return e; }
    kept = kept || MarkedKept(st);
    uint8_t* addr = nullptr;
    int rc = MapShared(fd, static_cast<size_t>(st.st_size), &addr);
    if (rc != 0) { close(fd); return rc; }
    region->fd = fd;
    region->addr = addr;
    region->size = static_cast<size_t>(st.st_size);
    region->posixName = posixName;
    region->path = path;
    region->created = false;
    region->kept = kept;
    Register(fd, path, kept);
    return 0;
}

// Creates a region under a private name, initialises it, then links it to the
// final name. EEXIST means another process won the race: open theirs.
int TryCreate(const std::string& posixName, const std::string& path, size_t size,
              const std::function<void(uint8_t*)>& init, Region* region, bool kept)
{
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".new.%d.%u", static_cast<int>(getpid()), counter++);
    std::string tmpPath = path + suffix;
    int fd = open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    // Held from the start, so that another process's removal of abandoned
    // objects sees this one as in use.
    int rc = 0;
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            rc = errno;
            break;
        }
    }
    uint8_t* addr = nullptr;
    if (rc == 0 && (fchmod(fd, kept ? 0700 : 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)) rc = errno;
    if (rc == 0) rc = MapShared(fd, size, &addr);
    if (rc == 0 && init) init(addr);
    if (rc == 0 && link(tmpPath.c_str(), path.c_str()) != 0) rc = errno;
    // That removal found the private name between its creation and our lock:
    // start over.
    if (rc == ENOENT) rc = EAGAIN;
    unlink(tmpPath.c_str());
    if (rc != 0) {
        if (addr) munmap(addr, size);
        close(fd);
        return rc;
    }
    region->fd = fd;
    region->addr = addr;
    region->size = size;
    region->posixName = posixName;
    region->path = path;
    region->created = true;
    region->kept = kept;
    Register(fd, path, kept);
    return 0;
}

} // namespace

std::string ObjectPrefix()
{
    const char* env = std::getenv("KY_OBJECT_PREFIX");
    if (env && *env) return env;
    return "ky-" + std::to_string(static_cast<unsigned long>(getuid())) + "-";
}

std::string PosixObjectName(const std::string& name)
{
    std::string clean = ObjectPrefix() + name;
    for (char& c : clean) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '.';
    }
    // NAME_MAX is 255; keep room for the temporary suffix of TryCreate.
    const size_t kMax = 180;
    if (clean.size() > kMax) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a64(clean)));
        clean = clean.substr(0, 80) + hash + clean.substr(clean.size() - 60);
    }
    return "/" + clean;
}

uint32_t WinErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case EACCES: case EPERM: return 5;
    case EBADF: return 6;
    case ENOMEM: case ENOSPC: return 8;
    case EINVAL: case ENAMETOOLONG: return 87;
    case EEXIST: return 183;
    case ETIMEDOUT: return 1460;
    default: return 31;  // a device or system call failed
    }
}

int RegionOpen(const std::string& posixName, Region* region, bool kept)
{
    const std::string folder = ObjectFolder();
    if (folder.empty()) return kRefusedObject;
    RemoveAbandonedOnce(posixName, folder);
    const std::string path = folder + posixName;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int rc = TryOpen(posixName, path, region, kept);
        if (rc != EAGAIN) return rc;
        usleep(1000);
    }
    return EAGAIN;
}

int RegionCreateOrOpen(const std::string& posixName, size_t size,
                       const std::function<void(uint8_t*)>& init, Region* region, bool kept)
{
    if (size == 0) return EINVAL;
    const std::string folder = ObjectFolder();
    if (folder.empty()) return kRefusedObject;
    RemoveAbandonedOnce(posixName, folder);
    const std::string path = folder + posixName;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int rc = TryOpen(posixName, path, region, kept);
        if (rc == 0) return 0;
        if (rc != ENOENT && rc != EAGAIN) return rc;
        rc = TryCreate(posixName, path, size, init, region, kept);
        if (rc == 0) return 0;
        if (rc != EEXIST && rc != EAGAIN) return rc;
    }
    return EAGAIN;
}

void RegionClose(Region* region)
{
    if (!region || region->fd < 0) return;
    if (region->addr) munmap(region->addr, region->size);
    // The last user removes the name; a concurrent opener that got the old
    // region sees nlink 0 after our close and creates a fresh one.
    Unregister(region->fd);
    if (!region->kept) UnlinkIfLastUser(region->fd, region->path);
    close(region->fd);
    region->fd = -1;
    region->addr = nullptr;
    region->size = 0;
}

} // namespace kyplat
