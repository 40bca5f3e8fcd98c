// CPivCos: the PIV command layer. The class is the carriage (the device it
// talks through); every operation is a free function of namespace piv over
// it. No card state is kept here: the token calls these with its lock held.
#pragma once
#include <stdint.h>

#include <vector>

#include "Device.h"
#include "KyKeyBlob.h"
#include "KyWipedBytes.h"

namespace ViZevuDorera {

// The card's room for one data object's value; the 5C and 53 headers of
// PUT DATA travel beside it.
#define PIV_OBJECT_MAX_LEN 6144u

#pragma pack(push, 1)
// A generated or stored public key as the token layers pass it around.
struct PivPubKeyRecord {
    uint8_t alg;         // PIV algorithm identifier
    uint8_t zero[2];
    uint32_t keyType;    // KyKeyType
    uint32_t keyLen;     // RSA modulus bytes, or the curve's coordinate bytes
    uint8_t key[512];    // RSA: the modulus; curve: X followed by Y
    uint32_t keyBytes;   // bytes used in key
};
#pragma pack(pop)
static_assert(sizeof(PivPubKeyRecord) == 527, "public-key record layout");

struct PivDeviceInfo {
    uint16_t version;       // hardware and firmware version alike
    char deviceCode[9];     // 8 upper-case hexadecimal digits
    uint32_t totalMemory;
    uint32_t freeMemory;
    char serial[17];        // names the token's shared block
};

struct PivPinMetadata {
    bool isDefault;
    int32_t remaining;  // -1 for the management key
    int32_t maximum;
};

struct PivKeyMetadata {
    uint8_t alg;
    uint8_t pinPolicy;
    uint8_t touchPolicy;
    uint8_t origin;  // 02: imported
    PivPubKeyRecord publicKey;
};

class CPivCos {
public:
    CPivCos() = default;
    CPivCos(const CPivCos&) = delete;
    CPivCos& operator=(const CPivCos&) = delete;
    virtual ~CPivCos();
    // Holds one reference on the device (null lets go of it).
    void SetDevice(IDevice* device);
    IDevice* GetDevice() const { return m_device; }
    // The card's change stamp, shared by every process holding the card (the
    // token block); each command that may change what the card holds moves
    // it on, so cached answers know they are old.
    // at: the stamp's 8 bytes in the block (any alignment); null: none.
    void SetChangeStamp(uint8_t* at) { m_changeStamp = at; }
    uint64_t ChangeStamp() const;
    bool HasChangeStamp() const { return m_changeStamp != nullptr; }
    // The same for the card's verification state: moved on by each logout,
    // so answers read under a login know the login may be gone; a logout
    // leaves the change stamp (and every public answer) as it was.
    void SetAuthStamp(uint8_t* at) { m_authStamp = at; }
    uint64_t AuthStamp() const;
    // Called after every command sent: apdu is its header, result the device's.
    void NoteCommand(const uint8_t* apdu, uint32_t len, KyResult result);
    // The card lost its state (reset, reconnected): moves the stamp on.
    void NoteCardReset();
    // The PIV applet answered as the selected one in the device's current
    // transaction (a SELECT of it, or an answer only it can give).
    void NotePivSelected();
    // Another applet may be selected now (a raw SELECT went out).
    void ForgetPivSelected() { m_pivKnown = false; }
    // Whether no other program can have selected another applet since.
    bool PivKnownSelected() const;

private:
    IDevice* m_device = nullptr;
    uint8_t* m_changeStamp = nullptr;
    uint8_t* m_authStamp = nullptr;
    // The device's transaction count when the PIV applet was last seen
    // selected; a device no other program shares counts 0 throughout.
    uint32_t m_pivSelectedIn = 0;
    bool m_pivKnown = true;
};

// Whether a command may change the card's objects, keys, PINs or
// verification state (anything not known to be a pure read counts).
bool PivCommandChangesCard(const uint8_t* apdu, uint32_t len, KyResult result);
// Whether a command ends a verification (VERIFY with P1 FF, the management
// key's logout): it changes nothing the card holds.
bool PivCommandEndsLogin(const uint8_t* apdu, uint32_t len);

// Status words during management-key authentication read differently (6982).
enum class PivSwMode { Normal, Auth };

// The card status word carried in a device result (0xE0610000 | SW) as the
// token layer's result code.
KyResult PivMapStatus(KyResult result, PivSwMode mode);

// Public key contents (those of 7F49, or of metadata tag 04) of the algorithm.
KyResult PivParsePublicKey(uint8_t alg, const uint8_t* data, uint32_t len, PivPubKeyRecord* record);
void PubKeyRecordToBlob(const PivPubKeyRecord& record, KyKeyBlob* blob);

// 1, 2 and 3 as they are; the card's default 0 by slot.
uint8_t PinPolicyFromMetadata(uint8_t policy, uint8_t slot);

namespace piv {

KyResult Select(CPivCos& cos);
KyResult GetDeviceInfo(CPivCos& cos, PivDeviceInfo* info);
KyResult ResetApplication(CPivCos& cos);
KyResult GetRandom(CPivCos& cos, uint8_t* out, uint32_t n);
KyResult GetPinMetadata(CPivCos& cos, uint8_t ref, PivPinMetadata* meta);
KyResult GetMetadataRaw(CPivCos& cos, uint8_t ref, uint8_t* out, uint32_t* outLen);
KyResult GetKeyMetadata(CPivCos& cos, uint8_t slot, PivKeyMetadata* meta);
KyResult GetVendorFlag(CPivCos& cos, bool* flag);
KyResult GetPinStatus(CPivCos& cos, uint8_t ref, bool* verified);
KyResult VerifyPin(CPivCos& cos, uint8_t ref, const uint8_t* pin, uint32_t pinLen);
KyResult ChangeReference(CPivCos& cos, uint8_t ref, const uint8_t* oldValue, uint32_t oldLen,
                         const uint8_t* newValue, uint32_t newLen);
KyResult ResetRetryCounter(CPivCos& cos, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin,
                           uint32_t newPinLen);
// alg: the management key's algorithm, which sets the response's length.
KyResult UnblockByManagementKey(CPivCos& cos, uint8_t alg, const uint8_t* response, uint32_t responseLen,
                                const uint8_t* newPin, uint32_t newPinLen);
// mode: Auth when the witness is the first step of an authentication with
// the key in hand (a refusal then is a failed authentication).
KyResult GetWitness(CPivCos& cos, uint8_t alg, uint8_t* out, uint32_t* outLen, PivSwMode mode = PivSwMode::Normal);
KyResult SendResponse(CPivCos& cos, uint8_t alg, const uint8_t* response, uint32_t responseLen);
// The key is of its algorithm's length (16, 24 or 32 bytes).
KyResult AuthManagementKeyOneStep(CPivCos& cos, const uint8_t* key, uint32_t keyLen, uint8_t alg);
// currentAlg: the algorithm of the key whose response is given.
KyResult SetManagementKey(CPivCos& cos, uint8_t currentAlg, const uint8_t* response, uint32_t responseLen,
                          uint8_t alg, const uint8_t* key, uint32_t keyLen);
// The new management key under alg, any byte (vendor 00 FF FF FF alone),
// once the management key is authenticated in this transaction.
KyResult PutManagementKey(CPivCos& cos, uint8_t alg, const uint8_t* key, uint32_t keyLen);
// Ends the verification of ref (0x80, 0x81 or 0x9B), header only.
KyResult Logout(CPivCos& cos, uint8_t ref);
KyResult GenerateKey(CPivCos& cos, uint8_t slot, uint8_t alg, PivPubKeyRecord* record);
KyResult GenerateKeyWithPolicy(CPivCos& cos, uint8_t slot, uint8_t alg, uint8_t pinPolicy, uint8_t bioPolicy,
                               PivPubKeyRecord* record);
KyResult DeleteKey(CPivCos& cos, uint8_t slot);
KyResult ImportKey(CPivCos& cos, uint8_t slot, uint8_t alg, const KyKeyBlob* key);
KyResult ImportKeyWithPolicy(CPivCos& cos, uint8_t slot, uint8_t alg, const KyKeyBlob* key, uint8_t pinPolicy,
                             uint8_t bioPolicy);
KyResult PrivateKeyOperation(CPivCos& cos, uint8_t slot, uint8_t alg, const uint8_t* in, uint32_t inLen,
                             uint8_t* out, uint32_t* outLen);
// point: X || Y without the leading 04.
KyResult Ecdh(CPivCos& cos, uint8_t slot, uint8_t alg, const uint8_t* point, uint32_t pointLen, uint8_t* out,
              uint32_t* outLen);
KyResult GetData(CPivCos& cos, uint32_t tag, uint8_t* out, uint32_t* outLen);
KyResult PutData(CPivCos& cos, uint32_t tag, const uint8_t* value, uint32_t len);
KyResult GetWrappedObject(CPivCos& cos, uint32_t tag, uint8_t* out, uint32_t* outLen);
KyResult PutWrappedObject(CPivCos& cos, uint32_t tag, const uint8_t* value, uint32_t len);
KyResult GetObjectInfo(CPivCos& cos, uint32_t tag, uint8_t n, uint8_t* out, uint32_t* outLen);
KyResult IsObjectInfoZero(CPivCos& cos, uint32_t tag, bool* zero);
KyResult ReadCardGuid(CPivCos& cos, uint8_t* out, uint32_t* outLen);
KyResult WriteCardGuid(CPivCos& cos, const uint8_t* guid, uint32_t len);
// The vendor information record (80 33 00 00 with BB 00), up to 4096 bytes;
// the status word comes back as it is.
KyResult GetVendorInfo(CPivCos& cos, KyWipedBytes* answer);
// The card's own default credentials (vendor 00 CB A6 D3), up to 6144 bytes,
// the status word as it is: the answer holds the user PIN, PUK and
// management key, and is the caller's to wipe.
KyResult GetDefaultCredentials(CPivCos& cos, KyWipedBytes* answer);
// The device information record unparsed, up to 6144 bytes.
KyResult GetDeviceInfoRecord(CPivCos& cos, KyWipedBytes* record);

// The fingerprint reference (96), vendor commands. Each answers with the
// card's status word as it is (9100: the verification still runs). The
// answers of the verification are session data, the caller's to wipe.
KyResult BioStartVerify(CPivCos& cos, KyWipedBytes* answer);
KyResult BioPoll(CPivCos& cos, KyWipedBytes* answer);
KyResult BioCancel(CPivCos& cos);
KyResult BioReferenceStatus(CPivCos& cos, KyWipedBytes* answer);
KyResult BioGetState(CPivCos& cos, KyWipedBytes* answer);
// Session data of a finger's match (at most 253 bytes) in place of the PIN.
KyResult BioVerifySessionData(CPivCos& cos, const uint8_t* data, uint32_t len);
// The biometric state on or off, with the user PIN (at most 8 bytes).
KyResult BioSetState(CPivCos& cos, bool on, const uint8_t* pin, uint32_t pinLen);

// An APDU as given, with none of the rules above: for tests only.
KyResult TransmitRaw(CPivCos& cos, const uint8_t* apdu, uint32_t len, uint8_t* out, uint32_t* outLen);

}  // namespace piv
}  // namespace ViZevuDorera
