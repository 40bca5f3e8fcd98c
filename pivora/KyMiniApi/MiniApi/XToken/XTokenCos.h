// CxTokenCos: the command layer of the file-system applet. The class is the
// carriage (the device, the secure-messaging context in the token's shared
// block, the largest command body); every operation is a free function of
// namespace xcos over it. No card state is kept here: which application,
// container or file an operation works on is always an argument, and the
// token calls these with its lock held.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "Device.h"
#include "KyKeyBlob.h"
#include "SecureMessaging.h"

namespace ViZevuDorera {

#define XCOS_APP_NAME          "DaZezeZeruruRev"
#define XCOS_PIN_SO            0
#define XCOS_PIN_USER          1
#define XCOS_REPLY_LEN         6144u
#define XCOS_INFO_LEN          288u
#define XCOS_DEFAULT_MAX_APDU  2048u
#define XCOS_APP_RECORD_LEN    128u
#define XCOS_PIN_VALUE_LEN     32u   // 24 bytes of SHA-256 of the PIN, 8 zero bytes
#define XCOS_MAX_CONTAINERS    32u

#pragma pack(push, 1)
// GET INFO's reply; GetInfo turns the numbers it names into host order.
struct XCosInfo {
    uint8_t head[4];
    char manufacturer[64];
    char model[64];
    char label[32];
    char serial[32];
    uint8_t hwVersion[2];  // major byte first
    uint8_t fwVersion[2];
    uint32_t numbers[6];   // [4] total memory, [5] free memory
    uint16_t maxApduData;
    uint16_t field226;
    uint16_t field228;
    uint8_t maxContainers;  // 0 stands for 32
    uint8_t field231;
    uint16_t field232;
    uint8_t tail[54];
};

// GET CONTAINER INFO's reply: per key, bit 0 private key present, bit 1 public key present.
struct XCosContainerInfo {
    uint8_t head;
    uint8_t signKey;
    uint8_t exchangeKey;
    uint32_t numbers[4];  // host order, unused
};
#pragma pack(pop)
static_assert(sizeof(XCosInfo) == XCOS_INFO_LEN, "information record layout");
static_assert(offsetof(XCosInfo, serial) == 164, "information record layout");
static_assert(offsetof(XCosInfo, numbers) == 200, "information record layout");
static_assert(offsetof(XCosInfo, maxApduData) == 224, "information record layout");
static_assert(offsetof(XCosInfo, maxContainers) == 230, "information record layout");
static_assert(offsetof(XCosInfo, field232) == 232, "information record layout");
static_assert(sizeof(XCosContainerInfo) == 19, "container information layout");

struct XCosPinState {
    uint8_t retryLimit;
    uint8_t triesLeft;
    bool toBeChanged;
    bool verified;  // false when the card does not say
};

class CxTokenCos {
public:
    CxTokenCos() = default;
    CxTokenCos(const CxTokenCos&) = delete;
    CxTokenCos& operator=(const CxTokenCos&) = delete;
    ~CxTokenCos();
    // Holds one reference on the device (null lets go of it).
    void SetDevice(IDevice* device);
    IDevice* GetDevice() const { return m_device; }
    // The session in the token's shared block; commands that go wrapped need it.
    void SetSmContext(SmContext* ctx) { m_sm = ctx; }
    SmContext* GetSmContext() const { return m_sm; }
    uint32_t maxApduData = 0;  // 0 until GET INFO was asked
    // The card's change stamp in the token block, moved on by every command
    // of any process that may change the card; the container answers below
    // are kept in this process while it stands still.
    // at: the stamp's 8 bytes in the block (any alignment); null: none.
    void SetChangeStamp(uint8_t* at);
    bool HasChangeStamp() const { return m_changeStamp != nullptr; }
    uint64_t ChangeStamp() const;
    void NoteCommand(uint8_t cla, uint8_t ins, uint8_t p1, bool hasBody, KyResult result);
    // The card lost its state (reset, reconnected): its open handles and
    // everything kept go, and the stamp moves on for every process.
    void NoteCardReset();
    // False when nothing may be kept (no stamp), after dropping what is old.
    bool CheckStamp();
    void DropKept();

