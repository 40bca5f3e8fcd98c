/*
 * Keeps one archive in memory and lets a caller fill, query and save it. Open reads it from a file
 * and Create starts an empty one with a fresh salt; both refuse while an archive is held, until
 * Close frees it. Additions from memory or disk all end in AddItem, which converts the name to its
 * stored form, refuses duplicates and copies the bytes. GetItem and ListItems hand out pointers
 * into the archive's own data, so these die with it. Failures are logged on the way out and their
 * codes returned unchanged.
 */
#include "KyArchiveEditor.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "KyArchiveTable.h"
#include "KyCommon.h"

namespace KyCommonArchive {

namespace {

// Applies to files read from disk only; AddFile takes whatever length its caller passes.
constexpr uint64_t kMaxDiskFile = 0x2000000;  // 32 MiB

// Refusals and malformed archives are level 3, every other failure level 2.
int LevelFor(KyResult r)
{
    switch (r) {
    case KYR_BAD_DATA:
    case KYR_BAD_PARAM:
    case KYR_NOT_FOUND:
    case KYR_ALREADY_PRESENT:
    case KYR_BUFFER_TOO_SMALL:
    case KYR_DATA_TOO_LONG:
    case KYR_ARCHIVE_NOT_OPEN: return KY_LOG_REFUSAL;
    default: return KY_LOG_FAILED;
    }
}

// Passes the code through so that it can wrap a return expression; KY_OK is not logged.
KyResult Report(KyResult r, int line)
{
    if (r != KY_OK) KyLog(LevelFor(r), __FILE__, line, "u4Result = %08X", r);
    return r;
}
// A macro, so that __LINE__ is the line of the failing call and not one inside Report.
#define REPORT(r) Report((r), __LINE__)

// Copies the whole name field, so shownName must point to a buffer of at least KY_ARCHIVE_NAME_MAX
// + 1 bytes, not just to a short string. The data pointer is shared with the record, not
// duplicated.
void FillItem(const ArchiveItemRecord* record, const char* shownName, KyArchiveItem* item)
{
    item->type = record->entry.type;
    memcpy(item->name, shownName, sizeof item->name);
    item->data = record->entry.type == KY_ARCHIVE_TYPE_FILE ? record->data : nullptr;
    item->size = record->entry.type == KY_ARCHIVE_TYPE_FILE ? record->size : 0;
}

// "." and ".." have to be left out, or AddFolderContents would descend into the same folder or its
// parent.
bool IsSkippedEntry(const char* name)
{
    return !strcmp(name, ".") || !strcmp(name, "..") || !KyStrICmp(name, ".DS_Store") ||
           !KyStrICmp(name, "Thumbs.db");
}

// The last component of a folder path; trailing separators do not count.
std::string FolderOwnName(const char* path)
{
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // "C:\data\logs\" has lost its last separator by now and gives "logs".
    size_t sep = p.find_last_of("/\\");
    if (sep != std::string::npos) return p.substr(sep + 1);
    // Reached only without a separator, as for a bare drive: "D:\" was trimmed to "D:" and gives
    // "D", since the colon is cut off.
    size_t colon = p.find(':');
    return colon == std::string::npos ? p : p.substr(0, colon);
}

// Drops one trailing separator because ChildName puts in its own; a null targetDir means the
// archive's root.
std::string TargetPrefix(const char* targetDir)
{
    std::string t = targetDir ? targetDir : "";
    if (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.pop_back();
    return t;
}

// An empty target adds no separator, so items at the root get their bare name; otherwise "backup"
// and "a.txt" give "backup\a.txt".
std::string ChildName(const std::string& target, const char* name)
{
    return target.empty() ? std::string(name) : target + "\\" + name;
}

// Closes the handle on every return path of the function that holds it. Do not copy one: each copy
// would close the same handle.
class FileCloser {
public:
    explicit FileCloser(KyFileHandle fd) : m_fd(fd) {}
    ~FileCloser() { KyFileClose(&m_fd); }
private:
    KyFileHandle m_fd;
};

} // namespace

// A null random is accepted here; Create then fails with KYR_RANDOM_FAILED.
CKyArchiveEditor::CKyArchiveEditor(KyArchiveRandomFn random) : m_random(random) {}

// An archive still open is freed with the editor.
CKyArchiveEditor::~CKyArchiveEditor() { FreeArchiveRecord(m_archive); }

// The editor must have come from new, and the pointer is dead after this call.
void CKyArchiveEditor::Release() { delete this; }

// When reading fails, ReadArchive leaves m_archive null, so the same editor can try another file.
KyResult CKyArchiveEditor::Open(const char* path, const char* password)
{
    if (m_archive) return REPORT(KYR_ALREADY_PRESENT);
    if (!path) return REPORT(KYR_BAD_PARAM);
    return REPORT(ReadArchive(path, password, &m_archive));
}

KyResult CKyArchiveEditor::Create(const char* password, uint32_t compress, uint32_t encrypt)
{
    if (compress > 1 || encrypt > 1) return REPORT(KYR_BAD_PARAM);
    if (m_archive) return REPORT(KYR_ALREADY_PRESENT);
    // The new record stays local until everything has succeeded, so a failed Create leaves the
    // editor with no archive.
    ArchiveRecord* archive = NewArchiveRecord();
    if (!archive) return REPORT(KYR_NO_MEMORY);
    ArchiveHeader& h = archive->header;
    memcpy(h.magic, "KYAR", 4);
    h.version = 1;
    h.headerSize = kHeaderSize;
    h.compressed = static_cast<uint8_t>(compress);
    h.encrypted = static_cast<uint8_t>(encrypt);
    KyResult r = m_random ? m_random(h.salt, sizeof h.salt) : KYR_RANDOM_FAILED;
    if (r != KY_OK) {
        FreeArchiveRecord(archive);
        return REPORT(r);
    }
    // Bit 0 records that a password was given; ReadArchive refuses to open such a file without
    // one.
    if (password && *password) h.flags |= 1;
    // Taken once salt and flags are final. A header field changed later needs the checksum
    // computed again.
    h.checksum = HeaderChecksum(h);
    MakeKeyMaterial(h.salt, password, archive->keyMaterial);
    m_archive = archive;
    return KY_OK;
}

KyResult CKyArchiveEditor::Close()
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    FreeArchiveRecord(m_archive);
    m_archive = nullptr;
    return KY_OK;
}

// Finds files only: the name of a directory gives KYR_NOT_FOUND. The name is converted first, as
// items are looked up by their stored form.
KyResult CKyArchiveEditor::GetItem(const char* name, KyArchiveItem* item)
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    if (!item) return REPORT(KYR_BAD_PARAM);
    char stored[KY_ARCHIVE_NAME_MAX + 1];
    KyResult r = NameToStored(name, stored);
    if (r != KY_OK) return REPORT(r);
    ArchiveItemRecord* record = FindItem(m_archive, stored);
    if (!record || record->entry.type != KY_ARCHIVE_TYPE_FILE) return REPORT(KYR_NOT_FOUND);
    char shown[KY_ARCHIVE_NAME_MAX + 1];
    r = NameFromStored(record->name, shown);
    if (r != KY_OK) return REPORT(r);
    FillItem(record, shown, item);
    return KY_OK;
}

