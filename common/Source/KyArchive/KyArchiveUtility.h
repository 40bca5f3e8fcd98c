// The archive's on-disk records, checksums, item names and keys.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "KyResult.h"

namespace KyCommonArchive {

constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kEntrySize = 26;
constexpr uint32_t kKeySize = 16;
constexpr uint32_t kBucketCount = 1024;

#pragma pack(push, 1)
struct ArchiveHeader {
    char magic[4];          // "KYAR"
    uint8_t zero;
    uint8_t version;        // 1
    uint16_t headerSize;    // 48
    uint16_t gap;           // the data area starts at 48 + gap
    uint32_t flags;         // bit 0: made with a password
    uint32_t dataSize;
    uint32_t tableSize;
    uint32_t entryCount;
    uint8_t compressed;     // 1: item data is LZ4-compressed
    uint8_t encrypted;      // 1: names and data are RC4-encrypted
    uint8_t salt[kKeySize];
    uint16_t reserved;
    uint16_t checksum;      // of bytes 0-45
};

struct ArchiveEntry {
    uint32_t type;          // "FILE" or "DIR0"
    uint32_t storedSize;
    uint32_t unpackedSize;
    uint32_t offset;        // within the data area
    uint16_t dataChecksum;
    uint16_t nameLen;
    uint16_t storedNameLen;
    uint16_t entryChecksum; // of bytes 0-21
    uint16_t nameChecksum;
};
#pragma pack(pop)

static_assert(sizeof(ArchiveHeader) == kHeaderSize, "archive header size");
static_assert(offsetof(ArchiveHeader, gap) == 8, "gap");
static_assert(offsetof(ArchiveHeader, flags) == 10, "flags");
static_assert(offsetof(ArchiveHeader, dataSize) == 14, "data-area size");
static_assert(offsetof(ArchiveHeader, tableSize) == 18, "entry-table size");
static_assert(offsetof(ArchiveHeader, entryCount) == 22, "entry count");
static_assert(offsetof(ArchiveHeader, compressed) == 26, "compress flag");
static_assert(offsetof(ArchiveHeader, encrypted) == 27, "encrypt flag");
static_assert(offsetof(ArchiveHeader, salt) == 28, "salt");
static_assert(offsetof(ArchiveHeader, reserved) == 44, "reserved");
static_assert(offsetof(ArchiveHeader, checksum) == 46, "header checksum");
static_assert(sizeof(ArchiveEntry) == kEntrySize, "archive entry size");
static_assert(offsetof(ArchiveEntry, dataChecksum) == 16, "data checksum");
static_assert(offsetof(ArchiveEntry, nameLen) == 18, "name length");
static_assert(offsetof(ArchiveEntry, storedNameLen) == 20, "stored name length");
static_assert(offsetof(ArchiveEntry, entryChecksum) == 22, "entry checksum");
static_assert(offsetof(ArchiveEntry, nameChecksum) == 24, "name checksum");

// KyChecksum32 folded to 16 bits: low half XOR high half.
uint16_t ArchiveChecksum16(const uint8_t* data, uint32_t len);
uint16_t HeaderChecksum(const ArchiveHeader& header);
uint16_t EntryChecksum(const ArchiveEntry& entry);
// Magic, version, sizes, flags and checksum as a reader requires them.
bool HeaderIsValid(const ArchiveHeader& header);

// Checks a caller's item name and converts it to the stored form (UTF-8, "/"
// separators) in out[KY_ARCHIVE_NAME_MAX + 1]; 0xE0600007 for a name against the rules.
KyResult NameToStored(const char* name, char* out);
// The stored form back to the caller's code page, in out[KY_ARCHIVE_NAME_MAX + 1].
KyResult NameFromStored(const char* stored, char* out);
uint32_t NameBucket(const char* stored);

// The salt with the password's first bytes (at most 16) XORed into it.
void MakeKeyMaterial(const uint8_t* salt, const char* password, uint8_t* material);
// The RC4 key: the first 16 bytes of KyDeriveKey over the key material.
KyResult DeriveCipherKey(const uint8_t* material, uint8_t* key);
// Encrypts or decrypts in place with a fresh RC4 key stream; empty data stays empty.
KyResult Rc4InPlace(const uint8_t* key, uint8_t* data, uint32_t len);

} // namespace KyCommonArchive
