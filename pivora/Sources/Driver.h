// The driver context of one token manager: up to 32 devices, the reader
// filter, and detection of cards that arrive and leave. Every function runs
// on the caller's thread; the token manager calls them under its own mutex.
#pragma once
#include <stdint.h>

#include "CustImpCommon.h"
#include "Device.h"

namespace ViZevuDorera {

#define KY_DRV_MAX_DEVICES 32
#define KY_DRV_INIT_VERSION 2u
#define KY_DRV_FLAG_NO_DETECT 1u
#define KY_DRV_FILTER_NAMES 1u
#define KY_DRV_FILTER_ATRS  2u
#define KY_DRV_MAGIC 0x5652444Du  // "MDRV" in memory

#pragma pack(push, 1)
struct DriverInitInfo {
    uint32_t version;
    uint32_t flags;
    char customerId[65];
    uint32_t filterMode;
    uint32_t entryCount;
    union {
        char names[KY_CFG_MAX_ATR][KY_READER_NAME_LEN];
        KyAtrEntry atrs[KY_CFG_MAX_ATR];
    } entries;
};
#pragma pack(pop)
static_assert(sizeof(DriverInitInfo) == 2145, "DriverInitInfo layout");
static_assert(offsetof(DriverInitInfo, entries) == 81, "DriverInitInfo layout");

struct DriverContext;
typedef KyResult (*PFN_FILTER_DEVICE)(DriverContext* ctx, const ReaderInfo* info);

struct DriverContext {
    uint32_t magic;
    uint32_t refCount;
    IDevice* devices[KY_DRV_MAX_DEVICES];
    DriverInitInfo init;
    PFN_FILTER_DEVICE filter;
    SCARDCONTEXT* scardContext;  // reader enumeration; 0 until the service answers
};

KyResult DriverOpen(const DriverInitInfo* init, DriverContext** out);
KyResult DriverClose(DriverContext** pctx);
// Each list has room for 32; the caller gets one reference per listed device.
KyResult DriverDetectChange(DriverContext* ctx, IDevice** removed, uint32_t* removedCount, IDevice** inserted,
                            uint32_t* insertedCount);
KyResult DriverAttachDevice(SCARDCONTEXT ctx, SCARDHANDLE card, IDevice** out);
// 0 accepts the reader, KY_ERR_DRV_FILTERED refuses it.
KyResult FilterDevice(DriverContext* ctx, const ReaderInfo* info);

// Reader enumeration (at most 32 accepted readers with a card).
KyResult dm_init(DriverContext* ctx);
KyResult dm_EnumDevices(ReaderInfo* out, uint32_t* count, DriverContext* ctx);

}  // namespace ViZevuDorera