KyResult CKyArchiveEditor::ListItems(KyArchiveItem* items, uint32_t* count)
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    if (!count) return REPORT(KYR_BAD_PARAM);
    uint32_t total = m_archive->itemCount;
    if (!items) {
        *count = total;
        return KY_OK;
    }
    // There is no partial listing: with 5 items and room for 3, nothing is filled in and *count
    // becomes 5.
    if (*count < total) {
        *count = total;
        return REPORT(KYR_BUFFER_TOO_SMALL);
    }
    KyResult r = KY_OK;
    uint32_t n = 0;
    // r carries a failed conversion out of the lambda, and returning false asks the walk to end
    // there. In that case *count is not updated, though some items may already be filled.
    ForEachItem(m_archive, [&](ArchiveItemRecord* record) {
        char shown[KY_ARCHIVE_NAME_MAX + 1];
        r = NameFromStored(record->name, shown);
        if (r == KY_OK) FillItem(record, shown, &items[n++]);
        return r == KY_OK;
    });
    if (r != KY_OK) return REPORT(r);
    *count = total;
    return KY_OK;
}

// The shared path of all additions. It returns its codes unlogged, because AddFile and
// AddDirectory report them. Null data is accepted only with a length of 0.
KyResult CKyArchiveEditor::AddItem(uint32_t type, const void* data, uint32_t len, const char* name)
{
    if (!m_archive) return KYR_ARCHIVE_NOT_OPEN;
    if (!data && len > 0) return KYR_BAD_PARAM;
    char stored[KY_ARCHIVE_NAME_MAX + 1];
    KyResult r = NameToStored(name, stored);
    if (r != KY_OK) return r;
    if (FindItem(m_archive, stored)) return KYR_ALREADY_PRESENT;
    ArchiveItemRecord* item = NewItem(type, stored);
    if (!item) return KYR_NO_MEMORY;
    if (type == KY_ARCHIVE_TYPE_FILE) {
        // An empty file still gets one byte, so a null pointer here can only mean that memory ran
        // out.
        item->data = static_cast<uint8_t*>(malloc(len ? len : 1));
        if (!item->data) {
            FreeItem(item);
            return KYR_NO_MEMORY;
        }
        if (len) memcpy(item->data, data, len);
        item->size = len;
    }
    return InsertItem(m_archive, item);
}

