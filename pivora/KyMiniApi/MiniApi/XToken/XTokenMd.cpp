// CxToken: the minidriver's card file system, kept in the files of the
// default application, and the cardcf freshness counters.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "XToken.h"

namespace ViZevuDorera {

namespace {

// Serves named directories and files on the card, with each public method running its work as a
// lambda under RunWithApp. Most file contents pass through the cache, but mscp/cmapfile is treated
// apart: it is read from the shared map copy, written through WriteCntMap_InLock, and creating or
// deleting it clears that copy. Writing or deleting a key's certificate file in mscp also removes
// the object file made from it and sets the objects event. The MD methods do not call
// UpdateCardcf_InLock themselves; a caller moves the counters with UpdateCardcf.
const uint32_t kAcPrivateBit = 0x80000000u;
const uint32_t kCardcfLen = 6;

// A null a matches nothing, so a null directory name is never taken for mscp. b must not be null.
bool Is(const char* a, const char* b)
{
    return a && strcmp(a, b) == 0;
}

// The comparison is exact and case-sensitive; another spelling is handled as an ordinary file.
bool IsCmapFile(const char* dir, const char* name)
{
    return Is(dir, "mscp") && Is(name, "cmapfile");
}

// Passing null to %s is undefined, and the trace lines run before the names are checked.
const char* Text(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

// ---- cardcf ----

void CxToken::UpdateCardcf_InLock(uint16_t app, bool pins, bool containers, bool files)
{
    if (!pins && !containers && !files) return;
    // Byte 1 counts PIN changes, bytes 2-3 container changes and bytes 4-5 file changes, the last
    // two with the low byte first. Byte 0 is written back as read.
    uint8_t cf[kCardcfLen] = {};
    uint32_t len = sizeof cf;
    // The counters as the card holds them: another program may have moved them.
    KyResult r = xcos::ReadFile(cos, app, nullptr, "cardcf", cf, &len);
    // A short file is not filled up with zeros and written back; the update is given up.
    if (r == KY_OK && len < kCardcfLen) r = KY_ERR_BAD_DATA;
    if (r == KY_OK) {
        if (pins) ++cf[1];
        if (containers) {
            // Bytes FF 01 are 0x01FF; adding one gives 0x0200, stored as 00 02. 0xFFFF wraps to 0,
            // which still differs from the value before.
            const uint16_t v = uint16_t((cf[2] | cf[3] << 8) + 1);
            cf[2] = uint8_t(v);
            cf[3] = uint8_t(v >> 8);
        }
        if (files) {
            const uint16_t v = uint16_t((cf[4] | cf[5] << 8) + 1);
            cf[4] = uint8_t(v);
            cf[5] = uint8_t(v >> 8);
        }
        // The read above went straight to the card, but the write goes through the cache so that
        // its copy of cardcf does not stay behind.
        r = cache.WriteFile(app, nullptr, "cardcf", cf, kCardcfLen);
    }
    // Only logged: the change being counted is already on the card, so its caller is not told of a
    // failure.
    if (r != KY_OK) KY_LOG(KY_LOG_FAILED, "Failed to update cardcf file: 0x%08x. ignore", r);
}

KyResult CxToken::UpdateCardcf(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness)
{
    static const char kName[] = "ViZevuDorera::CxToken::UpdateCardcf";
    KY_LOG(KY_LOG_TRACE, "bPins: %u, bContainers: %u, bFiles: %u", unsigned(bPinsFreshness),
           unsigned(bContainersFreshness), unsigned(bFilesFreshness));
    return RunWithApp(kName, [&](uint16_t app) {
        UpdateCardcf_InLock(app, bPinsFreshness, bContainersFreshness, bFilesFreshness);
        // The result covers reaching the application only; a counter that could not be written
        // still gives KY_OK.
        return KY_OK;
    });
}

// ---- Directories and files ----

KyResult CxToken::MDCreateDirectory(const char* pszDirectoryName, uint32_t u4AccessCondition)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDCreateDirectory";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, u4AccessCondition: %u", Text(pszDirectoryName), u4AccessCondition);
    return RunWithApp(kName, [&](uint16_t app) {
        // The top bit is not part of the condition given to the card, so it is masked off here and
        // in MDCreateFile.
        return xcos::CreateDirectory(cos, app, pszDirectoryName, u4AccessCondition & ~kAcPrivateBit);
    });
}

// Deletes mscp or mscp/cmapfile, and with it every container of the map.
KyResult CxToken::MDDeleteMap_InLock(uint16_t app, const char* dir, const char* name)
{
    // The indexes are gathered first, because once the file is gone the map can no longer be
    // loaded from the card. If loading fails the list stays empty and the deletion still goes
    // ahead.
    std::vector<uint8_t> inUse;
    if (LoadCntMap_InLock(app) == KY_OK) {
        for (uint32_t i = 0; i < CntCount_InLock(); ++i)
            if (CntRecords()[i].flags & XTOKEN_CNT_IN_USE) inUse.push_back(uint8_t(i));
    }
    // A null name means the whole directory. When this fails, the containers and the shared copy
    // are left as they were.
    KyResult r = name ? cache.DeleteFile(app, dir, name) : cache.DeleteDirectory(app, dir);
    if (r != KY_OK) return r;
    // Results are not looked at: one container that cannot be deleted does not stop the others.
    for (uint8_t index : inUse) CntDelete_InLock(app, index, 0x303);
    // Sets the count to 0, so the next LoadCntMap_InLock goes to the card instead of using records
    // of deleted containers.
    ClearCntMap_InLock();
    SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

KyResult CxToken::MDDeleteDirectory(const char* pszDirectoryName)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDDeleteDirectory";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s", Text(pszDirectoryName));
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!pszDirectoryName) return KY_FAIL(KY_ERR_INVALID_ARG);
        // The map lives in mscp, so removing that directory has to take the containers along.
        if (Is(pszDirectoryName, "mscp")) return MDDeleteMap_InLock(app, pszDirectoryName, nullptr);
        return cache.DeleteDirectory(app, pszDirectoryName);
    });
}

