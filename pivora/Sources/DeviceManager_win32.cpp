// Reader enumeration: the readers that hold a card the filter accepts.
#include <PCSC/reader.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "Driver.h"
#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Builds the record of a reader that holds a card; false when it holds none.
bool ReaderWithCard(SCARDCONTEXT sc, const std::string& reader, ReaderInfo* info)
{
    DWORD state = 0;
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    // A reader whose state cannot be read counts as one without a card, so one failing reader does
    // not stop the enumeration.
    if (Pcsc()->ReaderState(sc, reader.c_str(), &state, atr, &atrLen) != SCARD_S_SUCCESS) return false;
    if (!(state & SCARD_STATE_PRESENT) || (state & SCARD_STATE_EMPTY)) return false;
    memset(info, 0, sizeof *info);
    KyStrCopy(info->name, sizeof info->name, reader.c_str());  // cut to 128 characters
    // An ATR longer than the record's field is left out, not cut. Its length stays 0 from the
    // memset, and FilterByAtr refuses a reader with length 0.
    if (atrLen <= KY_READER_ATR_LEN) {
        memcpy(info->atr, atr, atrLen);
        info->atrLen = uint8_t(atrLen);
    }
    return true;
}

}  // namespace

// Allocates the context handle that dm_EnumDevices later uses and replaces in place. After a
// failure the allocation stays in ctx, and the caller deletes it, as DriverOpen does.
KyResult dm_init(DriverContext* ctx)
{
    ctx->scardContext = new (std::nothrow) SCARDCONTEXT(0);
    if (!ctx->scardContext) return KY_ERR_NO_MEMORY;
    LONG rc = Pcsc()->EstablishContext(ctx->scardContext);
    // A service that is not running does not fail the open. The handle stays 0, and dm_EnumDevices
    // tries to establish it on each call until that succeeds.
    if (rc == SCARD_E_NO_SERVICE) {
        KY_LOG(KY_LOG_FAILED, "[%s] smartcart service isn't running, ignore now", "ViZevuDorera::dm_init");
        *ctx->scardContext = 0;
        return KY_OK;
    }
    if (rc != SCARD_S_SUCCESS) *ctx->scardContext = 0;
    return KyResult(rc);
}

// On entry count is the room in the array, capped at 32; on return it is the number of records
// written. A machine without readers gives KY_OK and 0.
KyResult dm_EnumDevices(ReaderInfo* out, uint32_t* count, DriverContext* ctx)
{
    if (!out || !count || !ctx || !ctx->scardContext) return KY_ERR_PARAM;
    uint32_t room = *count < KY_DRV_MAX_DEVICES ? *count : KY_DRV_MAX_DEVICES;
    *count = 0;
    IPcsc* pcsc = Pcsc();
    SCARDCONTEXT& sc = *ctx->scardContext;
    // sc refers to the handle in the driver context, so a context established here is kept for the
    // next call, and a 0 left by a failure makes that call start afresh.
    LONG rc = sc ? SCARD_S_SUCCESS : pcsc->EstablishContext(&sc);
    if (rc != SCARD_S_SUCCESS) {
        sc = 0;
        return KyResult(rc);
    }
    std::vector<std::string> readers;
    rc = pcsc->ListReaders(sc, &readers);
    // These results mean the handle is no longer usable. It is exchanged for a new one and the
    // listing is tried once more; a second failure goes to the caller.
    if (rc == SCARD_E_SERVICE_STOPPED || rc == SCARD_E_NO_SERVICE || rc == SCARD_E_INVALID_HANDLE) {
        pcsc->ReleaseContext(sc);
        sc = 0;
        rc = pcsc->EstablishContext(&sc);
        if (rc != SCARD_S_SUCCESS) {
            sc = 0;
            KY_LOG(KY_LOG_FAILED, "u4Result = %08X", unsigned(rc));
            return KyResult(rc);
        }
        rc = pcsc->ListReaders(sc, &readers);
    }
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return KY_OK;
    if (rc != SCARD_S_SUCCESS) return KyResult(rc);
    for (const std::string& reader : readers) {
        ReaderInfo info;
        if (!ReaderWithCard(sc, reader, &info)) continue;
        // The filter runs before the room check, so a refused reader takes up no room.
        if (ctx->filter && ctx->filter(ctx, &info) != KY_OK) continue;
        if (*count >= room) {
            KY_LOG(KY_LOG_REFUSAL, "reader %s ignored: %u readers already found", info.name, room);
            continue;
        }
        out[(*count)++] = info;
    }
    return KY_OK;
}

}  // namespace ViZevuDorera
