// A fake of the FIDO library: the same exports, answered from state that the
// tests set through the FakeFido_ controls. Built in variants that leave out
// one export, to test how the program binds an incomplete library.
#include <algorithm>
#include <cstring>

#include "fakestate.h"

namespace fakefido {

// The controls and the exports work on this single object, which is built on first use. Taking the
// reference needs no lock, but its fields may only be touched with its mutex held. That mutex is
// not recursive, so the helpers below leave the locking to their callers.
FakeState& state()
{
    static FakeState s;
    return s;
}

char g_handleObject; // its address is the one device handle

// Each connection gets the same address, so the handle alone cannot tell whether it is still open;
// the counter decides. After two connects and one disconnect the handle is still accepted, after
// the second disconnect it is refused. Null never matches.
bool validHandle(void* handle)
{
    return handle == &g_handleObject && state().openHandles > 0;
}

// Counts the call and returns true when the test forced a result, which the export must then
// return without its usual effect. Without a forced result, result keeps the value the caller gave
// it, so callers start it at KY_FIDO_OK. The caller holds the mutex.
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

// For exports without behaviour of their own: the call is counted and answered with the forced
// result or KY_FIDO_OK. It takes the lock itself, so it must not be called with the mutex held.
uint32_t genericCall(const char* name)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    uint32_t result = KY_FIDO_OK;
    recordCall(name, result);
    return result;
}

// A filter accepts a device by returning 0, and a filter that is not set accepts everything.
// Readers are judged by their ATR and HID devices by vidPid, each by its own filter only.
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
    // Keeps one byte for the terminator: "abcdef" with capacity 4 becomes "abc" and a NUL. Longer
    // text is cut without notice.
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace fakefido

using namespace fakefido;

// ---- Controls ----

FAKE_EXPORT void FakeFido_Reset()
{
    // Every field the controls can change needs a line here, or its value would pass from one test
    // to the next. Call it while no export is held, since a held call takes itself off blockedNow
    // when it leaves.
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
    // The key counts as present from the start, although the device list is empty until a test
    // adds devices.
    s.present = true;
    s.info = BlkDevInfoTag{};
    s.devType = KY_DEVKIND_FIDO_HID;
    s.piv = s.pgp = 0;
    s.appletSwitchable = 1;
    std::fill(std::begin(s.setting), std::end(s.setting), 0);
    s.credentialsExisting = s.credentialsRemaining = 0;
    s.blocking.clear();
    s.blockedNow = 0;
    s.cancelRequested = false;
    s.lastCancelMode = 0;
    s.args.clear();
    s.outputs.clear();
    s.fidoPin.clear();
    s.strictTokens = false;
    s.pinToken.clear();
    s.fingerprints.clear();
    s.enrollSamples = 0;
    s.minPinLen = 4;
    s.complexPin = 0;
    s.credentials.clear();
    s.accounts.clear();
    s.accountMax = 32;
    // -1 stands for no file read yet, as 0 would be a valid set of mode bits.
    s.lastQrFileMode = -1;
}

// The path is copied into the state. No duplicate check: a path added twice is listed twice.
FAKE_EXPORT void FakeFido_AddHidDevice(const char* path, uint32_t vidPid)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices.push_back({path, false, vidPid, {}});
}

// The ATR bytes are copied, so the caller's array need not outlive the call. vidPid stays 0, as
// the ATR filter alone decides about readers.
FAKE_EXPORT void FakeFido_AddReader(const char* name, const uint8_t* atr, uint32_t atrLen)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices.push_back({name, true, 0, std::vector<uint8_t>(atr, atr + atrLen)});
}

FAKE_EXPORT void FakeFido_ClearDevices()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Removes devices from the listing only. Open handles and the presence flag stay, so pulling
    // out a key also takes FakeFido_SetPresent(0).
    state().devices.clear();
}

FAKE_EXPORT void FakeFido_ForceResult(const char* exportName, uint32_t result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // A second call for the same export replaces the earlier result.
    state().forced[exportName] = result;
}

FAKE_EXPORT void FakeFido_ClearForced()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().forced.clear();
}

FAKE_EXPORT int FakeFido_CallCount(const char* exportName)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Searched with find(), so that asking for a name does not add an entry for it.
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
    // As the library does, the filters are stored whatever the result.
    uint32_t result = KY_FIDO_OK;
    // The return value is ignored on purpose: a forced result still ends up in result, but the
    // filters below are stored either way.
    recordCall("KyFidoInit", result);
    state().hidFilter = hidFilter;
    state().atrFilter = atrFilter;
    return result;
}

FAKE_EXPORT uint32_t KyFidoEnumDev(char* names, uint32_t* len)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    // A forced result is returned before the parameters are looked at, so the test gets it
    // whatever the caller passed.
    if (recordCall("KyFidoEnumDev", result))
        return result;
    if (names == nullptr || len == nullptr)
        return KY_FIDO_ERR_PARAM;
    // The names form one block, each ended by a NUL, with one more NUL after the last. "AB" and
    // "C" take 3 + 2 + 1 = 6 bytes; with no matching device the block is a single NUL and the
    // length 1.
    std::string list;
    for (const FakeDevice& device : s.devices) {
        if (passesFilters(s, device))
            list += device.name + '\0';
    }
    list += '\0';
    // On entry len holds the capacity, on success the bytes used including the final NUL. When the
    // block does not fit, neither names nor len is changed.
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
    // Stored before the forced result is checked, so a test can see which path the program tried
    // even when the connection is made to fail. Null is stored as an empty path.
    s.connectedPath = name != nullptr ? name : "";
    if (recordCall("KyFidoConnect", result))
        return result;
    if (name == nullptr || phDev == nullptr)
        return KY_FIDO_ERR_PARAM;
    // Any name is accepted, listed or not. Each success must be matched by a KyFidoDisconnect for
    // the handle count to return to zero.
    ++s.openHandles;
    *phDev = &g_handleObject;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoDisconnect(void* hDev)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t result = KY_FIDO_OK;
    // A forced result leaves the handle open in the count, just as a failed disconnect would.
    if (recordCall("KyFidoDisconnect", result))
        return result;
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    --s.openHandles;
    return KY_FIDO_OK;
}

// Reports presence as 1 or 0 through the pointer, while the return value only tells whether the
// query worked. An absent key is therefore KY_FIDO_OK with present 0.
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
// Compiled out when FAKE_WITHOUT_GETDEVINFO is defined, so that looking up this name in such a
// build fails.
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
    // Kept only for FakeFido_LastSetting; the device type and the device info do not follow these
    // values.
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

// Stores into the same two bytes that FakeFido_SetAppletBytes sets, so the next KyGetAppletState
// returns them. It does not look at appletSwitchable.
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
    // An invalid handle leaves the flag as the caller set it, and the call still answers
    // KY_FIDO_OK.
    if (validHandle(hDev))
        *flag = s.appletSwitchable;
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoConnectExt, (const char*, void**, int))
FAKE_GENERIC(KyFidoCheckState, (void))
FAKE_GENERIC(KyFidoConfig, (void*, int, int, int))
FAKE_GENERIC(KyFidoResetPivPGP, (void*))

