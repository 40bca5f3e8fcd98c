// sessLock and sessUnlock: the per-call lock of the session-based entry
// points, the global mutex and then the token lock of the session's slot.
#include "P11Frame.h"

namespace ViZevuDorera {
namespace p11 {

CK_RV sessLock(CK_SESSION_HANDLE hSession, bool withToken, bool* mutexHeld, IMiniToken** lockedToken)
{
    *mutexHeld = false;
    *lockedToken = nullptr;
    KyMutexWait(Lib().globalMutex, KY_WAIT_INFINITE);
    *mutexHeld = true;
    if (!withToken) return CKR_OK;
    SlotRecord* slot = nullptr;
    CK_RV rv = sessGetSession_InLock(hSession, &slot, nullptr);
    if (rv == CKR_OK) {
        bool locked = false;
        rv = slot->token->Lock(&locked, KY_WAIT_INFINITE);
        if (rv == CKR_OK) {
            slot->token->AddRef();
            *lockedToken = slot->token;
            return CKR_OK;
        }
    }
    KyMutexRelease(Lib().globalMutex);
    *mutexHeld = false;
    return rv;
}

CK_RV sessUnlock(bool mutexHeld, IMiniToken* lockedToken)
{
    CK_RV rv = CKR_OK;
    if (lockedToken) {
        rv = lockedToken->Unlock(true);
        lockedToken->Release();
    }
    if (!mutexHeld) return rv;
    KyMutexRelease(Lib().globalMutex);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
