// The minidriver's files on a PIV card, as the token serves them: "cmapfile"
// is the container map (86 bytes of each record), the certificate files of
// "mscp" are the containers' certificates, everything else goes to the
// virtual file system. Each operation holds the token lock.
#include <string.h>

#include <string>
#include <vector>

#include "KyLog.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "PivCntRules.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// Serves the minidriver's file calls by sorting each name into one of three kinds: the container
// map, a container's certificate, or an ordinary file passed to the virtual file system or its
// cache. Each call runs its body through TokenOp, giving it the result of the argument check
// first; the bodies use the checked pointers without testing them again. Map and certificate calls
// go on to the token's _InLock container methods, since the lock is already held. The same file
// also moves the freshness counters in "cardcf", which writers call after a change.
const char kMscp[] = "mscp";
const char kCmapFile[] = "cmapfile";
const char kRoots[] = "msroots";
const uint32_t kCmapRecordLen = 86;  // the minidriver's part of a record
const uint32_t kCertRoom = 8192;
const uint32_t kCardcfLen = 6;       // pins byte, containers and files counters

// Directory and file names are compared with case here.
bool IsMscp(const char* directory)
{
    return directory && strcmp(directory, kMscp) == 0;
}

// The directory may be null, which is simply not "mscp"; the name must not be, as it goes straight
// to strcmp once the directory matches.
bool IsCmapFile(const char* directory, const char* name)
{
    return IsMscp(directory) && strcmp(name, kCmapFile) == 0;
}

// A container's certificate file in "mscp": its key spec and container index.
bool IsCntCertFile(const char* directory, const char* name, uint32_t* keySpec, uint8_t* index)
{
    return IsMscp(directory) && CMiniUtil::ParseKeyFileName(name, keySpec, index);
}

// For log lines only: printing a null pointer with %s is undefined.
const char* Text(const char* s)
{
    return s ? s : "";
}

// Builds a list of names that each end in NUL; the empty name that closes the whole list is added
// by MDEnumFiles.
void AppendName(std::string& list, const char* name)
{
    list.append(name);
    list.push_back('\0');
}

}  // namespace

// Works from the caller's copy of the records, because each deletion may change the map in the
// block. Results of single deletions are ignored so that one failure does not keep the others.
// With a count of 0 it still clears the block and raises the event.
KyResult CPivToken::DeleteAllCnts_InLock(const ContainerRecord* records, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (PivCntInUse(records[i])) CntDelete_InLock(uint8_t(i), CNT_DEL_ALL);
    ClearCntMap();
    SetEvent(KY_EVENT_OBJECTS);
    return KY_OK;
}

KyResult CPivToken::MDCreateDirectory(const char* pszDirectoryName, uint32_t u4AccessCondition)
{
    return TokenOp("ViZevuDorera::CPivToken::MDCreateDirectory", KY_OK, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, u4AccessCondition: %u", Text(pszDirectoryName),
               u4AccessCondition);
        return m_cos.VFCreateDirectory(pszDirectoryName, u4AccessCondition);
    });
}

KyResult CPivToken::MDDeleteDirectory(const char* pszDirectoryName)
{
    return TokenOp("ViZevuDorera::CPivToken::MDDeleteDirectory",
                   pszDirectoryName ? KY_OK : KY_ERR_INVALID_ARG, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s", pszDirectoryName);
        if (!IsMscp(pszDirectoryName)) return m_cache.DeleteDirectory(pszDirectoryName);
        ContainerRecord records[PIV_CNT_MAX] = {};
        uint32_t count = PIV_CNT_MAX;
        // Read before the directory goes, as the records are needed afterwards. A map that cannot
        // be read counts as empty, so the directory can still be deleted.
        if (ReadCntMap_InLock(records, &count) != KY_OK) count = 0;
        KyResult r = m_cache.DeleteDirectory(pszDirectoryName);
        // The containers are touched only after the directory is really gone.
        if (r != KY_OK) return KY_FAIL(r);
        return DeleteAllCnts_InLock(records, count);
    });
}

