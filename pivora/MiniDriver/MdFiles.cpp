// The minidriver's card file system: names and access conditions are checked
// and names lower-cased here, before the card is touched; the files
// themselves are the token's. "cardcf" and "cmapfile" are only passed
// through, and logged in their record form on the way.
#include <string.h>

#include <vector>

#include "KyLog.h"
#include "MdEntries.h"

namespace kymd::pivora {

namespace {

// Longest directory or file name accepted, counted in bytes without the terminator.
const uint32_t kNameMax = 8;
const DWORD kWriteMax = 0xFFFF;      // 64 KiB and above is too many
// Bytes offered to the token for one directory listing; CardEnumFiles refuses a reported length
// above this.
const uint32_t kEnumRoom = 8192;
// The highest access conditions accepted. The checks compare with these ends only, so they rely on
// the values below them being valid too.
const DWORD kFileAcMax = AdminReadWriteAc;
const DWORD kDirAcMax = AdminCreateDeleteDirAc;

// A checked name, lower-cased; null for the root.
struct MDName {
    // Zero-filled, with one byte more than the longest name for the terminator. When name is set
    // it points into this same object, so a copied MDName would still point at the original's
    // text; pass it by reference or pointer.
    char text[kNameMax + 1] = {};
    const char* name = nullptr;
};

// Takes an unsigned char so that bytes from 0x80 up compare as large values and pass, rather than
// as negative ones below 0x20. The range test also stops a zero byte before strchr, which would
// otherwise match its own terminator.
bool IsRefusedChar(unsigned char c)
{
    return c < 0x20 || strchr("\"*/:<>?\\|", c) != nullptr;
}

// The entry points log their arguments before checking them, so a null string can arrive here and
// must not reach a %s.
const char* Text(const char* s)
{
    return s ? s : "(null)";
}

// 1 to 8 characters from 0x20 to 0xFF other than " * / : < > ? \ |, copied
// with A to Z lower-cased. With allowEmpty a null or empty name is the root.
bool MDNormaliseName(const char* name, bool allowEmpty, MDName* out)
{
    out->name = nullptr;
    if (!name || !*name) return allowEmpty;
    // Looks at nine bytes at most: a longer or unterminated name gives 9 and is refused without
    // searching for its end.
    size_t len = strnlen(name, kNameMax + 1);
    if (len > kNameMax) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (IsRefusedChar(c)) return false;
        // Only ASCII letters change, independent of the locale: 'M' (0x4D) becomes 'm' (0x6D),
        // while 0xC4 stays 0xC4.
        out->text[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    }
    out->text[len] = '\0';
    out->name = out->text;
    return true;
}

// A token's list of len bytes (room for two more behind it) as a complete
// multi-string: its last name ended and a final empty name after it. A list
// that already ends so is kept as it is; the new length.
uint32_t EndWithEmptyName(char* names, uint32_t len)
{
    // Needs len of at least 1, which CardEnumFiles ensures. The bytes "a", 0, "b" (3) gain a
    // terminator and then the empty name, giving 5; "a", 0 (2) gains only the empty name, giving
    // 3; "a", 0, 0 stays at 3.
    if (names[len - 1] != '\0') names[len++] = '\0';
    // The length test comes first because a single byte has no predecessor to look at.
    if (len < 2 || names[len - 2] != '\0') names[len++] = '\0';
    return len;
}

// The directory (may be the root) and the file name (not empty) of a file call.
bool FileNames(const char* directory, const char* file, MDName* dir, MDName* name)
{
    return MDNormaliseName(directory, true, dir) && MDNormaliseName(file, false, name);
}

// Call only after FileNames succeeded, since name.name must not be null. The comparison is exact
// and relies on the name being lower-cased already.
bool IsRootFile(const MDName& dir, const MDName& name, const char* file)
{
    return !dir.name && strcmp(name.name, file) == 0;
}

bool IsCmapFile(const MDName& dir, const MDName& name)
{
    return dir.name && strcmp(dir.name, szBASE_CSP_DIR) == 0 && strcmp(name.name, szCONTAINER_MAP_FILE) == 0;
}

// The freshness counters of "cardcf" and the records of "cmapfile", for the log.
void LogKnownFile(const MDName& dir, const MDName& name, const uint8_t* data, DWORD len, const char* cardcfFormat)
{
    // A "cardcf" shorter than its structure is not logged at all. The data is copied into a local
    // because a byte buffer promises no alignment for the structure's fields.
    if (IsRootFile(dir, name, szCACHE_FILE) && len >= sizeof(CARD_CACHE_FILE_FORMAT)) {
        CARD_CACHE_FILE_FORMAT cf;
        memcpy(&cf, data, sizeof cf);
        KY_LOG(KY_LOG_TRACE, cardcfFormat, cf.bPinsFreshness, cf.wContainersFreshness, cf.wFilesFreshness);
        return;
    }
    if (!IsCmapFile(dir, name)) return;
    // Counts whole records only: two and a half records log two, and the trailing part is ignored.
    for (DWORD i = 0; (i + 1) * sizeof(CONTAINER_MAP_RECORD) <= len; ++i) {
        CONTAINER_MAP_RECORD rec;
        memcpy(&rec, data + i * sizeof rec, sizeof rec);
        // The text comes from file content and may fill the array without a terminator, so the
        // local copy is ended by force before conversion.
        rec.wszGuid[MAX_CONTAINER_NAME_LEN] = 0;
        KY_LOG(KY_LOG_TRACE, "i=%02u wszGuid: %s, bFlags: 0x%02X, wKeyExchangeKeySizeBits: %u, wSigKeySizeBits: %u",
               i, MDWideToUtf8(rec.wszGuid).c_str(), rec.bFlags, rec.wKeyExchangeKeySizeBits, rec.wSigKeySizeBits);
    }
}

}  // namespace

// A null or empty name is refused here, because the root cannot be created.
DWORD CardCreateDirectory(CARD_DATA* pCardData, LPSTR pszDirectoryName, CARD_DIRECTORY_ACCESS_CONDITION AccessCondition)
{
    // __func__ is taken outside the lambda, where it is the entry point's name; inside, it would
    // name the lambda's call operator.
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s AccessCondition: %u", Text(pszDirectoryName), AccessCondition);
        MDName dir;
        if (!MDRecord(pCardData) || !MDNormaliseName(pszDirectoryName, false, &dir) || AccessCondition > kDirAcMax)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        // The token is borrowed: the context record holds the reference, so no entry point here
        // releases it. In no-card mode the call ends at this point, after the arguments have been
        // checked.
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        return token->MDCreateDirectory(dir.name, AccessCondition);
    });
}

