// The token layer's interfaces: IMiniToken (82 operations, in slot order),
// IMiniApi (the token manager), IMiniFactory, and the identifiers that travel
// through them. The front ends (app interface, PKCS#11, minidriver) call
// tokens only through IMiniToken.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "Device.h"
#include "KyKeyBlob.h"
#include "KyRefer.h"
#include "KyResult.h"
#include "pivora_qapi.h"

#pragma pack(push, 1)
// One key of a container as CntGetInfo reports it.
struct BlkCntKeyInfoTag {
    // The values are bits and add up: 3 means a public and a private key, 7 means both keys and a
    // certificate.
    uint32_t m_u4Flags;    // 1 public key, 2 private key, 4 certificate
    uint32_t m_u4KeyType;  // as the card's public-key record gives it; 0 without a key
    uint32_t m_u4KeyLen;
    uint32_t m_u4CertLen;
    uint8_t m_u1KeyId;     // key reference
    uint8_t m_u1Extra;     // second byte of the public-key record
    // Fills the descriptor up to 20 bytes: four 32-bit fields make 16, the two single bytes 18,
    // and these two 20.
    uint8_t m_u1Reserved[2];
};

// A container as CntGetInfo reports it, filled by the token classes.
struct BlkCntInfoTag {
    // With the three reserved bytes this puts the name at offset 4, as asserted below.
    uint8_t m_u1KeyId;     // key reference of the container
    uint8_t m_u1Reserved[3];
    // Holds at most 39 characters plus the terminator.
    char m_szName[40];     // ANSI, NUL-terminated
    // The signature key comes first here although KY_KEYSPEC_SIGNATURE is 2 and
    // KY_KEYSPEC_EXCHANGE is 1, so the key spec can't be used as an index into the two
    // descriptors.
    BlkCntKeyInfoTag m_sigKey;
    BlkCntKeyInfoTag m_exKey;
};
#pragma pack(pop)
// The asserts pin the packed layout, which code built separately may rely on: 4 bytes of head plus
// a 40-byte name give 44 for the signature key, 20 more give 64 for the exchange key, and another
// 20 give 84 in total. A changed field size or order stops the build here.
static_assert(sizeof(BlkCntKeyInfoTag) == 20, "container key descriptor layout");
static_assert(sizeof(BlkCntInfoTag) == 84, "container information layout");
static_assert(offsetof(BlkCntInfoTag, m_szName) == 4, "container information layout");
static_assert(offsetof(BlkCntInfoTag, m_sigKey) == 44, "container information layout");
static_assert(offsetof(BlkCntInfoTag, m_exKey) == 64, "container information layout");

