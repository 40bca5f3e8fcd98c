// The virtual file list of a PIV card ("kymdvfilelist" in the smart-card
// cache), its directories and the list files whose contents are cache items.
// Runs with the token lock held.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivVFile.h"

namespace ViZevuDorera {

namespace {

// The list is stored as one cache item: a flat array of 16-byte entries in which a directory
// stands right before its childCount files, and entries outside such runs belong to the root. To
// change an entry, a method reads the whole array through ReadFileList, edits the copy and stores
// it whole through WriteFileList. A file's content lies in a cache item of its own, whose name
// CacheItemName derives from the directory and file names.
const char kListItem[] = "kymdvfilelist";
const char kItemPrefix[] = "\\kymdvfile";
const uint32_t kFreshness = 1;
const uint32_t kNameChars = 8;
const uint32_t kItemNameMax = 255;

bool IsRoot(const char* directory)
{
    return !directory || !*directory;
}

// Entry names are cut to 8 characters when stored, and compared so.
bool NameIs(const VirtualFileEntry& e, const char* name)
{
    // Letter case is ignored and only the first eight characters count, so "Containers" finds the
    // stored "containe". Two long names that share those eight characters are therefore the same
    // entry.
    return strncasecmp(e.name, name, kNameChars) == 0 && (strlen(name) <= kNameChars || e.name[kNameChars - 1]);
}

VirtualFileEntry MakeEntry(uint32_t access, bool directory, const char* name)
{
    // Zeroing sets childCount to 0, so a new directory starts without files.
    VirtualFileEntry e{};
    e.accessCondition = access;
    e.isDirectory = directory ? 1 : 0;
    KyStrCopy(e.name, sizeof e.name, name);  // cut to 8 characters
    return e;
}

int FindDirectory(const std::vector<VirtualFileEntry>& list, const char* name)
{
    // Every entry is looked at, with no stepping over files, because isDirectory alone tells the
    // two kinds apart. The first match wins.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].isDirectory && NameIs(list[i], name)) return int(i);
    return -1;
}

// Root files only: directories and their files are stepped over.
int FindRootFile(const std::vector<VirtualFileEntry>& list, const char* name)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].isDirectory) {
            // The loop's own increment adds one more step: a directory at 2 with childCount 3 sets
            // i to 5, and the scan goes on at 6, behind its last file.
            i += list[i].childCount;
            continue;
        }
        if (NameIs(list[i], name)) return int(i);
    }
    return -1;
}

// The directory's files: its child-count entries, up to the next directory.
uint32_t FilesOf(const std::vector<VirtualFileEntry>& list, int dir)
{
    // The index stays inside the list because ReadFileList has limited childCount to the entries
    // that follow. With childCount 3 and a directory as the second entry behind dir, the result is
    // 1.
    uint32_t n = 0;
    while (n < list[dir].childCount && !list[dir + 1 + n].isDirectory) ++n;
    return n;
}

int FindDirFile(const std::vector<VirtualFileEntry>& list, int dir, const char* name)
{
    // The result is an index into the whole list, not a position within the directory, so callers
    // can erase or read the entry with it directly.
    for (uint32_t i = 0; i < FilesOf(list, dir); ++i)
        if (NameIs(list[dir + 1 + i], name)) return int(dir + 1 + i);
    return -1;
}

bool CacheItemName(const char* directory, const char* name, char* out, size_t size)
{
    // A root file "abc" gives \kymdvfile\abc, and the same file in directory "mscp" gives
    // \kymdvfile\mscp\abc.
    int n = IsRoot(directory) ? snprintf(out, size, "%s\\%s", kItemPrefix, name)
                              : snprintf(out, size, "%s\\%s\\%s", kItemPrefix, directory, name);
    // snprintf returns the length the full text needs, so a value of size or more means the name
    // was cut. It is refused, as a cut name could be that of another item.
    return n > 0 && size_t(n) < size;
}

void LogList(const std::vector<VirtualFileEntry>& list)
{
    KY_LOG(KY_LOG_TRACE, "VFile list:");
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].isDirectory) {
            KY_LOG(KY_LOG_TRACE, "/%s", list[i].name);
            continue;
        }
        KY_LOG(KY_LOG_TRACE, "/%s/  child=%u", list[i].name, list[i].childCount);
        // Child entries are read by childCount without a bounds check, so the list must have gone
        // through the limiting in ReadFileList first.
        for (uint32_t c = 0; c < list[i].childCount; ++c)
            KY_LOG(KY_LOG_TRACE, "/%s/%s", list[i].name, list[i + 1 + c].name);
        i += list[i].childCount;
    }
}

}  // namespace

