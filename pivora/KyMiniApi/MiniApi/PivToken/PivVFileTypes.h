// Records of the PIV card's virtual file system: the entries of the virtual
// file list and the container-map record with its two key descriptors.
// Little-endian, packed: they are stored in the smart-card cache and on the
// card as they lie in memory.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace ViZevuDorera {

#pragma pack(push, 1)

struct VirtualFileEntry {
    uint32_t accessCondition;  // file value for a file, directory value for a directory
    uint16_t childCount;       // files right behind a directory
    uint8_t isDirectory;
    char name[9];              // at most 8 characters and a NUL
};

struct KeyInfo {
    uint8_t keyRef;
    uint8_t alg;            // PIV algorithm identifier
    uint8_t flags;          // KEYINFO_*
    uint8_t writing;        // KEYINFO_WRITING_*: a card write of this key or certificate not yet finished
    uint32_t certObject;    // certificate data-object id
    uint32_t p11Object;     // the container-bound PKCS#11 object created last, or 0
};

struct ContainerRecord {
    char16_t name[40];      // UTF-16, NUL-terminated
    uint8_t flags;          // CONTAINER_*
    uint8_t reserved1;
    uint16_t sigKeySize;    // bits
    uint16_t exKeySize;     // bits
    uint8_t keyRef;         // PIV key reference of the container, 0 when none
    uint8_t reserved2;
    KeyInfo sigKey;
    KeyInfo exKey;
};

#pragma pack(pop)

#define KEYINFO_PRIVATE_KEY 0x01u
#define KEYINFO_PUBLIC_KEY  0x02u
#define KEYINFO_CERT_OBJECT 0x04u

// What a key descriptor's card write puts or takes away (PivTokenSettle.cpp).
#define KEYINFO_WRITING_NEW_KEY  0x01u
#define KEYINFO_WRITING_DROP_KEY 0x02u
#define KEYINFO_WRITING_CERT     0x04u

#define CONTAINER_VALID   0x01u
#define CONTAINER_DEFAULT 0x02u

static_assert(sizeof(VirtualFileEntry) == 16, "virtual file entry layout");
static_assert(offsetof(VirtualFileEntry, childCount) == 4, "virtual file entry layout");
static_assert(offsetof(VirtualFileEntry, isDirectory) == 6, "virtual file entry layout");
static_assert(offsetof(VirtualFileEntry, name) == 7, "virtual file entry layout");
static_assert(sizeof(KeyInfo) == 12, "key descriptor layout");
static_assert(offsetof(KeyInfo, certObject) == 4 && offsetof(KeyInfo, p11Object) == 8, "key descriptor layout");
static_assert(sizeof(ContainerRecord) == 112, "container record layout");
static_assert(offsetof(ContainerRecord, flags) == 80, "container record layout");
static_assert(offsetof(ContainerRecord, sigKeySize) == 82, "container record layout");
static_assert(offsetof(ContainerRecord, exKeySize) == 84, "container record layout");
static_assert(offsetof(ContainerRecord, keyRef) == 86, "container record layout");
static_assert(offsetof(ContainerRecord, sigKey) == 88, "container record layout");
static_assert(offsetof(ContainerRecord, exKey) == 100, "container record layout");

}  // namespace ViZevuDorera