namespace ViZevuDorera {

// Set and get properties are numbered separately: 0 is the label for SetProperty but the challenge
// for GetProperty. A constant of one family passed to the other call compiles and selects
// something else.
#define KY_SETPROP_LABEL        0u
#define KY_SETPROP_SELECT_APP   1u
#define KY_GETPROP_CHALLENGE    0u
#define KY_GETPROP_RANDOM       1u
#define KY_GETPROP_KEY_SIZES    2u
#define KY_GETPROP_VENDOR_FLAG  3u

// The two values are separate bits, so a mask such as the one MDCntCheckKey takes can name both
// keys as 3. They equal AT_KEYEXCHANGE and AT_SIGNATURE of the Windows CryptoAPI.
#define KY_KEYSPEC_EXCHANGE  1u
#define KY_KEYSPEC_SIGNATURE 2u

// Sizes the manager's table and is also the room callers must give ListDevice. Raising it without
// enlarging their arrays would let ListDevice write past the end.
#define KY_TOKEN_MAX 32

// The order of declaration decides the virtual table slots, which the numbers at the right keep
// track of. Inserting, removing or reordering a method shifts the later slots for every caller
// built against the old order, so a new operation belongs at the end and all callers and token
// classes must be rebuilt together.
class IMiniToken : public CKyRefer {
public:
    // 1-4: destructor, AddRef, Release, GetObjectId (CKyRefer).
    virtual const char* GetDeviceName() = 0;                                                     // 5
    virtual uint32_t GetTokenType() = 0;                                                         // 6
    virtual bool IsSupportSKey() = 0;                                                            // 7
    virtual KyResult DetectDataChange() = 0;                                                     // 8
    // pbLocked receives a state that has to be handed back to Unlock unchanged. CTokenHolder does
    // this for a scope and is the simpler way to keep the two calls paired; 0xFFFFFFFF as timeout
    // means no limit.
    virtual KyResult Lock(bool* pbLocked, uint32_t timeoutMs) = 0;                               // 9
    virtual KyResult Unlock(bool bLocked) = 0;                                                   // 10
    // dwFlags is passed beside the property number, which comes from the KY_SETPROP family here
    // and from the KY_GETPROP family in the next method.
    virtual KyResult SetProperty(uint32_t u4Property, const void* data, uint32_t dataLen, uint32_t dwFlags) = 0;
    virtual KyResult GetProperty(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags) = 0;
    virtual KyResult GetDevInfo(BlkPivDevInfoTag* info) = 0;                                     // 13
    virtual KyResult FormatDev(const char* label, const uint8_t* adminPin, uint32_t u4AdminPinLen,
                               const uint8_t* newUserPin, uint32_t u4NewUserPinLen) = 0;         // 14
    virtual KyResult Personalize(const uint8_t* adminPin, uint32_t u4AdminPinLen) = 0;           // 15
    // PINs, PUKs and responses travel as bytes with an explicit length in this group, so an
    // implementation must not look for a terminating NUL.
    virtual KyResult AuthPin(uint32_t u4PinId, const uint8_t* pin, uint32_t u4PinLen) = 0;        // 16
    virtual KyResult AuthResponse(uint32_t u4PinId, const uint8_t* response, uint32_t u4ResponseLen) = 0;
    virtual KyResult ChangePin(uint32_t u4PinId, const uint8_t* oldPin, uint32_t u4OldPinLen, const uint8_t* newPin,
                               uint32_t u4NewPinLen, uint32_t u4RetryCount, uint8_t u1AuthAlgId) = 0;  // 18
    virtual KyResult UnblockPin(uint32_t u4PinId, const uint8_t* puk, uint32_t u4PukLen, const uint8_t* newUserPin,
                                uint32_t u4UserPinLen, uint32_t u4RetryCount) = 0;              // 19
    virtual KyResult ChangePinResponse(uint32_t u4AuthPinId, const uint8_t* response, uint32_t u4ResponseLen,
                                       uint32_t u4PinId, const uint8_t* newPinData, uint32_t u4NewPinDataLen,
                                       uint32_t u4RetryCount) = 0;                               // 20
    // Takes a set of PINs, where the neighbouring calls take one u4PinId.
    virtual KyResult DeAuth(uint32_t u4PinIdSet) = 0;                                            // 21
    virtual KyResult GetAuthState(uint32_t* authState) = 0;                                      // 22
    virtual KyResult GetPinInfo(uint32_t u4PinId, BlkPinInfoTag* info, bool bQueryCard) = 0;     // 23
    virtual KyResult MDCreateDirectory(const char* pszDirectoryName, uint32_t u4AccessCondition) = 0;
    virtual KyResult MDDeleteDirectory(const char* pszDirectoryName) = 0;                        // 25
    virtual KyResult MDCreateFile(const char* pszDirectoryName, const char* pszFileName, uint32_t u4FileSize,
                                  uint32_t u4AccessCondition) = 0;                               // 26
    virtual KyResult MDDeleteFile(const char* pszDirectoryName, const char* pszFileName) = 0;    // 27
    virtual KyResult MDReadFile(const char* pszDirectoryName, const char* pszFileName, uint8_t* data,
                                uint32_t* pu4DataLen) = 0;                                       // 28
    virtual KyResult MDWriteFile(const char* pszDirectoryName, const char* pszFileName, const uint8_t* data,
                                 uint32_t u4DataLen) = 0;                                        // 29
    virtual KyResult MDGetFileInfo(const char* pszDirectoryName, const char* pszFileName, uint32_t* pu4FileSize,
                                   uint32_t* pu4AccessCondition) = 0;                            // 30
    virtual KyResult MDEnumFiles(const char* pszDirectoryName, char* pszFileNames, uint32_t* pu4FileNamesSize) = 0;
    // The flags match the three freshness values a minidriver keeps in its cardcf file, for PINs,
    // containers and files. Windows compares these values to decide whether what it has cached
    // from the card is stale.
    virtual KyResult UpdateCardcf(bool bPinsFreshness, bool bContainersFreshness, bool bFilesFreshness) = 0;
    virtual KyResult CntList(uint8_t* pu1CntIndexList, uint32_t* pu4ListLen) = 0;                // 33
    // Addresses a container by slot, not by container index. Both are uint8_t, so the compiler
    // doesn't catch a mix-up; GetCntIndexBySlot turns a slot into an index.
    virtual KyResult GetCntInfoBySlot(uint8_t u1Slot, BlkCntCertInfoTag* info) = 0;              // 34
    // Whether the name exists comes back in pbFound, apart from the result code, so a caller has
    // to look at both before using the index.
    virtual KyResult CntFind(const char* pszName, bool* pbFound, uint8_t* pu1CntIndex) = 0;      // 35
    virtual KyResult CntCreate(const char* pszName, uint8_t* pu1CntIndex, uint8_t u1KeyId) = 0;  // 36
    virtual KyResult CntGetInfo(uint8_t u1CntIndex, BlkCntInfoTag* info) = 0;                    // 37
    // Takes a slot and fills BlkCntCertInfoTag, whereas CntGetInfo takes a container index and
    // fills BlkCntInfoTag.
    virtual KyResult CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag* info) = 0;                 // 38
    virtual KyResult MDCntCheckKey(uint8_t u1CntIndex, uint32_t u4KeySpecMask) = 0;              // 39
    virtual KyResult CntDelete(uint8_t u1CntIndex, uint32_t u4DeleteFlag) = 0;                   // 40
    virtual KyResult CntDeleteExt(uint8_t u1Slot, uint32_t u4DeleteFlag) = 0;                    // 41
    virtual KyResult MDCntDeleteKeyPair(uint8_t u1CntIndex) = 0;                                 // 42
    virtual KyResult CntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec, KyKeyBlob* pubKey) = 0;
    // Same arguments as CntGenKeyPair plus a biometric and a PIN policy for the new key.
    virtual KyResult CntGenKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec,
                                      uint32_t nBioPolicy, uint32_t nPinPolicy, KyKeyBlob* pubKey) = 0;  // 44
    virtual KyResult MDCntGenKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4AlgSpec,
                                     KyKeyBlob* pubKey) = 0;                                     // 45
    // Has no container index, so the public key is all the caller gets back to identify the pair
    // by.
    virtual KyResult GenTempKeyPair(uint32_t u4AlgSpec, KyKeyBlob* pubKey) = 0;                  // 46
    virtual KyResult CntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key,
                                      uint8_t u1KeyId) = 0;                                      // 47
    virtual KyResult CntImportKeyPairExt(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key,
                                         uint32_t nBioPolicy, uint32_t nPinPolicy, uint8_t u1KeyId) = 0;  // 48
    virtual KyResult MDCntImportKeyPair(uint8_t u1CntIndex, uint32_t u4KeySpec, const KyKeyBlob* key) = 0;
    // Reads the key that u4KeySpec names. The overload below fetches both keys of the container in
    // one call and reports through pu4Found which were there.
    virtual KyResult CntReadPubKey(uint8_t u1CntIndex, uint32_t u4KeySpec, KyKeyBlob* pubKey) = 0;   // 50
    virtual KyResult CntReadPubKey(uint8_t u1CntIndex, uint32_t* pu4Found, KyKeyBlob* pblkSignKey,
                                   KyKeyBlob* pblkKeyxKey) = 0;                                  // 51
    virtual KyResult CntReadCert(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t* cert, uint32_t* pu4CertLen) = 0;
    virtual KyResult CntWriteCert(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* cert,
                                  uint32_t u4CertLen) = 0;                                       // 53
    // Takes the salt length and hash algorithm as arguments because RSA padding depends on them;
    // CntEccSign needs neither and signs the hash as given.
    virtual KyResult CntRsaSign(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4Flags, uint32_t u4SaltLen,
                                uint32_t u4HashAlgId, const uint8_t* data, uint32_t dataLen, uint8_t* signature,
                                uint32_t* pu4SignatureLen) = 0;                                  // 54
    virtual KyResult CntEccSign(uint8_t u1CntIndex, uint32_t u4KeySpec, const uint8_t* hash, uint32_t hashLen,
                                uint8_t* signature, uint32_t* pu4SignatureLen) = 0;              // 55
    virtual KyResult CntRsaDec(uint8_t u1CntIndex, const uint8_t* in, uint32_t inLen, uint8_t* out,
                               uint32_t* pu4DecLen) = 0;                                         // 56
    virtual KyResult ECDH(uint8_t u1CntIndex, const uint8_t* peerPubKey, uint32_t len, uint8_t* secret,
                          uint32_t* secretLen) = 0;                                              // 57
    // The handle written to phSKey is what the SKeyDec calls and DestorySessionKey take. This
    // variant receives the key wrapped for a container's key, ImportSessionKey2 takes it without
    // any container.
    virtual KyResult ImportSessionKey(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4SKeyAlgId,
                                      const uint8_t* wrappedKey, uint32_t len, uint64_t* phSKey) = 0;  // 58
    virtual KyResult ImportSessionKey2(uint32_t u4SKeyAlgId, const uint8_t* key, uint32_t len, uint64_t* phSKey) = 0;
    virtual KyResult DestorySessionKey(uint64_t hSKey) = 0;                                      // 60
    // Sets algorithm, mode and IV for the handle, and so has to come before SKeyDecUpdate and
    // SKeyDecFinal.
    virtual KyResult SKeyDecInit(uint64_t hSKey, uint32_t u4SKeyAlgId, uint32_t u4Mode, const uint8_t* iv,
                                 uint32_t u4IVLen) = 0;                                          // 61
    // There is no output length here or in SKeyDecFinal, so the caller must provide a large enough
    // out buffer beforehand and can't learn the written size from the call.
    virtual KyResult SKeyDecUpdate(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out) = 0;
    virtual KyResult SKeyDecFinal(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out) = 0;
    virtual KyResult Pkcs11ListCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count) = 0;
    virtual KyResult Pkcs11ListNonCntObject(bool bEnumPrivate, uint32_t* pu4ObjectIds, uint32_t* pu4Count) = 0;
    // The object can be named by its identifier or, in the overload below, by container index, key
    // spec and object type. The first argument's type, uint32_t or uint8_t, and the number of
    // arguments select the overload.
    virtual KyResult Pkcs11CheckCntObject(uint32_t u4ObjectId, bool* pbKeyPresent, bool* pbObjectPresent) = 0;
    virtual KyResult Pkcs11CheckCntObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                          bool* pbKeyPresent, bool* pbObjectPresent) = 0;        // 67
    virtual KyResult Pkcs11ReadObject(uint32_t u4ObjectId, uint8_t* pu1ObjectAttr, uint32_t* pu4ObjectAttrLen) = 0;
    virtual KyResult Pkcs11WriteObject(uint32_t u4ObjectId, const uint8_t* pu1ObjectAttr,
                                       uint32_t u4ObjectAttrLen) = 0;                            // 69
    virtual KyResult Pkcs11CreateObject(uint8_t u1ObjectType, uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId) = 0;
    virtual KyResult Pkcs11CreateObject(uint8_t u1CntIndex, uint32_t u4KeySpec, uint8_t u1ObjectType,
                                        uint32_t u4ObjectAttrLen, uint32_t* pu4ObjectId) = 0;    // 71
    virtual KyResult Pkcs11DeleteObject(uint32_t u4ObjectId) = 0;                                // 72
    // Splits an object identifier into the parts the other overloads take. pbContainer tells
    // whether the object belongs to a container, the same division as between Pkcs11ListCntObject
    // and Pkcs11ListNonCntObject.
    virtual KyResult Pkcs11ParseObjectId(uint32_t u4ObjectId, uint8_t* pu1CntIndex, uint32_t* pu4KeySpec,
                                         uint8_t* pu1ObjectType, bool* pbContainer) = 0;         // 73
    virtual KyResult GetCntIndexBySlot(uint8_t u1Slot, uint8_t* pu1CntIndex) = 0;                // 74
    // Hands out a pointer to read-only session data, while AuthFingerprint fills a buffer the
    // caller supplies.
    virtual KyResult AuthBiometrics(uint32_t u4PinId, const uint8_t** ppSessionData, uint32_t* len) = 0;
    virtual KyResult AuthSessionData(uint32_t u4PinId, const uint8_t* data, uint32_t len) = 0;   // 76
    virtual bool IsBiometricsEnabled() = 0;                                                      // 77
    // The PIN comes without a length here, unlike in AuthPin, so it has to be a NUL-terminated
    // string.
    virtual KyResult SetBiomericsAuthState(int state, const char* pin) = 0;                      // 78
    virtual KyResult GetBiomericsAuthState(int* state) = 0;                                      // 79
    virtual KyResult GetDefaultPin(uint32_t u4PinId, uint32_t* len, uint8_t* out) = 0;           // 80
    virtual KyResult AuthFingerprint(uint8_t* sessionData, uint32_t* len) = 0;                   // 81
    virtual KyResult CancelAuthFingerprint() = 0;                                                // 82
    // The device's reset count (IDevice::ResetCount): moves when the card
    // lost its state (its logins among it) to a reset or a reconnect.
    virtual uint32_t CardResetCount() = 0;                                                       // 83
};

