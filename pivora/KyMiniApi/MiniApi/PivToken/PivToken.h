// CPivToken: the token of a PIV card with the maker's vendor extensions. It
// talks to the card through its command layer and virtual file system
// (m_cos), keeps its file cache and its container map in the token shared
// block so that every process holding the card sees one copy, and answers
// the IMiniToken operations of the card's PINs, files and containers.
//
// Files of the class: PivToken.cpp (object, connection, properties, device
// information, container map cache), PivTokenPin.cpp (PIN, PUK, management
// key, format and personalisation), PivTokenMd.cpp (minidriver files and
// containers), PivTokenKeys.cpp and PivTokenSign.cpp (container keys). Object
// operations answer KY_ERR_NOT_SUPPORTED (the base's answer) for now.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

#include "KyKeyBlob.h"
#include "MiniUtil.h"
#include "PivCache.h"
#include "PivCos.h"
#include "PivVFile.h"
#include "PivVFileTypes.h"
#include "TokenBase.h"

namespace ViZevuDorera {

#define PIV_TOKEN_TYPE        2u
#define PIV_CNT_MAX           24u
#define PIV_DEFAULT_PIN_MAX   16u
#define PIV_LABEL_OBJECT      0x5FFF00u
#define PIV_MGMT_KEY_MAX      32u

// Kinds of the vendor objects of a key (DeleteKeyObject).
#define PIV_OBJECT_KIND_CERT    3u
#define PIV_OBJECT_KIND_PUBKEY  4u
#define PIV_OBJECT_KIND_PRIVKEY 5u

class CPivToken : public CTokenBase {
public:
    CPivToken();
    ~CPivToken() override;
    // The factory's constructor for PIV entries.
    static CTokenBase* Create();

    // ---- Object, connection, properties, device information ----
    KyResult OnDataChange(uint32_t bits) override;
    // The card forgot every login: this token no longer holds one.
    void OnCardReset_InLock() override
    {
        m_cos.NoteCardReset();
        DropLogin_InLock(KY_PIN_ID_USER | KY_PIN_ID_PUK | KY_PIN_ID_ADMIN);
    }
    uint32_t GetTokenType() override { return PIV_TOKEN_TYPE; }
    bool IsSupportSKey() override { return false; }
    KyResult SetProperty(uint32_t u4Property, const void* data, uint32_t dataLen, uint32_t dwFlags) override;
    KyResult GetProperty(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags) override;
    KyResult GetDevInfo(BlkPivDevInfoTag* info) override;

    // ---- PIN, PUK, management key, format and personalisation ----
    KyResult FormatDev(const char* label, const uint8_t* adminPin, uint32_t u4AdminPinLen, const uint8_t* newUserPin,
                       uint32_t u4NewUserPinLen) override;
    KyResult Personalize(const uint8_t* adminPin, uint32_t u4AdminPinLen) override;
    KyResult AuthPin(uint32_t u4PinId, const uint8_t* pin, uint32_t u4PinLen) override;
    KyResult AuthResponse(uint32_t u4PinId, const uint8_t* response, uint32_t u4ResponseLen) override;
    KyResult ChangePin(uint32_t u4PinId, const uint8_t* oldPin, uint32_t u4OldPinLen, const uint8_t* newPin,
                       uint32_t u4NewPinLen, uint32_t u4RetryCount, uint8_t u1AuthAlgId) override;
    KyResult UnblockPin(uint32_t u4PinId, const uint8_t* puk, uint32_t u4PukLen, const uint8_t* newUserPin,
                        uint32_t u4UserPinLen, uint32_t u4RetryCount) override;
    KyResult ChangePinResponse(uint32_t u4AuthPinId, const uint8_t* response, uint32_t u4ResponseLen,
                               uint32_t u4PinId, const uint8_t* newPinData, uint32_t u4NewPinDataLen,
                               uint32_t u4RetryCount) override;
    KyResult DeAuth(uint32_t u4PinIdSet) override;
    KyResult GetAuthState(uint32_t* authState) override;
    KyResult GetPinInfo(uint32_t u4PinId, BlkPinInfoTag* info, bool bQueryCard) override;
    // Takes no lock: it also runs inside Connect, under the device lock.
    KyResult GetDefaultPin(uint32_t u4PinId, uint32_t* len, uint8_t* out) override;

