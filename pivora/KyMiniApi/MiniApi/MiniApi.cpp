// The token manager and MiniAcquireContext, the one entry into the token layer.
#include "MiniApi.h"

#include <string.h>

#include <new>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "ExportGuard.h"
#include "KyCommon.h"
#include "MiniFactory.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Holds the manager's mutex for a scope.
class ManagerLock {
public:
    // A manager without a mutex can't be reported by its constructor, so a null handle becomes
    // KY_ERR_NO_MEMORY here and shows up at the first locked operation. The wait has no time
    // limit.
    explicit ManagerLock(KyHandle mutex) : mutex_(mutex), result_(mutex ? KyMutexWait(mutex, KY_WAIT_INFINITE) : KY_ERR_NO_MEMORY) {}
    ~ManagerLock()
    {
        // Only a wait that succeeded is paired with a release; after a failed one this thread
        // doesn't own the mutex.
        if (result_ == KY_OK) KyMutexRelease(mutex_);
    }
    KyResult result() const { return result_; }

private:
    KyHandle mutex_;
    KyResult result_;
};

// Builds the driver's start-up data by value from the customer configuration. cfg is read without
// a check, so it must not be null.
DriverInitInfo InitInfoFrom(const CustCommonConfig* cfg, bool devDetect)
{
    DriverInitInfo init{};
    init.version = KY_DRV_INIT_VERSION;
    init.flags = devDetect ? 0 : KY_DRV_FLAG_NO_DETECT;
    KyStrCopy(init.customerId, sizeof init.customerId, cfg->customerId);
    init.filterMode = KY_DRV_FILTER_ATRS;
    // The clamp also bounds the memcpy below: an atrCount of KY_CFG_MAX_ATR + 3 copies exactly
    // KY_CFG_MAX_ATR entries. CMiniFactory::CreateToken clamps the same way, so driver and factory
    // work from the same entries.
    init.entryCount = cfg->atrCount < KY_CFG_MAX_ATR ? cfg->atrCount : KY_CFG_MAX_ATR;
    memcpy(init.entries.atrs, cfg->atrs, sizeof(KyAtrEntry) * init.entryCount);
    return init;
}

}  // namespace

CMiniApi::CMiniApi()
{
    // A failed allocation is tolerated here, because EnsureFactory_InLock tries again when a token
    // is needed.
    m_factory = new (std::nothrow) CMiniFactory;
    if (m_factory) m_factory->AddRef();
    KyMutexCreate(nullptr, &m_mutex);
}

CMiniApi::~CMiniApi()
{
    // Final must come first: it takes the mutex that is closed next, and it lets go of the tokens
    // before the factory goes.
    Final();
    if (m_mutex) KyHandleClose(m_mutex);
    if (m_factory) m_factory->Release();
}

// The caller must hold the manager's mutex, since the null test and the creation are two separate
// steps on m_factory.
bool CMiniApi::EnsureFactory_InLock()
{
    if (!m_factory) {
        m_factory = new (std::nothrow) CMiniFactory;
        if (m_factory) m_factory->AddRef();
    }
    return m_factory != nullptr;
}

// Opens the driver once. When m_driver is already set, the call returns KY_OK and keeps the
// detection mode and callback of the first successful call; the new arguments are ignored.
KyResult CMiniApi::Initialize(bool devDetect, PFN_MINI_EVENT_CALLBACK callback)
{
    KY_LOG(KY_LOG_TRACE, "%s enter", "ViZevuDorera::CMiniApi::Initialize");
    KY_LOG(KY_LOG_TRACE, "bSupportDevDetect: %u, callback: %p", unsigned(devDetect), (void*)callback);
    ICustCommon* cust = GetCustCommon();
    ICustMiniApi* hook = GetCustMiniApi();
    if (!cust || !hook) {
        KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KY_ERR_INVALID_ARG);
        return KY_ERR_INVALID_ARG;
    }
    ManagerLock lock(m_mutex);
    KyResult r = lock.result();
    if (r != KY_OK) return KY_FAIL(r);
    if (!m_driver) {
        DriverInitInfo init = InitInfoFrom(cust->GetCommonConfig(), devDetect);
        DriverContext* driver = nullptr;
        r = DriverOpen(&init, &driver);
        if (r != KY_OK) {
            // r carries the outcome of whichever step ran last, the driver open or the customer
            // hook. The hook runs while m_driver is still null, so a call back into DetectChange
            // from it would get KY_ERR_NO_COMM_LAYER.
            KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
        } else if ((r = hook->Initialized(this)) != KY_OK) {
            KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
            DriverClose(&driver);
        } else {
            // The members are set only after both steps succeeded, so a failed attempt leaves
            // m_driver null and Initialize can be called again.
            m_bSupportDevDetect = devDetect;
            m_callback = callback;
            m_driver = driver;
        }
    }
    KY_LOG(KY_LOG_TRACE, "%s leave, ret = 0x%08X", "ViZevuDorera::CMiniApi::Initialize", r);
    return r;
}

