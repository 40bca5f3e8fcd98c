// Named mutexes, events and shared-memory sections over the platform objects.
#include "KyCommon.h"
#include "kyplat_objects.h"

#include <errno.h>

#include <cstring>
#include <new>

namespace {

// Wraps platform mutexes, events and mapped regions in opaque handles and KyShareMem records. A
// caller's name is first built into a full object name and then turned into a POSIX name, which is
// what the platform's create and open calls receive. Each section starts with a four-byte total
// size that the address and offset functions skip, and is paired with a named mutex that
// LockedCopy holds while it copies. Code that works through the raw address has to take that mutex
// itself with KyShareMemLock or KyShareMemWait. Closing a record ends its mapping and its mutex
// handle together.
enum class Kind : uint32_t { Mutex = 0x4D555458, Event = 0x45564E54 };

// What a KyHandle points at.
struct KyObject {
    // Tells which of the two pointers below is set; the other one is nullptr.
    Kind kind;
    kyplat::Mutex* mutex;
    kyplat::Event* event;
};

// Gives nullptr for a null handle and for one of the other kind, so an event passed to KyMutexWait
// ends in KYR_BAD_PARAM rather than in a call through a null mutex. The tag is read from the
// object itself, so the handle must still be open.
KyObject* AsObject(KyHandle h, Kind kind)
{
    auto* o = static_cast<KyObject*>(h);
    return (o && o->kind == kind) ? o : nullptr;
}

KyResult WinError(int err) { return kyplat::WinErrorFromErrno(err); }

// The result of a failed open; an object under our name that another user
// made, or that others may open, is logged as refused.
KyResult OpenError(const std::string& posixName, int err)
{
    // This code travels in the same int as errno values; it is logged here and then converted like
    // the rest.
    if (err == kyplat::kRefusedObject)
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s refused: not owner-only or not this user's",
              posixName.c_str());
    return WinError(err);
}

// Takes ownership of m in both outcomes: the new handle owns it, or it is deleted here when the
// allocation fails. Callers must not touch m afterwards, and *handle is written on success only.
KyResult NewMutexHandle(kyplat::Mutex* m, KyHandle* handle)
{
    auto* o = new (std::nothrow) KyObject{Kind::Mutex, m, nullptr};
    if (!o) { delete m; return KY_WIN_NOT_ENOUGH_MEMORY; }
    *handle = o;
    return KY_OK;
}

// Section name and the name of its mutex, "ShareMemoryMutext_" + name.
KyResult SectionNames(int global, const char* name, char* section, char* mutex)
{
    // Both output buffers must hold 260 bytes, because that size is passed on as a constant.
    KyResult r = KyBuildShareMemName(global, name, section, 260);
    if (r != KY_OK) return r;
    char mutexName[260];
    // For the name "cache" the mutex is built from "ShareMemoryMutext_cache". The spelling is part
    // of the shared name: a process that spelled it differently would lock another mutex for the
    // same section.
    KyStrCopy(mutexName, sizeof mutexName, "ShareMemoryMutext_");
    KyStrCat(mutexName, sizeof mutexName, name);
    return KyBuildMutexName(global, mutexName, mutex, 260);
}

// On success the record takes over the mapping and the mutex handle. On failure it releases its
// own two allocations only, and the caller still has to close the region and the mutex.
KyResult MakeRecord(kyplat::Region* region, KyHandle mutex, const char* serviceChannel,
                    KyShareMem** shm)
{
    auto* rec = static_cast<KyShareMem*>(calloc(1, sizeof(KyShareMem)));
    // The caller's Region is a local variable, so the record keeps a heap copy for KyShareMemClose
    // to close later.
    auto* mapping = new (std::nothrow) kyplat::Region(*region);
    if (!rec || !mapping) {
        // Either allocation may have succeeded alone; free and delete both accept null, so one
        // path covers each case.
        free(rec);
        delete mapping;
        return KYR_NO_MEMORY;
    }
    uint32_t total = 0;
    memcpy(&total, region->addr, sizeof total);
    rec->mapping = mapping;
    rec->mutex = mutex;
    rec->view = region->addr;
    // The total includes its own four bytes: a section created with size 100 holds 104 in the word
    // and gets userSize 100.
    rec->userSize = total - 4;
    if (serviceChannel) KyStrCopy(rec->serviceChannel, sizeof rec->serviceChannel, serviceChannel);
    *shm = rec;
    return KY_OK;
}

