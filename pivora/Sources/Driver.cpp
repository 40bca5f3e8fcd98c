// The driver context: open and close, the reader filter, and detection of
// the cards that came and went since the last call.
#include "Driver.h"

#include <string.h>

#include <new>

#include "Device_win32.h"
#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// The magic is set by DriverOpen and zeroed by DriverClose, so a context that DriverOpen did not
// fill is turned away.
bool ValidContext(const DriverContext* ctx)
{
    return ctx && ctx->magic == KY_DRV_MAGIC;
}

// Compares the reader name without its index, so one configured name covers several readers of a
// model: "Reader X 0" and "Reader X 1" both match the entry "Reader X". The comparison is exact,
// including case.
bool FilterByName(const DriverContext* ctx, const ReaderInfo* info)
{
    char name[260];
    KyStrCopy(name, sizeof name, info->name);
    char* blank = strrchr(name, ' ');
    if (!blank) return false;  // PC/SC appends the reader index after a blank
    *blank = '\0';
    uint32_t n = ctx->init.entryCount < KY_CFG_MAX_ATR ? ctx->init.entryCount : KY_CFG_MAX_ATR;
    for (uint32_t i = 0; i < n; ++i) {
        char configured[KY_READER_NAME_LEN];
        KyStrCopy(configured, sizeof configured, ctx->init.entries.names[i]);
        if (strcmp(name, configured) == 0) return true;
    }
    return false;
}

bool FilterByAtr(const DriverContext* ctx, const ReaderInfo* info)
{
    // The count comes from the caller's init data, so it is capped at the size of the array.
    uint32_t n = ctx->init.entryCount < KY_CFG_MAX_ATR ? ctx->init.entryCount : KY_CFG_MAX_ATR;
    for (uint32_t i = 0; i < n; ++i) {
        const KyAtrEntry& e = ctx->init.entries.atrs[i];
        // Length 0 never matches on either side. Without this test an empty entry would accept a
        // reader with no ATR, since the loop below would compare nothing.
        if (info->atrLen == 0 || e.atrLen == 0 || e.atrLen != info->atrLen || e.atrLen > KY_CFG_ATR_LEN) continue;
        bool match = true;
        // The mask is applied to the card's byte only, so bits outside the mask must be 0 in the
        // configured byte. With mask F0 and configured 30, a card byte of 3B gives 30 and matches;
        // a configured 3B could not match under that mask.
        for (uint32_t j = 0; j < e.atrLen && match; ++j) match = (e.mask[j] & info->atr[j]) == e.atr[j];
        if (match) return true;
    }
    return false;
}

// Takes the devices whose card has gone out of their slots, into `removed`
// when the caller gave a list, else releases them.
void CollectRemoved(DriverContext* ctx, bool all, IDevice** removed, uint32_t* removedCount)
{
    for (IDevice*& slot : ctx->devices) {
        if (!slot) continue;
        LONG presence = Pcsc()->CardPresence(slot->GetCardHandle());
        // A reset card is still in the reader, so its device keeps the slot. With all set, a
        // device leaves its slot whatever its presence.
        if (!all && (presence == SCARD_S_SUCCESS || presence == SCARD_W_RESET_CARD)) continue;
        IDevice* gone = slot;
        slot = nullptr;
        // The slot's reference moves to the caller's list as it is, so no AddRef is needed.
        if (removed && removedCount) removed[(*removedCount)++] = gone;
        else gone->Release();
    }
}

bool Known(const DriverContext* ctx, const char* name)
{
    for (IDevice* d : ctx->devices) {
        const char* known = d ? d->GetName() : nullptr;
        if (known && strcmp(known, name) == 0) return true;
    }
    return false;
}

// A new device for a reader not yet held: the slot keeps one reference and
// the caller gets a second. Null when the reader is known or cannot be used.
IDevice* ConnectDevice(DriverContext* ctx, const ReaderInfo* info)
{
    if (Known(ctx, info->name)) return nullptr;
    int free = -1;
    for (int i = 0; i < KY_DRV_MAX_DEVICES && free < 0; ++i)
        if (!ctx->devices[i]) free = i;
    if (free < 0) {
        KY_LOG(KY_LOG_REFUSAL, "%s: there is no enough space for the new device: %s", "ViZevuDorera::ConnectDevice",
               info->name);
        KY_LOG(KY_LOG_REFUSAL, "u4Result = %08X", KY_ERR_DRV_NO_SLOT);
        return nullptr;
    }
    CDevice_win32* device = new (std::nothrow) CDevice_win32;
    if (!device) return nullptr;
    device->AddRef();
    // The device gets a PC/SC context of its own, separate from the one used for enumeration. Once
    // Connect succeeds, the device owns it.
    SCARDCONTEXT own = 0;
    LONG rc = Pcsc()->EstablishContext(&own);
    KyResult r = rc == SCARD_S_SUCCESS ? device->Connect(own, info) : KyResult(rc);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
        // Connect takes the context over only on success, so it is released here, provided it was
        // established at all.
        if (rc == SCARD_S_SUCCESS) Pcsc()->ReleaseContext(own);
        device->Release();
        KY_LOG(KY_LOG_FAILED, "u4Result = %08X", KY_ERR_NO_MEMORY);
        return nullptr;
    }
    ctx->devices[free] = device;
    device->AddRef();
    return device;
}

}  // namespace