    // ---- Minidriver files and containers ----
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
    KyResult CntList(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen) override;
    KyResult GetCntInfoBySlot(uint8_t u1Slot, BlkCntCertInfoTag* info) override;
    KyResult CntFind(const char* pszName, bool* pbFound, uint8_t* pu1CntIndex) override;
    KyResult CntCreate(const char* pszName, uint8_t* pu1CntIndex, uint8_t u1KeyId) override;
    KyResult CntGetInfo(uint8_t u1CntIndex, BlkCntInfoTag* info) override;
    KyResult CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag* info) override;
    KyResult MDCntCheckKey(uint8_t u1CntIndex, uint32_t u4KeySpecMask) override;
    KyResult CntDelete(uint8_t u1CntIndex, uint32_t u4DeleteFlag) override;
    KyResult CntDeleteExt(uint8_t u1Slot, uint32_t u4DeleteFlag) override;
    KyResult MDCntDeleteKeyPair(uint8_t u1CntIndex) override;

    // ---- Container keys: generation, import, public keys, certificates,
    // signatures, decryption and ECDH (PivTokenKeys.cpp, PivTokenSign.cpp) ----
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
    // peerPubKey: X || Y without the leading 04.
    KyResult ECDH(uint8_t u1CntIndex, const uint8_t* peerPubKey, uint32_t len, uint8_t* secret,
                  uint32_t* secretLen) override;
    // A PIV card has no session keys: KY_ERR_NOT_SUPPORTED, without lock or log.
    KyResult ImportSessionKey(uint8_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*) override;
    KyResult ImportSessionKey2(uint32_t, const uint8_t*, uint32_t, uint64_t*) override;
    KyResult DestorySessionKey(uint64_t) override;
    KyResult SKeyDecInit(uint64_t, uint32_t, uint32_t, const uint8_t*, uint32_t) override;
    KyResult SKeyDecUpdate(uint64_t, const uint8_t*, uint32_t, uint8_t*) override;
    KyResult SKeyDecFinal(uint64_t, const uint8_t*, uint32_t, uint8_t*) override;

    // ---- The certificate of a container key (own virtual operations) ----
    // bStrict: a key without key and certificate is KY_ERR_NO_CONTAINER rather
    // than the plain minidriver file of that name.
    virtual KyResult ReadContainerCert(uint8_t cntIndex, uint32_t keySpec, bool bStrict, uint8_t* cert,
                                       uint32_t* certLen);
    virtual KyResult WriteContainerCert(uint8_t cntIndex, uint32_t keySpec, bool bStrict, const uint8_t* cert,
                                        uint32_t certLen);
    // The same with the token lock held by the caller.
    KyResult ReadContainerCert_InLock(uint8_t cntIndex, uint32_t keySpec, bool bStrict, uint8_t* cert,
                                      uint32_t* certLen);
    KyResult WriteContainerCert_InLock(uint8_t cntIndex, uint32_t keySpec, bool bStrict, const uint8_t* cert,
                                       uint32_t certLen);
    // UpdateCardcf for an operation that holds the token lock: the same
    // enter and leave lines, the lock not taken again.
    KyResult UpdateCardcf_InLock(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness);
    // The same operations for another operation that holds the token lock:
    // their enter and leave lines, the lock not taken again.
    KyResult CntList_InLock(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen);
    KyResult CntGetInfo_InLock(uint8_t u1CntIndex, BlkCntInfoTag* info);
    KyResult CntDelete_InLock(uint8_t u1CntIndex, uint32_t u4DeleteFlag);
    KyResult GetAuthState_InLock(uint32_t* authState);

