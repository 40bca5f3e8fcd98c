// The library's exported C functions. Each looks its handle up in the handle
// table and calls one slot of the device's manager, unless it says otherwise.
#include <string.h>

#include "AgentApi.h"
#include "Driver/DeviceConfig.h"
#include "KyCommon.h"
#include "KyGuard.h"
#include "Manager/FidoPin.h"
#include "Manager/PinProtocol.h"
#include "Otp/OtpProtection.h"
#include "QrDecode.h"
#include "fidolane_abi.h"

// Look the handle up; 1 when it is not open; else the manager slot's result,
// or the code of whatever the slot let escape.
#define DISPATCH(hDev, call)                                  \
    return KyGuardCall([&]() -> uint32_t {                    \
        ManagerRef manager_ = AgentLookup(hDev);              \
        if (!manager_) return KY_FIDO_ERR_HANDLE;             \
        return manager_->call;                                \
    })

// The shell's own calls (table, connect, seeds), under the same guard.
#define GUARD(call) return KyGuardCall([&]() -> uint32_t { return call; })

namespace {

// Process attach and detach: the common library's start and stop.
__attribute__((constructor)) void LibraryAttach() { KyCommonInit(); }
// The counterpart of LibraryAttach. As a destructor function it runs when the library is unloaded
// or the process exits normally, but not after a crash or _exit, so nothing that must survive
// those may depend on KyCommonFinal.
__attribute__((destructor)) void LibraryDetach() { KyCommonFinal(); }

// Stated lengths are bounded here, before any manager hashes or sends them:
// no token is longer than a key hands out, no OTP password longer than a key holds.
bool TokenTooLong(uint32_t len) { return len > kMaxTokenLength; }
// A password the caller does not hand over (NULL, or no bytes) is refused as
// well, before the OTP session is set up, so that nothing reaches the key.
bool OtpPasswordUnfit(const uint8_t* pw, uint32_t len) { return !pw || len == 0 || len > kOtpMaxPasswordLen; }

} // namespace

extern "C" {

// ---- Device and library ----

// The filters are stored whatever the outcome; a device configuration file
// that does not parse is reported here, on every call, while the built-in
// device values stay in force.
uint32_t KyFidoInit(KyHidFilterProc hidFilter, KyAtrFilterProc atrFilter)
{
    // Written out instead of using GUARD because there are two steps to run, and GUARD takes a
    // single expression. The guard is still needed: the callers are behind a C interface, and no
    // C++ exception may cross it.
    return KyGuardCall([&]() -> uint32_t {
        AgentSetFilters(hidFilter, atrFilter);
        return DeviceConfigResult();
    });
}

// No handle exists at this stage, so the call goes to the shell and not through DISPATCH, which
// would answer KY_FIDO_ERR_HANDLE.
uint32_t KyFidoEnumDev(char* names, uint32_t* len) { GUARD(AgentEnumDev(names, len)); }

// The handle written to *phDev is what the other calls take as hDev, and DISPATCH looks it up
// afresh on each call.
uint32_t KyFidoConnect(const char* name, void** phDev) { GUARD(AgentConnect(name, phDev)); }

uint32_t KyFidoConnectExt(const char* name, void** phDev, int mode) { GUARD(AgentConnectExt(name, phDev, mode)); }

// Goes to the shell although the manager has a Disconnect slot of its own. Do not turn this into a
// DISPATCH: closing also concerns the handle table, which the manager interface does not expose.
uint32_t KyFidoDisconnect(void* hDev) { GUARD(AgentDisconnect(hDev)); }

// Takes no handle and asks no device, so KY_FIDO_OK here says nothing about whether a key is
// present. KyFidoCheckStateH is the call that reports on a device.
uint32_t KyFidoCheckState(void) { return KY_FIDO_OK; }

uint32_t KyFidoCheckStateH(void* hDev, uint32_t* state) { GUARD(AgentCheckStateH(hDev, state)); }

// Cannot be a DISPATCH: the slot FidoGetDevType returns the kind itself, and the macro would hand
// that kind back as if it were a result code.
uint32_t KyFidoGetDevType(void* hDev, int* kind) { GUARD(AgentGetDevType(hDev, kind)); }

// The pattern of the plain exports: manager_ is a local of the guarded lambda, so the reference is
// held until the slot has returned. The handle serves twice, once for the lookup and once as the
// slot's own first argument.
uint32_t KyFidoGetDevInfo(void* hDev, BlkDevInfoTag* info) { DISPATCH(hDev, FidoGetDevInfo(hDev, info)); }

// Three separate switches come in here, while the manager's FidoSetting slot takes a single flags
// word, so the two signatures do not match and the call goes to the shell.
uint32_t KyFidoSetting(void* hDev, int fido, int otp, int ccid) { GUARD(AgentSetting(hDev, fido, otp, ccid)); }

uint32_t KyFidoConfig(void* hDev, int item, int autoEnter, int numeric)
{
    DISPATCH(hDev, FidoConfig(hDev, item, autoEnter, numeric));
}

uint32_t KyFidoResetPivPGP(void* hDev) { DISPATCH(hDev, FidoResetPivPGP(hDev)); }

uint32_t KyGetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp) { DISPATCH(hDev, GetAppletState(hDev, piv, pgp)); }