// Tokens are dropped without KY_DEVICE_REMOVED events. The destructor calls this unconditionally,
// so the customer's Finalize also runs for a manager whose Initialize failed.
void CMiniApi::Final()
{
    KY_LOG(KY_LOG_TRACE, "%s enter", "ViZevuDorera::CMiniApi::Final");
    ManagerLock lock(m_mutex);
    if (ICustMiniApi* hook = GetCustMiniApi()) hook->Finalize(this);
    // The tokens go before the driver context is closed, because their devices came from that
    // context.
    for (IMiniToken*& t : m_tokens) {
        if (t) t->Release();
        t = nullptr;
    }
    if (m_driver) DriverClose(&m_driver);
    m_bSupportDevDetect = false;
    m_callback = nullptr;
    KY_LOG(KY_LOG_TRACE, "%s leave, ret = 0x%08X", "ViZevuDorera::CMiniApi::Final", 0u);
}

// Packs the occupied slots together: tokens in slots 0, 2 and 5 land in list[0] to list[2] and
// count becomes 3. On an error count is left untouched.
KyResult CMiniApi::ListDevice(IMiniToken** list, uint32_t& count)
{
    ManagerLock lock(m_mutex);
    if (lock.result() != KY_OK) return KY_FAIL(lock.result());
    if (!list) return KY_ERR_INVALID_ARG;
    if (!m_bSupportDevDetect) return KY_ERR_NOT_SUPPORTED;
    uint32_t n = 0;
    for (IMiniToken* t : m_tokens) {
        if (!t) continue;
        t->AddRef();
        list[n++] = t;
    }
    count = n;
    // Logging only a changed number keeps repeated polling from filling the log.
    if (n != m_lastListed)
        KY_LOG(KY_LOG_TRACE, "%s device number: %u", "ViZevuDorera::CMiniApi::ListDevice", n);
    m_lastListed = n;
    return KY_OK;
}

// Takes the token with the device's name out of the table. The device reference stays with
// DetectChange, which releases it afterwards.
void CMiniApi::ReportRemoved_InLock(IDevice* device)
{
    const char* name = device->GetName();
    KY_LOG(KY_LOG_TRACE, "%s: detect device removed, name: %s", "ViZevuDorera::CMiniApi::DetectChange",
           name ? name : "");
    for (IMiniToken*& slot : m_tokens) {
        if (!slot || !name || strcmp(slot->GetDeviceName(), name) != 0) continue;
        IMiniToken* token = slot;
        // The slot is emptied before the callback, so a ListDevice made from inside it no longer
        // returns the removed token.
        slot = nullptr;
        if (m_callback) m_callback(token, KY_DEVICE_REMOVED);  // the table's reference goes to the callee
        else token->Release();
    }
}

// Needs m_factory to be set, which DetectChange ensures beforehand. A device that gets no token is
// dropped here, and DetectChange still returns KY_OK.
void CMiniApi::AddInserted_InLock(IDevice* device)
{
    const char* name = device->GetName();
    if (!name) return;
    KY_LOG(KY_LOG_TRACE, "%s: detect device inserted, name: %s", "ViZevuDorera::CMiniApi::DetectChange", name);
    int free = -1;
    // One pass looks for a duplicate name and for the first free slot. It can't stop at the free
    // slot: with slot 1 empty and the same name in slot 2, free is 1 but the device must still be
    // refused.
    for (int i = 0; i < KY_TOKEN_MAX; ++i) {
        if (m_tokens[i] && strcmp(m_tokens[i]->GetDeviceName(), name) == 0) {
            KY_LOG(KY_LOG_FAILED, "%s: found same device. ignore: %s", "ViZevuDorera::CMiniApi::DetectChange", name);
            return;
        }
        if (!m_tokens[i] && free < 0) free = i;
    }
    if (free < 0) {
        KY_LOG(KY_LOG_REFUSAL, "%s: can't find free index for the device: %s", "ViZevuDorera::CMiniApi::DetectChange",
               name);
        return;
    }
    IMiniToken* token = m_factory->CreateToken(device, m_callback);
    if (!token) return;
    // The reference from CreateToken becomes the table's. Storing the token before the callback
    // lets the callee already find it through ListDevice.
    m_tokens[free] = token;
    if (m_callback) {
        // The callee gets a reference of its own and has to release it.
        token->AddRef();
        m_callback(token, KY_DEVICE_ARRIVED);
    }
}

