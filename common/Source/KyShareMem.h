// Named mutexes, events and shared-memory sections. Names follow the object
// naming rule (prefix + kind + caller's name); objects are owner-only.
#pragma once
#include <stdint.h>
#include "KyResult.h"

typedef void* KyHandle;

#define KY_NAMESPACE_GUID "D1F14A9F-D7A0-4a22-9EE9-19DC2078C280"
#define KY_NAMESPACE_NAME "NAMESPACE_" KY_NAMESPACE_GUID
#define KY_BOUNDARY_NAME  "BOUNDARY_" KY_NAMESPACE_GUID
#define KY_KIND_SHARE_MEMORY "\\SHARE_MEMORY_" KY_NAMESPACE_GUID
#define KY_KIND_EVENT "\\Event"
#define KY_KIND_MUTEX "\\Mutex"
#define KY_WAIT_INFINITE 0xFFFFFFFFu

KyResult KyBuildShareMemName(int global, const char* name, char* out, uint32_t size);
KyResult KyBuildEventName(int global, const char* name, char* out, uint32_t size);
KyResult KyBuildMutexName(int global, const char* name, char* out, uint32_t size);

// Private-namespace block: one reference per library start.
KyResult KyNamespaceAcquire(void);
void KyNamespaceRelease(void);
// Logs where the objects are when they are not in the shared folder of
// /dev/shm (another user took its name): no process falls back silently.
void KyLogObjectFolder(void);

KyResult KyMutexCreateEx(int global, const char* name, int* created, KyHandle* handle);
KyResult KyMutexCreate(const char* name, KyHandle* handle);
KyResult KyMutexOpen(int global, const char* name, KyHandle* handle);
KyResult KyMutexWait(KyHandle handle, uint32_t ms);
KyResult KyMutexRelease(KyHandle handle);
KyResult KyHandleClose(KyHandle handle);

KyResult KyEventCreate(int global, const char* name, int* created, KyHandle* handle);
KyResult KyEventWait(KyHandle handle, uint32_t ms);
KyResult KyEventSet(KyHandle handle);
KyResult KyEventReset(KyHandle handle);
KyResult KyEventClose(KyHandle handle);

typedef struct KyShareMem {
    KyHandle mapping;
    KyHandle mutex;
    uint8_t* view;            // first uint32_t: total size of the section
    uint32_t userSize;        // total - 4
    uint32_t serviceHandle[2];
    char serviceChannel[260];
} KyShareMem;

KyResult KyShareMemOpen(const char* name, uint32_t size, KyShareMem** shm);
KyResult KyShareMemOpenEx(const char* serviceChannel, int global, const char* name,
                          uint32_t size, KyShareMem** shm);
KyResult KyShareMemOpenExisting(int global, const char* name, KyShareMem** shm);
// As KyShareMemOpen, for a section whose content outlives its last user (a
// cache the next process picks up): its name stays until a process removes it
// by hand, so it must hold nothing a later process of the user may not see.
KyResult KyShareMemOpenKept(const char* name, uint32_t size, KyShareMem** shm);
KyResult KyShareMemClose(KyShareMem* shm);
KyResult KyShareMemGetAddress(KyShareMem* shm, uint8_t** addr);
KyResult KyShareMemGetSize(KyShareMem* shm, uint32_t* size);
// The section's object as an open file (valid while the section is open) and
// the file offset of the user area, for writing it with pwrite.
KyResult KyShareMemGetFile(KyShareMem* shm, int* fd, uint32_t* userOffset);
KyResult KyShareMemLock(KyShareMem* shm);
KyResult KyShareMemWait(KyShareMem* shm, uint32_t ms);
KyResult KyShareMemUnlock(KyShareMem* shm);
KyResult KyShareMemRead(KyShareMem* shm, uint32_t offset, void* buf, uint32_t len);
KyResult KyShareMemWrite(KyShareMem* shm, uint32_t offset, const void* buf, uint32_t len);
