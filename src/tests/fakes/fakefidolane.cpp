// A fake of the FIDO library: the same exports, answered from state that the
// tests set through the FakeFido_ controls. Built in variants that leave out
// one export, to test how the program binds an incomplete library.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fidolane_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FakeDevice
{
    std::string name;
    bool reader = false;
    uint32_t vidPid = 0;
    std::vector<uint8_t> atr;
};

struct FakeState
{
    std::mutex mutex;
    KyHidFilterProc hidFilter = nullptr;
    KyAtrFilterProc atrFilter = nullptr;
    std::vector<FakeDevice> devices;
    std::map<std::string, uint32_t> forced;
    std::map<std::string, int> calls;
    std::string lastCall;
    std::string connectedPath;
    int openHandles = 0;
    bool present = true;
    BlkDevInfoTag info{};
    int devType = KY_DEVKIND_FIDO_HID;
    uint8_t piv = 0;
    uint8_t pgp = 0;
    uint8_t appletSwitchable = 1;
    int setting[3] = {0, 0, 0};
    uint32_t credentialsExisting = 0;
    uint32_t credentialsRemaining = 0;
};

FakeState& state()
{
    static FakeState s;
    return s;
}

char g_handleObject; // its address is the one device handle

bool validHandle(void* handle)
{
    return handle == &g_handleObject && state().openHandles > 0;
}

// Records the call; true with `result` set when the test forced a result.
bool recordCall(const char* name, uint32_t& result)
{
    FakeState& s = state();
    ++s.calls[name];
    s.lastCall = name;
    const auto it = s.forced.find(name);
    if (it == s.forced.end())
        return false;
    result = it->second;
    return true;
}

uint32_t genericCall(const char* name)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    uint32_t result = KY_FIDO_OK;
    recordCall(name, result);
    return result;
}

bool passesFilters(const FakeState& s, const FakeDevice& device)
{
    if (device.reader)
        return s.atrFilter == nullptr || s.atrFilter(device.atr.data(), uint32_t(device.atr.size())) == 0;
    return s.hidFilter == nullptr || s.hidFilter(device.vidPid) == 0;
}

void copyText(const std::string& text, char* out, uint32_t capacity)
{
    if (out == nullptr || capacity == 0)
        return;
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

#define FAKE_GENERIC(name, params)                                                                                    \
    FAKE_EXPORT uint32_t name params                                                                                   \
    {                                                                                                                  \
        return genericCall(#name);                                                                                     \
    }

// ---- Controls ----

FAKE_EXPORT void FakeFido_Reset()
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hidFilter = nullptr;
    s.atrFilter = nullptr;
    s.devices.clear();
    s.forced.clear();
    s.calls.clear();
    s.lastCall.clear();
    s.connectedPath.clear();
    s.openHandles = 0;
    s.present = true;
    s.info = BlkDevInfoTag{};
    s.devType = KY_DEVKIND_FIDO_HID;
    s.piv = s.pgp = 0;
    s.appletSwitchable = 1;
    std::fill(std::begin(s.setting), std::end(s.setting), 0);
    s.credentialsExisting = s.credentialsRemaining = 0;
}

FAKE_EXPORT void FakeFido_AddHidDevice(const char* path, uint32_t vidPid)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices.push_back({path, false, vidPid, {}});
}

FAKE_EXPORT void FakeFido_AddReader(const char* name, const uint8_t* atr, uint32_t atrLen)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices.push_back({name, true, 0, std::vector<uint8_t>(atr, atr + atrLen)});
}

FAKE_EXPORT void FakeFido_ClearDevices()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices.clear();
}

FAKE_EXPORT void FakeFido_ForceResult(const char* exportName, uint32_t result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().forced[exportName] = result;
}

FAKE_EXPORT int FakeFido_CallCount(const char* exportName)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto it = state().calls.find(exportName);
    return it == state().calls.end() ? 0 : it->second;
}

FAKE_EXPORT void FakeFido_LastCall(char* name, uint32_t capacity)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    copyText(state().lastCall, name, capacity);
}

FAKE_EXPORT void FakeFido_ConnectedPath(char* path, uint32_t capacity)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    copyText(state().connectedPath, path, capacity);
}

FAKE_EXPORT void FakeFido_SetPresent(int present)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().present = present != 0;
}

