// CxToken: the token of a card carrying the maker's file-system applet. It
// talks to the card through its command layer (cos), keeps the default
// application's handle and open count, the secure channel, a copy of the
// container map and its file cache in the token shared block so that every
// process holding the card sees one copy, and answers the IMiniToken
// operations of the card's PINs, files, containers, keys and objects.
//
// Files of the class: XToken.cpp (object, connection, properties, device
// information), XTokenPin.cpp (PINs, format and personalisation),
// XTokenMd.cpp (minidriver files, cardcf), XTokenMap.cpp (container-map copy),
// XTokenCache.cpp (CxTokenCache), XTokenCnt.cpp (containers, keys, session
// keys and PKCS#11 object files).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KyKeyBlob.h"
#include "KyLog.h"
#include "MiniUtil.h"
#include "TokenBase.h"
#include "TokenShm.h"
#include "XTokenCache.h"
#include "XTokenCos.h"

namespace ViZevuDorera {

#define XTOKEN_TOKEN_TYPE      1u
#define XTOKEN_CNT_MAX         32u
#define XTOKEN_CNT_NAME_CHARS  40u
#define XTOKEN_LABEL_MAX       32u
#define XTOKEN_RETRY_MAX       15u

// Flags of a container-map record.
#define XTOKEN_CNT_IN_USE   0x01u
#define XTOKEN_CNT_DEFAULT  0x02u

// Bits of the block's flags word.
#define XTOKEN_SHM_DEVICE_AUTH_DONE 0x01u

// PKCS#11 object file types.
#define XTOKEN_OBJ_PUBLIC_DATA    1u
#define XTOKEN_OBJ_PRIVATE_DATA   2u
#define XTOKEN_OBJ_CERT           3u
#define XTOKEN_OBJ_PUBLIC_KEY     4u
#define XTOKEN_OBJ_PRIVATE_KEY    5u
#define XTOKEN_OBJ_PUBLIC_SECRET  6u
#define XTOKEN_OBJ_PRIVATE_SECRET 7u

#pragma pack(push, 1)
// One record of the minidriver's container map (mscp/cmapfile).
struct XTokenCntRecord {
    char16_t name[XTOKEN_CNT_NAME_CHARS];  // UTF-16, zero-filled
    uint8_t flags;                         // XTOKEN_CNT_*
    uint8_t reserved;
    uint16_t sigKeyBits;
    uint16_t exKeyBits;
};
#pragma pack(pop)
static_assert(sizeof(XTokenCntRecord) == 86, "container map record layout");
static_assert(offsetof(XTokenCntRecord, flags) == 80, "container map record layout");
static_assert(offsetof(XTokenCntRecord, reserved) == 81, "container map record layout");
static_assert(offsetof(XTokenCntRecord, sigKeyBits) == 82, "container map record layout");
static_assert(offsetof(XTokenCntRecord, exKeyBits) == 84, "container map record layout");
static_assert(sizeof(XTokenCntRecord) * XTOKEN_CNT_MAX == sizeof(XTokenShm::containerMap),
              "container map copy in the block");
static_assert(sizeof(SmContext) == 66, "secure-messaging context in the block");

class CxToken : public CTokenBase {
public:
    CxToken();
    ~CxToken() override;
    // The factory's constructor for file-system entries.
    static CTokenBase* Create();

    // ---- Object, connection, properties, device information (XToken.cpp) ----
    void OnCardReset_InLock() override { cos.NoteCardReset(); }
    uint32_t GetTokenType() override { return XTOKEN_TOKEN_TYPE; }
    bool IsSupportSKey() override { return true; }
    bool IsBiometricsEnabled() override { return false; }
    KyResult SetProperty(uint32_t u4Property, const void* data, uint32_t dataLen, uint32_t dwFlags) override;
    KyResult GetProperty(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags) override;
    KyResult GetDevInfo(BlkPivDevInfoTag* info) override;

