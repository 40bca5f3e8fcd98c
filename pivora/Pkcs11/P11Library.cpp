// The library state and its life: C_Initialize, C_Finalize, C_GetInfo, the
// entry lock and the global mutex.
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "CustImpCommon.h"
#include "KyLasting.h"
#include "P11Frame.h"
#include "KyMiniApi/xMiniApi.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace ViZevuDorera {
namespace p11 {

// Never destroyed: a host's exit handler may still close sessions or
// finalise after this library's exit-time destructors have run.
Library& Lib()
{
    static KyLasting<Library> library;
    return library.get();
}

bool IsInitialised()
{
    const Library& lib = Lib();
    return (lib.state.load() & 1u) != 0 && !lib.parentsState.load();
}

GlobalLock::GlobalLock()
{
    KyMutexWait(Lib().globalMutex, KY_WAIT_INFINITE);
}

GlobalLock::~GlobalLock()
{
    KyMutexRelease(Lib().globalMutex);
}

void LogArg(const char* name, unsigned long value)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "...........%s: 0x%08lX", name, value);
}

void LogArgLines(const char* file, int line, const char* first, const P11Arg* args, size_t count)
{
    constexpr size_t kText = 4096;  // a log record's text
    char text[kText + 1];
    size_t len = 0;
    if (first) len = std::min(strlen(first), kText);
    memcpy(text, first ? first : "", len);
    text[len] = 0;
    for (size_t i = 0; i < count; ++i) {
        char entry[160];
        const size_t n = std::min(size_t(snprintf(entry, sizeof entry, "...........%s: 0x%08lX", args[i].name,
                                                  args[i].value)),
                                  sizeof entry - 1);
        if (len && len + 1 + n > kText) {
            KyLog(kLogTrace, file, line, "%s", text);
            len = 0;
        }
        if (len) text[len++] = '\n';
        memcpy(text + len, entry, n);
        len += n;
        text[len] = 0;
    }
    if (len || first) KyLog(kLogTrace, file, line, "%s", text);
}

CK_RV Refuse(const char* text, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %s", text);
    return rv;
}

CK_RV NotInitialised()
{
    return Refuse("Library not initilized", CKR_CRYPTOKI_NOT_INITIALIZED);
}

const CustCommonConfig& CommonConfig()
{
    static const CustCommonConfig kNone = {};
    ICustCommon* cust = GetCustCommon();
    return cust ? *cust->GetCommonConfig() : kNone;
}

void PadText(CK_UTF8CHAR* field, size_t size, const char* text)
{
    memset(field, ' ', size);
    const size_t len = text ? strnlen(text, size) : 0;
    memcpy(field, text, len);
}

}  // namespace p11
}  // namespace ViZevuDorera

namespace {

// A forked child starts uninitialised: what it inherits (sessions, logins,
// card connections, the shared table's counts) belongs to its parent, and
// nothing the child does may reach it.
void OnForkChild()
{
    Library& lib = Lib();
    lib.parentsState.store(true);
    lib.entryLock.store(0);  // a thread of the parent may have been inside C_Initialize
    // Not even the child's exit may release the parent's token manager.
    CxMiniApi::Instance(true).ForgetAfterFork();
}

struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, OnForkChild); }
} g_forkWatch;

// The child's first C_Initialize: the parent's state is let go of without a
// call that would reach the parent's connections, mutex or shared counts.
void ForgetParentsState()
{
    Library& lib = Lib();
    if (!lib.parentsState.load()) return;
    lib.state.store(0);
    lib.globalMutex = nullptr;  // possibly held by a thread of the parent
    lib.sharedTable = nullptr;  // the parent's mapping; the child opens its own
    lib.slotLayerOpen = false;
    lib.waiterState.store(0);
    lib.waiters.store(0);
    for (SlotRecord& slot : lib.slots) {
        slot.token = nullptr;  // not released: it holds the parent's card connection
        slot.sessions.clear();
        OPENSSL_cleanse(slot.soPin, sizeof slot.soPin);
        slot.soPinLen = 0;
        slot.soPinKept = false;
        slot.slotId = 0;
        slot.pendingEvent = 0;
        slot.loginUserType = CKU_SO;
    }
    lib.parentsState.store(false);
}

