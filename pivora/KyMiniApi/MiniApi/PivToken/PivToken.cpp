// CPivToken: the object, its connection, properties and device information.
#include "PivToken.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "KyLog.h"
#include "KyTlv.h"
#include "MiniResult.h"
#include "PivTables.h"

namespace ViZevuDorera {

namespace {

const char kConnect[] = "ViZevuDorera::CPivToken::Connect";
const uint32_t kCacheOffset = offsetof(PivTokenShm, fileCache);
// The file cache of a reused block is checked here (Connect_InLock), not
// formatted by the base.
// The block holds no key or private data, so it outlives its last process
// and the next one starts from what that one read.
const TokenShmSpec kShmSpec = {"MDPivToken_%08x_%s", kConnect, kCacheOffset, true, false, false,
                               offsetof(PivTokenShm, readers), offsetof(PivTokenShm, containerMap), true,
                               offsetof(PivTokenShm, layout), PIV_BLOCK_LAYOUT};
const uint32_t kMetadataRoom = 256;
const uint32_t kLabelMax = 32;

// The confirmation library, shared by every token of the process: loaded by
// each token that asks for it, unloaded when the last of them is destroyed.
std::mutex g_confirmLock;
void* g_confirmLibrary = nullptr;
uint32_t g_confirmUsers = 0;
void* gs_pfnUiConfirm = nullptr;

// The folder of this library: where the confirmation library must lie.
bool LibraryFolder(char* out, uint32_t size)
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) || !info.dli_fname) return false;
    const char* slash = strrchr(info.dli_fname, '/');
    return slash && KySprintf(out, size, "%.*s", int(slash - info.dli_fname), info.dli_fname);
}

bool IsBareName(const char* name)
{
    return name[0] && !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

// Key sizes in bits {default, minimum, maximum}: RSA 1024 to 2048; a curve
// with a PIV algorithm at its size (from the curve table); P-521, which PIV
// lacks, is not supported.
const uint32_t kRsaSizes[3] = {2048, 1024, 2048};

KyResult KeySizesOf(uint32_t keyType, uint32_t sizes[3])
{
    if (keyType == KY_KEYTYPE_RSA) {
        memcpy(sizes, kRsaSizes, sizeof kRsaSizes);
        return KY_OK;
    }
    const PivKeyAlg* alg = PivFindKeyAlgOf(keyType, 0);
    if (alg && PivIsEcc(alg)) {
        sizes[0] = sizes[1] = sizes[2] = KyEccGetCurveBits(keyType);
        return KY_OK;
    }
    return keyType == KY_CURVE_P521 ? KY_ERR_NOT_SUPPORTED : KY_ERR_INVALID_ARG;
}

}  // namespace

CPivToken::CPivToken()
{
    LoadConfirmLibrary();
}

CPivToken::~CPivToken()
{
    ClearSessionData();
    {
        std::lock_guard<std::mutex> hold(g_confirmLock);
        if (m_confirmLoaded && g_confirmUsers > 0 && --g_confirmUsers == 0 && g_confirmLibrary) {
            dlclose(g_confirmLibrary);
            g_confirmLibrary = nullptr;
            gs_pfnUiConfirm = nullptr;
        }
    }
    Disconnect();
    KySecureZero(&m_tempKeyPair, sizeof m_tempKeyPair);
    m_cos.SetDevice(nullptr);
}

CTokenBase* CPivToken::Create()
{
    return new (std::nothrow) CPivToken;
}

// The library named by the configuration, from this library's folder only.
void CPivToken::LoadConfirmLibrary()
{
    ICustCommon* cust = GetCustCommon();
    const CustPivConfig* cfg = cust ? cust->GetPivConfig() : nullptr;
    if (!cfg || cfg->enableExtAuth != 1) return;
    char name[sizeof cfg->confirmLibrary + 1] = {};
    memcpy(name, cfg->confirmLibrary, sizeof cfg->confirmLibrary);
    char folder[260], path[320];
    if (!IsBareName(name) || !LibraryFolder(folder, sizeof folder) ||
        !KySprintf(path, sizeof path, "%s/%s", folder, name)) {
        KY_LOG(KY_LOG_REFUSAL, "Load library %s failed u4Result = %08x", name, unsigned(KY_ERR_INVALID_ARG));
        return;
    }
    std::lock_guard<std::mutex> hold(g_confirmLock);
    if (!g_confirmLibrary) {
        // One load serves every token of the process.
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            KY_LOG(KY_LOG_REFUSAL, "Load library %s failed u4Result = %08x", name, unsigned(KY_ERR_FILE_NOT_FOUND));
            return;
        }
        g_confirmLibrary = handle;
        void* entry = dlsym(handle, "LoginUiConfirmShow");
        if (entry) gs_pfnUiConfirm = entry;
    }
    ++g_confirmUsers;
    m_confirmLoaded = true;
}

