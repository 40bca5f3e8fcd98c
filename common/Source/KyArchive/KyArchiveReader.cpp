// Reading an archive file: every length and offset is checked against what
// the file holds before it is used, in 64-bit arithmetic.
#include <stdlib.h>
#include <string.h>

#include "KyArchiveTable.h"
#include "KyCommon.h"

namespace KyCommonArchive {

namespace {

// LZ4 cannot expand a block by more than this factor; a larger unpacked size
// is a lie, and is refused before anything is allocated for it.
constexpr uint64_t kMaxLz4Ratio = 255;

// A view for the time of one ReadArchive call. data and table point into the same body buffer,
// which ReadArchive owns and frees, so no item may keep a pointer into them.
struct Reader {
    const uint8_t* data;    // the data area
    uint32_t dataSize;
    const uint8_t* table;   // the entry table
    uint32_t tableSize;
    bool compressed;
    bool encrypted;
    uint8_t key[kKeySize];
    ArchiveRecord* archive;
};

// Closes the handle on every return path of ReadParts.
class FileCloser {
public:
    explicit FileCloser(KyFileHandle fd) : m_fd(fd) {}
    ~FileCloser() { KyFileClose(&m_fd); }
private:
    KyFileHandle m_fd;
};

// The header and the bytes of the data area and the table that follow it.
KyResult ReadParts(const char* path, ArchiveHeader* header, uint8_t** body)
{
    KyFileHandle fd = KY_INVALID_FILE;
    KyResult r = KyFileCreate(path, 1, KY_FILE_OPEN_EXISTING, &fd);
    if (r != KY_OK) return r;
    FileCloser closer(fd);
    uint64_t fileSize = 0;
    r = KyFileGetSize(fd, &fileSize);
    if (r != KY_OK) return r;
    // Makes sure a full header is there to be read; its fields are used only after HeaderIsValid
    // has accepted them.
    if (fileSize < kHeaderSize) return KYR_BAD_DATA;
    r = KyFileRead(fd, header, 0, kHeaderSize);
    if (r != KY_OK) return r;
    if (!HeaderIsValid(*header)) return KYR_BAD_DATA;
    // gap is a run of bytes after the header that is skipped. The casts keep sums of two 32-bit
    // fields from wrapping.
    uint64_t start = uint64_t(kHeaderSize) + header->gap;
    uint64_t bodyLen = uint64_t(header->dataSize) + header->tableSize;
    // start is compared first, since fileSize - start is unsigned: a 100-byte file with start 120
    // would otherwise seem to have a huge remainder.
    if (start > fileSize || bodyLen > fileSize - start) return KYR_BAD_DATA;
    // Two 32-bit sizes can add up to more than 32 bits, which the cast for KyFileRead below would
    // cut.
    if (bodyLen > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    *body = static_cast<uint8_t*>(malloc(bodyLen ? bodyLen : 1));
    if (!*body) return KYR_NO_MEMORY;
    r = KyFileRead(fd, *body, start, static_cast<uint32_t>(bodyLen));
    if (r != KY_OK) {
        // On failure the caller gets a null body and has nothing to free.
        free(*body);
        *body = nullptr;
    }
    return r;
}

// Reads storedSize bytes at offset and storedNameLen bytes of name, so both ranges must have been
// checked before. The sums cover the stored bytes, still encrypted and compressed, so no key is
// needed.
bool EntryChecksumsMatch(const Reader& rd, const ArchiveEntry& e, const uint8_t* storedName)
{
    return e.dataChecksum == ArchiveChecksum16(rd.data + e.offset, e.storedSize) &&
           e.entryChecksum == EntryChecksum(e) &&
           e.nameChecksum == ArchiveChecksum16(storedName, e.storedNameLen);
}

// The entry's own fields, before anything is decoded.
bool EntryIsSound(const Reader& rd, const ArchiveEntry& e, const uint8_t* storedName)
{
    if (e.type != KY_ARCHIVE_TYPE_FILE && e.type != KY_ARCHIVE_TYPE_DIR) return false;
    // In 32 bits an offset of 0xFFFFFFF0 plus a size of 0x20 would wrap to 0x10 and pass.
    if (uint64_t(e.offset) + e.storedSize > rd.dataSize) return false;
    if (!EntryChecksumsMatch(rd, e, storedName)) return false;
    // Names are encrypted at most, never compressed, and RC4 keeps the length, so both lengths
    // must agree.
    if (e.nameLen < 1 || e.nameLen > KY_ARCHIVE_NAME_MAX || e.nameLen != e.storedNameLen) return false;
    if (e.type == KY_ARCHIVE_TYPE_DIR && (e.storedSize != 0 || e.unpackedSize != 0)) return false;
    if (!rd.compressed && e.storedSize != e.unpackedSize) return false;
    // Empty content is stored as nothing at all, so one size being zero without the other is a
    // contradiction.
    if (rd.compressed && (e.storedSize == 0) != (e.unpackedSize == 0)) return false;
    // 10 stored bytes may claim at most 2550 unpacked ones.
    return !rd.compressed || e.unpackedSize <= uint64_t(e.storedSize) * kMaxLz4Ratio;
}

// len must not pass KY_ARCHIVE_NAME_MAX, which ReadEntry has checked, so that the NUL still fits.
// The name is ended before decryption, which touches only the len bytes.
KyResult DecodeName(const Reader& rd, const uint8_t* storedName, uint32_t len, ArchiveItemRecord* item)
{
    memcpy(item->name, storedName, len);
    item->name[len] = '\0';
    if (rd.encrypted) {
        KyResult r = Rc4InPlace(rd.key, reinterpret_cast<uint8_t*>(item->name), len);
        if (r != KY_OK) return r;
    }
    // A name must be text: no NUL inside, and convertible for the caller.
    if (strlen(item->name) != len) return KYR_BAD_DATA;
    char shown[KY_ARCHIVE_NAME_MAX + 1];
    return NameFromStored(item->name, shown) == KY_OK ? KY_OK : KYR_BAD_DATA;
}

// The output buffer is attached to the item at once, so on failure it is left for ReadEntry to
// release with the item.
KyResult DecodeData(const Reader& rd, const ArchiveEntry& e, ArchiveItemRecord* item)
{
    item->size = e.unpackedSize;
    item->data = static_cast<uint8_t*>(malloc(e.unpackedSize ? e.unpackedSize : 1));
    uint8_t* stored = static_cast<uint8_t*>(malloc(e.storedSize ? e.storedSize : 1));
    KyResult r = (item->data && stored) ? KY_OK : KYR_NO_MEMORY;
    if (r == KY_OK) {
        // Decrypts a copy, because rd.data must stay as stored: entries may refer to the same
        // bytes, and later ones still have their checksums taken from it.
        memcpy(stored, rd.data + e.offset, e.storedSize);
        if (rd.encrypted) r = Rc4InPlace(rd.key, stored, e.storedSize);
    }
    if (r == KY_OK && e.storedSize > 0) {
        if (rd.compressed) {
            // Goes in as the room available and comes back as the length produced; a block that
            // unpacks to less than the entry claims is refused.
            uint32_t outLen = e.unpackedSize;
            r = KyLz4Decompress(stored, e.storedSize, item->data, &outLen);
            if (r != KY_OK || outLen != e.unpackedSize) r = KYR_BAD_DATA;
        } else {
            // Fits because EntryIsSound requires equal sizes when nothing is compressed.
            memcpy(item->data, stored, e.storedSize);
        }
    }
    free(stored);
    return r;
}

// One entry at *pos: checked, decoded and added; *pos moves past it.
KyResult ReadEntry(Reader& rd, uint32_t* pos)
{
    // Cannot wrap, as ReadEntries calls only while *pos is below tableSize.
    uint32_t remaining = rd.tableSize - *pos;
    // An entry without at least one byte of name is refused, hence <= and not <.
    if (remaining <= kEntrySize) return KYR_BAD_DATA;
    ArchiveEntry e;
    memcpy(&e, rd.table + *pos, kEntrySize);
    // Must come before EntryIsSound, whose name checksum reads this many bytes from the table.
    if (e.storedNameLen < 1 || e.storedNameLen > KY_ARCHIVE_NAME_MAX ||
        e.storedNameLen > remaining - kEntrySize)
        return KYR_BAD_DATA;
    const uint8_t* storedName = rd.table + *pos + kEntrySize;
    if (!EntryIsSound(rd, e, storedName)) return KYR_BAD_DATA;

    // Created with an empty name, which DecodeName fills in before the item is inserted under it.
    ArchiveItemRecord* item = NewItem(e.type, "");
    if (!item) return KYR_NO_MEMORY;
    item->entry = e;
    KyResult r = DecodeName(rd, storedName, e.storedNameLen, item);
    if (r == KY_OK && e.type == KY_ARCHIVE_TYPE_FILE) r = DecodeData(rd, e, item);
    if (r == KY_OK) r = InsertItem(rd.archive, item);
    if (r == KYR_ALREADY_PRESENT) r = KYR_BAD_DATA;  // two items of one name
    if (r != KY_OK) {
        FreeItem(item);
        return r;
    }
    *pos += kEntrySize + e.storedNameLen;
    return KY_OK;
}

KyResult ReadEntries(Reader& rd, uint32_t entryCount)
{
    // An archive without items has neither data nor table, and its count must then be 0.
    if (rd.dataSize == 0 && rd.tableSize == 0) return entryCount == 0 ? KY_OK : KYR_BAD_DATA;
    if (rd.tableSize < kEntrySize + 1) return KYR_BAD_DATA;
    // Each entry moves pos on by at least kEntrySize + 1 and never past the table's end, so the
    // loop finishes, and only by landing exactly on tableSize. Leftover bytes too short for an
    // entry fail in ReadEntry.
    for (uint32_t pos = 0; pos < rd.tableSize;) {
        KyResult r = ReadEntry(rd, &pos);
        if (r != KY_OK) return r;
    }
    return KY_OK;
}

} // namespace

// Reads the file into one buffer, then decodes it entry by entry into a new record. The caller
// receives that record only if every entry was good; otherwise *out stays null.
KyResult ReadArchive(const char* path, const char* password, ArchiveRecord** out)
{
    *out = nullptr;
    ArchiveHeader header;
    uint8_t* body = nullptr;
    KyResult r = ReadParts(path, &header, &body);
    if (r != KY_OK) return r;
    ArchiveRecord* archive = NewArchiveRecord();
    if (!archive) {
        free(body);
        return KYR_NO_MEMORY;
    }
    archive->header = header;
    Reader rd{body, header.dataSize, body + header.dataSize, header.tableSize,
              header.compressed == 1, header.encrypted == 1, {}, archive};
    // Refused before any key is derived or any entry decoded, so a missing password gives
    // KYR_BAD_PARAM and not KYR_BAD_DATA.
    if ((header.flags & 1) && (!password || !*password)) r = KYR_BAD_PARAM;
    if (r == KY_OK) {
        MakeKeyMaterial(header.salt, password, archive->keyMaterial);
        r = DeriveCipherKey(archive->keyMaterial, rd.key);
    }
    if (r == KY_OK) r = ReadEntries(rd, header.entryCount);
    // Runs on success and failure alike, so the derived key does not linger on the stack. The key
    // material stays in the record.
    KySecureZero(rd.key, sizeof rd.key);
    // Possible here because each item holds its own copy of name and content.
    free(body);
    if (r != KY_OK) {
        // Also drops the items that were inserted before the failure.
        FreeArchiveRecord(archive);
        return r;
    }
    *out = archive;
    return KY_OK;
}

} // namespace KyCommonArchive
