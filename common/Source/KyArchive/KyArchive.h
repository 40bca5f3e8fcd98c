// The "KYAR" config archive: named items, optionally LZ4-compressed and
// RC4-encrypted, with checksums on every part. The checksums detect damage
// only, and the cipher key comes from the salt stored in the file: the format
// obfuscates its content, it does not protect it.
#pragma once
#include <stdint.h>
#include "KyResult.h"

namespace KyCommonArchive {

#define KY_ARCHIVE_TYPE_FILE 0x454C4946u  // the bytes "FILE"
#define KY_ARCHIVE_TYPE_DIR  0x30524944u  // the bytes "DIR0"
#define KY_ARCHIVE_NAME_MAX  1024u

#pragma pack(push, 1)
struct KyArchiveItem {
    uint32_t type;                        // KY_ARCHIVE_TYPE_FILE or KY_ARCHIVE_TYPE_DIR
    char name[KY_ARCHIVE_NAME_MAX + 1];   // ANSI code page
    uint8_t* data;                        // NULL for directories; owned by the editor until Close
    uint32_t size;
};
#pragma pack(pop)

class IKyArchiveEditor {
public:
    virtual ~IKyArchiveEditor() = default;
    virtual void Release() = 0;
    virtual KyResult Open(const char* path, const char* password) = 0;
    // compress and encrypt are 0 or 1.
    virtual KyResult Create(const char* password, uint32_t compress, uint32_t encrypt) = 0;
    virtual KyResult Close() = 0;
    virtual KyResult GetItem(const char* name, KyArchiveItem* item) = 0;
    // items NULL asks the count; a short array gives 0xE0600005 with the count.
    virtual KyResult ListItems(KyArchiveItem* items, uint32_t* count) = 0;
    virtual KyResult AddFile(const void* data, uint32_t len, const char* name) = 0;
    virtual KyResult AddDirectory(const char* name) = 0;
    virtual KyResult AddFileFromDisk(const char* path, const char* name) = 0;
    virtual KyResult AddFolderFromDisk(const char* path, int includeFolder, const char* targetDir) = 0;
    virtual KyResult Save(const char* path) = 0;
};

// NULL when out of memory.
IKyArchiveEditor* KyArchiveEditorCreate();

} // namespace KyCommonArchive
