// The archive editor: one open archive or none.
#pragma once
#include "KyArchive.h"
#include "KyArchiveUtility.h"
#include "KyLz4.h"

namespace KyCommonArchive {

// Fills buf with random bytes: 0 or a result code. Tests pass their own.
typedef KyResult (*KyArchiveRandomFn)(uint8_t* buf, uint32_t len);

// One item, linked into a bucket's chain. The record has its own copy of the content, separate
// from the caller's buffer or the file image.
struct ArchiveItemRecord {
    // For an item read from a file this is the table entry as stored; the editor itself consults
    // only its type.
    ArchiveEntry entry;
    char name[KY_ARCHIVE_NAME_MAX + 1];  // UTF-8, "/" separators
    uint32_t size;                       // unpacked size
    uint8_t* data;                       // NULL for directories
    ArchiveItemRecord* next;
};

// An archive in memory. FreeArchiveRecord takes it down as a whole, so pointers handed out by the
// editor end with it.
struct ArchiveRecord {
    ArchiveHeader header;
    // Made from the header's salt and the password; it must be rebuilt if either changes. The
    // reader derives the cipher key from it.
    uint8_t keyMaterial[kKeySize];
    ArchiveItemRecord* buckets[kBucketCount];  // newest item at the head
    // Has to match the number of linked items: ListItems sizes the caller's array check by it and
    // then writes one element per item.
    uint32_t itemCount;
    KyLz4Context* lz4;
};

class CKyArchiveEditor : public virtual IKyArchiveEditor {
public:
    explicit CKyArchiveEditor(KyArchiveRandomFn random);
    ~CKyArchiveEditor() override;
    void Release() override;
    KyResult Open(const char* path, const char* password) override;
    KyResult Create(const char* password, uint32_t compress, uint32_t encrypt) override;
    KyResult Close() override;
    KyResult GetItem(const char* name, KyArchiveItem* item) override;
    KyResult ListItems(KyArchiveItem* items, uint32_t* count) override;
    KyResult AddFile(const void* data, uint32_t len, const char* name) override;
    KyResult AddDirectory(const char* name) override;
    KyResult AddFileFromDisk(const char* path, const char* name) override;
    KyResult AddFolderFromDisk(const char* path, int includeFolder, const char* targetDir) override;
    KyResult Save(const char* path) override;

private:
    // Returns its codes unlogged; the public wrappers report them.
    KyResult AddItem(uint32_t type, const void* data, uint32_t len, const char* name);
    KyResult AddFolderContents(const char* folder, const char* target);
    KyResult Serialize(uint8_t** image, uint32_t* imageLen);

    // Null while no archive is open, which most public methods test first.
    ArchiveRecord* m_archive = nullptr;
    KyArchiveRandomFn m_random;
};

} // namespace KyCommonArchive