uint32_t KySetAppletState(void* hDev, uint8_t piv, uint8_t pgp) { DISPATCH(hDev, SetAppletState(hDev, piv, pgp)); }

uint32_t KyEnableAppletSet(void* hDev, uint8_t* flag) { DISPATCH(hDev, EnableAppletSet(hDev, flag)); }

// QR decoding needs no device, so there is no handle to look up.
uint32_t KyQRDecode(const char* imagePath, char* result, uint32_t* len) { return QrDecodeFile(imagePath, result, len); }

// ---- FIDO PIN, reset and options ----

uint32_t KyFidoReset(void* hDev) { DISPATCH(hDev, FidoReset(hDev)); }

uint32_t KyFidoSetPin(void* hDev, const uint8_t* pin, uint32_t len) { DISPATCH(hDev, FidoSetPin(hDev, pin, len)); }

uint32_t KyFidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen)
{
    DISPATCH(hDev, FidoChangePin(hDev, oldPin, oldLen, newPin, newLen));
}

uint32_t KyFidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token, uint32_t* tokenLen)
{
    // Tested ahead of the lookup, so a NULL PIN gives KY_FIDO_ERR_PARAM even when the handle is
    // not open. Only the pointer is judged here; the length goes on to the manager as it came.
    if (!pin) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoVerifyPin(hDev, pin, len, token, tokenLen));
}

// The spelling of the name is part of the exported C interface: callers link to this symbol, so
// correcting it would break them. The slot it calls is spelled differently.
uint32_t KyFidoVefifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                       uint32_t* tokenLen)
{
    DISPATCH(hDev, FidoVerifyPinWithPermission(hDev, pin, len, token, tokenLen));
}

uint32_t KyFidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen)
{
    DISPATCH(hDev, FidoVerifyFpWithPermission(hDev, token, tokenLen));
}

uint32_t KyFidoSetUv(void* hDev) { DISPATCH(hDev, FidoSetUv(hDev)); }

uint32_t KyFidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    // The bound is inclusive: a token of exactly kMaxTokenLength bytes goes on, one byte more is
    // refused. As this runs before DISPATCH, an overlong token on a closed handle gives
    // KY_FIDO_ERR_PARAM, not KY_FIDO_ERR_HANDLE.
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoSetUvState(hDev, token, tokenLen));
}

// Export and slot share one name here. The macro calls through manager_->, which picks the member,
// so this does not call itself; dropping the manager_-> would make it recurse.
uint32_t FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    // A minimum that FidoGetMinPinLen would report as 0 is not written.
    if (TokenTooLong(tokenLen) || len < 0 || len > kMaxMinPinLength) return KY_FIDO_ERR_PARAM;
    // From here on len lies between 0 and kMaxMinPinLength, both included, so the manager can
    // narrow it without meeting a negative value.
    DISPATCH(hDev, FidoSetMinPinLen(hDev, len, token, tokenLen));
}

uint32_t FidoSetMixMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoSetMixMinPinLen(hDev, len, token, tokenLen));
}

uint32_t FidoGetMinPinLen(void* hDev, int* len) { DISPATCH(hDev, FidoGetMinPinLen(hDev, len)); }

uint32_t FidoSetComplexPin(void* hDev, int enable) { DISPATCH(hDev, FidoSetComplexPin(hDev, enable)); }