    // ---- Container map cache in the shared block ----
    // (These, the keys below and the container certificates: PivTokenMap.cpp.)
    // Each takes the token lock and loads the map from the card when the
    // block's count is 0; its _InLock form does the same under the lock its
    // caller holds.
    KyResult FindCntByKeyRef(uint8_t keyRef, ContainerRecord* out, uint8_t* cntIndex);
    KyResult FindCntByKeyRef_InLock(uint8_t keyRef, ContainerRecord* out, uint8_t* cntIndex);
    KyResult GetCntRecord(uint8_t cntIndex, ContainerRecord* out);
    KyResult GetCntRecord_InLock(uint8_t cntIndex, ContainerRecord* out);
    // count: capacity in records on input, records copied on output.
    KyResult CopyCntMap(uint32_t* count, ContainerRecord* out);
    KyResult CopyCntMap_InLock(uint32_t* count, ContainerRecord* out);
    KyResult WriteCntMap(uint32_t count, const ContainerRecord* records);
    KyResult WriteCntMap_InLock(uint32_t count, const ContainerRecord* records);
    KyResult SetCntRecord(uint8_t cntIndex, const ContainerRecord* record);
    KyResult SetCntRecord_InLock(uint8_t cntIndex, const ContainerRecord* record);
    KyResult SetCntKeyInfo(uint8_t cntIndex, const KeyInfo* signKey, const KeyInfo* exchKey);
    KyResult SetCntKeyInfo_InLock(uint8_t cntIndex, const KeyInfo* signKey, const KeyInfo* exchKey);
    // Marks the first valid container default when none is.
    void EnsureDefaultCnt();
    void EnsureDefaultCnt_InLock();
    // Forgets the loaded map (count 0, records zero); token lock held.
    void ClearCntMap();

    // ---- Keys ----
    // The key reference for a new key of keySpec in container cntIndex;
    // taken (256 entries) marks further references found in use.
    bool GetFreePivKeyId(uint32_t keySpec, uint8_t* keyRef, uint8_t cntIndex, const ContainerRecord* records,
                         uint32_t count, const bool* taken = nullptr);
    static bool KeyToPivAlg(uint32_t keyType, uint32_t bits, uint8_t* alg);
    // record: the 527-byte public-key record of the command layer.
    static void PubKeyRecordToBlob(KyKeyBlob* out, const uint8_t* record);
    // Kind 3, 4 or 5 (PIV_OBJECT_KIND_*): the key's vendor object of that kind.
    KyResult DeleteKeyObject(uint8_t kind, const KeyInfo* key);
    // The common end of FormatDev and Personalize; token lock held.
    KyResult InitCardFiles(const uint8_t* label, uint32_t labelLen, const uint8_t* adminKey, uint32_t adminKeyLen);