// Result of one FindListFile call. It carries the list along so that create and delete can edit it
// and write it back without a second read; the indexes hold only until the list is changed.
struct CPivVFile::ListFile {
    std::vector<VirtualFileEntry> list;
    int dir = -1;   // -1 for the root
    int index = -1; // the file's entry, -1 when missing
    char item[kItemNameMax + 1] = {};
};

KyResult CPivVFile::GetCardId(const uint8_t** cardId)
{
    if (!cardId) return KY_ERR_PARAM;
    // The id is computed once and then kept in the object. The caller gets a pointer to m_cardId,
    // not a copy, so it must not outlive this object.
    if (!m_hasCardId) {
        PivDeviceInfo info;
        KyResult r = piv::GetDeviceInfo(*this, &info);
        if (r != KY_OK) return KY_FAIL(r);
        // An empty serial is refused because all cards without one would hash to the same id and
        // share their cache items.
        if (!info.serial[0]) {
            KY_LOG(KY_LOG_REFUSAL, "SN is invalid: %s", info.serial);
            return KY_ERR_BAD_DATA;
        }
        KyHash(KY_HASH_MD5, reinterpret_cast<const uint8_t*>(info.serial), uint32_t(strlen(info.serial)), m_cardId);
        m_hasCardId = true;
        KY_LOG(KY_LOG_TRACE, "device id:");
        KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, m_cardId, sizeof m_cardId);
    }
    *cardId = m_cardId;
    return KY_OK;
}

KyResult CPivVFile::ReadFileList(std::vector<VirtualFileEntry>* entries)
{
    const uint8_t* id = nullptr;
    KyResult r = GetCardId(&id);
    if (r != KY_OK) return r;
    std::vector<VirtualFileEntry> list(PIV_VFILE_MAX_ENTRIES);
    // On input len is the room in bytes; afterwards it is taken as the number of bytes read, from
    // which the entry count follows.
    uint32_t len = uint32_t(list.size() * sizeof(VirtualFileEntry));
    r = GetDevice() ? GetDevice()->ReadCache(id, kFreshness, kListItem, reinterpret_cast<uint8_t*>(list.data()), &len)
                    : KY_ERR_NO_DEVICE;
    if (r != KY_OK) return KY_FAIL(r);
    // A length that is no multiple of 16 would end in a partial entry, so the whole list is
    // rejected.
    if (len % sizeof(VirtualFileEntry)) return KY_FAIL(KY_ERR_BAD_DATA);
    const uint32_t count = len / sizeof(VirtualFileEntry);
    list.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The last byte is forced to NUL because the name is later compared, logged and copied as
        // a C string.
        list[i].name[sizeof list[i].name - 1] = '\0';
        // A directory may not claim files beyond the end of the list. With 6 entries, a directory
        // at 3 that claims 5 files is cut to 6 - 3 - 1 = 2; the other functions index by
        // childCount and rely on this.
        if (list[i].isDirectory && i + list[i].childCount >= count) {
            KY_LOG(KY_LOG_FAILED, "%s: index=%u + u2ChildNum=%u >= filenum(%u)!!!",
                   "ViZevuDorera::CPivVFile::_VFGetFileList", i, unsigned(list[i].childCount), count);
            list[i].childCount = uint16_t(count - i - 1);
        }
    }
    // Callers get a list that contains "mscp" with access condition 1, whatever was stored. The
    // change is made in memory only and reaches the cache when a caller writes the list back.
    int mscp = FindDirectory(list, "mscp");
    if (mscp >= 0) {
        list[mscp].accessCondition = 1;
    } else {
        if (count >= PIV_VFILE_MAX_ENTRIES) return KY_FAIL(KY_ERR_BUFFER_TOO_SMALL);
        // Appended at the end, the new directory lies behind the files of the last one and so
        // falls into no other directory's run.
        list.push_back(MakeEntry(1, true, "mscp"));
    }
    LogList(list);
    *entries = std::move(list);
    return KY_OK;
}

KyResult CPivVFile::WriteFileList(const std::vector<VirtualFileEntry>& entries)
{
    const uint8_t* id = nullptr;
    KyResult r = GetCardId(&id);
    if (r != KY_OK) return r;
    if (!GetDevice()) return KY_FAIL(KY_ERR_NO_DEVICE);
    r = GetDevice()->WriteCache(id, kFreshness, kListItem, reinterpret_cast<const uint8_t*>(entries.data()),
                                uint32_t(entries.size() * sizeof(VirtualFileEntry)));
    if (r != KY_OK) return KY_FAIL(r);
    return KY_OK;
}

