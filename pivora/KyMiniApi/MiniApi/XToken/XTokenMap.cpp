// CxToken: the copy of the container map (mscp/cmapfile) in the shared
// block. Every process of the card reads the one copy; the card is read only
// when the copy is not loaded (count 0) and written on every change.
#include <string.h>

#include <vector>

#include "KyLog.h"
#include "MiniResult.h"
#include "XToken.h"

namespace ViZevuDorera {

namespace {

const uint32_t kRecordLen = sizeof(XTokenCntRecord);
const uint32_t kMapLen = XTOKEN_CNT_MAX * kRecordLen;

bool HasName(const XTokenCntRecord& record)
{
    return record.name[0] != 0;
}

}  // namespace

void CxToken::ClearCntMap_InLock()
{
    if (!XShm()) return;
    memset(XShm()->containerMap, 0, sizeof XShm()->containerMap);
    XShm()->containerCount = 0;
}

KyResult CxToken::LoadCntMap_InLock(uint16_t app)
{
    XTokenShm* shm = XShm();
    if (!shm) return KY_FAIL(KY_ERR_NO_DEVICE);
    if (shm->containerCount != 0) return KY_OK;
    uint32_t size = 0;
    KyResult r = xcos::ReadFile(cos, app, "mscp", "cmapfile", nullptr, &size);
    if (r != KY_OK) return r;
    std::vector<uint8_t> content(size ? size : 1);
    r = xcos::ReadFile(cos, app, "mscp", "cmapfile", content.data(), &size);
    if (r != KY_OK) return r;
    const uint32_t used = size < kMapLen ? size : kMapLen;
    memset(shm->containerMap, 0, sizeof shm->containerMap);
    memcpy(shm->containerMap, content.data(), used);
    shm->containerCount = used / kRecordLen;
    return KY_OK;
}

// The copy may be stale against another program's change (its writes move
// no counter of ours), so what a write changes is read from the card in the
// write's own transaction. One read when the map fits the copy.
KyResult CxToken::FreshenCntMap_InLock(uint16_t app)
{
    XTokenShm* shm = XShm();
    if (!shm) return KY_FAIL(KY_ERR_NO_DEVICE);
    std::vector<uint8_t> content(kMapLen);
    uint32_t size = uint32_t(content.size());
    KyResult r = xcos::ReadFile(cos, app, "mscp", "cmapfile", content.data(), &size);
    if (r == KY_ERR_MORE_DATA) {  // longer than a whole map: the copy takes its first 32 records
        r = xcos::ReadFile(cos, app, "mscp", "cmapfile", nullptr, &size);
        if (r == KY_OK) content.assign(size ? size : 1, 0);
        if (r == KY_OK) r = xcos::ReadFile(cos, app, "mscp", "cmapfile", content.data(), &size);
    }
    if (r != KY_OK) return r;
    const uint32_t used = size < kMapLen ? size : kMapLen;
    const uint32_t count = used / kRecordLen;
    if (shm->containerCount == count && memcmp(shm->containerMap, content.data(), count * kRecordLen) == 0)
        return KY_OK;
    if (shm->containerCount != 0) KY_LOG(KY_LOG_TRACE, "the stored container map changed: loaded again");
    memset(shm->containerMap, 0, sizeof shm->containerMap);
    memcpy(shm->containerMap, content.data(), used);
    shm->containerCount = count;
    return KY_OK;
}

KyResult CxToken::GetCntRecord_InLock(uint16_t app, uint8_t index, XTokenCntRecord* out)
{
    if (index >= XTOKEN_CNT_MAX || !out) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = LoadCntMap_InLock(app);
    if (r != KY_OK) return r;
    if (index >= CntCount_InLock()) return KY_ERR_NO_CONTAINER;
    memcpy(out, &CntRecords()[index], sizeof *out);
    return KY_OK;
}

KyResult CxToken::SetCntRecord_InLock(uint16_t app, uint8_t index, const XTokenCntRecord& record, bool fresh)
{
    static const char kName[] = "ViZevuDorera::CxToken::SetCntRecord";
    if (index >= XTOKEN_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    // Clearing a record beyond the copy's count writes nothing, so it needs
    // no fresh read either.
    // A copy loaded just now is the card's.
    const bool wasLoaded = XShm() && XShm()->containerCount != 0;
    KyResult r = LoadCntMap_InLock(app);
    if (r == KY_OK && !fresh && wasLoaded && (HasName(record) || index < CntCount_InLock()))
        r = FreshenCntMap_InLock(app);
    if (r != KY_OK) return r;
    XTokenShm* shm = XShm();
    // The new map is made aside and the copy takes it only once the card
    // holds it: a process that ends before the write leaves the copy the
    // card's, for every other process of the card.
    XTokenCntRecord records[XTOKEN_CNT_MAX];
    memcpy(records, CntRecords(), sizeof records);
    uint32_t count = shm->containerCount;
    if (HasName(record)) {
        records[index] = record;
        if (count < uint32_t(index) + 1) count = uint32_t(index) + 1;
    } else {
        if (index >= count) {
            KY_LOG(KY_LOG_TRACE, "%s: delete the cnt index is invalid: u1CntIndex: %u, Count: %u", kName, index,
                   count);
            return KY_OK;
        }
        memset(&records[index], 0, sizeof records[index]);
        while (count > 1 && !HasName(records[count - 1])) --count;
    }
    if (count == 0) count = 1;
    r = xcos::WriteFile(cos, app, "mscp", "cmapfile", reinterpret_cast<const uint8_t*>(records), count * kRecordLen);
    if (r != KY_OK) return r;
    memcpy(CntRecords(), records, sizeof records);
    shm->containerCount = count;
    return KY_OK;
}

KyResult CxToken::WriteCntMap_InLock(uint16_t app, const XTokenCntRecord* records, uint32_t count)
{
    if (!records || count == 0) return KY_FAIL(KY_ERR_INVALID_ARG);
    if (count > XTOKEN_CNT_MAX) return KY_FAIL(KY_ERR_CARD_FULL);
    KyResult r = xcos::WriteFile(cos, app, "mscp", "cmapfile", reinterpret_cast<const uint8_t*>(records),
                                 count * kRecordLen);
    if (r != KY_OK) return r;
    XTokenShm* shm = XShm();
    memset(shm->containerMap, 0, sizeof shm->containerMap);
    memcpy(shm->containerMap, records, count * kRecordLen);
    shm->containerCount = count;
    return KY_OK;
}

// Runs right after a map write of the same transaction: the copy is the card's.
void CxToken::FixDefaultCnt_InLock(uint16_t app)
{
    if (LoadCntMap_InLock(app) != KY_OK) return;
    XTokenCntRecord* records = CntRecords();
    const uint32_t count = CntCount_InLock();
    int first = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!(records[i].flags & XTOKEN_CNT_IN_USE)) continue;
        if (records[i].flags & XTOKEN_CNT_DEFAULT) return;
        if (first < 0) first = int(i);
    }
    if (first < 0) return;
    XTokenCntRecord record = records[first];
    record.flags |= XTOKEN_CNT_DEFAULT;
    KyResult r = SetCntRecord_InLock(app, uint8_t(first), record, true);
    if (r != KY_OK) KY_LOG(KY_LOG_FAILED, "Failed to set the default container: 0x%08x. ignore", r);
}

}  // namespace ViZevuDorera
