// Named kernel objects on POSIX: shared regions, mutexes and manual-reset
// events that live in shared-memory files, owner-only (0600), under one
// per-user name prefix, in a folder no other user can add names to. A region exists while some process has it open: the last one to
// close it removes the name, as with Windows objects; a normal exit counts as
// closing what is still open. A kept region is the exception: its name
// outlives its last user, so what it holds reaches the next process. An existing object that is not owner-only or not
// the caller's user's is refused (kRefusedObject) and never used.
#pragma once
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <functional>
#include <string>

namespace kyplat {

// "ky-<uid>-" unless KY_OBJECT_PREFIX overrides it.
std::string ObjectPrefix();
// Maps a Windows-style object name ("NAMESPACE_...\Mutex{x}") to a POSIX
// object name ("/<prefix>...").
std::string PosixObjectName(const std::string& name);
// The folder this process's objects under the current prefix live in, chosen
// at its first use: /dev/shm/<prefix>objects, a folder of our own (mode 0700,
// not a link); when another user took that name, <home>/.<prefix>objects-<host>,
// the same kind of folder in the user's home (which must be the user's own and
// closed to others' writes), where every process of the user meets; failing
// both, a folder of this process alone. Empty when none can be made.
std::string ObjectFolder();
std::string ObjectFolder(const std::string& prefix);
// Why the folder under the current prefix is not the one in /dev/shm, and
// where the objects are instead, for the log; empty when it is.
std::string ObjectFolderFallback();
// Removes the folder of this process alone, if one was made and is empty.
void RemovePrivateFolder();
// The file of a POSIX object name in that folder; empty without a folder.
std::string ObjectPath(const std::string& posixName);
// Windows error code for an errno value (2, 5, 8, 87, 183, ...).
uint32_t WinErrorFromErrno(int err);

// The open of an object refused because another user owns it or its mode lets
// group or others in (access denied, as a foreign object would be on Windows).
constexpr int kRefusedObject = EACCES;

struct Region {
    int fd = -1;
    uint8_t* addr = nullptr;
    size_t size = 0;
    std::string posixName;
    std::string path;  // its file, fixed when opened
    bool created = false;
    bool kept = false;
};

// A kept region carries the owner's execute bit (mode 0700), which no region
// otherwise has: neither its last closer nor the removal of abandoned objects
// takes its name away. Once kept, a region stays kept whoever opens it.

// Opens an existing region; 0 or an errno value (ENOENT when absent).
int RegionOpen(const std::string& posixName, Region* region, bool kept = false);
// Opens the region or creates it with `size` bytes; `init` fills a new region
// before any other process can see it, so no opener maps a half-made region.
int RegionCreateOrOpen(const std::string& posixName, size_t size,
                       const std::function<void(uint8_t*)>& init, Region* region, bool kept = false);
void RegionClose(Region* region);

// Wait outcomes, with the values of the Windows wait functions.
enum WaitResult : uint32_t {
    kWaitObject0 = 0,
    kWaitAbandoned = 0x80,
    kWaitTimeout = 258,
    kWaitFailed = 0xFFFFFFFF,
};
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A recursive, robust mutex: named (shared between processes) or unnamed.
class Mutex {
public:
    // name empty: an unnamed, process-local mutex. Returns 0 or an errno value.
    static int Create(const std::string& posixName, Mutex** out, bool* created);
    static int Open(const std::string& posixName, Mutex** out);
    ~Mutex();
    WaitResult Wait(uint32_t ms);
    int Release();  // 0, or EPERM when the caller does not own it
private:
    Mutex() = default;
    Region region_;
    void* local_ = nullptr;  // pthread_mutex_t for an unnamed mutex
    void* shared_ = nullptr; // pthread_mutex_t inside the region
};

// A manual-reset event, initially not signalled.
class Event {
public:
    static int Create(const std::string& posixName, Event** out, bool* created);
    ~Event();
    WaitResult Wait(uint32_t ms);
    int Set();
    int Reset();
private:
    Event() = default;
    Region region_;
    void* local_ = nullptr;
    struct State* state_ = nullptr;
};

} // namespace kyplat