// DriverOpen installs this as ctx->filter, and dm_EnumDevices asks it about each reader that holds
// a card. A mode other than names or ATRs accepts the reader.
KyResult FilterDevice(DriverContext* ctx, const ReaderInfo* info)
{
    if (!ValidContext(ctx) || !info) return KY_ERR_DRV_FILTERED;
    switch (ctx->init.filterMode) {
    case KY_DRV_FILTER_NAMES: return FilterByName(ctx, info) ? KY_OK : KY_ERR_DRV_FILTERED;
    case KY_DRV_FILTER_ATRS: return FilterByAtr(ctx, info) ? KY_OK : KY_ERR_DRV_FILTERED;
    default: return KY_OK;
    }
}

// Each failure after KyCommonInit calls KyCommonFinal; after success that call is left to
// DriverClose. *out is written only on success.
KyResult DriverOpen(const DriverInitInfo* init, DriverContext** out)
{
    if (!init || !out || init->version != KY_DRV_INIT_VERSION) return KY_FAIL(KY_ERR_DRV_CONTEXT);
    KyCommonInit();
    DriverContext* ctx = new (std::nothrow) DriverContext{};
    if (!ctx) {
        KyCommonFinal();
        return KY_FAIL(KY_ERR_NO_MEMORY);
    }
    ctx->magic = KY_DRV_MAGIC;
    ctx->refCount = 1;
    ctx->init = *init;
    ctx->filter = FilterDevice;
    KyResult r = dm_init(ctx);
    if (r != KY_OK) {
        // dm_init can fail before or after it allocates the handle; delete accepts the null of the
        // first case.
        delete ctx->scardContext;
        delete ctx;
        KyCommonFinal();
        return KY_FAIL(r);
    }
    *out = ctx;
    return KY_OK;
}

// The caller's pointer is cleared even while other references remain; only the last close tears
// the context down. Devices handed out earlier have references of their own, so only the slot's
// reference is dropped here.
KyResult DriverClose(DriverContext** pctx)
{
    if (!pctx || !*pctx) return KY_OK;
    DriverContext* ctx = *pctx;
    if (!ValidContext(ctx)) return KY_ERR_DRV_CONTEXT;
    *pctx = nullptr;
    if (--ctx->refCount > 0) return KY_OK;
    for (IDevice*& d : ctx->devices) {
        if (d) d->Release();
        d = nullptr;
    }
    if (ctx->scardContext) {
        // The handle is 0 when the service has not answered yet; then only its storage is freed.
        if (*ctx->scardContext) Pcsc()->ReleaseContext(*ctx->scardContext);
        delete ctx->scardContext;
    }
    ctx->magic = 0;
    delete ctx;
    KyCommonFinal();
    return KY_OK;
}

// Removals are handled before arrivals. When a card was exchanged in the same reader, the old
// device thus leaves its slot first and the new card appears in the inserted list. In the other
// order Known would still find the reader's name and the new card would be passed over.
KyResult DriverDetectChange(DriverContext* ctx, IDevice** removed, uint32_t* removedCount, IDevice** inserted,
                            uint32_t* insertedCount)
{
    if (!ValidContext(ctx) || !ctx->scardContext) return KY_FAIL(KY_ERR_DRV_CONTEXT);
    if (ctx->init.flags & KY_DRV_FLAG_NO_DETECT) return KY_ERR_NOT_SUPPORTED;
    if (removedCount) *removedCount = 0;
    if (insertedCount) *insertedCount = 0;
    // Outside the active session all devices are given up and no reader is asked. Back in the
    // active session, a later call finds the cards as new arrivals.
    if (!KyOsProcRunInActiveSession()) {
        CollectRemoved(ctx, true, removed, removedCount);
        return KY_OK;
    }
    CollectRemoved(ctx, false, removed, removedCount);
    ReaderInfo readers[KY_DRV_MAX_DEVICES];
    uint32_t count = KY_DRV_MAX_DEVICES;
    KyResult r = dm_EnumDevices(readers, &count, ctx);
    // A failed enumeration counts as no arrivals. The result stays KY_OK because the removed list
    // may already hold references that the caller has to release.
    if (r != KY_OK) {
        KY_LOG(KY_LOG_REFUSAL, "u4Result: 0x%08X", r);
        return KY_OK;
    }
    for (uint32_t i = 0; i < count; ++i) {
        IDevice* device = ConnectDevice(ctx, &readers[i]);
        if (!device) continue;
        // The second reference from ConnectDevice goes to the list. Without a list it is dropped,
        // and the device lives on in its slot.
        if (inserted && insertedCount) inserted[(*insertedCount)++] = device;
        else device->Release();
    }
    return KY_OK;
}

// The device enters no driver context: the caller holds the only reference, and DriverDetectChange
// does not track it.
KyResult DriverAttachDevice(SCARDCONTEXT ctx, SCARDHANDLE card, IDevice** out)
{
    if (!ctx || !card || !out) return KY_FAIL(KY_ERR_DRV_CONTEXT);
    CDevice_win32* device = new (std::nothrow) CDevice_win32;
    if (!device) return KY_FAIL(KY_ERR_NO_MEMORY);
    device->AddRef();
    KyResult r = device->Attach(ctx, card);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "u4Result = %08X", r);
        device->Release();
        return r;
    }
    *out = device;
    return KY_OK;
}

}  // namespace ViZevuDorera