// The total-size word must agree with what is mapped.
bool SizeWordValid(const kyplat::Region& region)
{
    uint32_t total = 0;
    // A mapping shorter than the word cannot be read for it, so this test comes before the memcpy.
    if (region.size < 4) return false;
    memcpy(&total, region.addr, sizeof total);
    // A total below the mapped size is fine, such as 104 in a 4096-byte mapping. A larger one
    // would let the range checks in LockedCopy pass offsets beyond the mapping.
    return total >= 4 && total <= region.size;
}

// With mayCreate false a missing mutex is reported as KYR_FILE_CRT; with true it is created after
// the open has failed with ENOENT.
KyResult OpenSectionMutex(const char* mutexName, bool mayCreate, KyHandle* mutex)
{
    kyplat::Mutex* m = nullptr;
    std::string posix = kyplat::PosixObjectName(mutexName);
    int rc = kyplat::Mutex::Open(posix, &m);
    if (rc == ENOENT && mayCreate) rc = kyplat::Mutex::Create(posix, &m, nullptr);
    if (rc == ENOENT) return KYR_FILE_CRT;
    if (rc != 0) return OpenError(posix, rc);
    return NewMutexHandle(m, mutex);
}

} // namespace

void KyLogObjectFolder(void)
{
    const std::string fallback = kyplat::ObjectFolderFallback();
    if (!fallback.empty()) KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "%s", fallback.c_str());
}

// ---- Mutexes ----

KyResult KyMutexCreateEx(int global, const char* name, int* created, KyHandle* handle)
{
    if (!handle) return KYR_BAD_PARAM;
    std::string posix;
    // A null or empty name leaves posix empty, and the platform is then asked for an object
    // without a name.
    if (name && *name) {
        char full[260];
        KyResult r = KyBuildMutexName(global, name, full, sizeof full);
        if (r != KY_OK) return r;
        posix = kyplat::PosixObjectName(full);
    }
    kyplat::Mutex* m = nullptr;
    bool isNew = false;
    int rc = kyplat::Mutex::Create(posix, &m, &isNew);
    if (rc != 0) return OpenError(posix, rc);
    // created is optional here, unlike in KyEventCreate, and tells a new mutex from one that
    // already existed.
    if (created) *created = isNew ? 1 : 0;
    return NewMutexHandle(m, handle);
}

KyResult KyMutexCreate(const char* name, KyHandle* handle)
{
    return KyMutexCreateEx(0, name, nullptr, handle);
}

KyResult KyMutexOpen(int global, const char* name, KyHandle* handle)
{
    if (!name || !*name || !handle) return KYR_BAD_PARAM;
    char full[260];
    KyResult r = KyBuildMutexName(global, name, full, sizeof full);
    if (r != KY_OK) return r;
    kyplat::Mutex* m = nullptr;
    std::string posix = kyplat::PosixObjectName(full);
    int rc = kyplat::Mutex::Open(posix, &m);
    // A mutex that does not exist gets the library's own code, so callers can tell it from the
    // converted platform errors below.
    if (rc == ENOENT) return KYR_FILE_CRT;
    if (rc != 0) return OpenError(posix, rc);
    return NewMutexHandle(m, handle);
}