// Refuses the root just as CardCreateDirectory does; any other valid name is left for the token to
// judge.
DWORD CardDeleteDirectory(CARD_DATA* pCardData, LPSTR pszDirectoryName)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s", Text(pszDirectoryName));
        MDName dir;
        if (!MDRecord(pCardData) || !MDNormaliseName(pszDirectoryName, false, &dir))
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        return token->MDDeleteDirectory(dir.name);
    });
}

DWORD CardCreateFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD cbInitialCreationSize,
                     CARD_FILE_ACCESS_CONDITION AccessCondition)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s pszFileName: %s cbInitialCreationSize: 0x%08X AccessCondition: %u",
               Text(pszDirectoryName), Text(pszFileName), cbInitialCreationSize, AccessCondition);
        MDName dir, name;
        if (!MDRecord(pCardData) || !FileNames(pszDirectoryName, pszFileName, &dir, &name) ||
            AccessCondition > kFileAcMax)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // dir.name is null when the file lies in the root.
        return token->MDCreateFile(dir.name, name.name, cbInitialCreationSize, AccessCondition);
    });
}

// Asks the token for the size first, then reads into a buffer from the host's allocator. On
// success that buffer passes to the caller; on failure it is freed here.
DWORD CardReadFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE* ppbData,
                   PDWORD pcbData)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
        MDName dir, name;
        // Refused arguments leave the outputs untouched. Once past this check they are cleared, so
        // later failures report null and 0.
        if (!MDRecord(pCardData) || dwFlags != 0 || !ppbData || !pcbData ||
            !FileNames(pszDirectoryName, pszFileName, &dir, &name))
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        *ppbData = nullptr;
        *pcbData = 0;
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        uint32_t size = 0;
        r = token->MDGetFileInfo(dir.name, name.name, &size, nullptr);
        if (r != 0) return r;
        KY_LOG(KY_LOG_TRACE, "dwFileSize: 0x%08X", size);
        // An empty file is a success with a null pointer and length 0, and nothing is allocated.
        if (size == 0) return 0;
        PBYTE buffer = static_cast<PBYTE>(pCardData->pfnCspAlloc(size));
        if (!buffer) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
        uint32_t len = size;
        r = token->MDReadFile(dir.name, name.name, buffer, &len);
        // len goes in as the buffer's capacity and comes back as the bytes read. Fewer than size
        // is accepted; more would give the caller a length beyond its allocation.
        if (r == 0 && len > size) r = KY_ERR_BAD_DATA;
        if (r != 0) {
            // Nothing half-read goes out.
            pCardData->pfnCspFree(buffer);
            return MD_FAIL(r);
        }
        *ppbData = buffer;
        *pcbData = len;
        LogKnownFile(dir, name, buffer, len, "cardcf: bPinsFreshness: %d wContainersFreshness: %d wFilesFreshness: %d");
        return 0;
    });
}

DWORD CardWriteFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE pbData,
                    DWORD cbData)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s pszFileName: %s cbData: 0x%08X", Text(pszDirectoryName),
               Text(pszFileName), cbData);
        MDName dir, name;
        if (!MDRecord(pCardData) || dwFlags != 0 || !pbData) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Tested before the names, so an oversized write with a bad name reports the size. 0xFFFF
        // bytes pass and 0x10000 do not.
        if (cbData > kWriteMax) return MD_FAIL(scard::E_WRITE_TOO_MANY);
        if (!FileNames(pszDirectoryName, pszFileName, &dir, &name)) return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        r = token->MDWriteFile(dir.name, name.name, pbData, cbData);
        if (r != 0) return r;
        // Logged only after the token accepted the write, so the trace shows content that was
        // stored.
        LogKnownFile(dir, name, pbData, cbData, "bPinsFreshness: %d wContainersFreshness: %d wFilesFreshness: %d");
        return 0;
    });
}