    struct KeptOpen {
        KyResult result;
        uint16_t cnt;
    };
    std::map<uint32_t, KeptOpen> keptOpens;             // by app << 8 | index
    std::map<uint32_t, XCosContainerInfo> keptInfos;    // by app << 8 | index
    // Private object files as read (this process only; wiped when dropped).
    std::map<std::string, std::vector<uint8_t>> keptPrivate;

private:
    IDevice* m_device = nullptr;
    SmContext* m_sm = nullptr;
    uint8_t* m_changeStamp = nullptr;
    uint64_t m_keptStamp = 0;
};

// Whether a command of the file-system applet may change the card's files,
// containers, keys, PINs or verification state (unknown ones count).
bool XCommandChangesCard(uint8_t cla, uint8_t ins, uint8_t p1, bool hasBody, KyResult result);

// The 128-byte body of CREATE APPLICATION: head, name, both PIN values with
// their retry limits (10), 17 and FFFF.
void BuildApplicationRecord(const uint8_t head[16], const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                            uint32_t userLen, uint8_t out[XCOS_APP_RECORD_LEN]);
// A public-key reply read into a blob: RSA modulus ‖ 4-byte exponent, or
// X ‖ Y (P-521 as two 68-byte coordinates with two bytes of padding each).
// bits 0: a uint32 bit length leads the reply.
KyResult XCosParsePublicKey(const uint8_t* reply, uint32_t len, uint32_t bits, KyKeyBlob* key);
// The card's codes for a KySymmAlgId and for a cipher mode (0 ECB → 1, 1 CBC → 2, 8 → 0).
uint32_t SessionAlgCode(uint32_t symmAlgId);
uint32_t SessionModeCode(uint32_t mode);

namespace xcos {

KyResult SelectApplet(CxTokenCos& cos);
KyResult GetInfo(CxTokenCos& cos, XCosInfo* info);
KyResult SetLabel(CxTokenCos& cos, const char* label, uint32_t len);
KyResult GetChallenge(CxTokenCos& cos, uint8_t* out, uint32_t len);
KyResult DeviceAuth(CxTokenCos& cos, const uint8_t key[32]);

KyResult CreateApplication(CxTokenCos& cos, const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                           uint32_t userLen);
KyResult DeleteApplication(CxTokenCos& cos);
KyResult OpenApplication(CxTokenCos& cos, uint16_t* app);

KyResult GetPinState(CxTokenCos& cos, uint16_t app, uint8_t pin, XCosPinState* state);
KyResult GetLoginState(CxTokenCos& cos, uint16_t app, bool* soVerified, bool* userVerified);
KyResult VerifyPin(CxTokenCos& cos, uint16_t app, uint8_t pin, const uint8_t* value, uint32_t len);
KyResult VerifyResponse(CxTokenCos& cos, uint16_t app, uint8_t pin, const uint8_t* response, uint32_t len);
KyResult ChangePin(CxTokenCos& cos, uint16_t app, uint8_t authPin, const uint8_t* authValue, uint32_t authLen,
                   uint8_t targetPin, const uint8_t* newValue, uint32_t newLen, uint8_t retryLimit);
KyResult ChangePinByResponse(CxTokenCos& cos, uint16_t app, uint8_t authPin, const uint8_t* response,
                             uint32_t responseLen, uint8_t targetPin, const uint8_t newPinValue[XCOS_PIN_VALUE_LEN],
                             uint8_t retryLimit);
KyResult Logout(CxTokenCos& cos, uint16_t app, uint8_t pin);

// dir null or empty: the application's root.
KyResult CreateDirectory(CxTokenCos& cos, uint16_t app, const char* dir, uint32_t accessCondition);
KyResult CreateFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint32_t size,
                    uint32_t accessCondition);
KyResult DeleteDirectory(CxTokenCos& cos, uint16_t app, const char* dir);
KyResult DeleteFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name);
KyResult GetFileInfo(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint32_t* size,
                     uint32_t* accessCondition);
// Names NUL-separated with one more NUL at the end; *len in/out.
KyResult EnumFiles(CxTokenCos& cos, uint16_t app, const char* dir, char* out, uint32_t* len);
// A partial read of 1 to 0xFFFF bytes at offset (below 0x1000000).
KyResult ReadBinary(CxTokenCos& cos, uint16_t app, const char* path, uint32_t offset, uint32_t len, uint8_t* out,
                    uint32_t* outLen);
KyResult UpdateBinary(CxTokenCos& cos, uint16_t app, const char* path, uint32_t offset, const uint8_t* data,
                      uint32_t len, bool more);