    // ---- PINs, format and personalisation (XTokenPin.cpp) ----
    KyResult FormatDev(const char* label, const uint8_t* adminPin, uint32_t u4AdminPinLen, const uint8_t* newUserPin,
                       uint32_t u4NewUserPinLen) override;
    KyResult Personalize(const uint8_t* adminPin, uint32_t u4AdminPinLen) override;
    KyResult AuthPin(uint32_t u4PinId, const uint8_t* pin, uint32_t u4PinLen) override;
    KyResult AuthResponse(uint32_t u4PinId, const uint8_t* response, uint32_t u4ResponseLen) override;
    KyResult ChangePin(uint32_t u4PinId, const uint8_t* oldPin, uint32_t u4OldPinLen, const uint8_t* newPin,
                       uint32_t u4NewPinLen, uint32_t u4RetryCount, uint8_t u1AuthAlgId) override;
    KyResult UnblockPin(uint32_t u4PinId, const uint8_t* soPin, uint32_t u4SoPinLen, const uint8_t* newUserPin,
                        uint32_t u4UserPinLen, uint32_t u4RetryCount) override;
    KyResult ChangePinResponse(uint32_t u4AuthPinId, const uint8_t* response, uint32_t u4ResponseLen,
                               uint32_t u4PinId, const uint8_t* newPinData, uint32_t u4NewPinDataLen,
                               uint32_t u4RetryCount) override;
    KyResult DeAuth(uint32_t u4PinIdSet) override;
    KyResult GetAuthState(uint32_t* authState) override;
    KyResult GetPinInfo(uint32_t u4PinId, BlkPinInfoTag* info, bool bQueryCard) override;

    // ---- Minidriver files (XTokenMd.cpp) ----
    KyResult MDCreateDirectory(const char* pszDirectoryName, uint32_t u4AccessCondition) override;
    KyResult MDDeleteDirectory(const char* pszDirectoryName) override;
    KyResult MDCreateFile(const char* pszDirectoryName, const char* pszFileName, uint32_t u4FileSize,
                          uint32_t u4AccessCondition) override;
    KyResult MDDeleteFile(const char* pszDirectoryName, const char* pszFileName) override;
    KyResult MDReadFile(const char* pszDirectoryName, const char* pszFileName, uint8_t* data,
                        uint32_t* pu4DataLen) override;
    KyResult MDWriteFile(const char* pszDirectoryName, const char* pszFileName, const uint8_t* data,
                         uint32_t u4DataLen) override;
    KyResult MDGetFileInfo(const char* pszDirectoryName, const char* pszFileName, uint32_t* pu4FileSize,
                           uint32_t* pu4AccessCondition) override;
    KyResult MDEnumFiles(const char* pszDirectoryName, char* pszFileNames, uint32_t* pu4FileNamesSize) override;
    KyResult UpdateCardcf(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness) override;

