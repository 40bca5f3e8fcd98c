// The PKCS#11 provider's frame: the library state, the slot and session
// records, the locks and the logging of every entry point.
//
// Lock order, outermost first: the entry lock (C_Initialize and C_Finalize
// only), the global mutex, the token manager's mutex, the token lock, and
// the shared slot table's section mutex (held only while the table changes).
// Functions named *_InGlobalLock run with the global mutex held. The provider's
// state (slot table, sessions) is touched only under the global mutex.
#pragma once
#include <stdint.h>

// The standard's declarations of the C_ entry points are the library's
// exports; the version script names which ones leave the library.
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <stdio.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "KyGuard.h"
#include "MiniApi_i.h"

namespace ViZevuDorera {
namespace p11 {

constexpr uint32_t kSlotCount = 32;
constexpr uint32_t kMaxPinLen = 32;
constexpr uint32_t kLogTrace = 1;
constexpr uint32_t kLogWarn = 2;
constexpr uint32_t kLogError = 3;

struct SlotRecord;
struct P11Object;
struct SessionContexts;  // the operation contexts (P11Mech.h)

// A find under way: the handles found when it began and how many were returned.
struct FindState {
    bool active = false;
    std::vector<uint32_t> handles;
    size_t cursor = 0;
};

// The operations a session may have under way; the mechanism code marks them.
enum OperationKind { kOpEncrypt, kOpDecrypt, kOpDigest, kOpSign, kOpVerify, kOpSignRecover, kOpVerifyRecover, kOpKinds };

struct Session {
    uint32_t handle = 0;
    uint32_t flags = 0;         // CKF_SERIAL_SESSION and CKF_RW_SESSION as opened
    uint32_t state = 0;         // CKS_ value
    uint32_t deviceError = 0;   // the last PIN failure of this session
    void* application = nullptr;
    CK_NOTIFY notify = nullptr; // kept, never called
    SlotRecord* slot = nullptr;
    FindState find;
    std::map<uint32_t, std::shared_ptr<P11Object>> objects;  // session objects by id
    bool operationActive[kOpKinds] = {};
    std::shared_ptr<SessionContexts> contexts;  // made at the first operation, freed with the session
};

using SessionList = std::map<uint32_t, std::unique_ptr<Session>>;  // sorted by handle

struct SlotRecord {
    uint32_t slotId = 0;            // 0 until a device is first bound, then index + 1
    IMiniToken* token = nullptr;    // holds one reference; null when no device
    uint32_t loginUserType = CKU_SO;
    uint8_t soPin[kMaxPinLen + 1] = {};  // the last SO login's PIN, for C_InitPIN
    uint8_t soPinLen = 0;
    bool soPinKept = false;
    SessionList sessions;
    uint32_t pendingEvent = 0;      // KY_DEVICE_ARRIVED, KY_DEVICE_REMOVED or 0
    uint32_t loginResets = 0;       // the token's CardResetCount at the last login
    // The next session index to give out. It only grows (wrapping after
    // 0xFFFE) and outlives the slot's device, so a closed session's handle
    // never names a later session.
    uint32_t nextIndex = 1;
};

struct Library {
    std::atomic<uint32_t> state{0};        // bit 0: cryptokiInitialised
    std::atomic<uint32_t> entryLock{0};    // 0 free, else the holder's process id
    KyHandle globalMutex = nullptr;        // recursive
    std::atomic<uint32_t> waiterState{0};  // 0 none, 1 inside the loop, 2 left
    std::atomic<uint32_t> waiters{0};      // C_WaitForSlotEvent calls inside their loop
    bool slotLayerOpen = false;
    KyShareMem* sharedTable = nullptr;
    SlotRecord slots[kSlotCount];
    // Set in a forked child: the state above is its parent's, used by no
    // call of the child, and dropped by the child's first C_Initialize.
    std::atomic<bool> parentsState{false};
};

Library& Lib();
bool IsInitialised();

// The global mutex for a scope.
class GlobalLock {
public:
    GlobalLock();
    ~GlobalLock();
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
};

// ---- Logging ----
// An entry point's scalar arguments go in P11Call's list, logged with its
// start line; LogArg logs a value a call learns or hands back on its way.
void LogArg(const char* name, unsigned long value);
// Scalar arguments, each logged as LogArg does.
struct P11Arg {
    const char* name;
    unsigned long value;
};
// Lines of LogArg after an optional first line, in as few records as the
// record's text allows (a record costs fresh ring pages in a short-lived
// process), logged as from file and line.
void LogArgLines(const char* file, int line, const char* first, const P11Arg* args, size_t count);
// Logs "Error: text" and gives rv back.
CK_RV Refuse(const char* text, CK_RV rv);
CK_RV NotInitialised();

// ---- Error map ----
CK_RV mapErrorToCkr(uint32_t code);

// What a failure says of the card: nothing; gone from its reader; another
// failure of the reader or of PC/SC; or a token answer that a card gone
// from its reader also gives (the slot's state decides).
enum class CardFate { None, Removed, DeviceError, Unsure };
CardFate CardFateOf(uint32_t code);

// What a failed call learns of its card: a card that left ends the slot's
// sessions (re-enumeration) and gives CKR_DEVICE_REMOVED; a card that forgot
// its PIN (reset by another program) puts the slot's sessions back to their
// public states. The session is the one the call locked. Gives the result
// the call returns.
void sessCallStarts();
uint32_t sessCardFate(uint32_t code);
// A token's refusal for want of a login that a user or SO session has, and
// the card answers that it no longer holds that login (reset by another
// program); with the global lock held (the token takes its own lock to ask).
bool sessCardForgotLogin_InGlobalLock(SlotRecord& slot, const Session& session, uint32_t code);
// Puts the slot's sessions back to their public states after the card
// forgot the login of this session's user.
void sessBackToPublic_InGlobalLock(SlotRecord& slot, const Session& session);

// The start line of a call with its scalar arguments, in one record, and
// its end line with its result (P11Call, PkTokenCall).
inline void LogCallStart(const char* name, std::initializer_list<P11Arg> args)
{
    char start[96];
    snprintf(start, sizeof start, "++++++%s : start(hard)", name);
    LogArgLines(__FILE__, __LINE__, start, args.begin(), args.size());
}

inline void LogCallEnd(const char* name, CK_RV rv)
{
    if (rv == CKR_OK)
        KyLog(kLogTrace, __FILE__, __LINE__, "------%s : end (OK)", name);
    else
        KyLog(kLogError, __FILE__, __LINE__, "------%s : end (err=0x%08X)", name, unsigned(rv));
}

// The one guard of an entry point: logs its start and end, maps the result
// and turns anything thrown into a result code.
// args: the scalar arguments, whose lines go out in the start line's record.
template <typename Body>
CK_RV P11Call(const char* name, std::initializer_list<P11Arg> args, Body&& body) noexcept
{
    KyLogCallRecords callRecords;  // the call's records go into the ring as it returns or waits
    CK_RV rv = KyGuardWith<CK_RV>({CKR_HOST_MEMORY, CKR_GENERAL_ERROR}, [&]() -> CK_RV {
        LogCallStart(name, args);
        sessCallStarts();
        CK_RV r = body();
        if (r != CKR_OK) r = sessCardFate(uint32_t(r));
        return r;
    });
    rv = mapErrorToCkr(uint32_t(rv));
    LogCallEnd(name, rv);
    return rv;
}

template <typename Body>
CK_RV P11Call(const char* name, Body&& body) noexcept
{
    return P11Call(name, {}, std::forward<Body>(body));
}

// A PKLib_ call into the token: logs its start and end; without a token
// the arguments are bad.
template <typename Body>
CK_RV PkTokenCall(const char* name, IMiniToken* token, Body&& body)
{
    LogCallStart(name, {});
    const CK_RV rv = token ? CK_RV(body()) : CKR_ARGUMENTS_BAD;
    LogCallEnd(name, rv);
    return rv;
}

// The guard of the entry points with fixed answers: nothing is logged.
template <typename Body>
CK_RV P11QuietCall(Body&& body) noexcept
{
    return KyGuardWith<CK_RV>({CKR_GENERAL_ERROR, CKR_GENERAL_ERROR}, body);
}

// The general section of the configuration; zeros when it cannot be read.
const CustCommonConfig& CommonConfig();
// Copies text into a blank-padded field without a NUL.
void PadText(CK_UTF8CHAR* field, size_t size, const char* text);

// ---- Slots ----
CK_RV PKLib_Initialize();
void PKLib_Finalize();
CK_RV PKLib_GetSlot_InGlobalLock(CK_SLOT_ID slotId, SlotRecord** slot);
CK_RV PKLib_GetSlotList_InGlobalLock(CK_SLOT_ID* list, uint32_t* count);
uint32_t DeviceEventRoutine(IMiniToken* token, uint32_t event);

// ---- Sessions ----
// A handle above 32 bits, or with index 0, names no session.
bool SessionHandleUsable(CK_SESSION_HANDLE hSession);
CK_RV sessGetSession_InGlobalLock(CK_SESSION_HANDLE hSession, SlotRecord** slot, Session** session);
void sessGetLoginState_InGlobalLock(const SlotRecord& slot, bool* user, bool* so);
void sessSetLoginState_InGlobalLock(SlotRecord& slot, uint32_t userType, bool login);
void sessCountSessions_InGlobalLock(const SlotRecord& slot, uint32_t* rwCount, uint32_t* total);
void sessRemoveAllSessions_InGlobalLock(SlotRecord& slot);
bool sessAnyActiveOperation(const Session& session);
void WipeSoPin_InGlobalLock(SlotRecord& slot);

// The per-call lock of a session-based entry point: the global mutex and,
// with withToken, the token lock of the session's slot (held by token).
CK_RV sessLock(CK_SESSION_HANDLE hSession, bool withToken, bool* mutexHeld, std::optional<CTokenHolder>* token);
// Gives back the token lock, then the global mutex.
void sessUnlock(bool mutexHeld, std::optional<CTokenHolder>* token);

// sessLock and sessUnlock for a scope.
class SessionLock {
public:
    SessionLock(CK_SESSION_HANDLE hSession, bool withToken)
    {
        rv_ = sessLock(hSession, withToken, &mutexHeld_, &token_);
    }
    ~SessionLock() { sessUnlock(mutexHeld_, &token_); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    CK_RV result() const { return rv_; }

private:
    CK_RV rv_ = CKR_OK;
    bool mutexHeld_ = false;
    std::optional<CTokenHolder> token_;
};

// How an entry point holds its session: with the token lock as well (every
// call that may reach the card) or under the global mutex alone; and the
// refusal logged when the session cannot be locked or found (none: the
// look-up's own lines only).
struct SessionHold {
    bool withToken = true;
    const char* refusal = nullptr;
};

// The session half of an entry point on a session, run after the entry
// point's own checks (its arguments and the initialisation test, in its own
// order): the session lock and the session look-up, then body(slot, session)
// with both held. A session that cannot be locked or found gives the call
// its refusal; the body's checks come after it.
template <typename Body>
CK_RV InSession(CK_SESSION_HANDLE hSession, SessionHold hold, Body&& body)
{
    SessionLock lock(hSession, hold.withToken);
    CK_RV rv = lock.result();
    SlotRecord* slot = nullptr;
    Session* session = nullptr;
    if (rv == CKR_OK) rv = sessGetSession_InGlobalLock(hSession, &slot, &session);
    if (rv != CKR_OK) return hold.refusal ? Refuse(hold.refusal, rv) : rv;
    return body(*slot, *session);
}

template <typename Body>
CK_RV InSession(CK_SESSION_HANDLE hSession, Body&& body)
{
    return InSession(hSession, SessionHold{}, std::forward<Body>(body));
}

// ---- Token calls ----
CK_RV PKLib_VerifyPin(IMiniToken* token, const uint8_t* pin, uint32_t len, CK_USER_TYPE userType);
CK_RV PKLib_UnblockPin(IMiniToken* token, const uint8_t* soPin, uint32_t soLen, const uint8_t* pin, uint32_t len);
CK_RV PKLib_UpdatePin(IMiniToken* token, bool isUser, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                      uint32_t newLen);
CK_RV PKLib_Logout(IMiniToken* token, CK_USER_TYPE userType);
CK_RV PKLib_GetRandom(uint32_t len, IMiniToken* token, uint8_t* out);

}  // namespace p11
}  // namespace ViZevuDorera