KyResult CPivVFile::VFCreateDirectory(const char* name, uint32_t accessCondition)
{
    if (IsRoot(name)) return KY_ERR_PARAM;
    std::vector<VirtualFileEntry> list;
    KyResult r = ReadFileList(&list);
    if (r != KY_OK) return r;
    // Directories and root files share one set of names, so both are searched.
    if (FindDirectory(list, name) >= 0 || FindRootFile(list, name) >= 0) return KY_ERR_ALREADY_EXISTS;
    if (list.size() >= PIV_VFILE_MAX_ENTRIES) return KY_ERR_NO_KEY_SLOT;
    // The root has no entry to take an access condition from; 1 stands for it here and in
    // ListFileCreate.
    r = CheckAccess(1, PivAccessOp::Write, true);
    if (r != KY_OK) return r;
    list.push_back(MakeEntry(accessCondition, true, name));
    return WriteFileList(list);
}

KyResult CPivVFile::VFDeleteDirectory(const char* name)
{
    if (IsRoot(name)) return WriteFileList({});
    std::vector<VirtualFileEntry> list;
    KyResult r = ReadFileList(&list);
    if (r != KY_OK) return r;
    int dir = FindDirectory(list, name);
    if (dir < 0) return KY_ERR_DIR_NOT_FOUND;
    // Only an empty directory may go: were its entry erased alone, the files behind it would count
    // as root files or as those of the directory before it.
    if (list[dir].childCount) return KY_ERR_DIR_NOT_EMPTY;
    r = CheckAccess(list[dir].accessCondition, PivAccessOp::Write, true);
    if (r != KY_OK) return r;
    list.erase(list.begin() + dir);
    return WriteFileList(list);
}

// The cache item is named after the entries as stored, so that any letter
// case of the name reaches the same item.
KyResult CPivVFile::FindListFile(const char* directory, const char* name, ListFile* file)
{
    // A missing directory is an error, but a missing file is not: index stays -1 and the item name
    // is built all the same, which ListFileCreate needs. Success also means that ReadFileList has
    // filled m_cardId and found a device, so the callers use both without asking again.
    if (!name || !*name) return KY_ERR_PARAM;
    KyResult r = ReadFileList(&file->list);
    if (r != KY_OK) return r;
    if (IsRoot(directory)) {
        file->index = FindRootFile(file->list, name);
    } else {
        file->dir = FindDirectory(file->list, directory);
        if (file->dir < 0) return KY_ERR_DIR_NOT_FOUND;
        file->index = FindDirFile(file->list, file->dir, name);
    }
    // A name not yet in the list is cut to eight characters here too, so the item created now is
    // the one later lookups reach through the stored entry.
    VirtualFileEntry named = MakeEntry(0, false, name);
    const char* itemName = file->index >= 0 ? file->list[file->index].name : named.name;
    const char* itemDir = file->dir >= 0 ? file->list[file->dir].name : nullptr;
    // With stored names of at most eight characters the longest item name is 10 + 1 + 8 + 1 + 8 =
    // 28 characters, well within the buffer.
    if (!CacheItemName(itemDir, itemName, file->item, sizeof file->item)) return KY_ERR_PARAM;
    return KY_OK;
}

KyResult CPivVFile::ListFileCreate(const char* directory, const char* name, uint32_t size, uint32_t accessCondition)
{
    if (size > PIV_LIST_FILE_MAX_SIZE) return KY_ERR_INVALID_ARG;
    ListFile f;
    KyResult r = FindListFile(directory, name, &f);
    if (r != KY_OK) return r;
    bool root = f.dir < 0;
    // In the root a directory of the same name is a conflict too; inside a directory only its own
    // files are.
    if (f.index >= 0 || (root && FindDirectory(f.list, name) >= 0)) return KY_ERR_ALREADY_EXISTS;
    if (f.list.size() >= PIV_VFILE_MAX_ENTRIES) return KY_ERR_NO_KEY_SLOT;
    // Creating a file is a change to its parent, so the parent's condition is checked and not the
    // new file's.
    r = CheckAccess(root ? 1 : f.list[f.dir].accessCondition, PivAccessOp::Write, true);
    if (r != KY_OK) return r;
    VirtualFileEntry entry = MakeEntry(accessCondition, false, name);
    if (root) {
        f.list.push_back(entry);
    } else {
        // The entry goes behind the directory's last file: for a directory at 2 with 3 files that
        // is index 6. Then childCount must grow to 4, or the new entry would count as a root file.
        // The insertion lies behind f.dir, which stays valid.
        f.list.insert(f.list.begin() + f.dir + 1 + f.list[f.dir].childCount, entry);
        ++f.list[f.dir].childCount;
    }
    // The content is written before the list, so a failure here leaves the stored list without the
    // new entry. The zeros give the item its full size from the start, and that is the size
    // ListFileInfo reports.
    std::vector<uint8_t> zeros(size);
    r = GetDevice()->WriteCache(m_cardId, kFreshness, f.item, zeros.data(), size);
    if (r != KY_OK) return KY_FAIL(r);
    return WriteFileList(f.list);
}