KyResult CMiniApi::DetectChange()
{
    ManagerLock lock(m_mutex);
    if (lock.result() != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "u4Result = %08X", lock.result());
        return lock.result();
    }
    if (!EnsureFactory_InLock()) return KY_ERR_NOT_INITIALIZED;
    if (!m_driver) {
        KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KY_ERR_NO_COMM_LAYER);
        return KY_ERR_NO_COMM_LAYER;
    }
    if (!m_bSupportDevDetect) return KY_ERR_NOT_SUPPORTED;
    IDevice* removed[KY_DRV_MAX_DEVICES];
    IDevice* inserted[KY_DRV_MAX_DEVICES];
    uint32_t removedCount = 0, insertedCount = 0;
    KyResult r = DriverDetectChange(m_driver, removed, &removedCount, inserted, &insertedCount);
    if (r != KY_OK) return KY_FAIL(r);
    // Removals come before insertions, so a device that left and came back under the same name
    // between two calls finds its old slot cleared and isn't refused as a duplicate.
    for (uint32_t i = 0; i < removedCount; ++i) {
        ReportRemoved_InLock(removed[i]);
        removed[i]->Release();
    }
    for (uint32_t i = 0; i < insertedCount; ++i) AddInserted_InLock(inserted[i]);
    for (uint32_t i = 0; i < insertedCount; ++i) inserted[i]->Release();
    return KY_OK;
}

// Wraps a card connection the caller already has. The token never enters m_tokens, so ListDevice
// doesn't return it and the caller holds the one reference.
KyResult CMiniApi::SetExternalDevice(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, IMiniToken** token)
{
    KY_LOG(KY_LOG_TRACE, "%s enter", "ViZevuDorera::CMiniApi::SetExternalDevice");
    KY_LOG(KY_LOG_TRACE, "hSCardCtx: %p, hScard: %p", (void*)hSCardCtx, (void*)hScard);
    if (!hSCardCtx || !hScard || !token) return KY_ERR_INVALID_ARG;
    ManagerLock lock(m_mutex);
    if (lock.result() != KY_OK) return KY_FAIL(lock.result());
    if (!EnsureFactory_InLock()) return KY_ERR_NOT_INITIALIZED;
    // External devices and detection exclude each other: a manager opened with devDetect refuses
    // this call, and one opened without it refuses DetectChange and ListDevice.
    if (m_bSupportDevDetect) return KY_ERR_NOT_SUPPORTED;
    IDevice* device = nullptr;
    KyResult r = DriverAttachDevice(hSCardCtx, hScard, &device);
    if (r != KY_OK) return KY_FAIL(r);
    *token = m_factory->CreateToken(device, m_callback);
    // Released whether or not a token was made; a token that goes on using the device needs its
    // own reference.
    device->Release();
    if (!*token) {
        KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KY_ERR_NO_DEVICE);
        r = KY_ERR_NO_DEVICE;
    }
    KY_LOG(KY_LOG_TRACE, "%s leave, ret = 0x%08X", "ViZevuDorera::CMiniApi::SetExternalDevice", r);
    return r;
}

}  // namespace ViZevuDorera

using namespace ViZevuDorera;

// On success the caller owns the manager's single reference. The version must match exactly, and
// *out is written only on success.
extern "C" PIVORA_API uint32_t MiniAcquireContext(uint32_t version, bool devDetect, PFN_MINI_EVENT_CALLBACK pfnCallback,
                                                  IMiniApi** out)
{
    return ExportCall("MiniAcquireContext", [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "Version: 0x%08x, devdetect: %u, pfnCallback: %p", version, unsigned(devDetect),
               (void*)pfnCallback);
        if (!out || version != KY_MINIAPI_VERSION) {
            KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KY_ERR_INVALID_ARG);
            return KY_ERR_INVALID_ARG;
        }
        CMiniApi* api = new (std::nothrow) CMiniApi;
        if (!api) return KY_FAIL(KY_ERR_NO_MEMORY);
        api->AddRef();
        KyResult r = api->Initialize(devDetect, pfnCallback);
        if (r != KY_OK) {
            KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
            // Drops the only reference, which ends the manager through its destructor and Final.
            api->Release();
            return r;
        }
        *out = api;
        return KY_OK;
    });
}