// The token lock held from outside the token for one scope: an app interface
// export, the token half of a PKCS#11 call. Lock with no time limit (change
// detection included), Unlock with Lock's answer on every path, also when
// something throws; nothing is given back when Lock failed. The holder keeps
// a reference on the token while it lives. Inside the token, CTokenLock.
class CTokenHolder {
public:
    // token must not be null, as it is used at once. The reference is taken before the wait, so
    // the token can't be destroyed while this thread waits for or holds the lock. A constructor
    // can't return the outcome, so the user must check Result() before touching the token.
    explicit CTokenHolder(IMiniToken* token) : m_token(token)
    {
        m_token->AddRef();
        m_result = m_token->Lock(&m_locked, 0xFFFFFFFFu);
    }
    ~CTokenHolder()
    {
        // Unlock comes before Release, because Release may drop the last reference and destroy the
        // token together with its lock.
        if (m_result == KY_OK) m_token->Unlock(m_locked);
        m_token->Release();
    }
    // A copy would unlock and release a second time for one Lock and one AddRef.
    CTokenHolder(const CTokenHolder&) = delete;
    CTokenHolder& operator=(const CTokenHolder&) = delete;
    KyResult Result() const { return m_result; }

private:
    IMiniToken* m_token;
    // Written by Lock and given back to Unlock; it isn't the sign of success, which is m_result.
    bool m_locked = false;
    KyResult m_result;
};