// data null: *len gets the file's size.
KyResult ReadFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint8_t* data, uint32_t* len);
KyResult WriteFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                   uint32_t len);
// The first bytes of a file that a head-last write makes whole.
const uint32_t kXHeadLen = 8;
// A whole-file write whose first piece is the last command: until then the
// file's first kXHeadLen bytes are zero (a new file is made zero-filled; a
// longer write zeroes them first), so a write ended part way is told from a
// whole one. One command when the data fit into one piece.
KyResult WriteFileHeadLast(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                           uint32_t len);
// Whether a file written head last holds its whole content: its first
// kXHeadLen bytes are not all zero. The files so written never start with
// eight zero bytes: a certificate starts with its SEQUENCE, the provider's
// attribute data with a record that is not empty.
inline bool HeadWritten(const uint8_t* data, uint32_t len)
{
    for (uint32_t i = 0; data && i < len && i < kXHeadLen; ++i)
        if (data[i]) return true;
    return false;
}
KyResult ReadCardApps(CxTokenCos& cos, uint16_t app, uint8_t out[8]);

KyResult CreateContainer(CxTokenCos& cos, uint16_t app, const char* name, uint16_t* cnt);
KyResult OpenContainer(CxTokenCos& cos, uint16_t app, const char* name, uint16_t* cnt);
KyResult DeleteContainer(CxTokenCos& cos, uint16_t app, const char* name);
KyResult GetContainerInfo(CxTokenCos& cos, uint16_t app, const char* name, XCosContainerInfo* info);
KyResult OpenContainerByIndex(CxTokenCos& cos, uint16_t app, uint32_t index, bool create, uint16_t* cnt);
KyResult GetContainerInfoByIndex(CxTokenCos& cos, uint16_t app, uint32_t index, XCosContainerInfo* info);

// keySpec 1 exchange, 2 signature.
KyResult DeleteKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, bool publicKey, bool privateKey);
KyResult GenerateKeyPair(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t keyType,
                         uint32_t bits, KyKeyBlob* pub);
KyResult GenerateTempKeyPair(CxTokenCos& cos, uint32_t bits, KyKeyBlob* pub);
KyResult ReadPublicKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, KyKeyBlob* pub);
KyResult ImportKeyPair(CxTokenCos& cos, const KyKeyBlob* key, uint16_t app, uint16_t cnt, uint32_t keySpec);

// in is the modulus length; out receives as many bytes.
KyResult RsaSign(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, const uint8_t* in, uint32_t len,
                 uint8_t* out);
KyResult RsaDecrypt(CxTokenCos& cos, uint16_t app, uint16_t cnt, const uint8_t* in, uint32_t len, uint8_t* out,
                    uint32_t* outLen);
// sig receives r ‖ s, coordLen bytes each.
KyResult EccSign(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t coordLen,
                 const uint8_t* digest, uint32_t digestLen, uint8_t* sig);
// point X ‖ Y; secret receives the X coordinate of the shared point.
KyResult Ecdh(CxTokenCos& cos, uint16_t app, uint16_t cnt, const uint8_t* point, uint32_t pointLen, uint8_t* secret,
              uint32_t* secretLen);

KyResult ImportSessionKey(CxTokenCos& cos, uint16_t app, uint16_t cnt, uint32_t keySpec, uint32_t symmAlgId,
                          const uint8_t* wrapped, uint32_t len, uint64_t* handle);
KyResult ImportSessionKey2(CxTokenCos& cos, uint16_t app, uint32_t symmAlgId, const uint8_t* key, uint32_t len,
                           uint64_t* handle);
KyResult DestroySessionKey(CxTokenCos& cos, uint64_t handle);
KyResult SessionDecryptInit(CxTokenCos& cos, uint64_t handle, uint32_t symmAlgId, uint32_t mode, const uint8_t* iv,
                            uint32_t ivLen);
// out receives exactly len bytes.
KyResult SessionDecryptUpdate(CxTokenCos& cos, uint64_t handle, const uint8_t* in, uint32_t len, uint8_t* out);
KyResult SessionDecryptFinal(CxTokenCos& cos, uint64_t handle, const uint8_t* in, uint32_t len, uint8_t* out);

}  // namespace xcos
}  // namespace ViZevuDorera
