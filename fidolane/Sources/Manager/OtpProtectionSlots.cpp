// OTP protection on every manager: the OTP password, lock, fingerprint
// protection and the fingerprint-verification setting. The managers differ
// only in their carriage and in the rows of their OTP profile.
#include "DevManagerBase.h"
#include "SlotLeave.h"
#include "KyLog.h"
#include "KyResult.h"
#include "Otp/OtpProtection.h"
#include "fidolane_abi.h"

uint32_t DevManagerBase::OTPSetPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    // A password the record cannot hold is refused before the applet is selected or a session set up.
    if (!pin || len == 0) return Refused("KyOTPSetPin");
    if (len > kOtpMaxSetPasswordLen) return Leave("KyOTPSetPin", KYR_BUFFER_TOO_SMALL);
    const uint32_t r = RunOtpAttempt(hDev, true, [=](const OtpTransmit& t, const OtpSession* s) {
        return OTPSetPassword(t, *s, pin, len);
    });
    return Leave("KyOTPSetPin", r);
}

uint32_t DevManagerBase::OTPChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                      uint32_t newLen)
{
    // A new password whose body would not fit the one-byte Lc is refused before anything is sent.
    if (newLen > kOtpMaxNewPasswordLen) return Leave("KyOTPChangePin", KY_FIDO_ERR_PARAM);
    const uint32_t r = RunOtpAttempt(hDev, true, [=](const OtpTransmit& t, const OtpSession* s) {
        return OTPChangePassword(t, *s, oldPin, oldLen, newPin, newLen);
    });
    return Leave("KyOTPChangePin", r);
}

uint32_t DevManagerBase::OTPVerifyPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    const uint32_t r = RunOtpAttempt(hDev, true, [=](const OtpTransmit& t, const OtpSession* s) {
        return OTPProvePassword(t, *s, pin, len, nullptr);
    });
    return Leave("KyOTPVerifyPin", r);
}

uint32_t DevManagerBase::OTPDeletePin(void* hDev, const uint8_t* pin, uint32_t len)
{
    const uint32_t r = RunOtpAttempt(hDev, true, [=](const OtpTransmit& t, const OtpSession* s) {
        return OTPRemovePassword(t, *s, pin, len);
    });
    return Leave("KyOTPDeletePin", r);
}

uint32_t DevManagerBase::OTPLock(void* hDev)
{
    if (!hDev) return Leave("KyOTPLock", KY_FIDO_ERR_PARAM);
    SelectOtpIfNeeded(hDev);
    return Leave("KyOTPLock", OTPLockApplet(OtpTransmitOf(hDev)));
}

uint32_t DevManagerBase::OTPGetFpState(void* hDev, uint8_t* presence, uint32_t* retryLimit)
{
    if (!hDev || !presence || !retryLimit) return Leave("KyOTPGetFpState", KY_FIDO_ERR_PARAM);
    SelectOtpIfNeeded(hDev);
    uint32_t r = 0;
    if (OtpProfileOf(hDev).fingerStateFromKey)
        r = OTPFingerState(OtpTransmitOf(hDev), presence, retryLimit);
    else
        *presence = 1;  // the retry limit stays as the caller set it
    return Leave("KyOTPGetFpState", r);
}

uint32_t DevManagerBase::OTPGetFpAuthState(void* hDev, uint8_t* state)
{
    if (!hDev || !state) return Leave("KyOTPGetFpAuthState", KY_FIDO_ERR_PARAM);
    SelectOtpIfNeeded(hDev);
    return Leave("KyOTPGetFpAuthState", OTPFingerAuthState(OtpTransmitOf(hDev), state));
}

uint32_t DevManagerBase::OTPSetFpAuthState(void* hDev, uint8_t enable, const uint8_t* pin, uint32_t len)
{
    const uint32_t r = RunOtpAttempt(hDev, true, [=](const OtpTransmit& t, const OtpSession* s) {
        return OTPProvePassword(t, *s, pin, len, &enable);
    });
    return Leave("KyOTPSetFpAuthState", r);
}

// The session is made first; the open command and its polls are not sealed.
uint32_t DevManagerBase::OTPFpVerify(void* hDev)
{
    const uint32_t r = RunOtpAttempt(hDev, true, [](const OtpTransmit& t, const OtpSession*) {
        return OTPOpenByFinger(t);
    });
    return Leave("KyOTPFpVerify", r);
}

uint32_t DevManagerBase::OTPSetFpVerifyState(void* hDev, const uint8_t* token, uint32_t tokenLen, int state)
{
    if (!Serves(kSlotSetFpVerifyState)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!hDev) return KY_FIDO_ERR_PARAM;
    SelectOtpIfNeeded(hDev);
    uint32_t r = OTPFingerVerifySetting(OtpTransmitOf(hDev), token, tokenLen, state);
    if (r != 0) KY_LOG_RESULT(r);
    return r;
}
