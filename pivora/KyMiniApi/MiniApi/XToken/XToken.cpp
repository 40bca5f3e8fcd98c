// CxToken: the object, its connection, properties and device information.
#include "XToken.h"

#include <string.h>
#include <unistd.h>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "KyKeyBlob.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "XTokenConfig.h"

namespace ViZevuDorera {

namespace {

const char kConnect[] = "ViZevuDorera::CxToken::Connect";
const TokenShmSpec kShmSpec = {"MDToken_%08x_%s", kConnect, offsetof(XTokenShm, fileCache), true, true};
const uint8_t kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};

#define CKF_RNG                   0x00000001u
#define CKF_LOGIN_REQUIRED        0x00000004u
#define CKF_USER_PIN_INITIALIZED  0x00000008u
#define CKF_TOKEN_INITIALIZED     0x00000400u
#define CKF_USER_PIN_LOCKED       0x00040000u
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000u
#define CKF_SO_PIN_LOCKED         0x00400000u
#define CKF_SO_PIN_TO_BE_CHANGED  0x00800000u

// The key sizes reported for a key type (default, minimum, maximum); a
// curve's one size is the common curve table's.
bool KeySizesOf(uint32_t keyType, uint32_t sizes[3])
{
    if (keyType == KY_KEYTYPE_RSA) {
        sizes[0] = 2048;
        sizes[1] = 1024;
        sizes[2] = 4096;
        return true;
    }
    if (keyType != KY_CURVE_P256 && keyType != KY_CURVE_P384 && keyType != KY_CURVE_P521) return false;
    sizes[0] = sizes[1] = sizes[2] = KyEccGetCurveBits(keyType);
    return true;
}

// A card without the default application answers one of these.
// FNV-1a of the information record as read.
uint64_t InfoPrint(const XCosInfo& info)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < sizeof info; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

bool NoApplication(KyResult r)
{
    const uint16_t sw = (r & 0xFFFF0000u) == KY_ERR_CARD_SW ? uint16_t(r) : 0;
    return r == KY_ERR_FILE_NOT_FOUND || sw == 0x6A8B || sw == 0x6A88;
}

}  // namespace

CxToken::CxToken() = default;

CxToken::~CxToken()
{
    Disconnect();
}

CTokenBase* CxToken::Create()
{
    return new CxToken();
}

// ---- Connection ----

const char* CxToken::ConnectName() const
{
    return kConnect;
}

void CxToken::UndoConnect_InLock()
{
    cache.Bind(nullptr, nullptr);
    cos.SetChangeStamp(nullptr);
    cos.SetSmContext(nullptr);
}

// Connect's work with the device lock held: cos on the device, the card's
// serial, the shared block, device authentication and the default application.
KyResult CxToken::Connect_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback)
{
    cos.SetDevice(device);
    KyResult r = xcos::SelectApplet(cos);
    if (r != KY_OK) return KY_FAIL(r);
    XCosInfo info{};
    r = xcos::GetInfo(cos, &info);
    if (r != KY_OK) return KY_FAIL(r);
    char serial[sizeof info.serial + 1] = {};
    memcpy(serial, info.serial, sizeof info.serial);
    r = ConnectShared_InLock(device, callback, serial, kShmSpec);
    if (r != KY_OK) return KY_FAIL(r);
    XTokenShm* shm = XShm();
    const bool reinitialised = BlockReinitialised();
    // A new or re-initialised block starts a stamp no kept answer can hold.
    if (shm->changeStamp == 0 || reinitialised)
        shm->changeStamp = KyGetTickCount64() << 16 ^ uint64_t(getpid()) ^ shm->changeStamp;
    // The block goes by the serial alone (the card gives no identifier of its
    // own). When no command of ours changed the card since the last connect,
    // an information record (label, free memory...) other than the one that
    // connect read means another card with that serial, or another program's
    // change: the cached files and map are dropped, and the stamp moves so
    // that every process drops what it kept. After a change of ours the
    // record may differ by that change, so it is taken as the new one.
    const uint64_t print = InfoPrint(info);
    if (!reinitialised && shm->cardPrintSet && shm->cardPrintStamp == shm->changeStamp && shm->cardPrint != print) {
        KY_LOG(KY_LOG_TRACE, "%s: the card's information differs from the block's: cache dropped", kConnect);
        ClearCntMap_InLock();
        FileCache().Clear();
        ++shm->changeStamp;
    }
    cos.SetChangeStamp(SharedBlock() + offsetof(XTokenShm, changeStamp));
    cos.SetSmContext(&shm->smContext);
    cache.Bind(&FileCache(), &cos);

    if (!(shm->flags & XTOKEN_SHM_DEVICE_AUTH_DONE) || reinitialised) {
        r = xcos::DeviceAuth(cos, ActiveXTokenConfig().deviceAuthKey);
        if (r == KY_OK)
            shm->flags |= XTOKEN_SHM_DEVICE_AUTH_DONE;
        else
            KY_LOG(KY_LOG_FAILED, "%s: failed to verify the dev auth: 0x%08x. ignore", kConnect, r);
    }
    if (shm->defaultAppConnects == 0 || reinitialised) {
        uint16_t app = 0;
        r = xcos::OpenApplication(cos, &app);
        if (r == KY_OK) {
            shm->defaultAppHandle = app;
            shm->defaultAppConnects = reinitialised ? shm->defaultAppConnects + 1 : 1;
        } else {
            KY_LOG(KY_LOG_FAILED, "%s: failed to open the default app: 0x%08x.", kConnect, r);
            if (!NoApplication(r)) return r;
        }
    } else {
        ++shm->defaultAppConnects;
    }
    // Taken after connect's own commands, so the next connect compares
    // against a stamp that only a later command moves.
    shm->cardPrint = print;
    shm->cardPrintStamp = shm->changeStamp;
    shm->cardPrintSet = 1;
    return KY_OK;
}