void* CPivToken::UiConfirmEntry()
{
    std::lock_guard<std::mutex> hold(g_confirmLock);
    return gs_pfnUiConfirm;
}

const char* CPivToken::ConnectName() const
{
    return kConnect;
}

void CPivToken::UndoConnect_InLock()
{
    m_cos.SetChangeStamp(nullptr);
    m_cos.SetAuthStamp(nullptr);
    m_cos.SetDevice(nullptr);
}

// Connect's work with the device lock held: m_cos on the device, the card's
// identity, the shared block and what this process keeps of it.
KyResult CPivToken::Connect_InLock(IDevice* device, PFN_MINI_EVENT_CALLBACK callback)
{
    m_cos.SetDevice(device);
    KyResult r = piv::Select(m_cos);
    if (r != KY_OK) return KY_FAIL(r);
    PivDeviceInfo info{};
    r = piv::GetDeviceInfo(m_cos, &info);
    if (r != KY_OK) return KY_FAIL(r);
    char cardName[64];
    CardShmName(info.serial, cardName, sizeof cardName);
    // A card known by its GUID has one block whichever reader shows it.
    TokenShmSpec spec = kShmSpec;
    spec.anyReader = m_hasGuid;
    r = ConnectShared_InLock(device, callback, cardName, spec);
    if (r != KY_OK) return KY_FAIL(r);
    PivTokenShm* shm = PivShm();
    // A block rebuilt for its age keeps what it held of a card that never
    // left its reader, when the card's container map is still the one it
    // read; else it starts afresh (the logins on the card stay counted).
    const bool kept = BlockContentKept() && m_hasGuid && CntMapUnchanged_InLock();
    if (BlockContentKept() && !kept) {
        ClearCntMap();
        shm->fileCacheStamp = 0;
    }
    // A new or re-initialised block starts a stamp no kept answer can hold.
    if (shm->changeStamp == 0 || (BlockReinitialised() && !kept))
        shm->changeStamp = KyGetTickCount64() << 16 ^ uint64_t(getpid()) ^ shm->changeStamp;
    m_cos.SetChangeStamp(SharedBlock() + offsetof(PivTokenShm, changeStamp));
    m_cos.SetAuthStamp(SharedBlock() + offsetof(PivTokenShm, authStamp));
    // The shared file cache outlives the connect only while no command of
    // any process may have changed the card since it was last formatted or
    // kept, and only when the block belongs to this card alone (serial and
    // GUID: a card without a GUID may share its serial); else it starts
    // empty, as every connect's did.
    const bool keep = m_hasGuid && (!BlockReinitialised() || kept) && shm->fileCacheStamp != 0 &&
                      shm->fileCacheStamp == shm->changeStamp;
    if (!m_cache.Attach(SharedBlock() + kCacheOffset, &m_cos, keep) &&
        !(keep && m_cache.Attach(SharedBlock() + kCacheOffset, &m_cos, false))) {
        KY_LOG(KY_LOG_REFUSAL, "%s: failed to attach the file cache", kConnect);
        return KY_FAIL(KY_ERR_INVALID_ARG);
    }
    shm->fileCacheStamp = shm->changeStamp;
    r = ReadMgmtAlg_InLock();
    if (r != KY_OK) return r;
    RefreshDefaultPin();
    return KY_OK;
}

