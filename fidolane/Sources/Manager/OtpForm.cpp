// The OTP password state and what the account operations derive from it: the
// choice between the plain and the session form, and the attempts of one
// operation with this manager's selection and session.
#include <string.h>

#include "DevManagerBase.h"
#include "KyCommon.h"
#include "KyLog.h"

namespace {

constexpr uint32_t kPinInfoRepeatPauseMs = 100;
constexpr uint32_t kPasswordStateLen = 4;  // algorithm id, tries left, password length, tries at most

// The OTP status query for the password state: 80 C5 05 04 04 and four zero bytes.
uint32_t QueryPasswordState(const OtpTransmit& transmit, OtpReply* reply)
{
    const uint8_t zeros[kPasswordStateLen] = {};
    return OtpExchange(transmit, OtpVendorApdu(0x05, 0x04, zeros, kPasswordStateLen, false), kOtpReplyCapacity,
                       reply);
}

}  // namespace

uint32_t DevManagerBase::OTPGetPinInfo(void* hDev, uint8_t* algId, uint8_t* remaining, uint8_t* pinLen,
                                       uint8_t* maxTries)
{
    uint32_t r = KY_FIDO_ERR_PARAM;
    if (m_pDriver && hDev && algId && remaining && pinLen && maxTries) {
        const OtpProfile profile = OtpProfileOf(hDev);
        OtpReply reply;
        // A reader may answer 6D00 while the applet is not yet selected.
        for (int repeat = 0;; ++repeat) {
            SelectOtpIfNeeded(hDev);
            r = QueryPasswordState(OtpTransmitOf(hDev), &reply);
            if (r != 0 || reply.sw != 0x6D00 || repeat >= profile.pinInfoRepeats) break;
            KyOsSleep(kPinInfoRepeatPauseMs);
        }
        if (r == 0) r = OtpSwResult(reply.sw);
        if (r == 0 && reply.data.size() < kPasswordStateLen) r = KY_FIDO_ERR_RESPONSE;
        if (r == 0) {
            *algId = reply.data[0];
            *remaining = reply.data[1];
            *pinLen = reply.data[2];
            *maxTries = reply.data[3];
        }
    }
    if (r != 0) KY_LOG_RESULT(r);
    KY_LOG(KY_LOG_TRACE, "KyOTPGetPinInfo leave, u4Result=%08X", r);
    return r;
}

bool DevManagerBase::OtpSessionFormChosen(void* hDev)
{
    uint8_t algId = 0, remaining = 0, pinLen = 0, maxTries = 0;
    return OTPGetPinInfo(hDev, &algId, &remaining, &pinLen, &maxTries) == 0 && pinLen != 0;
}

uint32_t DevManagerBase::RunOtpAttempt(void* hDev, bool session, const OtpFormStep& step)
{
    if (!m_pDriver || !hDev) return KY_FIDO_ERR_PARAM;
    SelectOtpIfNeeded(hDev);
    if (session) {
        const uint32_t r = EnsureOtpSession(hDev);
        if (r != 0) {
            KY_LOG_RESULT(r);
            return r;
        }
    }
    return step(OtpTransmitOf(hDev), session ? &m_otpSession : nullptr);
}

uint32_t DevManagerBase::RepeatOtpAttempt(void* hDev, bool session, int attempts, uint32_t pauseMs,
                                          const OtpFormStep& step)
{
    constexpr uint32_t kWrongDeviceKey = 1;  // a retry would meet the same key
    uint32_t r = RunOtpAttempt(hDev, session, step);
    for (int made = 1; r != 0 && r != kWrongDeviceKey && made < attempts; ++made) {
        KY_LOG_RESULT(r);
        KyOsSleep(pauseMs);
        r = RunOtpAttempt(hDev, session, step);
    }
    return r;
}