KyResult CxToken::MDCreateFile(const char* pszDirectoryName, const char* pszFileName, uint32_t u4FileSize,
                               uint32_t u4AccessCondition)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDCreateFile";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s, u4FileSize: %u, u4AccessCondition: %u",
           Text(pszDirectoryName), Text(pszFileName), u4FileSize, u4AccessCondition);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!pszFileName) return KY_FAIL(KY_ERR_INVALID_ARG);
        KyResult r =
            xcos::CreateFile(cos, app, pszDirectoryName, pszFileName, u4FileSize, u4AccessCondition & ~kAcPrivateBit);
        // The copy describes the map before this file was created; clearing it makes the next load
        // read the new file.
        if (r == KY_OK && IsCmapFile(pszDirectoryName, pszFileName)) ClearCntMap_InLock();
        // Creation bypasses the cache, so whatever it held under this name has to be dropped.
        if (r == KY_OK) cache.Forget(pszDirectoryName, pszFileName);
        return r;
    });
}

KyResult CxToken::MDDeleteFile(const char* pszDirectoryName, const char* pszFileName)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDDeleteFile";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!pszFileName) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (IsCmapFile(pszDirectoryName, pszFileName)) return MDDeleteMap_InLock(app, pszDirectoryName, pszFileName);
        KyResult r = cache.DeleteFile(app, pszDirectoryName, pszFileName);
        if (r != KY_OK) return r;
        uint32_t keySpec = 0;
        uint8_t index = 0;
        // Only names in mscp that parse as a key's file give an index and spec; other files have
        // no object file to remove.
        if (Is(pszDirectoryName, "mscp") && CMiniUtil::ParseKeyFileName(pszFileName, &keySpec, &index)) {
            DeleteObjectFile_InLock(app, XTOKEN_OBJ_CERT, index, keySpec);
            SetEvent(KY_EVENT_OBJECTS);
        }
        return KY_OK;
    });
}