uint32_t FidoGetComplexPinStatus(void* hDev, uint8_t* status) { DISPATCH(hDev, FidoGetComplexPinStatus(hDev, status)); }

uint32_t KyFidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len, BlkEnumCredentialsTag* list)
{
    // The credential calls hand over the PIN itself and not a token, so the token bound of the
    // neighbouring calls has no place here.
    DISPATCH(hDev, FidoEnumCredential(hDev, pin, len, list));
}

uint32_t KyFidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len, const uint8_t* credId,
                                uint32_t credIdLen)
{
    DISPATCH(hDev, FidoRemoveCredential(hDev, pin, len, credId, credIdLen));
}

// ---- Fingerprints ----

uint32_t KyFidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token, uint32_t tokenLen)
{
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoFpEnroll(hDev, index, alias, token, tokenLen));
}

uint32_t KyFidoFpGetEnrollState(void* hDev, uint8_t* state) { DISPATCH(hDev, FidoFpGetEnrollState(hDev, state)); }

uint32_t KyFidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra)
{
    DISPATCH(hDev, FidoFpVerify(hDev, out, outLen, extra));
}

uint32_t KyFidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoFpDelete(hDev, index, token, tokenLen));
}

uint32_t KyFidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen)
{
    // Unlike the other token calls this one also refuses a NULL name, with the same code, so the
    // caller cannot tell which argument was at fault. An empty string is not NULL and goes on to
    // the manager.
    if (!name || TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoFpRename(hDev, index, name, token, tokenLen));
}

uint32_t KyFidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, FidoFpEnum(hDev, list, token, tokenLen));
}

uint32_t KyFidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c) { DISPATCH(hDev, FidoFpGetInfo(hDev, a, b, c)); }

uint32_t KyFidoFpCancel(void* hDev, int mode) { DISPATCH(hDev, FidoFpCancel(hDev, mode)); }

uint32_t KyFidoFpEnrollWithNoToken(void* hDev) { DISPATCH(hDev, FidoFpEnrollWithNoToken(hDev)); }

// ---- HID-HOTP seed and keyboard settings ----

uint32_t KyFidoGenSeed(void* hDev, char* seed, uint32_t* len, bool bHex)
{
    // bHex is a C++ bool here but an int in KyFidoFlashSeedExt and KyOTPAddAccountExt. A caller
    // that declares these functions by hand must keep the two apart.
    DISPATCH(hDev, FidoGenSeed(hDev, seed, len, bHex));
}

uint32_t KyFidoFlashSeed(void* hDev, const char* base32, uint32_t textLen, uint32_t flags)
{
    // The slot FidoFlashSeed wants seed bytes and this call is given text, so it goes to the shell
    // first. The two lengths differ for the same seed: 20 bytes are 32 characters of Base32, or 40
    // of hex.
    GUARD(AgentFlashSeed(hDev, base32, textLen, flags));
}

uint32_t KyFidoFlashSeedExt(void* hDev, const char* seed, uint32_t textLen, int bHex, uint32_t flags)
{
    GUARD(AgentFlashSeedExt(hDev, seed, textLen, bHex, flags));
}

// The manager interface has no slot for deleting a seed, so the shell is the only way to do it.
uint32_t KyFidoDelSeed(void* hDev) { GUARD(AgentDelSeed(hDev)); }

uint32_t KyFidoEnableAutoEnter(void* hDev, int enable) { DISPATCH(hDev, FidoEnableAutoEnter(hDev, enable)); }

uint32_t KyFidoSetNumeric(void* hDev, int enable) { DISPATCH(hDev, FidoSetNumeric(hDev, enable)); }

// ---- OTP accounts ----

uint32_t KyOTPReadAccount(void* hDev, BlkEnumAccInfoTag* list, int* count)
{
    DISPATCH(hDev, OTPReadAccount(hDev, list, count));
}

uint32_t KyOTPAddAccount(void* hDev, const char* name, const char* issuer, const char* base32Secret, int type, int alg,
                         int period, int digits, int needTouch)
{
    DISPATCH(hDev, OTPAddAccount(hDev, name, issuer, base32Secret, type, alg, period, digits, needTouch));
}

uint32_t KyOTPAddAccountExt(void* hDev, const char* name, const char* issuer, const char* secret, int bHex, int type,
                            int alg, int period, int digits, int needTouch)
{
    // The six arguments from bHex to needTouch are all int, so the compiler will not notice two of
    // them swapped. Their order must follow the slot's declaration.
    DISPATCH(hDev, OTPAddAccountExt(hDev, name, issuer, secret, bHex, type, alg, period, digits, needTouch));
}

