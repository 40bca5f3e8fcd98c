// Sessions: handles (slot id << 16 | index), the per-slot sorted list, the
// login states of a slot's sessions, and C_OpenSession, C_CloseSession,
// C_CloseAllSessions and C_GetSessionInfo.
#include "P11Frame.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

// Keeps each slot's open sessions in a map keyed by the 32-bit handle, and works out from them who
// is logged in. The login lives in the state of the sessions, not in a flag of the slot: a new
// session takes it over from those already open, and a login or logout rewrites them all.
// Functions ending in _InGlobalLock expect the caller to hold the global mutex, which the C_ entry
// points take first. The map owns the sessions, so a Session pointer is good only while the mutex
// is held and the entry remains.
constexpr uint32_t kIndexLimit = 0xFFFF;  // indexes run from 1 to 0xFFFE

uint32_t IndexOf(CK_SESSION_HANDLE hSession)
{
    // The low 16 bits are the index and the bits above them the slot id: handle 0x00020005 is
    // index 5 of slot 2.
    return uint32_t(hSession & 0xFFFF);
}

// The slot record that carries this id, with or without a token.
SlotRecord* SlotById_InGlobalLock(CK_SLOT_ID slotId)
{
    // Handles below 0x10000 have a slot part of 0 and end here, before the search could match a
    // record whose id is 0.
    if (slotId == 0) return nullptr;
    for (SlotRecord& slot : Lib().slots)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

// The slot's next index not in use; indexes are given out in turn and
// wrap after the last, so a closed index comes back only then.
CK_RV sessNewIndex_InGlobalLock(SlotRecord& slot, uint32_t* index)
{
    // The loop makes 0xFFFE attempts, one for each possible index, so CKR_SESSION_COUNT means that
    // all of them are in use.
    for (uint32_t tried = 1; tried < kIndexLimit; ++tried) {
        uint32_t candidate = slot.nextIndex;
        // After 0xFFFE is given out, nextIndex is 0xFFFF and the next search starts again at 1.
        // Index 0 must not be used, because SessionHandleUsable rejects it.
        if (candidate == 0 || candidate >= kIndexLimit) candidate = 1;
        slot.nextIndex = candidate + 1;
        if (slot.sessions.count(uint32_t(slot.slotId) << 16 | candidate)) continue;
        *index = candidate;
        return CKR_OK;
    }
    return CKR_SESSION_COUNT;
}

// A session opened after a login starts logged in, as the login covers the whole slot. With no
// other session open it starts public. The SO state has no read-only form, so the caller must turn
// away read-only requests first.
uint32_t InitialState_InGlobalLock(const SlotRecord& slot, bool rw)
{
    bool user = false, so = false;
    sessGetLoginState_InGlobalLock(slot, &user, &so);
    if (user) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    if (so) return CKS_RW_SO_FUNCTIONS;
    return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

bool AnySessionIn_InGlobalLock(const SlotRecord& slot, uint32_t state)
{
    for (const auto& entry : slot.sessions)
        if (entry.second->state == state) return true;
    return false;
}

CK_RV OpenSession_InGlobalLock(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                         CK_SESSION_HANDLE_PTR phSession)
{
    CK_SLOT_ID ids[kSlotCount];
    uint32_t count = kSlotCount;
    // Called to bring the slot records up to date before the lookup, so that a card inserted or
    // removed since the last call is noticed.
    if (PKLib_GetSlotList_InGlobalLock(ids, &count) != CKR_OK) return CKR_DEVICE_ERROR;
    SlotRecord* slot = nullptr;
    CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
    if (rv != CKR_OK) return rv;
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    // This must precede InitialState_InGlobalLock, which would otherwise give a read-only session
    // the read/write SO state.
    if (!rw && AnySessionIn_InGlobalLock(*slot, CKS_RW_SO_FUNCTIONS))
        return Refuse("Session R/W SO exist", CKR_SESSION_READ_WRITE_SO_EXISTS);
    auto session = std::make_unique<Session>();
    session->state = InitialState_InGlobalLock(*slot, rw);
    session->application = pApplication;
    session->notify = Notify;
    uint32_t index = 0;
    rv = sessNewIndex_InGlobalLock(*slot, &index);
    if (rv != CKR_OK) return Refuse("Get new session handle error", rv);
    session->handle = uint32_t(slot->slotId) << 16 | index;
    session->flags = uint32_t(flags);
    session->slot = slot;
    // The handle is saved now because the move in the next statement leaves session empty.
    const uint32_t handle = session->handle;
    slot->sessions.emplace(handle, std::move(session));
    *phSession = handle;
    LogArg("opened hSession", handle);
    return CKR_OK;
}

}  // namespace

namespace ViZevuDorera {
namespace p11 {

bool SessionHandleUsable(CK_SESSION_HANDLE hSession)
{
    // CK_ULONG can be 64 bits wide, while the map key is 32. Without the range test, 0x100010001
    // would be cut to 0x00010001 and reach another session.
    return hSession <= 0xFFFFFFFFu && IndexOf(hSession) != 0;
}

// A session whose device left was ended with it: its handle is invalid.
CK_RV sessGetSession_InGlobalLock(CK_SESSION_HANDLE hSession, SlotRecord** slot, Session** session)
{
    // The checks run from handle form to slot, session and token, so CKR_DEVICE_REMOVED is given
    // only for a session still in the list. Both output pointers may be null when the caller wants
    // only the check.
    if (!SessionHandleUsable(hSession)) return Refuse("Session Handle invalid", CKR_SESSION_HANDLE_INVALID);
    SlotRecord* record = SlotById_InGlobalLock(hSession >> 16);
    if (!record) return Refuse("Session handle invalid", CKR_SESSION_HANDLE_INVALID);
    auto found = record->sessions.find(uint32_t(hSession));
    if (found == record->sessions.end()) return Refuse("Session handle invalid", CKR_SESSION_HANDLE_INVALID);
    if (!record->token) return CKR_DEVICE_REMOVED;
    if (slot) *slot = record;
    if (session) *session = found->second.get();
    return CKR_OK;
}

void sessGetLoginState_InGlobalLock(const SlotRecord& slot, bool* user, bool* so)
{
    *user = *so = false;
    // The first logged-in session decides, since the sessions of a slot share one login. At most
    // one of the two results is true, and both stay false when the slot has no session.
    for (const auto& entry : slot.sessions) {
        const uint32_t state = entry.second->state;
        if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
            *user = true;
            return;
        }
        if (state == CKS_RW_SO_FUNCTIONS) {
            *so = true;
            return;
        }
    }
}

void sessSetLoginState_InGlobalLock(SlotRecord& slot, uint32_t userType, bool login)
{
    // Records the card's reset count at the moment of login, before any session state changes.
    if (login && slot.token) slot.loginResets = slot.token->CardResetCount();
    for (auto& entry : slot.sessions) {
        uint32_t& state = entry.second->state;
        // A user login or logout keeps each session's read-only or read/write kind and leaves
        // states it does not expect alone. Any other user type is handled as SO.
        if (userType == CKU_USER && login) {
            if (state == CKS_RO_PUBLIC_SESSION) state = CKS_RO_USER_FUNCTIONS;
            else if (state == CKS_RW_PUBLIC_SESSION) state = CKS_RW_USER_FUNCTIONS;
        } else if (userType == CKU_USER) {
            if (state == CKS_RW_USER_FUNCTIONS) {
                state = CKS_RW_PUBLIC_SESSION;
                KyLog(kLogTrace, __FILE__, __LINE__, "user session state to CKS_RW_PUBLIC_SESSION");
            } else if (state == CKS_RO_USER_FUNCTIONS) {
                state = CKS_RO_PUBLIC_SESSION;
                KyLog(kLogTrace, __FILE__, __LINE__, "user session state to CKS_RO_PUBLIC_SESSION");
            }
        } else if (login) {
            // The SO branches overwrite the state without looking at it, so a read-only session
            // would become read/write. The slot must therefore have no read-only session when the
            // SO logs in.
            state = CKS_RW_SO_FUNCTIONS;
            KyLog(kLogTrace, __FILE__, __LINE__, "so session state to CKS_RW_SO_FUNCTIONS");
        } else {
            state = CKS_RW_PUBLIC_SESSION;
            KyLog(kLogTrace, __FILE__, __LINE__, "so session state to CKS_RW_PUBLIC_SESSION");
        }
    }
}

// Read-only sessions are not counted separately; they are the difference between total and
// rwCount.
void sessCountSessions_InGlobalLock(const SlotRecord& slot, uint32_t* rwCount, uint32_t* total)
{
    *rwCount = 0;
    for (const auto& entry : slot.sessions) {
        const uint32_t state = entry.second->state;
        if (state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS)
            ++*rwCount;
    }
    *total = uint32_t(slot.sessions.size());
}

// Frees every session of the slot (with what it holds).
void sessRemoveAllSessions_InGlobalLock(SlotRecord& slot)
{
    // Session pointers obtained earlier dangle after this. The card's login is not touched, so the
    // caller must log out itself.
    slot.sessions.clear();
}

bool sessAnyActiveOperation(const Session& session)
{
    // An object search is tracked apart from the operationActive entries, so both have to be
    // asked.
    if (session.find.active) return true;
    for (bool active : session.operationActive)
        if (active) return true;
    return false;
}

}  // namespace p11
}  // namespace ViZevuDorera

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    return P11Call("C_OpenSession", {{"slotID", slotID}, {"flags", flags}}, [&]() -> CK_RV {
        // The flags are judged before the library state, so a call with bad flags gets the flag
        // error even when the library is not initialised.
        if (!(flags & CKF_SERIAL_SESSION))
            return Refuse("Session parallel not supported", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        if (flags & ~CK_FLAGS(CKF_SERIAL_SESSION | CKF_RW_SESSION))
            return Refuse("Session flags is not supported", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        if (!phSession) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        GlobalLock hold;
        return OpenSession_InGlobalLock(slotID, flags, pApplication, Notify, phSession);
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return P11Call("C_CloseSession", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        if (!SessionHandleUsable(hSession)) {
            Refuse("Session Handle invalid", CKR_SESSION_HANDLE_INVALID);
            return Refuse("Get info from Session handle error", CKR_SESSION_HANDLE_INVALID);
        }
        // A session closed before, never opened, or ended with its device
        // is not open now.
        SlotRecord* slot = nullptr;
        CK_RV rv = PKLib_GetSlot_InGlobalLock(hSession >> 16, &slot);
        // Erasing by key also frees the session; a result of 0 means that the handle was not in
        // the list. Slot errors are folded into the same answer below.
        if (rv == CKR_OK && !slot->sessions.erase(uint32_t(hSession))) rv = CKR_SESSION_HANDLE_INVALID;
        if (rv != CKR_OK) return Refuse("Get info from Session handle error", CKR_SESSION_HANDLE_INVALID);
        // With the last session gone, nothing in the list records the login any more. If the card
        // stayed logged in, the next session would start as public on a card that still grants
        // access, so the login ends here. The logout result does not change the answer, as the
        // session is already closed.
        if (slot->sessions.empty()) {
            PKLib_Logout(slot->token, slot->loginUserType);
            WipeSoPin_InGlobalLock(*slot);
        }
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return P11Call("C_CloseAllSessions", {{"slotID", slotID}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (slotID == 0) return Refuse("Slot id invalid", CKR_SLOT_ID_INVALID);
        GlobalLock hold;
        SlotRecord* slot = nullptr;
        CK_RV rv = PKLib_GetSlot_InGlobalLock(slotID, &slot);
        if (rv != CKR_OK) return Refuse("Get info from slotid error", rv);
        sessRemoveAllSessions_InGlobalLock(*slot);
        // Both user types are logged out because the session states that told which one was logged
        // in have just been removed.
        PKLib_Logout(slot->token, CKU_USER);
        PKLib_Logout(slot->token, CKU_SO);
        WipeSoPin_InGlobalLock(*slot);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return P11Call("C_GetSessionInfo", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (!pInfo) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        // Nothing here reaches the card, so no call to it would find it gone:
        // PC/SC is asked instead (re-enumeration), and a session that ends
        // with its card now says so once, as a call to the card would. The
        // state is read under the global mutex alone: no card transaction.
        SessionLock lock(hSession, false);
        // Only a handle that was good before the re-enumeration can get CKR_DEVICE_REMOVED from
        // this block. Once its session has ended, a later call fails this first test and gets the
        // ordinary lookup error below.
        if (sessGetSession_InGlobalLock(hSession, nullptr, nullptr) == CKR_OK) {
            PKLib_GetSlotList_InGlobalLock(nullptr, nullptr);
            if (sessGetSession_InGlobalLock(hSession, nullptr, nullptr) != CKR_OK)
                return Refuse("Device removed", CKR_DEVICE_REMOVED);
        }
        SlotRecord* slot = nullptr;
        Session* session = nullptr;
        // The pointers are fetched only now, as the re-enumeration above may have freed sessions.
        CK_RV rv = sessGetSession_InGlobalLock(hSession, &slot, &session);
        if (rv != CKR_OK) return Refuse("Get session info error", rv);
        pInfo->slotID = slot->slotId;
        pInfo->state = session->state;
        pInfo->flags = session->flags;
        pInfo->ulDeviceError = session->deviceError;
        LogArg("Session state", session->state);
        return CKR_OK;
    });
}

}  // extern "C"