// The file name must not be empty, so this call cannot be used to name a directory.
DWORD CardDeleteFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
        MDName dir, name;
        if (!MDRecord(pCardData) || dwFlags != 0 || !FileNames(pszDirectoryName, pszFileName, &dir, &name))
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        return token->MDDeleteFile(dir.name, name.name);
    });
}

DWORD CardGetFileInfo(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, CARD_FILE_INFO* pCardFileInfo)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s pszFileName: %s", Text(pszDirectoryName), Text(pszFileName));
        MDName dir, name;
        if (!MDRecord(pCardData) || !pCardFileInfo) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Older structure versions are accepted, and the caller's dwVersion is left as it was.
        if (pCardFileInfo->dwVersion > CARD_FILE_INFO_CURRENT_VERSION) return MD_FAIL(ERROR_REVISION_MISMATCH);
        if (!FileNames(pszDirectoryName, pszFileName, &dir, &name)) return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        uint32_t size = 0, condition = 0;
        r = token->MDGetFileInfo(dir.name, name.name, &size, &condition);
        if (r != 0) return r;
        // The token's value is checked before either field is filled, so a failed call leaves the
        // caller's structure unchanged.
        if (condition > kFileAcMax) return MD_FAIL(scard::E_INVALID_PARAMETER);
        pCardFileInfo->cbFileSize = size;
        pCardFileInfo->AccessCondition = condition;
        return 0;
    });
}

// Collects the list in a local buffer, completes it as a multi-string and copies it to host
// memory. The outputs are written only on success.
DWORD CardEnumFiles(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, PDWORD pdwcbFileName,
                    DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pszDirectoryName: %s", Text(pszDirectoryName));
        // The directory is lower-cased as create and delete do: "MSCP" lists "mscp".
        MDName dir;
        if (!MDRecord(pCardData) || !pmszFileNames || !pdwcbFileName || dwFlags != 0 ||
            !MDNormaliseName(pszDirectoryName, true, &dir))
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // Two bytes past the token's room for a list that stops short of its end.
        std::vector<char> names(kEnumRoom + 2);
        uint32_t len = kEnumRoom;
        r = token->MDEnumFiles(dir.name, names.data(), &len);
        if (r != 0) return r;
        // Must come before EndWithEmptyName: with len at most 8192, its two possible extra bytes
        // still fit the 8194 allocated.
        if (len > kEnumRoom) return MD_FAIL(KY_ERR_BAD_DATA);
        // A directory without files is reported as an error, not as an empty list. This also
        // guarantees the length of at least 1 needed below.
        if (len == 0 || names[0] == '\0') return MD_FAIL(scard::E_FILE_NOT_FOUND);
        len = EndWithEmptyName(names.data(), len);
        // The vector is freed on return, so the caller gets its own copy, sized to include the
        // final empty name.
        LPSTR out = static_cast<LPSTR>(pCardData->pfnCspAlloc(len));
        if (!out) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
        memcpy(out, names.data(), len);
        *pmszFileNames = out;
        *pdwcbFileName = len;
        // Steps from name to name and stops at the empty one: for "a", 0, "bc", 0, 0 the offsets
        // are 0, 2 and then 5, where the loop ends.
        for (size_t at = 0; at < len && names[at]; at += strlen(&names[at]) + 1)
            KY_LOG(KY_LOG_TRACE, "file: %s", &names[at]);
        return 0;
    });
}

DWORD CardQueryFreeSpace(CARD_DATA* pCardData, DWORD dwFlags, CARD_FREE_SPACE_INFO* pCardFreeSpaceInfo)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "dwFlags: 0x%08X", dwFlags);
        if (!MDRecord(pCardData) || dwFlags != 0 || !pCardFreeSpaceInfo) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Any version up to the current one is accepted, and the structure is then filled and
        // marked as the current version.
        if (pCardFreeSpaceInfo->dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION)
            return MD_FAIL(ERROR_REVISION_MISMATCH);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        BlkPivDevInfoTag info;
        // Zeroed first, so a field the token does not set is reported as 0 rather than as stack
        // content.
        memset(&info, 0, sizeof info);
        r = token->GetDevInfo(&info);
        if (r != 0) return r;
        KY_LOG(KY_LOG_TRACE, "devInfo.u4FreeMemory: 0x%08X", info.m_u4FreeMemory);
        pCardFreeSpaceInfo->dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
        pCardFreeSpaceInfo->dwBytesAvailable = info.m_u4FreeMemory;
        pCardFreeSpaceInfo->dwKeyContainersAvailable = info.m_u4FreeContainers;
        pCardFreeSpaceInfo->dwMaxKeyContainers = info.m_u4MaxContainers;
        return 0;
    });
}

}  // namespace kymd::pivora
