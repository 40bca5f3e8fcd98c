// sessLock and sessUnlock: the per-call lock of the session-based entry
// points, the global mutex and then the token lock of the session's slot.
#include "MiniResult.h"
#include "P11Frame.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// The session whose token the current call locked, for sessCardFate.
thread_local CK_SESSION_HANDLE t_lockedSession = 0;

// The card's answer "security status not satisfied", as the tokens report it.
bool NotAuthenticated(uint32_t code)
{
    return code == KY_ERR_SECURITY_STATUS || code == 0xE0616982u || code == 0xE060300Du;
}

bool UserState(uint32_t state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

}  // namespace

void sessCallStarts()
{
    t_lockedSession = 0;
}

uint32_t sessCardFate(uint32_t code)
{
    const CK_SESSION_HANDLE hSession = t_lockedSession;
    t_lockedSession = 0;
    if (!IsInitialised() || !Lib().globalMutex) return code;
    const CardFate fate = CardFateOf(code);
    if (fate == CardFate::None && !NotAuthenticated(code)) return code;
    GlobalLock hold;
    if (fate != CardFate::None) {
        // The card may have left: its removal ends the slot's sessions now.
        PKLib_GetSlotList_InGlobalLock(nullptr, nullptr);
        if (hSession && SessionHandleUsable(hSession)) {
            SlotRecord* slot = nullptr;
            if (PKLib_GetSlot_InGlobalLock(hSession >> 16, &slot) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
        }
        if (fate == CardFate::Unsure) return code;
        return fate == CardFate::Removed ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    }
    // Refused for want of a login the sessions think they have: a card reset
    // by another program forgot it. Asked of the card, not assumed.
    SlotRecord* slot = nullptr;
    Session* session = nullptr;
    if (!hSession || sessGetSession_InGlobalLock(hSession, &slot, &session) != CKR_OK ||
        !sessCardForgotLogin_InGlobalLock(*slot, *session, code))
        return code;
    sessBackToPublic_InGlobalLock(*slot, *session);
    return CKR_USER_NOT_LOGGED_IN;
}

void sessBackToPublic_InGlobalLock(SlotRecord& slot, const Session& session)
{
    const bool so = session.state == CKS_RW_SO_FUNCTIONS;
    KyLog(kLogWarn, __FILE__, __LINE__, "the card forgot its login: sessions back to public");
    sessSetLoginState_InGlobalLock(slot, so ? CKU_SO : CKU_USER, false);
    WipeSoPin_InGlobalLock(slot);
}

bool sessCardForgotLogin_InGlobalLock(SlotRecord& slot, const Session& session, uint32_t code)
{
    if (!NotAuthenticated(code) || !UserState(session.state) || !slot.token) return false;
    uint32_t auth = 0;
    if (slot.token->GetAuthState(&auth) != KY_OK) return false;
    const bool so = session.state == CKS_RW_SO_FUNCTIONS;
    return !(auth & (so ? KY_PIN_ID_ADMIN : KY_PIN_ID_USER));
}

CK_RV sessLock(CK_SESSION_HANDLE hSession, bool withToken, bool* mutexHeld, std::optional<CTokenHolder>* token)
{
    *mutexHeld = false;
    token->reset();
    KyMutexWait(Lib().globalMutex, KY_WAIT_INFINITE);
    *mutexHeld = true;
    if (!withToken) return CKR_OK;
    SlotRecord* slot = nullptr;
    CK_RV rv = sessGetSession_InGlobalLock(hSession, &slot, nullptr);
    if (rv == CKR_OK) {
        t_lockedSession = hSession;
        token->emplace(slot->token);
        rv = (*token)->Result();
        if (rv == CKR_OK) return CKR_OK;
        token->reset();
    }
    KyMutexRelease(Lib().globalMutex);
    *mutexHeld = false;
    return rv;
}

void sessUnlock(bool mutexHeld, std::optional<CTokenHolder>* token)
{
    token->reset();
    if (mutexHeld) KyMutexRelease(Lib().globalMutex);
}

}  // namespace p11
}  // namespace ViZevuDorera
