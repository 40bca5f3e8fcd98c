// The shared slot table: its section, its entries and their counts.
#include "P11SharedSlotTable.h"

#include "KyCommon.h"
#include "MiniResult.h"
#include "P11Frame.h"

namespace ViZevuDorera {
namespace p11 {

namespace {
// Opens the shared section, finds entries by index and lowers their counts; nothing here takes the
// section's mutex, so callers hold SharedSlotTableLock while they use an entry.
constexpr uint32_t kTableTag = 0x53544444;
}

KyResult SharedSlotTableOpen(KyShareMem** shm)
{
    char name[64];
    // Processes reach one table only by building the same name.
    KySprintf(name, sizeof name, "{B2F3B15C-BDFB-4c08-85A9-063A00610FA9}_%08x", kTableTag);
    KyResult r = KyShareMemOpen(name, kSharedSlotTableSize, shm);
    if (r != KY_OK) return KY_FAIL(r);
    uint32_t size = 0;
    if (KyShareMemGetSize(*shm, &size) != KY_OK || size < kSharedSlotTableSize) {
        KyShareMemClose(*shm);  // a section of another layout is never read past its end
        *shm = nullptr;
        return KY_FAIL(KY_ERR_BAD_DATA);
    }
    return KY_OK;
}

SharedSlotEntry* SharedSlotAt(KyShareMem* shm, uint32_t index)
{
    uint8_t* base = nullptr;
    // Index 31 starts at byte 8184 and ends at 8448, the size checked on opening.
    if (index >= kSlotCount || KyShareMemGetAddress(shm, &base) != KY_OK) return nullptr;
    return reinterpret_cast<SharedSlotEntry*>(base + index * sizeof(SharedSlotEntry));
}

void ReleaseShmDevice(SharedSlotEntry* entry)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "%s()->device(%s) reference count: %u", __func__, entry->name,
          entry->refCount);
    // The count is unsigned: lowering 0 would wrap to 4294967295 and block the entry's reuse.
    if (entry->refCount == 0) return;
    // At 0 the name stays, so a returning device gets its old slot id unless another took the
    // entry.
    if (--entry->refCount == 0)
        KyLog(kLogTrace, __FILE__, __LINE__, "%s()->device was removed fully: %s", __func__, entry->name);
}

}  // namespace p11
}  // namespace ViZevuDorera