    // ---- Containers, keys, session keys, PKCS#11 object files (XTokenCnt.cpp) ----
    KyResult CntList(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen) override;
    KyResult CntFind(const char* pszName, bool* pbFound, uint8_t* pu1CntIndex) override;
    KyResult CntCreate(const char* pszName, uint8_t* pu1CntIndex, uint8_t u1KeyId) override;
    KyResult CntGetInfo(uint8_t u1CntIndex, BlkCntInfoTag* info) override;
    KyResult MDCntCheckKey(uint8_t u1CntIndex, uint32_t u4KeySpecMask) override;
    KyResult CntDelete(uint8_t u1CntIndex, uint32_t u4DeleteFlag) override;
    KyResult MDCntDeleteKeyPair(uint8_t u1CntIndex) override;
    KyResult CntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey) override;
    KyResult CntGenKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, uint32_t nBioPolicy,
                              uint32_t nPinPolicy, KyKeyBlob* pubKey) override;
    KyResult MDCntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey) override;
    KyResult GenTempKeyPair(uint32_t u4AlgSpec, KyKeyBlob* pubKey) override;
    KyResult CntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key, uint8_t u1KeyId) override;
    KyResult CntImportKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key, uint32_t nBioPolicy,
                                 uint32_t nPinPolicy, uint8_t u1KeyId) override;
    KyResult MDCntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key) override;
    KyResult CntReadPubKey(uint8_t u1CntIndex, uint32_t u4KeySpec, KyKeyBlob* pubKey) override;
    KyResult CntReadPubKey(uint8_t u1CntIndex, uint32_t* pu4Found, KyKeyBlob* pblkSignKey,
                           KyKeyBlob* pblkKeyxKey) override;
    KyResult CntReadCert(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t* cert, uint32_t* pu4CertLen) override;
    KyResult CntWriteCert(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* cert, uint32_t u4CertLen) override;
    KyResult CntRsaSign(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4Flags, uint32_t u4SaltLen,
                        uint32_t u4HashAlgId, const uint8_t* data, uint32_t dataLen, uint8_t* signature,
                        uint32_t* pu4SignatureLen) override;
    KyResult CntEccSign(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* hash, uint32_t hashLen,
                        uint8_t* signature, uint32_t* pu4SignatureLen) override;
    KyResult CntRsaDec(uint8_t u1CntIndex, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t* pu4DecLen) override;
    KyResult ECDH(uint8_t u1CntIndex, const uint8_t* peerPubKey, uint32_t len, uint8_t* secret,
                  uint32_t* secretLen) override;
    KyResult ImportSessionKey(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4SKeyAlgId, const uint8_t* wrappedKey,
                              uint32_t len, uint64_t* phSKey) override;
    KyResult ImportSessionKey2(uint32_t u4SKeyAlgId, const uint8_t* key, uint32_t len, uint64_t* phSKey) override;
    KyResult DestorySessionKey(uint64_t hSKey) override;
    KyResult SKeyDecInit(uint64_t hSKey, uint32_t u4SKeyAlgId, uint32_t u4Mode, const uint8_t* iv,
                         uint32_t u4IVLen) override;
    KyResult SKeyDecUpdate(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out) override;
    KyResult SKeyDecFinal(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out) override;
    KyResult Pkcs11ListCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count) override;
    KyResult Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count) override;
    KyResult Pkcs11CheckCntObject(uint32_t u4ObjectId, bool* pbKeyPresent, bool* pbObjectPresent) override;
    KyResult Pkcs11CheckCntObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType, bool* pbKeyPresent,
                                  bool* pbObjectPresent) override;
    KyResult Pkcs11ReadObject(uint32_t u4ObjectId, uint8_t* pu1ObjectAttr, uint32_t* pu4ObjectAttrLen) override;
    KyResult Pkcs11WriteObject(uint32_t u4ObjectId, const uint8_t* pu1ObjectAttr, uint32_t u4ObjectAttrLen) override;
    KyResult Pkcs11CreateObject(uint8_t u1ObjectType, uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId) override;
    KyResult Pkcs11CreateObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId) override;
    KyResult Pkcs11DeleteObject(uint32_t u4ObjectId) override;
    KyResult Pkcs11ParseObjectId(uint32_t u4ObjectId, uint8_t* pu1CntIndex, uint32_t* pu4KeySpec,
                                 uint8_t* pu1ObjectType, bool* pbContainer) override;

    // ---- PKCS#11 object file names (XTokenCnt.cpp) ----
    // "%s%02X" of the type's prefix; false for a type outside 1 to 7. out holds 9.
    static bool ObjectFileName(uint8_t type, uint8_t number, uint32_t keySpec, char out[9]);
    // The object id of a file name of "pkcs11"; false when it names no object.
    static bool ParseObjectFileName(const char* name, uint32_t* objectId);