const char* CxToken::DisconnectName() const
{
    return "ViZevuDorera::CxToken::Disconnect";
}

void CxToken::Disconnect_InLock()
{
    if (XTokenShm* shm = XShm()) {
        if (shm->defaultAppConnects > 0) --shm->defaultAppConnects;
        if (shm->defaultAppConnects == 0) shm->defaultAppHandle = 0;
    }
    cache.Bind(nullptr, nullptr);
    cos.SetChangeStamp(nullptr);
    cos.SetSmContext(nullptr);
}

void CxToken::DropDevice_InLock()
{
    cos.SetDevice(nullptr);
}

// ---- Default application ----

KyResult CxToken::GetAppHandle_InLock(uint16_t* app)
{
    XTokenShm* shm = XShm();
    if (!shm) return KY_FAIL(KY_ERR_NO_DEVICE);
    if (shm->defaultAppConnects != 0) {
        *app = shm->defaultAppHandle;
        return KY_OK;
    }
    KyResult r = xcos::OpenApplication(cos, app);
    if (r != KY_OK) return KY_FAIL(r);
    shm->defaultAppHandle = *app;
    shm->defaultAppConnects = 1;
    return KY_OK;
}

void CxToken::ForgetAppHandle_InLock()
{
    if (XTokenShm* shm = XShm()) {
        shm->defaultAppConnects = 0;
        shm->defaultAppHandle = 0;
    }
}

// ---- Properties ----