KyResult KyMutexWait(KyHandle handle, uint32_t ms)
{
    KyObject* o = AsObject(handle, Kind::Mutex);
    if (!o) return KYR_BAD_PARAM;
    // A free mutex is taken at once; before waiting for a held one, the
    // call's held log records go into the ring, so a call that hangs here
    // leaves its trace.
    kyplat::WaitResult got = o->mutex->Wait(0);
    // With ms 0 the first answer is final, so a mere probe neither flushes the log nor waits.
    if (got == kyplat::kWaitTimeout && ms != 0) {
        KyLogCallFlush();
        got = o->mutex->Wait(ms);
    }
    switch (got) {
    case kyplat::kWaitObject0:
    case kyplat::kWaitAbandoned: return KY_OK;  // an abandoned mutex is ours now
    case kyplat::kWaitTimeout: return KYR_TIMEOUT;
    default: return KYR_WAIT_FAILED;
    }
}

KyResult KyMutexRelease(KyHandle handle)
{
    KyObject* o = AsObject(handle, Kind::Mutex);
    if (!o) return KYR_BAD_PARAM;
    int rc = o->mutex->Release();
    // Releasing a mutex the caller does not own has its own code, apart from other release
    // failures.
    if (rc == EPERM) return KY_WIN_NOT_OWNER;
    return rc == 0 ? KY_OK : WinError(rc);
}

// Closes a handle of either kind. One of the two pointers is null and deleting it does nothing, so
// no branch on the kind is needed. The handle must not be used afterwards.
KyResult KyHandleClose(KyHandle handle)
{
    auto* o = static_cast<KyObject*>(handle);
    if (!o) return KYR_BAD_PARAM;
    if (o->kind != Kind::Mutex && o->kind != Kind::Event) return KY_WIN_INVALID_HANDLE;
    delete o->mutex;
    delete o->event;
    o->kind = Kind(0);
    delete o;
    return KY_OK;
}

// ---- Events ----

KyResult KyEventCreate(int global, const char* name, int* created, KyHandle* handle)
{
    if (!created || !handle) return KYR_BAD_PARAM;
    std::string posix;
    if (name && *name) {
        char full[256];
        KyResult r = KyBuildEventName(global, name, full, sizeof full);
        if (r != KY_OK) return r;
        posix = kyplat::PosixObjectName(full);
    }
    kyplat::Event* e = nullptr;
    bool isNew = false;
    int rc = kyplat::Event::Create(posix, &e, &isNew);
    if (rc != 0) return OpenError(posix, rc);
    auto* o = new (std::nothrow) KyObject{Kind::Event, nullptr, e};
    // No handle owns the event yet, so it is deleted here. Both outputs are written only after
    // this last step that can fail.
    if (!o) { delete e; return KY_WIN_NOT_ENOUGH_MEMORY; }
    *created = isNew ? 1 : 0;
    *handle = o;
    return KY_OK;
}

// A bad handle gives KY_WIN_INVALID_HANDLE in the event functions, where the mutex functions give
// KYR_BAD_PARAM.
KyResult KyEventWait(KyHandle handle, uint32_t ms)
{
    KyObject* o = AsObject(handle, Kind::Event);
    if (!o) return KY_WIN_INVALID_HANDLE;
    if (ms != 0) KyLogCallFlush();  // a call that hangs on the event leaves its trace
    switch (o->event->Wait(ms)) {
    case kyplat::kWaitObject0: return KY_OK;
    case kyplat::kWaitTimeout: return KYR_TIMEOUT;
    default: return KY_WIN_INVALID_HANDLE;
    }
}

KyResult KyEventSet(KyHandle handle)
{
    KyObject* o = AsObject(handle, Kind::Event);
    return o ? WinError(o->event->Set()) : KY_WIN_INVALID_HANDLE;
}

KyResult KyEventReset(KyHandle handle)
{
    KyObject* o = AsObject(handle, Kind::Event);
    return o ? WinError(o->event->Reset()) : KY_WIN_INVALID_HANDLE;
}