protected:
    // The steps shared by the container, key and object-file operations (XTokenCntOps.h).
    friend class CxTokenCnt;

    // body(app) in the operation frame (CTokenBase::TokenOp) with the
    // default application's handle; refused as TokenOp's.
    template <class F>
    KyResult RunWithApp(const char* name, F&& body, KyResult refused = KY_OK)
    {
        return TokenOp(name, refused, [&]() -> KyResult {
            uint16_t app = 0;
            KyResult r = GetAppHandle_InLock(&app);
            return r == KY_OK ? body(app) : r;
        });
    }
    // KY_PIN_ID_USER is card PIN 1, KY_PIN_ID_ADMIN card PIN 0; false otherwise.
    static bool CardPin(uint32_t u4PinId, uint8_t* pin);
    // Within the configured PIN length limits.
    static bool PinLenAllowed(uint32_t len);

    XTokenShm* XShm() const { return reinterpret_cast<XTokenShm*>(SharedBlock()); }
    XTokenCntRecord* CntRecords() const { return reinterpret_cast<XTokenCntRecord*>(XShm()->containerMap); }

    // ---- Default application (XToken.cpp); token lock held ----
    // The stored handle while the block's open count is non-zero, else the
    // card's; KY_ERR_FILE_NOT_FOUND: the card is not formatted.
    KyResult GetAppHandle_InLock(uint16_t* app);
    // Forgets the handle and open count (the application was deleted).
    void ForgetAppHandle_InLock();

    // ---- Container-map copy (XTokenMap.cpp); token lock held ----
    // Reads mscp/cmapfile into the block when its count is 0.
    KyResult LoadCntMap_InLock(uint16_t app);
    // The loaded record at index (KY_ERR_INVALID_ARG at 32 and above,
    // KY_ERR_NO_CONTAINER beyond the count).
    KyResult GetCntRecord_InLock(uint16_t app, uint8_t index, XTokenCntRecord* out);
    // A record with an empty name clears the slot; the map is written back.
    // Unless fresh (the caller read the card's map in this transaction), the
    // card's map is read first (FreshenCntMap_InLock).
    KyResult SetCntRecord_InLock(uint16_t app, uint8_t index, const XTokenCntRecord& record, bool fresh = false);
    // Reads mscp/cmapfile from the card and makes the copy equal to it: a
    // write starts from the card's map, never from a cached one.
    KyResult FreshenCntMap_InLock(uint16_t app);
    KyResult WriteCntMap_InLock(uint16_t app, const XTokenCntRecord* records, uint32_t count);
    // The first record in use becomes the default when none is.
    void FixDefaultCnt_InLock(uint16_t app);
    // Forgets the loaded copy (count 0, records zero).
    void ClearCntMap_InLock();
    uint32_t CntCount_InLock() const { return XShm()->containerCount; }

    // ---- Shared steps of the PIN and file operations; token lock held ----
    KyResult GetAuthState_InLock(uint16_t app, uint32_t* authState);
    // Adds one to the freshness counters named; never fails its caller.
    void UpdateCardcf_InLock(uint16_t app, bool pins, bool containers, bool files);

    // ---- Shared steps of the container operations (XTokenCnt.cpp); token lock held ----
    // CntDelete without the lock and handle fetch (MD deletions of mscp use it).
    KyResult CntDelete_InLock(uint16_t app, uint8_t index, uint32_t flags);
    // Deletes a PKCS#11 object file through the cache; a missing file counts as deleted.
    KyResult DeleteObjectFile_InLock(uint16_t app, uint8_t type, uint8_t number, uint32_t keySpec);

    CxTokenCos cos;
    CxTokenCache cache;
    CMiniUtil util;

private:
    const char* ConnectName() const override;
    KyResult Connect_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback) override;
    void UndoConnect_InLock() override;
    const char* DisconnectName() const override;
    void Disconnect_InLock() override;
    void DropDevice_InLock() override;
    KyResult GetProperty_InLock(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags);
    KyResult DevInfo_InLock(BlkPivDevInfoTag* info);
    KyResult DevInfoFlags_InLock(uint16_t app, BlkPivDevInfoTag* info);
    // Converts a label and writes it to the card; a failing write is ignored.
    KyResult ApplyLabel_InLock(const char* label, uint32_t len);
    // cardid, cardcf, cardapps, mscp, mscp/cmapfile and pkcs11, made by the SO.
    KyResult DefaultLayout_InLock(uint16_t app, const uint8_t* adminPin, uint32_t adminLen);
    KyResult FormatDev_InLock(const char* label, const uint8_t* adminPin, uint32_t adminLen, const uint8_t* userPin,
                              uint32_t userLen);
    KyResult Personalize_InLock(const uint8_t* adminPin, uint32_t adminLen);
    KyResult MDDeleteMap_InLock(uint16_t app, const char* dir, const char* name);
};

}  // namespace ViZevuDorera