KyResult CxToken::SetProperty(uint32_t u4Property, const void* data, uint32_t dataLen, uint32_t dwFlags)
{
    static const char kName[] = "ViZevuDorera::CxToken::SetProperty";
    KY_LOG(KY_LOG_TRACE, "u4Property: %u, dataLen: %u, dwFlags: %u", u4Property, dataLen, dwFlags);
    return TokenOp(kName, KY_OK, [&]() -> KyResult {
        if (dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (u4Property == KY_SETPROP_SELECT_APP) return xcos::SelectApplet(cos);
        if (u4Property != KY_SETPROP_LABEL) return KY_FAIL(KY_ERR_INVALID_ARG);
        const char* text = static_cast<const char*>(data);
        if (!text || strnlen(text, dataLen + 1) != dataLen) return KY_FAIL(KY_ERR_PARAM);
        ICustMiniApi* custApi = GetCustMiniApi();
        if (!custApi) return KY_FAIL(KY_ERR_INVALID_ARG);
        uint8_t label[XTOKEN_LABEL_MAX];
        uint32_t len = sizeof label;
        KyResult r = custApi->ConvertData(0, text, label, &len);
        if (r != KY_OK) return KY_FAIL(r);
        r = xcos::SetLabel(cos, reinterpret_cast<const char*>(label), len);
        if (r != KY_OK) return KY_FAIL(r);
        SetEvent(KY_EVENT_LABEL);
        return KY_OK;
    });
}

KyResult CxToken::GetProperty(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags)
{
    static const char kName[] = "ViZevuDorera::CxToken::GetProperty";
    KY_LOG(KY_LOG_TRACE, "u4Property: %u, dwFlags: %u", u4Property, dwFlags);
    return TokenOp(kName, KY_OK, [&]() { return GetProperty_InLock(u4Property, data, pu4DataLen, dwFlags); });
}

KyResult CxToken::GetProperty_InLock(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags)
{
    if (!pu4DataLen) return KY_FAIL(KY_ERR_INVALID_ARG);
    switch (u4Property) {
    case KY_GETPROP_CHALLENGE:
    case KY_GETPROP_RANDOM:
        if (!data || *pu4DataLen == 0 || dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        return xcos::GetChallenge(cos, static_cast<uint8_t*>(data), *pu4DataLen);
    case KY_GETPROP_KEY_SIZES: {
        uint32_t sizes[3];
        if (KeySizesOf(dwFlags, sizes)) return KyCopyBytesOut(sizes, sizeof sizes, data, pu4DataLen);
        return KY_FAIL(KY_ERR_INVALID_ARG);
    }
    case KY_GETPROP_VENDOR_FLAG: {
        if (dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        const uint32_t zero = 0;
        return KyCopyBytesOut(&zero, sizeof zero, data, pu4DataLen);
    }
    default:
        return KY_FAIL(KY_ERR_INVALID_ARG);
    }
}

// ---- Device information ----

KyResult CxToken::GetDevInfo(BlkPivDevInfoTag* info)
{
    static const char kName[] = "ViZevuDorera::CxToken::GetDevInfo";
    KY_LOG(KY_LOG_TRACE, "%s enter", kName);
    if (!info || info->m_u4Version != 0) return LeaveOp(kName, KY_FAIL(KY_ERR_INVALID_ARG));
    // Filled aside: a failure part-way leaves the caller's record as it was.
    BlkPivDevInfoTag record{};
    KyResult r = TokenOp(kName, KY_OK, [&]() -> KyResult { return DevInfo_InLock(&record); });
    if (r == KY_OK) *info = record;
    return r;
}

KyResult CxToken::DevInfo_InLock(BlkPivDevInfoTag* info)
{
    info->m_u4Flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    info->m_u4TokenType = XTOKEN_TOKEN_TYPE;
    XCosInfo card{};
    KyResult r = xcos::GetInfo(cos, &card);
    if (r != KY_OK) return KY_FAIL(r);
    info->m_u2HwVersion = uint16_t(card.hwVersion[0] << 8 | card.hwVersion[1]);
    info->m_u2FwVersion = uint16_t(card.fwVersion[0] << 8 | card.fwVersion[1]);
    memcpy(info->m_szSerial, card.serial, sizeof card.serial);
    ICustMiniApi* custApi = GetCustMiniApi();
    if (!custApi) return KY_FAIL(KY_ERR_INVALID_ARG);
    custApi->ConvertText(0, reinterpret_cast<const uint8_t*>(card.label), sizeof card.label, info->m_szLabel,
                         sizeof info->m_szLabel);
    custApi->ConvertText(1, reinterpret_cast<const uint8_t*>(card.manufacturer), sizeof card.manufacturer,
                         info->m_szManufacturer, sizeof info->m_szManufacturer);
    custApi->ConvertText(2, reinterpret_cast<const uint8_t*>(card.model), sizeof card.model, info->m_szModel,
                         sizeof info->m_szModel);
    info->m_u4TotalMemory = card.numbers[4];
    info->m_u4FreeMemory = card.numbers[5];
    info->m_u4MaxContainers = card.maxContainers ? card.maxContainers : XTOKEN_CNT_MAX;
    info->m_u4FreeContainers = 8;
    uint16_t app = 0;
    r = GetAppHandle_InLock(&app);
    if (NoApplication(r)) return KY_OK;
    if (r != KY_OK) return r;
    return DevInfoFlags_InLock(app, info);
}

// The PIN flags and the initialised flag of a card with the application.
KyResult CxToken::DevInfoFlags_InLock(uint16_t app, BlkPivDevInfoTag* info)
{
    XCosPinState user{}, so{};
    KyResult r = xcos::GetPinState(cos, app, XCOS_PIN_USER, &user);
    if (r != KY_OK) return KY_FAIL(r);
    info->m_u4Flags |= CKF_USER_PIN_INITIALIZED;
    if (user.toBeChanged) info->m_u4Flags |= CKF_USER_PIN_TO_BE_CHANGED;
    if (user.triesLeft == 0) info->m_u4Flags |= CKF_USER_PIN_LOCKED;
    r = xcos::GetPinState(cos, app, XCOS_PIN_SO, &so);
    if (r != KY_OK) return KY_FAIL(r);
    if (so.toBeChanged) info->m_u4Flags |= CKF_SO_PIN_TO_BE_CHANGED;
    if (so.triesLeft == 0) info->m_u4Flags |= CKF_SO_PIN_LOCKED;

    uint32_t size = 0;
    r = xcos::GetFileInfo(cos, app, nullptr, "cardapps", &size, nullptr);
    if (r == KY_ERR_FILE_NOT_FOUND) return KY_OK;
    if (r != KY_OK) return KY_FAIL(r);
    if (size < sizeof kCardApps) return KY_OK;
    uint8_t apps[sizeof kCardApps] = {};
    if (xcos::ReadCardApps(cos, app, apps) == KY_OK && memcmp(apps, kCardApps, sizeof apps) == 0)
        info->m_u4Flags |= CKF_TOKEN_INITIALIZED;
    return KY_OK;
}

}  // namespace ViZevuDorera