KyResult CPivToken::MDCreateFile(const char* pszDirectoryName, const char* pszFileName, uint32_t u4FileSize,
                                 uint32_t u4AccessCondition)
{
    return TokenOp("ViZevuDorera::CPivToken::MDCreateFile", pszFileName ? KY_OK : KY_ERR_INVALID_ARG,
                   [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s, u4FileSize: 0x%08x, u4AccessCondition: %u",
               Text(pszDirectoryName), pszFileName, u4FileSize, u4AccessCondition);
        uint32_t keySpec = 0;
        uint8_t index = 0;
        bool cmap = IsCmapFile(pszDirectoryName, pszFileName);
        bool cert = !cmap && IsCntCertFile(pszDirectoryName, pszFileName, &keySpec, &index);
        if (!cmap && !cert) return m_cos.VFCreateFile(pszDirectoryName, pszFileName, u4FileSize, u4AccessCondition);
        // The map and the certificate files accept just the access condition that MDGetFileInfo
        // reports for them, which is 1.
        if (u4AccessCondition != 1) return KY_FAIL(KY_ERR_INVALID_ARG);
        ContainerRecord record = {};
        if (cmap) {  // the map always exists once it has a record
            // Creating the map file never succeeds: it either exists already or the lookup's error
            // is returned.
            KyResult r = GetCntRecord_InLock(0, &record);
            return r == KY_OK ? KY_ERR_ALREADY_EXISTS : KY_FAIL(r);
        }
        KyResult r = GetCntRecord_InLock(index, &record);
        if (r == KY_ERR_NO_CONTAINER) memset(&record, 0, sizeof record);
        else if (r != KY_OK) return KY_FAIL(r);
        // A reference into the local record, so the changes below reach the card only through
        // SetCntRecord_InLock.
        KeyInfo& key = PivCntKey(record, keySpec);
        if (key.flags & KEYINFO_CERT_OBJECT) return KY_FAIL(KY_ERR_ALREADY_EXISTS);
        // Without a key there is no certificate object to name, so the certificate gets a plain
        // file.
        if (!PivKeyPresent(key)) return m_cos.VFCreateFile(pszDirectoryName, pszFileName, u4FileSize, 1);
        // The key's certificate object becomes the file.
        key.certObject = CPivVFile::CertObjectOfKey(key.keyRef);
        // From here on reads and writes of this file go to the key's certificate object. No
        // certificate bytes are written, and the file size asked for is not used.
        key.flags |= KEYINFO_CERT_OBJECT;
        r = SetCntRecord_InLock(index, &record);
        return r == KY_OK ? KY_OK : KY_FAIL(r);
    });
}

KyResult CPivToken::MDDeleteFile(const char* pszDirectoryName, const char* pszFileName)
{
    return TokenOp("ViZevuDorera::CPivToken::MDDeleteFile", pszFileName ? KY_OK : KY_ERR_INVALID_ARG,
                   [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s", Text(pszDirectoryName), pszFileName);
        uint32_t keySpec = 0;
        uint8_t index = 0;
        if (IsCmapFile(pszDirectoryName, pszFileName)) {
            ContainerRecord records[PIV_CNT_MAX] = {};
            uint32_t count = PIV_CNT_MAX;
            // The records have to be copied before the map object is emptied, or there would be
            // nothing left to tell which containers to delete.
            KyResult r = ReadCntMap_InLock(records, &count);
            if (r == KY_ERR_NO_CONTAINER) count = 0;
            else if (r != KY_OK) return KY_FAIL(r);
            // Writing zero bytes empties the map object. If that fails, the containers are left
            // alone.
            r = piv::PutData(m_cos, PIV_CNT_MAP_OBJECT, nullptr, 0);
            if (r != KY_OK) return KY_FAIL(r);
            return DeleteAllCnts_InLock(records, count);
        }
        if (IsCntCertFile(pszDirectoryName, pszFileName, &keySpec, &index)) {
            // A plain file is tried first, since a certificate stored before its key lies there.
            // Only when no such file or directory exists is the container's certificate deleted;
            // other errors are returned as they are.
            KyResult r = m_cos.VFDeleteFile(pszDirectoryName, pszFileName);
            if (r == KY_ERR_DIR_NOT_FOUND || r == KY_ERR_FILE_NOT_FOUND)
                return CntDelete_InLock(index, keySpec | CNT_DEL_CERT);  // the container's certificate instead
            return r;
        }
        return m_cache.DeleteFile(pszDirectoryName, pszFileName);
    });
}

