// CxMiniApi: the desktop build binds libpivora.so at run time; pivora's own
// build (PIVORA_BUILD) holds the library's token manager.
#include "xMiniApi.h"

#if defined(PIVORA_BUILD)
#include "KyLasting.h"
#endif

#if !defined(PIVORA_BUILD)
#include <dlfcn.h>
#endif

#include <utility>

namespace ViZevuDorera {

namespace {

// Binds a client object to the token middleware and counts its users. In the desktop build
// Initialize loads the library, fills a table of atomic entry points, acquires the context and may
// start a monitor thread; the forwarders then call through those slots without a lock. In pivora's
// build Initialize acquires the token manager directly and MiniApi hands out references to it.
// Both builds pair each successful Initialize with one Final, and the last Final tears the binding
// down. One process-wide lock covers these steps for both instances.
constexpr uint32_t kLockRetries = 300;
// With 300 retries a caller waits about 3 s before giving up, longer than the roughly 1.2 s that
// ending a monitor thread may take under the lock.
constexpr uint32_t kLockWaitMs = 10;

// Taken by every Initialize, Final and teardown of either instance.
std::atomic<uint32_t> gs_u4Lock{0};

// Not recursive: a thread that already holds the lock would wait out all retries and fail, which
// is why the helpers named ...Locked expect it held and never take it.
bool takeLock()
{
    for (uint32_t attempt = 0;; ++attempt) {
        // Reset on each attempt, because a failed exchange overwrites it with the value found.
        uint32_t expected = 0;
        if (gs_u4Lock.compare_exchange_strong(expected, 1))
            return true;
        if (attempt == kLockRetries)
            return false;
        KyOsSleep(kLockWaitMs);
    }
}

void releaseLock()
{
    // Swaps only 1 for 0, so a lock that is already free stays as it is.
    uint32_t held = 1;
    gs_u4Lock.compare_exchange_strong(held, 0);
}

} // namespace

#if defined(PIVORA_BUILD)

// Never destroyed: a host may call the PKCS#11 provider or the minidriver
// from its exit handlers after this library's exit-time destructors have
// run. The library's unload releases what they hold (ReleaseAtUnload).
CxMiniApi& CxMiniApi::Instance(bool devDetect)
{
    struct Instances {
        CxMiniApi withDetection{true};
        CxMiniApi withoutDetection{false};
    };
    static KyLasting<Instances> instances;
    return devDetect ? instances.get().withDetection : instances.get().withoutDetection;
}

void CxMiniApi::ReleaseAtUnload()
{
    for (bool devDetect : {true, false}) {
        CxMiniApi& instance = Instance(devDetect);
        // An instance whose lock cannot be had is skipped, so the unload goes on after the bounded
        // wait.
        if (!takeLock())
            continue;
        // Releases the binding whatever the count, without waiting for the remaining Final calls.
        if (instance.m_u4RefCount != 0) {
            instance.releaseLocked();
            KyCommonFinal();
        }
        releaseLock();
    }
}

CxMiniApi::CxMiniApi() : CxMiniApi(false) {}

CxMiniApi::CxMiniApi(bool devDetect) : m_bDevDetect(devDetect) {}

CxMiniApi::~CxMiniApi()
{
    Final();
}

uint32_t CxMiniApi::Initialize(PFN_MINI_EVENT_CALLBACK pfnCallback)
{
    if (!takeLock()) {
        KY_LOG(KY_LOG_REFUSAL, "CxMiniApi::Initialize: the client lock stayed held");
        return kErrLockTimeout;
    }
    KY_LOG(KY_LOG_TRACE, "CxMiniApi::Initialize called");
    // Runs before the outcome is known; a refused or failed call undoes it below, a successful one
    // leaves it for its Final.
    KyCommonInit();
    uint32_t result = 0;
    if (m_u4RefCount != 0) {
        // The library name and monitor flag are never set in this build, so in effect only the
        // callback is compared.
        const bool same = pfnCallback == m_pfnCallback && m_szLibName[0] == '\0' && !m_bMonitor;
        if (same) {
            ++m_u4RefCount;
        } else {
            result = kErrRebind;
            KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", result);
        }
    } else {
        result = MiniAcquireContext(KY_MINIAPI_VERSION, m_bDevDetect, pfnCallback, &m_pMiniApi);
        if (result == 0) {
            m_u4RefCount = 1;
            m_pfnCallback = pfnCallback;
        } else {
            KY_LOG(KY_LOG_FAILED, "u4Result = %08X", result);
            // Also resets m_pMiniApi, in case the failed call left something in it.
            releaseLocked();
        }
    }
    if (result != 0)
        KyCommonFinal();  // the start of this call; a binding keeps its own
    releaseLock();
    return result;
}

// Call with the lock held. Gives back only the client's own reference; callers of MiniApi hold
// separate ones and must release them.
void CxMiniApi::releaseLocked()
{
    if (m_pMiniApi != nullptr)
        m_pMiniApi->Release();
    m_pMiniApi = nullptr;
    m_u4RefCount = 0;
    m_pfnCallback = nullptr;
}

// After two Initialize calls the first Final takes the count from 2 to 1 and keeps the binding,
// the second releases it. A further Final changes nothing and still returns 0.
uint32_t CxMiniApi::Final()
{
    if (!takeLock()) {
        KY_LOG(KY_LOG_REFUSAL, "CxMiniApi::Final: the client lock stayed held");
        return kErrLockTimeout;
    }
    if (m_u4RefCount != 0) {
        if (--m_u4RefCount == 0)
            releaseLocked();
        // Comes after the release, so the token manager is let go while the common library is
        // still started.
        KyCommonFinal();
    }
    releaseLock();
    return 0;
}

IMiniApi* CxMiniApi::MiniApi()
{
    if (!takeLock())
        return nullptr;
    IMiniApi* api = m_pMiniApi;
    // The reference is added under the lock; otherwise a Final on another thread could release the
    // manager between reading the pointer and using it. A null result can also mean the lock was
    // not obtained.
    if (api != nullptr)
        api->AddRef();
    releaseLock();
    return api;
}

// The lock is shared but the binding fields belong to one instance, so each instance in use needs
// its own call.
void CxMiniApi::ForgetAfterFork()
{
    gs_u4Lock.store(0);  // a thread of the parent may have held it; none runs here
    m_pMiniApi = nullptr;
    m_u4RefCount = 0;
    m_pfnCallback = nullptr;
}

#else

namespace {
constexpr uint32_t kMonitorPeriodMs = 200;
constexpr uint32_t kMonitorListSize = 32;
} // namespace

// Ties an export's name to the member slot that holds its address. A pointer to member lets one
// table serve both instances, for binding and for clearing alike.
struct CxMiniApi::ExportRow {
    const char* name;
    Slot CxMiniApi::*entry;
    bool needed; // the binding fails without it
};

// A new export needs a row here, or its slot is neither filled nor cleared. Without an optional
// export the binding still succeeds and its forwarder answers kErrNotInitialized.
// Q_MiniAcquireContext and Q_CertParse are looked up separately in bindLocked.
const CxMiniApi::ExportRow CxMiniApi::kExports[] = {
    {"Q_MiniListDevice", &CxMiniApi::m_pfnMiniListDevice, true},
    {"Q_MiniDetectChange", &CxMiniApi::m_pfnMiniDetectChange, true},
    {"Q_CntGetInfoExt", &CxMiniApi::m_pfnCntGetInfoExt, false},
    {"Q_SetMiniToken", &CxMiniApi::m_pfnSetMiniToken, false},
    {"Q_PivAuthPin", &CxMiniApi::m_pfnPivAuthPin, true},
    {"Q_DeletePivCert", &CxMiniApi::m_pfnDeletePivCert, true},
    {"Q_PivImportPfx", &CxMiniApi::m_pfnPivImportPfx, true},
    {"Q_PivChangePin", &CxMiniApi::m_pfnPivChangePin, true},
    {"Q_GetDevInfo", &CxMiniApi::m_pfnGetDevInfo, true},
    {"Q_FormatDev", &CxMiniApi::m_pfnFormatDev, true},
    {"Q_PivGetPinInfo", &CxMiniApi::m_pfnPivGetPinInfo, true},
    {"Q_HandlePivDevChange", &CxMiniApi::m_pfnHandlePivDevChange, true},
    {"Q_PivUnblock", &CxMiniApi::m_pfnPivUnblock, false},
    {"Q_PivImportOtherCert", &CxMiniApi::m_pfnPivImportOtherCert, false},
    {"Q_PivGenerateKey", &CxMiniApi::m_pfnPivGenerateKey, false},
    {"Q_PivReadCert", &CxMiniApi::m_pfnPivReadCert, false},
    {"Q_PivGetBiomericsAuthState", &CxMiniApi::m_pfnPivGetBiomericsAuthState, false},
    {"Q_PivSetBiomericsAuthState", &CxMiniApi::m_pfnPivSetBiomericsAuthState, false},
    {"Q_PivGetDefaultPin", &CxMiniApi::m_pfnPivGetDefaultPin, false},
    {"Q_AuthFingerprint", &CxMiniApi::m_pfnAuthFingerprint, false},
    {"Q_CancelAuthFingerprint", &CxMiniApi::m_pfnCancelAuthFingerprint, false},
};

// Shared by both instances because QCertParse is static and has no object to read a slot from.
CxMiniApi::Slot CxMiniApi::s_pfnCertParse{nullptr};
// The instance that stored s_pfnCertParse last, and so the one that may clear it.
std::atomic<const CxMiniApi*> CxMiniApi::s_certParseOwner{nullptr};

CxMiniApi& CxMiniApi::Instance(bool devDetect)
{
    struct Instances {
        CxMiniApi withDetection{true};
        CxMiniApi withoutDetection{false};
    };
    // Destroyed at exit, unlike the instances in pivora's build; their destructors call Final.
    static Instances instances;
    return devDetect ? instances.withDetection : instances.withoutDetection;
}

CxMiniApi::CxMiniApi() : CxMiniApi(false) {}

CxMiniApi::CxMiniApi(bool devDetect) : m_bDevDetect(devDetect) {}

CxMiniApi::~CxMiniApi()
{
    Final();
}

// ---- Binding ----

uint32_t CxMiniApi::Initialize(const char* libName, bool bMonitor, PFN_MINI_EVENT_CALLBACK pfnCallback)
{
    if (!takeLock()) {
        KyDebugPrint("CxMiniApi::Initialize: the client lock stayed held");
        return kErrLockTimeout;
    }
    KyDebugPrint("CxMiniApi::Initialize called");
    uint32_t result = 0;
    // The monitor thread reports only through the callback, so without one it would have no
    // effect.
    if (bMonitor && pfnCallback == nullptr) {
        result = kErrInvalidArg;
    } else if (m_u4RefCount != 0) {
        // A further user must ask for exactly the existing binding. Anything else gets kErrRebind
        // and leaves the binding and its count untouched.
        const bool same =
            KyStrCmp(libName, m_szLibName) == 0 && pfnCallback == m_pfnCallback && bMonitor == m_bMonitor;
        if (same)
            ++m_u4RefCount;
        result = same ? 0 : kErrRebind;
    } else {
        result = bindLocked(libName, pfnCallback, bMonitor);
        if (result == 0) {
            // The settings are recorded only after success. The monitor thread may already be
            // running by now, but it reads none of them.
            KyStrCopy(m_szLibName, sizeof m_szLibName, libName);
            m_u4RefCount = 1;
            m_bMonitor = bMonitor;
            m_pfnCallback = pfnCallback;
        } else {
            // bindLocked returns early without cleaning up, so a loaded module and filled slots
            // are undone here.
            releaseLocked();
        }
    }
    releaseLock();
    return result;
}

uint32_t CxMiniApi::bindLocked(const char* libName, PFN_MINI_EVENT_CALLBACK pfnCallback, bool bMonitor)
{
    // A null name would give the program itself.
    m_hModule = libName != nullptr ? dlopen(libName, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (m_hModule == nullptr) {
        KyDebugPrint("CxMiniApi: loading %s failed: %s", libName != nullptr ? libName : "(null)", dlerror());
        return kErrLibrary;
    }
    // decltype only borrows the function's type from the header; the address comes from the loaded
    // library, so the program needs no link to it.
    auto acquire = reinterpret_cast<decltype(&Q_MiniAcquireContext)>(dlsym(m_hModule, "Q_MiniAcquireContext"));
    void* certParse = dlsym(m_hModule, "Q_CertParse");
    bool complete = acquire != nullptr && certParse != nullptr;
    // Goes through the whole table even after a miss, so the log names each needed export that is
    // absent.
    for (const ExportRow& row : kExports) {
        void* entry = dlsym(m_hModule, row.name);
        (this->*row.entry).store(entry);
        if (entry == nullptr && row.needed) {
            KyDebugPrint("CxMiniApi: %s lacks %s", libName, row.name);
            complete = false;
        }
    }
    if (!complete) {
        KyDebugPrint("CxMiniApi: %s lacks a needed export", libName);
        return kErrLibrary;
    }
    // The latest binding wins: from here QCertParse uses this library, even if the other instance
    // bound one earlier.
    s_pfnCertParse.store(certParse);
    s_certParseOwner.store(this);

    const uint32_t acquired = acquire(KY_MINIAPI_VERSION, m_bDevDetect, pfnCallback);
    if (acquired != 0)
        return acquired;
    // Started last, since its loop calls through the slots at once and needs the context acquired.
    // A failure to start fails the whole binding.
    if (bMonitor)
        return KyThreadBegin(&CxMiniApi::MonitorThread, this, &m_pThread);
    return 0;
}

// Call with the lock held. The order matters: the monitor thread is ended first because it calls
// into the library, then the slots are cleared so that new calls are refused, and only then is the
// library unloaded. Works on a partly made binding too.
void CxMiniApi::releaseLocked()
{
    bool threadEnded = true;
    if (m_pThread != nullptr) {
        threadEnded = KyThreadEnd(m_pThread) == KY_OK;
        m_pThread = nullptr;
    }
    KyDebugPrint("DoReleaseLib called");
    m_u4RefCount = 0;
    clearEntryPoints();
    if (m_hModule != nullptr) {
        // A monitor thread that did not stop may still be inside the library.
        if (threadEnded)
            dlclose(m_hModule);
        else
            KyDebugPrint("CxMiniApi: the library stays loaded while its monitor thread runs");
        m_hModule = nullptr;
    }
    m_szLibName[0] = '\0';
    m_pfnCallback = nullptr;
    m_bMonitor = false;
}

void CxMiniApi::clearEntryPoints()
{
    for (const ExportRow& row : kExports)
        (this->*row.entry).store(nullptr);
    const CxMiniApi* self = this;
    // Clears the shared pointer only if this instance still owns it. If A binds and then B,
    // releasing A leaves B's pointer in place, and releasing B sets it to null.
    if (s_certParseOwner.compare_exchange_strong(self, nullptr))
        s_pfnCertParse.store(nullptr);
}

uint32_t CxMiniApi::Final()
{
    if (!takeLock()) {
        KyDebugPrint("CxMiniApi::Final: the client lock stayed held");
        return kErrLockTimeout;
    }
    // The test for zero comes first, so a surplus Final cannot wrap the unsigned count round to
    // its maximum.
    if (m_u4RefCount != 0 && --m_u4RefCount == 0)
        releaseLocked();
    releaseLock();
    return 0;
}

// ---- Monitor thread ----

uint32_t CxMiniApi::MonitorThread(KyThreadBlock* block, void* arg)
{
    if (arg == nullptr)
        return KY_ERR_PARAM;
    auto* self = static_cast<CxMiniApi*>(arg);
    // The stop request is seen once per pass, so ending takes up to one 200 ms sleep plus the
    // detection calls in progress.
    while (!KyThreadShouldExit(block)) {
        // The middleware reports arrivals and removals through the callback
        // while it detects; the list itself is not used.
        IMiniToken* list[kMonitorListSize] = {};
        // Set anew on each pass because ListDevice takes it by reference and the library may
        // change it.
        uint32_t count = kMonitorListSize;
        // The slot becomes null when the binding is cleared; a thread that outlived its stop
        // request then makes no new call into the library.
        if (self->m_pfnMiniDetectChange.load() == nullptr)
            KyDebugPrint("m_pfnMiniDetectChange == NULL");
        else if (self->DetectChange() == 0)
            self->ListDevice(list, count);
        // Sleeps after failures as well, so an error does not turn the loop into a busy one.
        KyOsSleep(kMonitorPeriodMs);
    }
    return 0;
}

// ---- Forwarders ----

template <typename Fn, typename... Args>
uint32_t CxMiniApi::forward(const Slot& slot, Args&&... args)
{
    // Loaded once, so the null test and the call use the same address even if another thread
    // clears the slot in between. This does not keep the library loaded: calls must have returned
    // before the last Final.
    void* entry = slot.load();
    if (entry == nullptr)
        return kErrNotInitialized;
    // Fn is named by the caller and the arguments are passed on by perfect forwarding, so
    // reference parameters such as count and info reach the library as the caller's own objects.
    return reinterpret_cast<Fn>(entry)(std::forward<Args>(args)...);
}

uint32_t CxMiniApi::DetectChange()
{
    return forward<decltype(&Q_MiniDetectChange)>(m_pfnMiniDetectChange);
}

uint32_t CxMiniApi::ListDevice(IMiniToken** list, uint32_t& count)
{
    return forward<decltype(&Q_MiniListDevice)>(m_pfnMiniListDevice, list, count);
}

// Needs no instance, but some instance must have bound a library; once the owning one is released
// it answers kErrNotInitialized.
uint32_t CxMiniApi::QCertParse(const uint8_t* cert, uint32_t len, BlkEasyCertInfoTag* out)
{
    return forward<decltype(&Q_CertParse)>(s_pfnCertParse, cert, len, out);
}

// Written out instead of using forward because no result is taken from the export; 0 means only
// that the call was made.
uint32_t CxMiniApi::SetMiniToken(IMiniToken* token)
{
    void* entry = m_pfnSetMiniToken.load();
    if (entry == nullptr)
        return kErrNotInitialized;
    reinterpret_cast<decltype(&Q_SetMiniToken)>(entry)(token);
    return 0;
}

// The export is optional, so kErrNotInitialized may mean a bound library that lacks it, not only a
// missing binding.
uint32_t CxMiniApi::CntGetInfoExt(uint8_t slot, BlkCntCertInfoTag& info)
{
    return forward<decltype(&Q_CntGetInfoExt)>(m_pfnCntGetInfoExt, slot, info);
}

uint32_t CxMiniApi::PivAuthPin(int pinId, const char* pin)
{
    return forward<decltype(&Q_PivAuthPin)>(m_pfnPivAuthPin, pinId, pin);
}

uint32_t CxMiniApi::PivDeleteCert(uint8_t slot, int type)
{
    return forward<decltype(&Q_DeletePivCert)>(m_pfnDeletePivCert, slot, type);
}

// Takes the path of a PFX file, where PivImportOtherCert takes certificate and key as bytes in
// memory.
uint32_t CxMiniApi::PivImportCert(uint8_t slot, const char* pfxPath, const char* password, int nBioPolicy,
                                  int nPinPolicy)
{
    return forward<decltype(&Q_PivImportPfx)>(m_pfnPivImportPfx, slot, pfxPath, password, nBioPolicy, nPinPolicy);
}

uint32_t CxMiniApi::PivChangePin(int pinId, const char* oldPin, const char* newPin, uint8_t u1AuthAlgId)
{
    return forward<decltype(&Q_PivChangePin)>(m_pfnPivChangePin, pinId, oldPin, newPin, u1AuthAlgId);
}

uint32_t CxMiniApi::PivGetDevInfo(BlkPivDevInfoTag& info)
{
    return forward<decltype(&Q_GetDevInfo)>(m_pfnGetDevInfo, info);
}

uint32_t CxMiniApi::PivFormatDev()
{
    return forward<decltype(&Q_FormatDev)>(m_pfnFormatDev);
}

uint32_t CxMiniApi::PivGetPinInfo(int pinId, BlkPinInfoTag& info)
{
    return forward<decltype(&Q_PivGetPinInfo)>(m_pfnPivGetPinInfo, pinId, info);
}

uint32_t CxMiniApi::PivHandleDevChange(bool present)
{
    return forward<decltype(&Q_HandlePivDevChange)>(m_pfnHandlePivDevChange, present);
}

uint32_t CxMiniApi::PivUnblockPin(int pinId, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin,
                                  uint32_t newPinLen)
{
    return forward<decltype(&Q_PivUnblock)>(m_pfnPivUnblock, pinId, puk, pukLen, newPin, newPinLen);
}

uint32_t CxMiniApi::PivImportOtherCert(uint8_t slot, const uint8_t* cert, uint32_t certLen, const uint8_t* key,
                                       uint32_t keyLen, int nBioPolicy, int nPinPolicy)
{
    return forward<decltype(&Q_PivImportOtherCert)>(m_pfnPivImportOtherCert, slot, cert, certLen, key, keyLen,
                                                    nBioPolicy, nPinPolicy);
}

uint32_t CxMiniApi::PivGenerateKey(uint8_t slot, int type, int algType, const char* subject, const char* endDate,
                                   char* out, int nBioPolicy, int nPinPolicy, const char* pin)
{
    return forward<decltype(&Q_PivGenerateKey)>(m_pfnPivGenerateKey, slot, type, algType, subject, endDate, out,
                                                nBioPolicy, nPinPolicy, pin);
}

// No buffer size is passed with out, so the caller must provide room for whatever the library
// writes.
uint32_t CxMiniApi::PivReadCert(uint8_t slot, int type, char* out)
{
    return forward<decltype(&Q_PivReadCert)>(m_pfnPivReadCert, slot, type, out);
}

uint32_t CxMiniApi::PivGetBiomericsAuthState(int* state)
{
    return forward<decltype(&Q_PivGetBiomericsAuthState)>(m_pfnPivGetBiomericsAuthState, state);
}

uint32_t CxMiniApi::PivSetBiomericsAuthState(int state, const char* pin)
{
    return forward<decltype(&Q_PivSetBiomericsAuthState)>(m_pfnPivSetBiomericsAuthState, state, pin);
}

uint32_t CxMiniApi::PivGetDefaultPin(int pinId, int* len, char* out)
{
    return forward<decltype(&Q_PivGetDefaultPin)>(m_pfnPivGetDefaultPin, pinId, len, out);
}

uint32_t CxMiniApi::PivAuthFingerprint(char* outHex)
{
    return forward<decltype(&Q_AuthFingerprint)>(m_pfnAuthFingerprint, outHex);
}

// Takes no client lock, so it can enter the library while PivAuthFingerprint is still running on
// another thread.
uint32_t CxMiniApi::PivCancelAuthFingerprint()
{
    return forward<decltype(&Q_CancelAuthFingerprint)>(m_pfnCancelAuthFingerprint);
}

// Leaves the token pointer unwritten, so callers must check the result before using it.
uint32_t CxMiniApi::SetExternalDevice(void*, void*, IMiniToken**) const
{
    return kResultNotThisBuild;
}

#endif

} // namespace ViZevuDorera
