// The 32 slot records: the slot layer's start and stop, the binding of
// devices to slots through the token manager's device-event callback, the
// slot lookup and list, C_GetSlotList and C_GetSlotInfo.
#include <string.h>

#include "MiniResult.h"
#include "P11Frame.h"
#include "P11SharedSlotTable.h"
#include "KyMiniApi/xMiniApi.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

constexpr uint32_t kErrNoSlotLeft = 0xE0600011u;

// Clears a record's binding and login state; its session list stays.
void ClearSlot_InGlobalLock(SlotRecord& slot)
{
    WipeSoPin_InGlobalLock(slot);
    if (slot.token) slot.token->Release();
    slot.token = nullptr;
    slot.slotId = 0;
    slot.loginUserType = CKU_SO;
    slot.pendingEvent = 0;
}

bool NameIs(const SharedSlotEntry* entry, const char* name)
{
    return KyStrCmp(entry->name, name) == 0;
}

// The first entry, in table order, for which pick holds and whose slot in
// this process holds no token; kSlotCount when none.
template <typename Pick>
uint32_t FindFreeEntry_InTableLock(KyShareMem* shm, Pick pick)
{
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (!Lib().slots[i].token && pick(SharedSlotAt(shm, i))) return i;
    return kSlotCount;
}

uint32_t DeviceRemoved_InGlobalLock(const char* name)
{
    Library& lib = Lib();
    SharedSlotTableLock table(lib.sharedTable);
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        SlotRecord& slot = lib.slots[i];
        SharedSlotEntry* entry = SharedSlotAt(lib.sharedTable, i);
        if (!slot.token || !NameIs(entry, name)) continue;
        KyLog(kLogTrace, __FILE__, __LINE__, "Remove index: %u", i);
        KyLog(kLogTrace, __FILE__, __LINE__, "Remove slot: %u", slot.slotId);
        // The slot's sessions end with their device, so that a card bound
        // later never inherits a logged-in session.
        sessRemoveAllSessions_InGlobalLock(slot);
        WipeSoPin_InGlobalLock(slot);
        slot.token->Release();
        slot.token = nullptr;
        ReleaseShmDevice(entry);
        slot.pendingEvent = KY_DEVICE_REMOVED;
        break;
    }
    return 0;
}

// Binds the token to a slot; true when the slot keeps its reference.
uint32_t DeviceArrived_InGlobalLock(IMiniToken* token, const char* name, bool* kept)
{
    Library& lib = Lib();
    KyShareMem* shm = lib.sharedTable;
    SharedSlotTableLock table(shm);
    uint32_t i = kSlotCount;
    for (uint32_t k = 0; k < kSlotCount && i == kSlotCount; ++k)
        if (NameIs(SharedSlotAt(shm, k), name)) i = k;
    if (i < kSlotCount && lib.slots[i].token) {
        KyLog(kLogWarn, __FILE__, __LINE__, "%s()->device already exist: %s", "DeviceEventRoutine", name);
        return KY_ERR_ALREADY_EXISTS;
    }
    if (i == kSlotCount) i = FindFreeEntry_InTableLock(shm, [](const SharedSlotEntry* e) { return e->name[0] == '\0'; });
    if (i == kSlotCount) i = FindFreeEntry_InTableLock(shm, [](const SharedSlotEntry* e) { return e->refCount == 0; });
    if (i == kSlotCount) {
        KyLog(kLogWarn, __FILE__, __LINE__, "%s()->no enough space to store the device: %s", "DeviceEventRoutine",
              name);
        return kErrNoSlotLeft;
    }
    KyLog(kLogTrace, __FILE__, __LINE__, "Use free index: %u", i);
    SlotRecord& slot = lib.slots[i];
    ClearSlot_InGlobalLock(slot);
    slot.token = token;
    slot.slotId = i + 1;
    slot.pendingEvent = KY_DEVICE_ARRIVED;
    SharedSlotEntry* entry = SharedSlotAt(shm, i);
    KyStrCopy(entry->name, sizeof entry->name, name);
    ++entry->refCount;
    *kept = true;
    return 0;
}

}  // namespace

namespace ViZevuDorera {
namespace p11 {

// Runs inside IMiniApi::DetectChange, so inside whichever provider call
// re-enumerated; the global mutex is recursive.
uint32_t DeviceEventRoutine(IMiniToken* token, uint32_t event)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "++++++%s : start(hard)", __func__);
    LogArg("hDev", reinterpret_cast<unsigned long>(token));
    LogArg("u4EventType", event);
    if (!token) return KY_ERR_PARAM;
    const char* name = token->GetDeviceName();
    if (!name) name = "";
    KyLog(kLogTrace, __FILE__, __LINE__, "...........%s: %s", "name", name);
    uint32_t result = 0;
    bool kept = false;
    if (Lib().globalMutex && Lib().sharedTable) {
        GlobalLock hold;
        if (event == KY_DEVICE_REMOVED) result = DeviceRemoved_InGlobalLock(name);
        else if (event == KY_DEVICE_ARRIVED) result = DeviceArrived_InGlobalLock(token, name, &kept);
    }
    if (!kept) token->Release();
    return result;
}