// The owner window the fingerprint confirmation's window belongs to (the
// minidriver's parent-window property); one for the process, shown over by
// the token kinds that ask for a confirmation.
void SetConfirmParentWindow(void* window);

// The token manager. Every operation runs under the manager's mutex; the
// event callback runs on the thread of DetectChange, with that mutex held.
class IMiniApi : public CKyRefer {
public:
    // The table changes only when this is called, so arrivals and removals go unnoticed until the
    // next call. The callback may call back into the manager on the same thread, but one that
    // waits for another thread using the same manager would deadlock.
    virtual KyResult DetectChange() = 0;
    // list has room for 32; each listed token carries a reference for the caller.
    virtual KyResult ListDevice(IMiniToken** list, uint32_t& count) = 0;
    // Only for a manager opened without detection. The new token belongs to the caller alone, and
    // no later DetectChange reports its removal.
    virtual KyResult SetExternalDevice(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, IMiniToken** token) = 0;
};

// The manager passes the reference from CreateToken straight on, to its table or to the caller of
// SetExternalDevice, without adding one. An implementation that returned a token without a
// reference would have it destroyed too early.
class IMiniFactory : public CKyRefer {
public:
    // A connected token with one reference, or null.
    virtual IMiniToken* CreateToken(IDevice* device, PFN_MINI_EVENT_CALLBACK callback) = 0;
};

}  // namespace ViZevuDorera