// What names the card's shared block: its serial and its own identifier
// (the CHUID's GUID), so two cards that share a serial never share cached
// answers. A card without a readable GUID goes by its serial alone.
void CPivToken::CardShmName(const char* serial, char* out, uint32_t size)
{
    uint8_t guid[16];
    uint32_t len = sizeof guid;
    char hex[2 * sizeof guid + 1] = {};
    m_hasGuid = piv::ReadCardGuid(m_cos, guid, &len) == KY_OK && len == sizeof guid;
    if (m_hasGuid) {
        for (uint32_t i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02X", guid[i]);
        KySprintf(out, size, "%s_%s", serial, hex);
        return;
    }
    KY_LOG(KY_LOG_FAILED, "%s: the card has no GUID; its block goes by its serial", kConnect);
    KySprintf(out, size, "%s", serial);
}

// The management key's algorithm from its metadata (tag 01); a card
// without the metadata command keeps the current value.
KyResult CPivToken::ReadMgmtAlg_InLock()
{
    uint8_t answer[kMetadataRoom];
    uint32_t len = sizeof answer;
    if (piv::GetMetadataRaw(m_cos, PIV_REF_MANAGEMENT_KEY, answer, &len) != KY_OK) return KY_OK;
    KyTlvParser* parser = nullptr;
    KyTlvNode* list = nullptr;
    KyResult r = KyTlvCreateParser(nullptr, nullptr, nullptr, &parser);
    if (r == KY_OK) r = KyTlvParse(parser, answer, len, &list);
    if (r == KY_OK) {
        KyTlvNode* alg = KyTlvFind(list, 0x01);
        if (alg && alg->length > 0 && alg->value) m_AuthAlg = alg->value[0];
        KY_LOG(KY_LOG_FAILED, "m_AuthAlg=%d", m_AuthAlg);
    } else {
        KY_LOG_RESULT(r);
    }
    KyTlvFreeList(&list);
    KyTlvFreeParser(&parser);
    return r;
}

const char* CPivToken::DisconnectName() const
{
    return "ViZevuDorera::CPivToken::Disconnect";
}

void CPivToken::Disconnect_InLock()
{
    ClearSessionData();
    m_cache.DropLocal();
    m_cos.SetChangeStamp(nullptr);
    m_cos.SetAuthStamp(nullptr);
}

void CPivToken::DropDevice_InLock()
{
    m_cos.SetDevice(nullptr);
    KySecureZero(&m_tempKeyPair, sizeof m_tempKeyPair);
}

// What this process keeps is checked against the card's change stamp,
// which every command that raises one of these events also moves on.
KyResult CPivToken::OnDataChange(uint32_t)
{
    return KY_OK;
}

KyResult CPivToken::SetProperty(uint32_t u4Property, const void* data, uint32_t dataLen, uint32_t dwFlags)
{
    static const char kName[] = "ViZevuDorera::CPivToken::SetProperty";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4Property: %u", u4Property);
        if (dwFlags != 0 || (u4Property != KY_SETPROP_SELECT_APP && u4Property != KY_SETPROP_LABEL))
            return KY_FAIL(KY_ERR_INVALID_ARG);
        const char* text = static_cast<const char*>(data);
        if (u4Property == KY_SETPROP_LABEL && (!text || KyStrLen(text) != dataLen))
            return KY_FAIL(KY_ERR_PARAM);
        ICustMiniApi* custApi = GetCustMiniApi();
        if (u4Property == KY_SETPROP_LABEL && !custApi) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        if (u4Property == KY_SETPROP_SELECT_APP) return piv::Select(m_cos);
        uint8_t label[kLabelMax];
        uint32_t len = sizeof label;
        KyResult r = custApi->ConvertData(0, text, label, &len);
        if (r == KY_OK) r = piv::PutWrappedObject(m_cos, PIV_LABEL_OBJECT, label, len);
        if (r == KY_OK) SetEvent(KY_EVENT_LABEL);
        else KY_LOG_RESULT(r);
        return r;
    });
}

KyResult CPivToken::GetProperty(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetProperty";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4Property: %u, u4DataLen: 0x%08x, dwFlags: 0x%08x", u4Property,
               pu4DataLen ? *pu4DataLen : 0u, dwFlags);
        if (!Device() || !SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
        if (!pu4DataLen) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        return GetProperty_InLock(u4Property, data, pu4DataLen, dwFlags);
    });
}

KyResult CPivToken::GetProperty_InLock(uint32_t u4Property, void* data, uint32_t* pu4DataLen, uint32_t dwFlags)
{
    switch (u4Property) {
    case KY_GETPROP_CHALLENGE: {
        if (!data || dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        uint8_t challenge[64];
        uint32_t len = sizeof challenge;
        KyResult r = piv::GetWitness(m_cos, m_AuthAlg, challenge, &len);
        if (r != KY_OK) return KY_FAIL(r);
        return KyCopyBytesOut(challenge, len, data, pu4DataLen);
    }
    case KY_GETPROP_RANDOM:
        if (!data || *pu4DataLen == 0 || dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        return piv::GetRandom(m_cos, static_cast<uint8_t*>(data), *pu4DataLen);
    case KY_GETPROP_KEY_SIZES: {
        uint32_t sizes[3];
        KyResult r = KeySizesOf(dwFlags, sizes);
        if (r != KY_OK) return KY_FAIL(r);
        return KyCopyBytesOut(sizes, sizeof sizes, data, pu4DataLen);
    }
    case KY_GETPROP_VENDOR_FLAG: {
        if (dwFlags != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        bool set = false;
        KyResult r = piv::GetVendorFlag(m_cos, &set);
        if (r != KY_OK) return KY_FAIL(r);
        uint32_t answer = set ? 0 : 1;
        return KyCopyBytesOut(&answer, sizeof answer, data, pu4DataLen);
    }
    default:
        return KY_FAIL(KY_ERR_INVALID_ARG);
    }
}

KyResult CPivToken::GetDevInfo(BlkPivDevInfoTag* info)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetDevInfo";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "version: %u", info ? info->m_u4Version : 0u);
        if (!GetCustCommon() || !GetCustMiniApi() || !info || info->m_u4Version != 0)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        // Filled aside: a failure part-way leaves the caller's record as it was.
        BlkPivDevInfoTag record{};
        KyResult r = DevInfo_InLock(&record);
        if (r == KY_OK) *info = record;
        return r;
    });
}

