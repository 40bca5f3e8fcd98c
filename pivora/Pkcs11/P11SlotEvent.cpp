// C_WaitForSlotEvent: each pass re-enumerates and takes the first pending
// event under the global mutex; between passes it sleeps holding nothing.
#include "P11Frame.h"

using namespace ViZevuDorera::p11;

namespace {

constexpr uint32_t kPassPauseMs = 500;

// The first slot, in table order, with a pending event, which is cleared; 0 when none.
CK_SLOT_ID TakePendingEvent()
{
    GlobalLock hold;
    PKLib_GetSlotList_InGlobalLock(nullptr, nullptr);
    for (SlotRecord& slot : Lib().slots) {
        if (slot.pendingEvent == 0) continue;
        slot.pendingEvent = 0;
        return slot.slotId;
    }
    return 0;
}

CK_RV waitSlotEvent(bool block, CK_SLOT_ID* slot)
{
    Library& lib = Lib();
    lib.waiterState.store(1);
    ++lib.waiters;
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    while (IsInitialised()) {
        const CK_SLOT_ID id = TakePendingEvent();
        if (id != 0) {
            *slot = id;
            rv = CKR_OK;
            break;
        }
        if (!block) {
            rv = CKR_NO_EVENT;
            break;
        }
        KyOsSleep(kPassPauseMs);
    }
    lib.waiterState.store(2);
    --lib.waiters;  // last: C_Finalize tears down once no waiter is inside
    return rv;
}

}  // namespace

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    return P11Call("C_WaitForSlotEvent", {{"flags", flags}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (!pSlot) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        return waitSlotEvent((flags & CKF_DONT_BLOCK) == 0, pSlot);
    });
}
