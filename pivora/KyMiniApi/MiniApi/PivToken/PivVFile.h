// CPivVFile: the minidriver's file system made up on a PIV card. The fixed
// files live in data objects, certificate files are the key slots'
// certificates; runs with the token lock held (its caller's).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "PivCos.h"
#include "PivVFileTypes.h"

namespace ViZevuDorera {

// Where a file lives, from its directory and name.
enum PivFileClass : uint32_t {
    PIV_FILE_REFUSED = 0,   // empty name
    PIV_FILE_CARDID = 1,    // the CHUID's GUID
    PIV_FILE_CARDCF = 2,    // 5FFF03, tag 81
    PIV_FILE_CARDAPPS = 3,  // 5FFF02, tag 81
    PIV_FILE_CMAPFILE = 4,  // served by the token from the container map
    PIV_FILE_MSROOTS = 5,   // 5FFF05 to 5FFF09
    PIV_FILE_CNT_CERT = 6,  // "kxc"/"ksc" and two characters in "mscp"
    PIV_FILE_LISTED = 7,    // a list file in the smart-card cache
};

enum class PivAccessOp { Read, Write };

// What a map load read of one key slot: the token's cache keeps it, so the
// container questions after the load do not read it again.
struct PivSlotRead {
    uint8_t keyRef = 0;
    bool hasKey = false;
    PivPubKeyRecord publicKey{};
    uint32_t certObject = 0;
    std::vector<uint8_t> cert;  // empty: the slot has no certificate
};

#define PIV_ROOTS_FIRST_OBJECT 0x5FFF05u
#define PIV_ROOTS_MAX_OBJECTS  5u
#define PIV_ROOTS_PIECE        4096u
#define PIV_ROOTS_MAX_TOTAL    20480u  // header and file
#define PIV_CERT_OBJECT_MAX    PIV_OBJECT_MAX_LEN
#define PIV_VFILE_MAX_ENTRIES  513u
#define PIV_LIST_FILE_MAX_SIZE 0x100000u
#define PIV_CNT_MAP_OBJECT     0x5FFF04u

class CPivVFile : public CPivCos {
public:
    // A null or empty directory is the root; names compare without case.
    static PivFileClass ClassifyFile(const char* directory, const char* name);
    // The key-slot table's certificate object of keyRef, or 0.
    static uint32_t CertObjectOfKey(uint8_t keyRef);
    // Kind 4, 5 or 3: the slot's first, second or third vendor object, or 0.
    // For kind 3 and key reference 0, info's second number when its flag
    // bit 2 is set.
    static uint32_t VendorObjectOfKey(uint8_t keyRef, uint32_t kind, const KeyInfo* info = nullptr);
    static bool IsCertObject(uint32_t objectId);

    // Allowed for the access condition, as the card reports references 80
    // and 9B verified now; refused is KY_ERR_SECURITY_STATUS.
    KyResult CheckAccess(uint32_t condition, PivAccessOp op, bool directoryMode);

    // A certificate object's certificate; an unknown id or a missing object
    // reads as length 0.
    KyResult ReadCertObject(uint32_t objectId, uint8_t* out, uint32_t* length);
    KyResult WriteCertObject(const uint8_t* cert, uint32_t length, uint32_t objectId);
    KyResult DeleteCertObject(uint32_t objectId);

    // "msroots": out null asks the size; a smaller buffer is KY_ERR_MORE_DATA.
    KyResult ReadRoots(uint8_t* out, uint32_t* length);
    KyResult WriteRoots(uint32_t objectId, uint32_t maxObjects, const uint8_t* data, uint32_t length);

    // The minidriver's file operations over every class of file.
    KyResult VFCreateFile(const char* directory, const char* name, uint32_t size, uint32_t accessCondition);
    KyResult VFDeleteFile(const char* directory, const char* name);
    KyResult VFReadFile(const char* directory, const char* name, uint8_t* data, uint32_t* length);
    KyResult VFWriteFile(const char* directory, const char* name, const uint8_t* data, uint32_t length);
    KyResult VFGetFileInfo(const char* directory, const char* name, uint32_t* size, uint32_t* accessCondition);
    // NUL-separated names and a final empty name; an empty listing is length 0.
    KyResult VFEnumFiles(const char* directory, char* names, uint32_t* length);

    // The container map: records synthesised from the keys of 9C, 9A, 9D and
    // 9E merged with the stored map (5FFF04). count: capacity in, records out.
    KyResult ReadCntMapFile(ContainerRecord* records, uint32_t* count);
    // The same; storedDigest receives the digest of the stored map object as
    // read (MapDigest), for a later write to see whether it changed.
    KyResult ReadCntMapFile(ContainerRecord* records, uint32_t* count, uint64_t* storedDigest);
    // The same; slots (when given) receives what was read of each key slot.
    KyResult ReadCntMapFile(ContainerRecord* records, uint32_t* count, uint64_t* storedDigest,
                            std::vector<PivSlotRead>* slots);
    static uint64_t MapDigest(const uint8_t* data, uint32_t len);
    // One record for the key in keyRef; a slot without a key leaves it zero.
    KyResult BuildSlotContainer(uint8_t keyRef, ContainerRecord* record, PivSlotRead* read = nullptr);

    // MD5 of the card's serial number, asked of the card once per object.
    KyResult GetCardId(const uint8_t** cardId);

    // The default user PIN (pinId 2), PUK (8) or management key (any other):
    // the card's own, else the customer configuration's for the device it
    // describes, else the device configuration's fallback. out null asks the
    // length; a smaller *length is KY_ERR_BUFFER_TOO_SMALL with the length.
    KyResult GetDefaultCredential(uint8_t pinId, uint8_t* out, uint32_t* length);

    // Directories and list files: entries of the virtual file list, contents
    // in the smart-card cache. A null or empty directory is the root.
    KyResult VFCreateDirectory(const char* name, uint32_t accessCondition);
    KyResult VFDeleteDirectory(const char* name);
    KyResult ListFileCreate(const char* directory, const char* name, uint32_t size, uint32_t accessCondition);
    KyResult ListFileDelete(const char* directory, const char* name);
    KyResult ListFileRead(const char* directory, const char* name, uint8_t* data, uint32_t* length);
    KyResult ListFileWrite(const char* directory, const char* name, const uint8_t* data, uint32_t length);
    KyResult ListFileInfo(const char* directory, const char* name, uint32_t* size, uint32_t* accessCondition);
    // Names of the root's list files or of a directory's files, NUL-separated.
    KyResult ListFileNames(const char* directory, std::vector<std::string>* names);

    // The list as stored, its child counts repaired and "mscp" present.
    KyResult ReadFileList(std::vector<VirtualFileEntry>* entries);
    KyResult WriteFileList(const std::vector<VirtualFileEntry>& entries);

private:
    struct ListFile;
    KyResult FindListFile(const char* directory, const char* name, ListFile* file);

    uint8_t m_cardId[16] = {};
    bool m_hasCardId = false;
};

}  // namespace ViZevuDorera