KyResult CKyArchiveEditor::AddFile(const void* data, uint32_t len, const char* name)
{
    return REPORT(AddItem(KY_ARCHIVE_TYPE_FILE, data, len, name));
}

KyResult CKyArchiveEditor::AddDirectory(const char* name)
{
    return REPORT(AddItem(KY_ARCHIVE_TYPE_DIR, nullptr, 0, name));
}

KyResult CKyArchiveEditor::AddFileFromDisk(const char* path, const char* name)
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    if (!path) return REPORT(KYR_BAD_PARAM);
    KyFileHandle fd = KY_INVALID_FILE;
    KyResult r = KyFileCreate(path, 1, KY_FILE_OPEN_EXISTING, &fd);
    if (r != KY_OK) return REPORT(r);
    FileCloser closer(fd);
    uint64_t size = 0;
    r = KyFileGetSize(fd, &size);
    if (r != KY_OK) return REPORT(r);
    if (size > kMaxDiskFile) return REPORT(KYR_DATA_TOO_LONG);
    // The narrowing loses nothing, as kMaxDiskFile is far below 4 GiB.
    uint32_t len = static_cast<uint32_t>(size);
    uint8_t* data = static_cast<uint8_t*>(malloc(len ? len : 1));
    if (!data) return REPORT(KYR_NO_MEMORY);
    r = KyFileRead(fd, data, 0, len);
    // AddFile has already logged its own failure, so only a failed read is reported here. It also
    // makes its own copy, which is why the buffer is freed either way.
    if (r == KY_OK) r = AddFile(data, len, name);
    else REPORT(r);
    free(data);
    return r;
}

// Names bound the walk: every level adds to the item name, which may not
// pass 1024 bytes, so a folder that contains itself through a link ends there.
KyResult CKyArchiveEditor::AddFolderContents(const char* folder, const char* target)
{
    KyFileFind* find = nullptr;
    KyResult r = KyFileFindOpen(folder, "*", &find);
    if (r != KY_OK) return REPORT(r);
    // The walk ends at the first failure, and items added before it stay in the archive.
    for (const char* found = KyFileFindFirst(find); found && r == KY_OK; found = KyFileFindNext(find)) {
        std::string path = found;
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
        // taken.
        std::string own = path.substr(path.find_last_of('/') + 1);
        if (IsSkippedEntry(own.c_str())) continue;
        std::string child = ChildName(target, own.c_str());
        int isDir = 0;
        r = KyFileIsDirectory(path.c_str(), &isDir);
        if (r != KY_OK) {
            REPORT(r);
            break;
        }
        if (isDir) {
            // The folder's own item goes in before its contents. This also makes an empty folder
            // appear in the archive.
            r = AddDirectory(child.c_str());
            if (r == KY_OK) r = AddFolderContents(path.c_str(), child.c_str());
        } else {
            r = AddFileFromDisk(path.c_str(), child.c_str());
        }
    }
    // Reached after a break as well, so the search handle is released on failure too.
    KyFileFindClose(&find);
    return r;
}

KyResult CKyArchiveEditor::AddFolderFromDisk(const char* path, int includeFolder, const char* targetDir)
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    if (!path || !*path) return REPORT(KYR_BAD_PARAM);
    std::string target = TargetPrefix(targetDir);
    if (includeFolder) {
        // With the folder included, "/srv/logs" under target "backup" becomes "backup\logs", and
        // its files go below that. Without it they land directly in the target.
        target = ChildName(target, FolderOwnName(path).c_str());
        KyResult r = AddDirectory(target.c_str());
        if (r != KY_OK) return r;
    }
    return AddFolderContents(path, target.c_str());
}

// The archive stays open whatever the result, so a failed save can be repeated with another path.
KyResult CKyArchiveEditor::Save(const char* path)
{
    if (!m_archive) return REPORT(KYR_ARCHIVE_NOT_OPEN);
    if (!path || !*path) return REPORT(KYR_BAD_PARAM);
    return REPORT(WriteArchive(m_archive, path));
}

// Supplies the library's random source; the nothrow form turns lack of memory into a null pointer.
IKyArchiveEditor* KyArchiveEditorCreate()
{
    return new (std::nothrow) CKyArchiveEditor(KyGenRandom);
}

} // namespace KyCommonArchive