KyResult KyEventClose(KyHandle handle)
{
    // KyHandleClose takes both kinds, so the check here is what keeps a mutex handle from being
    // closed as an event.
    if (!AsObject(handle, Kind::Event)) return KY_WIN_INVALID_HANDLE;
    return KyHandleClose(handle);
}

// ---- Shared memory ----

KyResult KyShareMemOpen(const char* name, uint32_t size, KyShareMem** shm)
{
    return KyShareMemOpenEx(nullptr, 0, name, size, shm);
}

namespace {

// Opens the section or creates it when size is not 0, then checks its size word, opens its mutex
// and builds the record. The size of a section that already exists is not compared with the
// argument; KyShareMemGetSize tells the real one.
KyResult OpenSection(const char* serviceChannel, int global, const char* name, uint32_t size, bool kept,
                     KyShareMem** shm)
{
    if (!name || !*name || !shm) return KYR_BAD_PARAM;
    char section[260], mutexName[260];
    KyResult r = SectionNames(global, name, section, mutexName);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    std::string posix = kyplat::PosixObjectName(section);
    kyplat::Region region;
    int rc = kyplat::RegionOpen(posix, &region, kept);
    if (rc == ENOENT) {
        if (size == 0) return WinError(rc);  // open only: nothing is created
        // Keeps the sum below from wrapping: 0xFFFFFFFB is the largest size accepted and gives a
        // total of 0xFFFFFFFF.
        if (size > 0xFFFFFFFFu - 4) return KYR_BAD_PARAM;
        uint32_t total = size + 4;
        // Sections are created zeroed; the size word is written before any
        // other process can open the section.
        rc = kyplat::RegionCreateOrOpen(posix, total, [total](uint8_t* p) {
            memcpy(p, &total, sizeof total);
        }, &region, kept);
    }
    if (rc != 0) return OpenError(posix, rc);
    // Runs whichever call supplied the region, since an opened section carries a word that another
    // process wrote.
    if (!SizeWordValid(region)) {
        kyplat::RegionClose(&region);
        return KYR_BAD_DATA;
    }
    KyHandle mutex = nullptr;
    r = OpenSectionMutex(mutexName, true, &mutex);
    if (r == KY_OK) r = MakeRecord(&region, mutex, serviceChannel, shm);
    if (r != KY_OK) {
        // mutex is still null when opening it failed. When MakeRecord failed, both the mutex and
        // the region still belong to this function.
        if (mutex) KyHandleClose(mutex);
        kyplat::RegionClose(&region);
    }
    return r;
}

} // namespace

KyResult KyShareMemOpenEx(const char* serviceChannel, int global, const char* name,
                          uint32_t size, KyShareMem** shm)
{
    return OpenSection(serviceChannel, global, name, size, false, shm);
}

KyResult KyShareMemOpenKept(const char* name, uint32_t size, KyShareMem** shm)
{
    return OpenSection(nullptr, 0, name, size, true, shm);
}

KyResult KyShareMemOpenExisting(int global, const char* name, KyShareMem** shm)
{
    if (!name || !*name || !shm) return KYR_BAD_PARAM;
    char section[260], mutexName[260];
    KyResult r = SectionNames(global, name, section, mutexName);
    if (r != KY_OK) return r;
    kyplat::Region region;
    std::string posix = kyplat::PosixObjectName(section);
    int rc = kyplat::RegionOpen(posix, &region);
    if (rc != 0) return OpenError(posix, rc);
    if (!SizeWordValid(region)) {
        kyplat::RegionClose(&region);
        return KYR_BAD_DATA;
    }
    KyHandle mutex = nullptr;
    // Passes false, so a section whose mutex is missing is refused instead of being given a new
    // one.
    r = OpenSectionMutex(mutexName, false, &mutex);
    if (r == KY_OK) r = MakeRecord(&region, mutex, nullptr, shm);
    if (r != KY_OK) {
        if (mutex) KyHandleClose(mutex);
        kyplat::RegionClose(&region);
    }
    return r;
}