KyResult CxToken::MDReadFile(const char* pszDirectoryName, const char* pszFileName, uint8_t* data,
                             uint32_t* pu4DataLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDReadFile";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!pszFileName || !data || !pu4DataLen) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (!IsCmapFile(pszDirectoryName, pszFileName))
            return cache.ReadFile(app, pszDirectoryName, pszFileName, data, pu4DataLen);
        KyResult r = LoadCntMap_InLock(app);
        if (r != KY_OK) return r;
        // Served from the copy without FreshenCntMap_InLock, so another program's later change may
        // not show yet. The length is the record count times the record size.
        return KyCopyBytesOut(XShm()->containerMap, CntCount_InLock() * sizeof(XTokenCntRecord), data, pu4DataLen);
    });
}

KyResult CxToken::MDWriteFile(const char* pszDirectoryName, const char* pszFileName, const uint8_t* data,
                              uint32_t u4DataLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDWriteFile";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s, u4DataLen: %u", Text(pszDirectoryName),
           Text(pszFileName), u4DataLen);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!pszFileName || !data || !u4DataLen) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (IsCmapFile(pszDirectoryName, pszFileName)) {
            const uint32_t recordLen = sizeof(XTokenCntRecord);
            // Only whole records are taken, up to XTOKEN_CNT_MAX; a broken record is reported as
            // KY_ERR_CARD_FULL as well.
            if (u4DataLen % recordLen != 0 || u4DataLen / recordLen > XTOKEN_CNT_MAX)
                return KY_FAIL(KY_ERR_CARD_FULL);
            // A copy: data need not be aligned for the records.
            std::vector<XTokenCntRecord> records(u4DataLen / recordLen);
            memcpy(records.data(), data, u4DataLen);
            // Replaces the whole map, on the card first and then in the copy; records not in data
            // are gone.
            KyResult r = WriteCntMap_InLock(app, records.data(), uint32_t(records.size()));
            if (r != KY_OK) return r;
            SetEvent(KY_EVENT_OBJECTS);
            return KY_OK;
        }
        KyResult r = cache.WriteFile(app, pszDirectoryName, pszFileName, data, u4DataLen);
        if (r != KY_OK) return r;
        uint32_t keySpec = 0;
        uint8_t index = 0;
        if (Is(pszDirectoryName, "mscp") && CMiniUtil::ParseKeyFileName(pszFileName, &keySpec, &index)) {
            // The object file was built from the earlier certificate, so it is removed once the
            // new content is stored.
            DeleteObjectFile_InLock(app, XTOKEN_OBJ_CERT, index, keySpec);
            SetEvent(KY_EVENT_OBJECTS);
        }
        return KY_OK;
    });
}

KyResult CxToken::MDGetFileInfo(const char* pszDirectoryName, const char* pszFileName, uint32_t* pu4FileSize,
                                uint32_t* pu4AccessCondition)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDGetFileInfo";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        uint32_t ac = 0;
        KyResult r = xcos::GetFileInfo(cos, app, pszDirectoryName, pszFileName, pu4FileSize, &ac);
        if (r != KY_OK) return r;
        // Puts back the bit that creation masked off: a file created with 0x80000007 is stored
        // with 7 and reported as 0x80000007. Other conditions come back without it.
        if (ac == 7 || ac == 8) ac |= kAcPrivateBit;
        // The condition is read into a local first, so a caller interested in the size alone may
        // pass null.
        if (pu4AccessCondition) *pu4AccessCondition = ac;
        return KY_OK;
    });
}

KyResult CxToken::MDEnumFiles(const char* pszDirectoryName, char* pszFileNames, uint32_t* pu4FileNamesSize)
{
    static const char kName[] = "ViZevuDorera::CxToken::MDEnumFiles";
    KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s", Text(pszDirectoryName));
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        // A null buffer is refused, so the needed size cannot be asked for with one.
        if (!pszFileNames) return KY_FAIL(KY_ERR_INVALID_ARG);
        return xcos::EnumFiles(cos, app, pszDirectoryName, pszFileNames, pu4FileNamesSize);
    });
}

}  // namespace ViZevuDorera