uint32_t KyOTPDeleteAccount(void* hDev, const char* name, const char* issuer)
{
    DISPATCH(hDev, OTPDeleteAccount(hDev, name, issuer));
}

uint32_t KyOTPRefreshToken(void* hDev, const char* name, const char* issuer, int period, char* code)
{
    DISPATCH(hDev, OTPRefreshToken(hDev, name, issuer, period, code));
}

uint32_t KyOTPRefreshHOTPToken(void* hDev, const char* name, const char* issuer, char* code)
{
    // No period is passed, unlike KyOTPRefreshToken: an HOTP code is computed from a counter, not
    // from the time.
    DISPATCH(hDev, OTPRefreshHOTPToken(hDev, name, issuer, code));
}

uint32_t KyOTPReset(void* hDev) { DISPATCH(hDev, OTPReset(hDev)); }

uint32_t KyOTPSetFpVerifyState(void* hDev, const uint8_t* token, uint32_t tokenLen, int state)
{
    // This setting is authorised with a token, whereas KyOTPSetFpAuthState takes the OTP password;
    // hence the different check in front.
    if (TokenTooLong(tokenLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, OTPSetFpVerifyState(hDev, token, tokenLen, state));
}

uint32_t KyOTPCheckExpire(void* hDev, int* state) { DISPATCH(hDev, OTPCheckExpire(hDev, state)); }

uint32_t KyFidoGetTOTPInfo(void* hDev, uint32_t* a, uint32_t* b) { DISPATCH(hDev, FidoGetTOTPInfo(hDev, a, b)); }

// ---- OTP protection ----

uint32_t KyOTPSetPin(void* hDev, const uint8_t* pin, uint32_t len) { DISPATCH(hDev, OTPSetPin(hDev, pin, len)); }

uint32_t KyOTPChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen)
{
    // Both passwords must hold 1 to kOtpMaxPasswordLen bytes. One unfit password is enough to
    // refuse the call, and the result does not say which it was.
    if (OtpPasswordUnfit(oldPin, oldLen) || OtpPasswordUnfit(newPin, newLen)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, OTPChangePin(hDev, oldPin, oldLen, newPin, newLen));
}

uint32_t KyOTPVerifyPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    if (OtpPasswordUnfit(pin, len)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, OTPVerifyPin(hDev, pin, len));
}

uint32_t KyOTPDeletePin(void* hDev, const uint8_t* pin, uint32_t len)
{
    if (OtpPasswordUnfit(pin, len)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, OTPDeletePin(hDev, pin, len));
}

uint32_t KyOTPLock(void* hDev) { DISPATCH(hDev, OTPLock(hDev)); }

uint32_t KyOTPGetFpState(void* hDev, uint8_t* hasFp, uint32_t* maxRetry)
{
    DISPATCH(hDev, OTPGetFpState(hDev, hasFp, maxRetry));
}

uint32_t KyOTPGetFpAuthState(void* hDev, uint8_t* state) { DISPATCH(hDev, OTPGetFpAuthState(hDev, state)); }

uint32_t KyOTPSetFpAuthState(void* hDev, uint8_t enable, const uint8_t* pin, uint32_t len)
{
    // The password is checked whatever enable says, so switching the setting off needs one just as
    // switching it on does.
    if (OtpPasswordUnfit(pin, len)) return KY_FIDO_ERR_PARAM;
    DISPATCH(hDev, OTPSetFpAuthState(hDev, enable, pin, len));
}

// There is no output parameter: the result code is the whole answer, where KyFidoFpVerify also
// fills buffers.
uint32_t KyOTPFpVerify(void* hDev) { DISPATCH(hDev, OTPFpVerify(hDev)); }

uint32_t KyOTPGetPinInfo(void* hDev, uint8_t* algId, uint8_t* remain, uint8_t* pinLen, uint8_t* maxRetry)
{
    // Four pointers of the same type in a row: a swapped pair would compile and return the values
    // in the wrong places, so keep the order of the slot.
    DISPATCH(hDev, OTPGetPinInfo(hDev, algId, remain, pinLen, maxRetry));
}

} // extern "C"