    // ---- PKCS#11 objects, slots and biometrics (PivTokenObj.cpp, PivTokenBio.cpp) ----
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
    KyResult GetCntIndexBySlot(uint8_t u1Slot, uint8_t* pu1CntIndex) override;
    KyResult AuthBiometrics(uint32_t u4PinId, const uint8_t** ppSessionData, uint32_t* len) override;
    KyResult AuthSessionData(uint32_t u4PinId, const uint8_t* data, uint32_t len) override;
    bool IsBiometricsEnabled() override;
    KyResult SetBiomericsAuthState(int state, const char* pin) override;
    KyResult GetBiomericsAuthState(int* state) override;
    KyResult AuthFingerprint(uint8_t* sessionData, uint32_t* len) override;
    KyResult CancelAuthFingerprint() override;
    // The confirmation library's callbacks; context is the token.
    static KyResult CallBackAuthPin(void* context, const char* pin);
    static KyResult CallBackAuthBiometircs(void* context);
    static KyResult CallBackCancelAuth(void* context);
    // Replaces the session data (fingerprint session data or the session PIN).
    KyResult KeepSessionData(const uint8_t* data, uint32_t len);

protected:
    bool CntMapUnchanged_InLock();
    PivTokenShm* PivShm() const { return reinterpret_cast<PivTokenShm*>(SharedBlock()); }
    ContainerRecord* CntRecords() const { return reinterpret_cast<ContainerRecord*>(PivShm()->containerMap); }
    // Loads the map into the block when its count is 0; token lock held.
    KyResult LoadCntMap_InLock();
    void KeepSlotReads_InLock(const std::vector<PivSlotRead>& slots);
    // Stores count records of the block as object 5FFF04; token lock held.
    KyResult StoreCntMap_InLock();
    // Loads the map again when the stored one changed behind the block; token lock held.
    KyResult FreshenCntMap_InLock();

private:
    // The frames of the operations that have an _InLock form.
    KyResult CntListOp(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen, TokenHold hold);
    KyResult CntGetInfoOp(uint8_t u1CntIndex, BlkCntInfoTag* info, TokenHold hold);
    KyResult CntDeleteOp(uint8_t u1CntIndex, uint32_t u4DeleteFlag, TokenHold hold);
    KyResult GetAuthStateOp(uint32_t* authState, TokenHold hold);
    KyResult UpdateCardcfOp(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness,
                            TokenHold hold);
    // PIN id to key reference (80, 81, 9B); false for another id.
    static bool PinRef(uint32_t u4PinId, uint8_t* ref);
    // The token's length rule of a user PIN or PUK.
    bool PinLenAllowed(uint32_t u4PinId, uint32_t len) const;
    // A management key of the given algorithm's length (03/08/0A/0C).
    static bool MgmtKeyLenAllowed(uint8_t alg, uint32_t len);
    // The rule for a new value given through ChangePinResponse.
    bool CheckNewPinLen(uint32_t u4PinId, uint32_t len) const;
    // Challenge of the card under alg and its response under key.
    KyResult MgmtResponse(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* response,
                          uint32_t* responseLen);
    KyResult AuthPin_InLock(uint32_t u4PinId, uint8_t ref, const uint8_t* pin, uint32_t u4PinLen);
    KyResult ChangeMgmtKey_InLock(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen,
                                  uint8_t newAlg);
    KyResult FillPinInfoFromConfig(uint32_t u4PinId, BlkPinInfoTag* info);
    KyResult DevInfoFlags_InLock(BlkPivDevInfoTag* info);
    void RefreshDefaultPin();
    void RefreshDefaultPinIfOld();