KyResult CPivToken::MDReadFile(const char* pszDirectoryName, const char* pszFileName, uint8_t* data,
                               uint32_t* pu4DataLen)
{
    // The body reads *pu4DataLen at once, so a null pointer has to be refused before it runs.
    KyResult refused = pszFileName && data && pu4DataLen ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::MDReadFile", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s, u4DataLen: 0x%08x", Text(pszDirectoryName),
               pszFileName, *pu4DataLen);
        uint32_t keySpec = 0;
        uint8_t index = 0;
        if (IsCmapFile(pszDirectoryName, pszFileName)) {
            ContainerRecord records[PIV_CNT_MAX] = {};
            uint32_t count = PIV_CNT_MAX;
            KyResult r = ReadCntMap_InLock(records, &count);
            if (r != KY_OK) return KY_FAIL(r);
            // Three containers need 3 * 86 = 258 bytes. A smaller buffer gets that size back with
            // KY_ERR_MORE_DATA, and no record is copied.
            uint32_t need = count * kCmapRecordLen;
            if (*pu4DataLen < need) {
                *pu4DataLen = need;
                return KY_ERR_MORE_DATA;
            }
            // Source and target advance by different steps: whole records in the array, 86 bytes
            // in the file. The minidriver's part must therefore stay at the start of
            // ContainerRecord.
            for (uint32_t i = 0; i < count; ++i) memcpy(data + i * kCmapRecordLen, &records[i], kCmapRecordLen);
            *pu4DataLen = need;
            return KY_OK;
        }
        if (IsCntCertFile(pszDirectoryName, pszFileName, &keySpec, &index))
            return ReadContainerCert_InLock(index, keySpec, false, data, pu4DataLen);
        return m_cache.ReadFile(pszDirectoryName, pszFileName, data, pu4DataLen);
    });
}

KyResult CPivToken::MDWriteFile(const char* pszDirectoryName, const char* pszFileName, const uint8_t* data,
                                uint32_t u4DataLen)
{
    KyResult refused = pszFileName && data ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::MDWriteFile", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s, u4DataLen: 0x%08x", Text(pszDirectoryName),
               pszFileName, u4DataLen);
        uint32_t keySpec = 0;
        uint8_t index = 0;
        if (IsCmapFile(pszDirectoryName, pszFileName)) {
            // Only whole records are accepted: 172 bytes are two, 173 are refused. A length of 0
            // passes this check.
            if (u4DataLen % kCmapRecordLen || u4DataLen > PIV_CNT_MAX * kCmapRecordLen)
                return KY_FAIL(KY_ERR_CARD_FULL);
            // Zeroed so that records the map did not have before start with an empty key part.
            ContainerRecord records[PIV_CNT_MAX] = {};
            uint32_t count = PIV_CNT_MAX;
            KyResult r = ReadCntMap_InLock(records, &count);
            if (r == KY_ERR_NO_CONTAINER) count = 0;
            else if (r != KY_OK) return KY_FAIL(r);
            uint32_t n = u4DataLen / kCmapRecordLen;
            // The minidriver's 86 bytes replace those of each record; the key part stays.
            for (uint32_t i = 0; i < n; ++i) memcpy(&records[i], data + i * kCmapRecordLen, kCmapRecordLen);
            // A shorter file does not remove containers: writing 2 records over a map of 5
            // replaces the first two and keeps all 5.
            if (n > count) count = n;
            // Reached only when the card has no records and the file is empty too.
            if (count == 0) return KY_FAIL(KY_ERR_INVALID_ARG);
            r = WriteCntMap_InLock(count, records);
            if (r != KY_OK) return KY_FAIL(r);
            SetEvent(KY_EVENT_OBJECTS);
            return KY_OK;
        }
        if (IsCntCertFile(pszDirectoryName, pszFileName, &keySpec, &index))
            return WriteContainerCert_InLock(index, keySpec, false, data, u4DataLen);
        return m_cache.WriteFile(pszDirectoryName, pszFileName, data, u4DataLen);
    });
}