CK_RV PKLib_Initialize()
{
    Library& lib = Lib();
    if (lib.slotLayerOpen) return CKR_OK;
    KyResult r = SharedSlotTableOpen(&lib.sharedTable);
    if (r != KY_OK) return r;
    for (SlotRecord& slot : lib.slots) {
        sessRemoveAllSessions_InGlobalLock(slot);
        ClearSlot_InGlobalLock(slot);
    }
    r = CxMiniApi::Instance(true).Initialize(DeviceEventRoutine);
    if (r != KY_OK) {
        KyShareMemClose(lib.sharedTable);
        lib.sharedTable = nullptr;
        return r;
    }
    lib.slotLayerOpen = true;
    return CKR_OK;
}

// Frees every record and gives back this process's counts in the table.
void PKLib_Finalize()
{
    Library& lib = Lib();
    if (!lib.slotLayerOpen) return;
    {
        SharedSlotTableLock table(lib.sharedTable);
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            SlotRecord& slot = lib.slots[i];
            if (slot.token) ReleaseShmDevice(SharedSlotAt(lib.sharedTable, i));
            sessRemoveAllSessions_InGlobalLock(slot);
            ClearSlot_InGlobalLock(slot);
        }
    }
    KyShareMemClose(lib.sharedTable);
    lib.sharedTable = nullptr;
    CxMiniApi::Instance(true).Final();
    lib.slotLayerOpen = false;
}

CK_RV PKLib_GetSlot_InGlobalLock(CK_SLOT_ID slotId, SlotRecord** out)
{
    if (slotId == 0) return CKR_SLOT_ID_INVALID;
    for (SlotRecord& slot : Lib().slots) {
        if (slot.slotId != slotId) continue;
        if (!slot.token) return CKR_DEVICE_REMOVED;
        *out = &slot;
        return CKR_OK;
    }
    return CKR_SLOT_ID_INVALID;
}

// Re-enumerates (arrivals and removals reach DeviceEventRoutine meanwhile),
// then lists the slots that hold a token; count null only re-enumerates.
CK_RV PKLib_GetSlotList_InGlobalLock(CK_SLOT_ID* list, uint32_t* count)
{
    if (IMiniApi* api = CxMiniApi::Instance(true).MiniApi()) {
        api->DetectChange();
        api->Release();
    }
    if (!count) return CKR_OK;
    uint32_t found = 0;
    CK_SLOT_ID ids[kSlotCount];
    for (const SlotRecord& slot : Lib().slots)
        if (slot.token) ids[found++] = slot.slotId;
    if (list && *count < found) {
        *count = found;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list) memcpy(list, ids, found * sizeof ids[0]);
    *count = found;
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return P11Call("C_GetSlotList", {{"tokenPresent", tokenPresent}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        if (!pulCount) return Refuse("Argument invalid", CKR_ARGUMENTS_BAD);
        CK_SLOT_ID ids[kSlotCount];
        uint32_t count = kSlotCount;
        CK_RV rv = PKLib_GetSlotList_InGlobalLock(ids, &count);
        if (rv != CKR_OK) return rv;
        KyLog(kLogTrace, __FILE__, __LINE__, "C_GetSlotList:ulCount=%d", int(count));
        // Every listed slot holds a token, whatever tokenPresent asks.
        const CK_ULONG room = *pulCount;
        *pulCount = count;
        if (pSlotList && room < count) return CKR_BUFFER_TOO_SMALL;
        if (pSlotList) memcpy(pSlotList, ids, count * sizeof ids[0]);
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return P11Call("C_GetSlotInfo", {{"slotID", slotID}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        if (!pInfo) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (slotID == 0 || slotID > kSlotCount) return Refuse("Slot id invalid", CKR_SLOT_ID_INVALID);
        PKLib_GetSlotList_InGlobalLock(nullptr, nullptr);
        // A slot that never held a device is no slot yet, as for C_GetTokenInfo;
        // one whose device left stays a slot without a token.
        SlotRecord* slot = nullptr;
        const CK_RV found = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (found == CKR_SLOT_ID_INVALID) return Refuse("Slot id invalid", CKR_SLOT_ID_INVALID);
        const bool present = found == CKR_OK;
        const CustCommonConfig& config = CommonConfig();
        memset(pInfo, 0, sizeof *pInfo);
        PadText(pInfo->slotDescription, sizeof pInfo->slotDescription, config.slotDescription);
        PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, config.manufacturer);
        pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
        pInfo->hardwareVersion = {0, 0};
        pInfo->firmwareVersion = {0, 0};
        return CKR_OK;
    });
}

}  // extern "C"