// Addresses from KyShareMemGetAddress and the descriptor from KyShareMemGetFile end with this
// call, as does the record itself.
KyResult KyShareMemClose(KyShareMem* shm)
{
    if (!shm || !shm->mapping) return KYR_BAD_PARAM;
    auto* region = static_cast<kyplat::Region*>(shm->mapping);
    kyplat::RegionClose(region);
    delete region;
    if (shm->mutex) KyHandleClose(shm->mutex);
    memset(shm, 0, sizeof *shm);
    free(shm);
    return KY_OK;
}

KyResult KyShareMemGetAddress(KyShareMem* shm, uint8_t** addr)
{
    if (!shm || !shm->view || !addr) return KYR_BAD_PARAM;
    *addr = shm->view + 4;
    return KY_OK;
}

KyResult KyShareMemGetSize(KyShareMem* shm, uint32_t* size)
{
    if (!shm || !shm->view || !size) return KYR_BAD_PARAM;
    *size = shm->userSize;
    return KY_OK;
}

KyResult KyShareMemGetFile(KyShareMem* shm, int* fd, uint32_t* userOffset)
{
    if (!shm || !shm->mapping || !fd || !userOffset) return KYR_BAD_PARAM;
    const auto* region = static_cast<const kyplat::Region*>(shm->mapping);
    if (region->fd < 0) return KYR_BAD_PARAM;
    *fd = region->fd;
    *userOffset = 4;  // after the total-size word
    return KY_OK;
}

KyResult KyShareMemLock(KyShareMem* shm)
{
    return shm ? KyMutexWait(shm->mutex, KY_WAIT_INFINITE) : KYR_BAD_PARAM;
}

KyResult KyShareMemWait(KyShareMem* shm, uint32_t ms)
{
    return shm ? KyMutexWait(shm->mutex, ms) : KYR_BAD_PARAM;
}

KyResult KyShareMemUnlock(KyShareMem* shm)
{
    return shm ? KyMutexRelease(shm->mutex) : KYR_BAD_PARAM;
}

namespace {

// Checks the range, written as len > size - offset so it cannot wrap, then
// copies under the section's mutex. toSection picks the direction.
KyResult LockedCopy(KyShareMem* shm, uint32_t offset, void* buf, uint32_t len, bool toSection)
{
    if (!shm || !shm->view) return KYR_BAD_PARAM;
    // An offset equal to userSize is refused even for len 0. With userSize 100, offset 99 is the
    // last one accepted, and len 0 there succeeds without a buffer or the mutex.
    if (offset >= shm->userSize) return KYR_SHM_OFFSET;
    if (len == 0) return KY_OK;
    if (!buf) return KYR_BAD_PARAM;
    // With userSize 100 and offset 90, len 10 passes and len 11 is refused; the offset check above
    // keeps the subtraction from going below zero.
    if (len > shm->userSize - offset) return KYR_SHM_RANGE;
    KyResult r = KyMutexWait(shm->mutex, KY_WAIT_INFINITE);
    if (r != KY_OK) return r;
    uint8_t* area = shm->view + 4 + offset;
    if (toSection)
        memcpy(area, buf, len);
    else
        memcpy(buf, area, len);
    KyMutexRelease(shm->mutex);
    return r;
}

} // namespace

KyResult KyShareMemRead(KyShareMem* shm, uint32_t offset, void* buf, uint32_t len)
{
    return LockedCopy(shm, offset, buf, len, false);
}

KyResult KyShareMemWrite(KyShareMem* shm, uint32_t offset, const void* buf, uint32_t len)
{
    // The cast only fits the shared signature: with toSection true, LockedCopy reads buf and does
    // not write it.
    return LockedCopy(shm, offset, const_cast<void*>(buf), len, true);
}