KyResult CPivToken::MDGetFileInfo(const char* pszDirectoryName, const char* pszFileName, uint32_t* pu4FileSize,
                                  uint32_t* pu4AccessCondition)
{
    KyResult refused = pszFileName && pu4FileSize ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::MDGetFileInfo", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, pszFileName: %s", Text(pszDirectoryName), pszFileName);
        // The access condition stays 1 for the map and the certificates; only the virtual file
        // system's answer replaces it.
        uint32_t keySpec = 0, access = 1;
        uint8_t index = 0;
        KyResult r = KY_OK;
        if (IsCmapFile(pszDirectoryName, pszFileName)) {
            ContainerRecord records[PIV_CNT_MAX];
            uint32_t count = PIV_CNT_MAX;
            // Whatever kept the map from being read, the caller is told that the file does not
            // exist.
            if (ReadCntMap_InLock(records, &count) != KY_OK) return KY_FAIL(KY_ERR_FILE_NOT_FOUND);
            *pu4FileSize = count * kCmapRecordLen;
        } else if (IsCntCertFile(pszDirectoryName, pszFileName, &keySpec, &index)) {
            // The size is learned by reading the certificate in full, so one larger than this
            // buffer cannot be sized here.
            std::vector<uint8_t> cert(kCertRoom);
            uint32_t len = kCertRoom;
            r = ReadContainerCert_InLock(index, keySpec, false, cert.data(), &len);
            if (r != KY_OK) return KY_FAIL(r);
            *pu4FileSize = len;
        } else {
            r = m_cos.VFGetFileInfo(pszDirectoryName, pszFileName, pu4FileSize, &access);
            if (r != KY_OK) return r;
        }
        if (pu4AccessCondition) *pu4AccessCondition = access;
        return KY_OK;
    });
}

// Adds the map's name and those of the certificates held as certificate objects. Plain certificate
// files are left out here, because the virtual file system lists them itself. The result is KY_OK
// even when nothing was added.
KyResult CPivToken::CntFileNames_InLock(std::string* names)
{
    ContainerRecord records[PIV_CNT_MAX];
    uint32_t count = PIV_CNT_MAX;
    if (ReadCntMap_InLock(records, &count) != KY_OK) return KY_OK;  // no map: no names of it
    AppendName(*names, kCmapFile);
    std::vector<uint8_t> cert(kCertRoom);
    for (uint32_t i = 0; i < count; ++i) {
        if (!PivCntInUse(records[i])) continue;
        for (uint32_t spec : {KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_EXCHANGE}) {
            if (!(PivCntKey(records[i], spec).flags & KEYINFO_CERT_OBJECT)) continue;
            // Set anew for each read, which leaves the length of the last certificate in it.
            uint32_t len = kCertRoom;
            // A certificate that the record names but that cannot be read is not listed.
            if (ReadContainerCert_InLock(uint8_t(i), spec, true, cert.data(), &len) != KY_OK) continue;
            char file[8];
            CMiniUtil::CertFileName(uint8_t(i), spec, file, sizeof file);
            AppendName(*names, file);
        }
    }
    return KY_OK;
}