KyResult CPivVFile::ListFileDelete(const char* directory, const char* name)
{
    ListFile f;
    KyResult r = FindListFile(directory, name, &f);
    if (r != KY_OK) return r;
    if (f.index < 0) return KY_ERR_FILE_NOT_FOUND;
    r = CheckAccess(f.list[f.index].accessCondition, PivAccessOp::Write, false);
    if (r != KY_OK) return r;
    // The directory stands before its files, so f.dir still points at it after the erase. f.item
    // is a copy and does not depend on the erased entry.
    f.list.erase(f.list.begin() + f.index);
    if (f.dir >= 0) --f.list[f.dir].childCount;
    r = GetDevice()->WriteCache(m_cardId, kFreshness, f.item, nullptr, 0);
    if (r != KY_OK) return KY_FAIL(r);
    return WriteFileList(f.list);
}

KyResult CPivVFile::ListFileRead(const char* directory, const char* name, uint8_t* data, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    ListFile f;
    KyResult r = FindListFile(directory, name, &f);
    if (r != KY_OK) return r;
    if (f.index < 0) return KY_ERR_FILE_NOT_FOUND;
    // Reading and writing go by the file's own access condition; the directory's plays no part.
    r = CheckAccess(f.list[f.index].accessCondition, PivAccessOp::Read, false);
    if (r != KY_OK) return r;
    return GetDevice()->ReadCache(m_cardId, kFreshness, f.item, data, length);
}

KyResult CPivVFile::ListFileWrite(const char* directory, const char* name, const uint8_t* data, uint32_t length)
{
    ListFile f;
    KyResult r = FindListFile(directory, name, &f);
    if (r != KY_OK) return r;
    if (f.index < 0) return KY_ERR_FILE_NOT_FOUND;
    r = CheckAccess(f.list[f.index].accessCondition, PivAccessOp::Write, false);
    if (r != KY_OK) return r;
    // The list needs no update after a write: an entry holds no size, and ListFileInfo asks the
    // item for it.
    return GetDevice()->WriteCache(m_cardId, kFreshness, f.item, data, length);
}

KyResult CPivVFile::ListFileInfo(const char* directory, const char* name, uint32_t* size, uint32_t* accessCondition)
{
    if (!size || !accessCondition) return KY_ERR_PARAM;
    ListFile f;
    KyResult r = FindListFile(directory, name, &f);
    if (r != KY_OK) return r;
    if (f.index < 0) return KY_ERR_FILE_NOT_FOUND;
    r = CheckAccess(f.list[f.index].accessCondition, PivAccessOp::Read, false);
    if (r != KY_OK) return r;
    // No buffer and a length of 0 ask the cache for the item's length only. The outputs are set
    // after success alone, so a failed call leaves them as they were.
    uint32_t len = 0;
    r = GetDevice()->ReadCache(m_cardId, kFreshness, f.item, nullptr, &len);
    if (r != KY_OK) return KY_FAIL(r);
    *size = len;
    *accessCondition = f.list[f.index].accessCondition;
    return KY_OK;
}

KyResult CPivVFile::ListFileNames(const char* directory, std::vector<std::string>* names)
{
    if (!names) return KY_ERR_PARAM;
    std::vector<VirtualFileEntry> list;
    KyResult r = ReadFileList(&list);
    if (r != KY_OK) return r;
    names->clear();
    if (IsRoot(directory)) {
        // Directories are left out of the result, and their files are stepped over as in
        // FindRootFile.
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].isDirectory)
                i += list[i].childCount;
            else
                names->push_back(list[i].name);
        }
        return KY_OK;
    }
    int dir = FindDirectory(list, directory);
    if (dir < 0) return KY_ERR_DIR_NOT_FOUND;
    for (uint32_t i = 0; i < FilesOf(list, dir); ++i) names->push_back(list[dir + 1 + i].name);
    return KY_OK;
}

}  // namespace ViZevuDorera