    // Steps of the file and container operations (PivTokenMd.cpp,
    // PivTokenCnt.cpp, PivTokenCntDel.cpp); token lock held.
    // The map, loaded first: a load failure is returned, not taken as empty.
    KyResult ReadCntMap_InLock(ContainerRecord* records, uint32_t* count);
    KyResult FillKeyDescriptor_InLock(uint8_t cntIndex, uint32_t keySpec, const KeyInfo& key, uint16_t keySize,
                                      BlkCntKeyInfoTag* out);
    KyResult FillCertInfo_InLock(const ContainerRecord& record, const char* certFile, BlkCntCertInfoTag* info);
    KyResult CntFileNames_InLock(std::string* names);
    KyResult CheckCntAuth_InLock();
    KyResult DeleteCardKey_InLock(uint8_t index, ContainerRecord& record, uint32_t keySpec);
    KyResult DeleteWholeCnt_InLock(uint8_t index, ContainerRecord& record, uint32_t* change);
    KyResult DeleteCntKey_InLock(uint8_t index, uint32_t keySpec, uint32_t flags, ContainerRecord& record,
                                 uint32_t* change, std::vector<uint32_t>* dropLater);
    KyResult DeleteCntCert_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record, uint32_t* change);
    KyResult StoreCntChange_InLock(uint8_t index, const ContainerRecord& record, uint32_t change, bool raiseEvent);
    KyResult DeleteFromCnt_InLock(uint8_t index, ContainerRecord& record, uint32_t flags, bool raiseEvent);
    KyResult DeleteAllCnts_InLock(const ContainerRecord* records, uint32_t count);
    // Wipes and frees the session PIN or fingerprint session data.
    void ClearSessionData();
    // The logins held on the card, counted across processes in the shared
    // block (PivTokenLogins.cpp); token lock held. pins: KY_PIN_ID_* bits.
    PivLoginHolder* LoginHolders_InLock();
    bool IsOwnHolder(const PivLoginHolder& h);
    void SweepLogins_InLock();
    void NoteLogin_InLock(uint32_t pins);
    // The bits of pins that another token, alive, still holds.
    uint32_t LoginsElsewhere_InLock(uint32_t pins);
    void DropLogin_InLock(uint32_t pins);
    void LoadConfirmLibrary();
    // The confirmation library's entry point, or null.
    static void* UiConfirmEntry();
    const char* ConnectName() const override;
    KyResult Connect_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback) override;
    void UndoConnect_InLock() override;
    const char* DisconnectName() const override;
    void Disconnect_InLock() override;
    void DropDevice_InLock() override;
    void CardShmName(const char* serial, char* out, uint32_t size);
    KyResult ReadMgmtAlg_InLock();
    KyResult GetProperty_InLock(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags);
    KyResult DevInfo_InLock(BlkPivDevInfoTag* info);
    KyResult LabelText_InLock(char* out, uint32_t size);
    void VendorInfo_InLock(uint8_t out[16]);
    // How a new container key reaches the card and the map (PivTokenKeys.cpp).
    struct NewKeyPlan;
    // The steps every generation and import shares around its card step;
    // token lock held.
    KyResult StoreNewKey_InLock(const NewKeyPlan& plan);
    KyResult ChooseKeyRef_InLock(const NewKeyPlan& plan, ContainerRecord* records, uint32_t* count, uint8_t* keyRef);
    KyResult SlotHoldsCertificate_InLock(uint8_t keyRef, bool* holds);
    void AdoptSlotKey_InLock(uint8_t keyRef, uint8_t planIndex, const ContainerRecord* records, uint32_t count);
    // Card writes of container keys and certificates, marked in the map
    // first and settled by the card when cut short (PivTokenSettle.cpp).
    KyResult OpenCardWrite_InLock(uint8_t index, ContainerRecord& record, uint32_t keySpec, uint8_t what,
                                  bool wholeRecord);
    void CloseCardWrite(ContainerRecord& record, uint32_t keySpec);
    KyResult AbandonCardWrite_InLock();
    bool CntMapMarked_InLock();
    KyResult SettleCardWrites_InLock();
    KyResult SettleKey_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record);
    KyResult SettleCert_InLock(uint8_t index, uint32_t keySpec, ContainerRecord& record);
    // The key of a container key spec and its public-key record; token lock held.
    KyResult CntKeyWithRecord_InLock(uint8_t cntIndex, uint32_t keySpec, KeyInfo* key, PivPubKeyRecord* record);

    uint8_t* m_sessionData = nullptr;  // session PIN or fingerprint session data; wiped when released
    uint32_t m_sessionDataLen = 0;
    std::atomic<uint8_t> m_cancelFp{0};   // set by another thread, consumed by the polling loop
    std::atomic<uint8_t> m_fpRunning{0};  // 1 while AuthFingerprint polls the card
    CPivVFile m_cos;
    CPivCache m_cache;
    CMiniUtil util;
    KyKeyBlob m_tempKeyPair{};
    uint8_t m_AuthAlg = 0x0A;
    uint32_t m_defaultPinLen = 0;
    bool m_hasGuid = false;  // the shared block is named by the card's GUID too
    bool m_cardWriteOpen = false;  // this process's marked card write is under way
    uint8_t m_defaultPin[PIV_DEFAULT_PIN_MAX] = {};
    bool m_confirmLoaded = false;  // this object holds a load of the confirmation library
};

}  // namespace ViZevuDorera