KyResult CPivToken::MDEnumFiles(const char* pszDirectoryName, char* pszFileNames, uint32_t* pu4FileNamesSize)
{
    KyResult refused = pszFileNames && pu4FileNamesSize ? KY_OK : KY_ERR_INVALID_ARG;
    return TokenOp("ViZevuDorera::CPivToken::MDEnumFiles", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s, u4FileNamesSize: 0x%08x", Text(pszDirectoryName),
               *pu4FileNamesSize);
        std::string prefix;  // the names the token adds, each with its NUL
        if (IsMscp(pszDirectoryName)) {
            CntFileNames_InLock(&prefix);
            uint32_t size = 0, access = 0;
            // The call serves only to learn whether the file exists; its size and access are not
            // used.
            if (m_cos.VFGetFileInfo(kMscp, kRoots, &size, &access) == KY_OK) AppendName(prefix, kRoots);
        }
        // Saved because the call below overwrites the caller's size with the length it listed.
        uint32_t room = *pu4FileNamesSize;
        KyResult r = m_cos.VFEnumFiles(pszDirectoryName, pszFileNames, pu4FileNamesSize);
        if (r != KY_OK) return r;
        uint32_t listed = *pu4FileNamesSize;  // the list files' names with the final empty name
        // The listed length already includes the closing empty name, which is reused: 10 listed
        // bytes and 15 added ones make 25. When nothing is listed, that one byte has to be added,
        // so 15 become 16.
        uint32_t total = listed ? listed + uint32_t(prefix.size()) : uint32_t(prefix.size()) + 1;
        *pu4FileNamesSize = total;
        if (room < total) return KY_ERR_MORE_DATA;
        // Starts on the closing NUL of the list, so the added names follow the listed ones without
        // an empty name between them, which would end the list early.
        char* at = pszFileNames + (listed ? listed - 1 : 0);
        memcpy(at, prefix.data(), prefix.size());
        at[prefix.size()] = '\0';
        return KY_OK;
    });
}

namespace {
const char kUpdateCardcf[] = "ViZevuDorera::CPivToken::UpdateCardcf";
}  // namespace

// For callers that do not hold the token lock; those that do must use the _InLock form, which
// tells TokenOp that it is already held.
KyResult CPivToken::UpdateCardcf(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness)
{
    return UpdateCardcfOp(bPinsFreshness, bContainersFreshness, bFilesFreshness, TokenHold::Take);
}

KyResult CPivToken::UpdateCardcf_InLock(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness)
{
    return UpdateCardcfOp(bPinsFreshness, bContainersFreshness, bFilesFreshness, TokenHold::Held);
}

// A cardcf that cannot be read or written is logged and ignored.
KyResult CPivToken::UpdateCardcfOp(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness,
                                   TokenHold hold)
{
    return TokenOp(kUpdateCardcf, KY_OK, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "bPinsFreshness: %u, bContainersFreshness: %u, bFilesFreshness: %u",
               unsigned(bPinsFreshness), unsigned(bContainersFreshness), unsigned(bFilesFreshness));
        uint8_t cardcf[256];
        uint32_t len = sizeof cardcf;
        // Counted on from the card's value: another program may have moved it
        // since our copy was cached.
        KyResult r = m_cos.VFReadFile(nullptr, "cardcf", cardcf, &len);
        // The loop below touches bytes 2 to 5, so a shorter file is refused rather than counted in
        // bytes that were never read.
        if (r == KY_OK && len < kCardcfLen) r = KY_ERR_BAD_DATA;  // no counters to count in
        if (r == KY_OK) {
            // The counters wrap: byte 1 pins, little-endian uint16 at 2 containers and at 4 files.
            if (bPinsFreshness) ++cardcf[1];
            for (uint32_t at : {2u, 4u}) {
                bool bump = at == 2 ? bContainersFreshness : bFilesFreshness;
                // Bytes FF 00 read as 0x00FF; one step makes 0x0100, stored as 00 01. From 0xFFFF
                // the cast brings the counter back to 0.
                uint16_t v = uint16_t(cardcf[at] | cardcf[at + 1] << 8);
                if (bump) ++v;
                cardcf[at] = uint8_t(v);
                cardcf[at + 1] = uint8_t(v >> 8);
            }
            // Written with the length that was read, so bytes after the sixth are kept.
            r = m_cache.WriteFile(nullptr, "cardcf", cardcf, len);
        }
        if (r != KY_OK) KY_LOG(KY_LOG_REFUSAL, "Failed to update cardcf file: 0x%08x. ignore", unsigned(r));
        // The change being counted is already made, so a counter that could not be moved must not
        // turn it into a failure.
        return KY_OK;
    }, hold);
}

}  // namespace ViZevuDorera