FAKE_EXPORT void FakeFido_SetDevInfo(const BlkDevInfoTag* info)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().info = *info;
}

FAKE_EXPORT void FakeFido_SetDevType(int kind)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devType = kind;
}

FAKE_EXPORT void FakeFido_SetAppletBytes(uint8_t piv, uint8_t pgp)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().piv = piv;
    state().pgp = pgp;
}

FAKE_EXPORT void FakeFido_GetAppletBytes(uint8_t* piv, uint8_t* pgp)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    *piv = state().piv;
    *pgp = state().pgp;
}

FAKE_EXPORT void FakeFido_SetAppletSwitchable(uint8_t flag)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().appletSwitchable = flag;
}

FAKE_EXPORT void FakeFido_LastSetting(int* fido, int* otp, int* ccid)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    *fido = state().setting[0];
    *otp = state().setting[1];
    *ccid = state().setting[2];
}

FAKE_EXPORT void FakeFido_SetCredentialCounts(uint32_t existing, uint32_t remaining)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().credentialsExisting = existing;
    state().credentialsRemaining = remaining;
}

FAKE_EXPORT int FakeFido_OpenHandles()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().openHandles;
}

// ---- Device and library ----

FAKE_EXPORT uint32_t KyFidoInit(KyHidFilterProc hidFilter, KyAtrFilterProc atrFilter)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoInit", result))
        return result;
    state().hidFilter = hidFilter;
    state().atrFilter = atrFilter;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoEnumDev(char* names, uint32_t* len)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoEnumDev", result))
        return result;
    if (names == nullptr || len == nullptr)
        return KY_FIDO_ERR_PARAM;
    std::string list;
    for (const FakeDevice& device : s.devices) {
        if (passesFilters(s, device))
            list += device.name + '\0';
    }
    list += '\0';
    if (list.size() > *len)
        return KY_FIDO_ERR_BUFFER_TOO_SMALL;
    std::memcpy(names, list.data(), list.size());
    *len = uint32_t(list.size());
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoConnect(const char* name, void** phDev)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    s.connectedPath = name != nullptr ? name : "";
    if (recordCall("KyFidoConnect", result))
        return result;
    if (name == nullptr || phDev == nullptr)
        return KY_FIDO_ERR_PARAM;
    ++s.openHandles;
    *phDev = &g_handleObject;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoDisconnect(void* hDev)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoDisconnect", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    --s.openHandles;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoCheckStateH(void* hDev, uint32_t* present)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoCheckStateH", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *present = s.present ? 1 : 0;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoGetDevType(void* hDev, int* kind)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoGetDevType", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *kind = s.devType;
    return KY_FIDO_OK;
}

#ifndef FAKE_WITHOUT_GETDEVINFO
FAKE_EXPORT uint32_t KyFidoGetDevInfo(void* hDev, BlkDevInfoTag* info)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoGetDevInfo", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *info = s.info;
    return KY_FIDO_OK;
}
#endif

