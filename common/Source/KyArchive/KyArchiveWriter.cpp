// Writing an archive: the data area and the entry table are built in memory,
// then written to a private temporary file that is renamed over the target,
// so a crash never leaves a half-written archive behind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include <string>

#include "KyArchiveTable.h"
#include "KyCommon.h"

namespace KyCommonArchive {

namespace {

constexpr int32_t kLz4Acceleration = 1;

// State shared by one WriteArchive run. The key must be derived and both arrays created before
// BuildAreas runs. entryCount counts the entries really written, which can be fewer than the
// record's itemCount because implied directories are skipped.
struct Writer {
    ArchiveRecord* archive;
    uint8_t key[kKeySize];
    KyArray* data;
    KyArray* table;
    uint32_t entryCount;
};

// A directory that some file's path already implies is not written.
bool DirectoryIsImplied(ArchiveRecord* archive, const ArchiveItemRecord* dir)
{
    // Ending the prefix in one slash keeps the match to whole components: "docs" and "docs/" both
    // become "docs/", which matches the file "docs/a.txt" but not "docs2/a.txt".
    std::string prefix = dir->name;
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    bool implied = false;
    ForEachItem(archive, [&](ArchiveItemRecord* item) {
        implied = item->entry.type == KY_ARCHIVE_TYPE_FILE &&
                  strncmp(item->name, prefix.c_str(), prefix.size()) == 0;
        return !implied;
    });
    return implied;
}

// The stored form of an item's data: compressed, then encrypted, as the flags say.
KyResult EncodeData(Writer& w, const ArchiveItemRecord* item, uint8_t** stored, uint32_t* storedLen)
{
    *stored = nullptr;
    *storedLen = 0;
    if (item->size == 0) return KY_OK;
    KyResult r = KY_OK;
    if (w.archive->header.compressed) {
        uint32_t bound = 0;
        // Without an output buffer this call only obtains the size to allocate; the second call
        // gets that capacity in storedLen and replaces it with the length produced.
        r = KyLz4Compress(w.archive->lz4, kLz4Acceleration, item->data, item->size, nullptr, &bound);
        if (r != KY_OK) return r;
        *stored = static_cast<uint8_t*>(malloc(bound));
        if (!*stored) return KYR_NO_MEMORY;
        *storedLen = bound;
        r = KyLz4Compress(w.archive->lz4, kLz4Acceleration, item->data, item->size, *stored, storedLen);
    } else {
        *stored = static_cast<uint8_t*>(malloc(item->size));
        if (!*stored) return KYR_NO_MEMORY;
        memcpy(*stored, item->data, item->size);
        *storedLen = item->size;
    }
    // Encryption comes last because encrypted bytes hardly compress. RC4 keeps the length, so
    // storedLen stays right.
    if (r == KY_OK && w.archive->header.encrypted) r = Rc4InPlace(w.key, *stored, *storedLen);
    if (r != KY_OK) {
        free(*stored);
        *stored = nullptr;
    }
    return r;
}

KyResult AppendData(Writer& w, ArchiveItemRecord* item)
{
    uint8_t* stored = nullptr;
    uint32_t storedLen = 0;
    KyResult r = EncodeData(w, item, &stored, &storedLen);
    if (r != KY_OK) return r;
    uint32_t offset = KyArrayGetLength(w.data);
    // The sum is taken in 64 bits so that it cannot wrap; offsets and sizes are stored in 32-bit
    // fields.
    if (uint64_t(offset) + storedLen > 0xFFFFFFF0u) r = KYR_DATA_TOO_LONG;
    if (r == KY_OK) r = KyArrayAppend(w.data, stored, storedLen);
    if (r == KY_OK) {
        item->entry.storedSize = storedLen;
        item->entry.unpackedSize = item->size;
        item->entry.offset = offset;
        // The checksum covers the bytes as stored, after any compression and encryption, so it can
        // be checked before either is undone.
        item->entry.dataChecksum = ArchiveChecksum16(stored, storedLen);
    }
    free(stored);
    return r;
}

KyResult AppendEntry(Writer& w, ArchiveItemRecord* item)
{
    uint32_t nameLen = static_cast<uint32_t>(strlen(item->name));
    // Encryption works on a copy, because item->name must stay readable for later lookups. The
    // terminator is not copied; the entry's length field marks the end.
    uint8_t storedName[KY_ARCHIVE_NAME_MAX];
    memcpy(storedName, item->name, nameLen);
    KyResult r = w.archive->header.encrypted ? Rc4InPlace(w.key, storedName, nameLen) : KY_OK;
    if (r != KY_OK) return r;
    ArchiveEntry& e = item->entry;
    e.nameLen = e.storedNameLen = static_cast<uint16_t>(nameLen);
    // This checksum covers bytes 0 to 21, so the data fields and both name lengths must be set by
    // now. nameChecksum lies outside that range and can follow.
    e.entryChecksum = EntryChecksum(e);
    e.nameChecksum = ArchiveChecksum16(storedName, nameLen);
    if (uint64_t(KyArrayGetLength(w.table)) + kEntrySize + nameLen > 0xFFFFFFF0u) return KYR_DATA_TOO_LONG;
    r = KyArrayAppend(w.table, &e, kEntrySize);
    if (r == KY_OK) r = KyArrayAppend(w.table, storedName, nameLen);
    if (r == KY_OK) ++w.entryCount;
    return r;
}

KyResult BuildAreas(Writer& w)
{
    KyResult r = KY_OK;
    // The visitor passes its error out through r, as ForEachItem returns nothing. A file's data
    // goes in before its entry, because AppendData sets the sizes, offset and checksum that
    // AppendEntry writes.
    ForEachItem(w.archive, [&](ArchiveItemRecord* item) {
        if (item->entry.type == KY_ARCHIVE_TYPE_DIR) {
            if (DirectoryIsImplied(w.archive, item)) return true;
            item->entry.storedSize = item->entry.unpackedSize = item->entry.offset = 0;
            item->entry.dataChecksum = ArchiveChecksum16(nullptr, 0);
        } else {
            r = AppendData(w, item);
        }
        if (r == KY_OK) r = AppendEntry(w, item);
        return r == KY_OK;
    });
    return r;
}

KyResult WriteAll(KyFileHandle fd, const ArchiveHeader& header, KyArray* data, KyArray* table)
{
    uint32_t dataLen = KyArrayGetLength(data);
    KyResult r = KyFileWrite(fd, &header, 0, kHeaderSize);
    if (r == KY_OK) r = KyFileWrite(fd, KyArrayGetData(data), kHeaderSize, dataLen);
    if (r == KY_OK)
        r = KyFileWrite(fd, KyArrayGetData(table), uint64_t(kHeaderSize) + dataLen, KyArrayGetLength(table));
    // The contents must reach the disk before the rename, or a crash could leave the target name
    // on an incomplete file.
    if (r == KY_OK && fsync(fd) != 0) r = KYR_FILE_WRITE;
    return r;
}

// A private (0600) temporary file beside the target, renamed over it when complete.
KyResult WriteReplacing(const char* path, const ArchiveHeader& header, KyArray* data, KyArray* table)
{
    // rename works only within one file system, so the temporary file shares the target's
    // directory. mkostemp replaces the X characters in this string, which then holds the real
    // name.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return KYR_FILE_API;
    KyResult r = WriteAll(fd, header, data, table);
    if (close(fd) != 0 && r == KY_OK) r = KYR_FILE_WRITE;
    if (r == KY_OK && rename(temp.c_str(), path) != 0) r = KYR_FILE_API;
    if (r != KY_OK) unlink(temp.c_str());
    return r;
}

} // namespace

KyResult WriteArchive(ArchiveRecord* archive, const char* path)
{
    Writer w{archive, {}, nullptr, nullptr, 0};
    KyResult r = DeriveCipherKey(archive->keyMaterial, w.key);
    if (r == KY_OK) r = KyArrayNew(&w.data);
    if (r == KY_OK) r = KyArrayNew(&w.table);
    if (r == KY_OK) r = BuildAreas(w);
    if (r == KY_OK) {
        // The build fills a copy, so the record's header changes only once the new file is in
        // place. The checksum is computed last because it covers the fields set before it.
        ArchiveHeader header = archive->header;
        header.gap = 0;  // the data area is written directly after the header
        header.dataSize = KyArrayGetLength(w.data);
        header.tableSize = KyArrayGetLength(w.table);
        header.entryCount = w.entryCount;
        header.checksum = HeaderChecksum(header);
        r = WriteReplacing(path, header, w.data, w.table);
        if (r == KY_OK) archive->header = header;
    }
    KySecureZero(w.key, sizeof w.key);
    // KyArrayFree logs an error for a null array, and both are still null if key derivation
    // failed.
    if (w.data) KyArrayFree(&w.data);
    if (w.table) KyArrayFree(&w.table);
    return r;
}

} // namespace KyCommonArchive