constexpr uint32_t kEntryLockWaitMs = 10;
constexpr uint32_t kWaiterPollMs = 50;
constexpr uint32_t kWaiterPolls = 100;

// Serialises C_Initialize and C_Finalize within the process.
class EntryLock {
public:
    EntryLock()
    {
        const uint32_t self = uint32_t(getpid());
        for (;;) {
            uint32_t expected = 0;
            if (Lib().entryLock.compare_exchange_strong(expected, self)) return;
            KyOsSleep(kEntryLockWaitMs);
        }
    }
    ~EntryLock() { Lib().entryLock.store(0); }
};

CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* args)
{
    if (args->pReserved != nullptr) return Refuse("Reserved param must be 0", CKR_ARGUMENTS_BAD);
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return Refuse("Mutex functions not complete", CKR_ARGUMENTS_BAD);
    // The callbacks are never called: the provider always locks with its own mutex.
    if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
        KyLog(kLogTrace, __FILE__, __LINE__, "We don't create OS threads.... This is OK");
    return CKR_OK;
}

CK_RV initSlots()
{
    if (PKLib_Initialize() != CKR_OK) return CKR_FUNCTION_FAILED;
    CK_SLOT_ID ids[kSlotCount];
    uint32_t count = kSlotCount;
    if (PKLib_GetSlotList_InGlobalLock(ids, &count) != CKR_OK) {
        PKLib_Finalize();
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV InitializeLocked(CK_VOID_PTR pInitArgs)
{
    ForgetParentsState();
    if (IsInitialised()) return Refuse("Library already initialized", CKR_CRYPTOKI_ALREADY_INITIALIZED);
    Library& lib = Lib();
    if (KyMutexCreate(nullptr, &lib.globalMutex) != KY_OK || lib.globalMutex == nullptr) {
        lib.globalMutex = nullptr;
        return CKR_MUTEX_BAD;
    }
    CK_RV rv = CKR_OK;
    {
        GlobalLock hold;
        if (pInitArgs != nullptr) rv = CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        if (rv == CKR_OK) rv = initSlots();
        if (rv == CKR_OK) lib.state.fetch_or(1u);
    }
    if (rv != CKR_OK) {  // a failed start leaves no mutex behind
        KyHandleClose(lib.globalMutex);
        lib.globalMutex = nullptr;
    }
    return rv;
}

// Lets a blocked C_WaitForSlotEvent notice the cleared flag and leave before
// the token manager is torn down under it.
void WaitForWaiters()
{
    Library& lib = Lib();
    if (lib.waiterState.load() == 0) return;
    for (uint32_t polls = 0; lib.waiters.load() != 0; ++polls) {
        if (polls == kWaiterPolls) KyLog(kLogWarn, __FILE__, __LINE__, "C_Finalize: still waiting for a slot-event waiter");
        KyOsSleep(kWaiterPollMs);
    }
    lib.waiterState.store(0);
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return P11Call("C_Initialize", [&]() -> CK_RV {
        KyCommonInit();  // one reference per successful start, given back by C_Finalize
        CK_RV rv;
        {
            EntryLock entry;
            rv = InitializeLocked(pInitArgs);
        }
        if (rv != CKR_OK) KyCommonFinal();
        return rv;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return P11Call("C_Finalize", [&]() -> CK_RV {
        {
            EntryLock entry;
            if (!IsInitialised()) return NotInitialised();
            if (pReserved != nullptr) return Refuse("Reserved param must be 0", CKR_ARGUMENTS_BAD);
            Library& lib = Lib();
            lib.state.fetch_and(~1u);
            WaitForWaiters();
            {
                GlobalLock hold;
                PKLib_Finalize();
            }
            KyHandleClose(lib.globalMutex);
            lib.globalMutex = nullptr;
        }
        KyCommonFinal();
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return P11Call("C_GetInfo", [&]() -> CK_RV {
        if (pInfo == nullptr) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        GlobalLock hold;
        const CustCommonConfig& config = CommonConfig();
        memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion = {2, 20};
        PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, config.manufacturer);
        pInfo->flags = 0;
        PadText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, config.libraryDescription);
        pInfo->libraryVersion = {1, 2};
        return CKR_OK;
    });
}

}  // extern "C"