FAKE_EXPORT uint32_t KyFidoSetting(void* hDev, int fido, int otp, int ccid)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoSetting", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    s.setting[0] = fido;
    s.setting[1] = otp;
    s.setting[2] = ccid;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyGetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyGetAppletState", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *piv = s.piv;
    *pgp = s.pgp;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KySetAppletState(void* hDev, uint8_t piv, uint8_t pgp)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KySetAppletState", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    s.piv = piv;
    s.pgp = pgp;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyEnableAppletSet(void* hDev, uint8_t* flag)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyEnableAppletSet", result))
        return result;
    if (validHandle(hDev))
        *flag = s.appletSwitchable;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoEnumCredential(void* hDev, const uint8_t*, uint32_t, BlkEnumCredentialsTag* list)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    if (recordCall("KyFidoEnumCredential", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    list->m_u4Existing = s.credentialsExisting;
    list->m_u4Remaining = s.credentialsRemaining;
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoConnectExt, (const char*, void**, int))
FAKE_GENERIC(KyFidoCheckState, (void))
FAKE_GENERIC(KyFidoConfig, (void*, int, int, int))
FAKE_GENERIC(KyFidoResetPivPGP, (void*))
FAKE_GENERIC(KyQRDecode, (const char*, char*, uint32_t*))

// ---- FIDO PIN and options ----
FAKE_GENERIC(KyFidoReset, (void*))
FAKE_GENERIC(KyFidoSetPin, (void*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoChangePin, (void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoVerifyPin, (void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*))
FAKE_GENERIC(KyFidoVefifyPinWithPermission, (void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*))
FAKE_GENERIC(KyFidoVerifyFpWithPermission, (void*, uint8_t*, uint32_t*))
FAKE_GENERIC(KyFidoSetUv, (void*))
FAKE_GENERIC(KyFidoSetUvState, (void*, const uint8_t*, uint32_t))
FAKE_GENERIC(FidoSetMinPinLen, (void*, int, const uint8_t*, uint32_t))
FAKE_GENERIC(FidoSetMixMinPinLen, (void*, int, const uint8_t*, uint32_t))
FAKE_GENERIC(FidoGetMinPinLen, (void*, int*))
FAKE_GENERIC(FidoSetComplexPin, (void*, int))
FAKE_GENERIC(FidoGetComplexPinStatus, (void*, uint8_t*))
FAKE_GENERIC(KyFidoRemoveCredential, (void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t))

// ---- Fingerprints ----
FAKE_GENERIC(KyFidoFpEnroll, (void*, uint8_t, const char*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoFpGetEnrollState, (void*, uint8_t*))
FAKE_GENERIC(KyFidoFpVerify, (void*, uint8_t*, uint32_t*, uint32_t*))
FAKE_GENERIC(KyFidoFpDelete, (void*, uint8_t, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoFpRename, (void*, uint8_t, const char*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoFpEnum, (void*, BlkFpEnumInfoTag*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyFidoFpGetInfo, (void*, uint32_t*, uint32_t*, int*))
FAKE_GENERIC(KyFidoFpCancel, (void*, int))
FAKE_GENERIC(KyFidoFpEnrollWithNoToken, (void*))

// ---- HID-HOTP seed ----
FAKE_GENERIC(KyFidoGenSeed, (void*, char*, uint32_t*, bool))
FAKE_GENERIC(KyFidoFlashSeed, (void*, const char*, uint32_t, uint32_t))
FAKE_GENERIC(KyFidoFlashSeedExt, (void*, const char*, uint32_t, int, uint32_t))
FAKE_GENERIC(KyFidoDelSeed, (void*))
FAKE_GENERIC(KyFidoEnableAutoEnter, (void*, int))
FAKE_GENERIC(KyFidoSetNumeric, (void*, int))

// ---- OTP ----
FAKE_GENERIC(KyOTPReadAccount, (void*, BlkEnumAccInfoTag*, int*))
FAKE_GENERIC(KyOTPAddAccount, (void*, const char*, const char*, const char*, int, int, int, int, int))
FAKE_GENERIC(KyOTPAddAccountExt, (void*, const char*, const char*, const char*, int, int, int, int, int, int))
FAKE_GENERIC(KyOTPDeleteAccount, (void*, const char*, const char*))
FAKE_GENERIC(KyOTPRefreshToken, (void*, const char*, const char*, int, char*))
FAKE_GENERIC(KyOTPRefreshHOTPToken, (void*, const char*, const char*, char*))
FAKE_GENERIC(KyOTPReset, (void*))
FAKE_GENERIC(KyOTPSetFpVerifyState, (void*, const uint8_t*, uint32_t, int))
FAKE_GENERIC(KyOTPCheckExpire, (void*, int*))
FAKE_GENERIC(KyFidoGetTOTPInfo, (void*, uint32_t*, uint32_t*))
FAKE_GENERIC(KyOTPSetPin, (void*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyOTPChangePin, (void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t))
FAKE_GENERIC(KyOTPVerifyPin, (void*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyOTPDeletePin, (void*, const uint8_t*, uint32_t))
FAKE_GENERIC(KyOTPGetFpState, (void*, uint8_t*, uint32_t*))
FAKE_GENERIC(KyOTPGetFpAuthState, (void*, uint8_t*))
FAKE_GENERIC(KyOTPSetFpAuthState, (void*, uint8_t, const uint8_t*, uint32_t))
FAKE_GENERIC(KyOTPFpVerify, (void*))
FAKE_GENERIC(KyOTPGetPinInfo, (void*, uint8_t*, uint8_t*, uint8_t*, uint8_t*))
#ifndef FAKE_WITHOUT_OTPLOCK
FAKE_GENERIC(KyOTPLock, (void*))
#endif