KyResult CPivToken::DevInfo_InLock(BlkPivDevInfoTag* info)
{
    info->m_u4Version = 0;
    info->m_u4Flags = 5;  // CKF_RNG | CKF_LOGIN_REQUIRED
    info->m_u4TokenType = PIV_TOKEN_TYPE;
    PivDeviceInfo dev{};
    KyResult r = piv::GetDeviceInfo(m_cos, &dev);
    if (r != KY_OK) return KY_FAIL(r);
    info->m_u2HwVersion = info->m_u2FwVersion = dev.version;
    KyStrCopy(info->m_szDevCode, sizeof info->m_szDevCode, dev.deviceCode);
    KyStrCopy(info->m_szSerial, sizeof info->m_szSerial, dev.serial);
    r = LabelText_InLock(info->m_szLabel, sizeof info->m_szLabel);
    if (r != KY_OK) return r;
    KySprintf(info->m_szManufacturer, sizeof info->m_szManufacturer, "%s", "Norvex");
    KySprintf(info->m_szModel, sizeof info->m_szModel, "%s", "PIV Token");
    info->m_u4TotalMemory = dev.totalMemory;
    info->m_u4FreeMemory = dev.freeMemory;
    info->m_u4MaxContainers = PIV_CNT_MAX;
    info->m_u4FreeContainers = 8;
    r = DevInfoFlags_InLock(info);
    if (r != KY_OK) return r;
    VendorInfo_InLock(info->m_u1VendorInfo);
    return KY_OK;
}

// The label object's text, or the configured default label without one.
KyResult CPivToken::LabelText_InLock(char* out, uint32_t size)
{
    uint8_t label[256];
    uint32_t len = sizeof label;
    KyResult r = piv::GetWrappedObject(m_cos, PIV_LABEL_OBJECT, label, &len);
    if (r == KY_ERR_FILE_NOT_FOUND) {
        const CustPivConfig* cfg = GetCustCommon()->GetPivConfig();
        len = KyStrLen(cfg->defaultLabel);
        if (len > sizeof label) len = sizeof label;
        memcpy(label, cfg->defaultLabel, len);
        r = KY_OK;
    }
    if (r != KY_OK) return KY_FAIL(r);
    if (len > kLabelMax) len = kLabelMax;
    r = GetCustMiniApi()->ConvertText(0, label, len, out, size);
    if (r != KY_OK) return KY_FAIL(r);
    return KY_OK;
}

// PIN and management-key state from their metadata, and the card's state.
KyResult CPivToken::DevInfoFlags_InLock(BlkPivDevInfoTag* info)
{
    PivPinMetadata pin{}, key{};
    KyResult r = piv::GetPinMetadata(m_cos, PIV_REF_PIN, &pin);
    if (r != KY_OK) return KY_FAIL(r);
    info->m_u4Flags |= 0x8;  // CKF_USER_PIN_INITIALIZED
    if (pin.isDefault) info->m_u4Flags |= 0x80000;  // CKF_USER_PIN_TO_BE_CHANGED
    if (pin.remaining == 0) info->m_u4Flags |= 0x40000;  // CKF_USER_PIN_LOCKED
    r = piv::GetPinMetadata(m_cos, PIV_REF_MANAGEMENT_KEY, &key);
    if (r != KY_OK) return KY_FAIL(r);
    if (key.isDefault) info->m_u4Flags |= 0x800000;  // CKF_SO_PIN_TO_BE_CHANGED
    // A PIV card needs no initialisation before use: its keys live in its
    // slots from the factory on, whether or not a minidriver set it up.
    info->m_u4Flags |= 0x400;  // CKF_TOKEN_INITIALIZED
    return KY_OK;
}

// Bytes 9 to 24 of the vendor information reply; a failure or a shorter
// reply leaves them zero.
void CPivToken::VendorInfo_InLock(uint8_t out[16])
{
    KyWipedBytes answer;
    KyResult r = piv::GetVendorInfo(m_cos, &answer);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return;
    }
    if (answer.size() < 25) {
        KY_LOG(KY_LOG_FAILED, "vendor information of %u bytes ignored", unsigned(answer.size()));
        return;
    }
    memcpy(out, answer.data() + 9, 16);
}

}  // namespace ViZevuDorera
