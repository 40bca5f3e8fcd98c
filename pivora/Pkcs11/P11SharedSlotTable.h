// The table of device names in shared memory that gives every device the
// same slot id in every process of the user: 32 entries of 264 bytes, entry
// i naming the device last bound to slot i + 1. Changes are serialised
// between processes with the section's named mutex.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyShareMem.h"

namespace ViZevuDorera {
namespace p11 {

#pragma pack(push, 1)
struct SharedSlotEntry {
    char name[260];     // PC/SC reader name, NUL-terminated; all zero = never used
    uint32_t refCount;  // little-endian: processes whose slot holds that device
};
#pragma pack(pop)
static_assert(sizeof(SharedSlotEntry) == 264, "SharedSlotEntry layout");
static_assert(offsetof(SharedSlotEntry, name) == 0, "SharedSlotEntry layout");
static_assert(offsetof(SharedSlotEntry, refCount) == 260, "SharedSlotEntry layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "refCount is stored in host order");

constexpr uint32_t kSharedSlotTableSize = 32 * sizeof(SharedSlotEntry);
static_assert(kSharedSlotTableSize == 8448, "SharedSlotTable layout");

// Opens the section (created zeroed by the first process).
KyResult SharedSlotTableOpen(KyShareMem** shm);
// Entry i of the open table.
SharedSlotEntry* SharedSlotAt(KyShareMem* shm, uint32_t index);
// Lowers an entry's refCount; the name stays.
void ReleaseShmDevice(SharedSlotEntry* entry);

// The section mutex for a scope; innermost of the provider's locks.
class SharedSlotTableLock {
public:
    explicit SharedSlotTableLock(KyShareMem* shm) : shm_(shm) { KyShareMemLock(shm_); }
    ~SharedSlotTableLock() { KyShareMemUnlock(shm_); }
    SharedSlotTableLock(const SharedSlotTableLock&) = delete;
    SharedSlotTableLock& operator=(const SharedSlotTableLock&) = delete;

private:
    KyShareMem* shm_;
};

}  // namespace p11
}  // namespace ViZevuDorera
