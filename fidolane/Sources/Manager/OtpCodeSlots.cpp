// The code of one OTP account (TOTP or HOTP), the store reset, and the two
// store queries: capacity and expiry setting.
#include "DevManagerBase.h"
#include "SlotLeave.h"
#include "KyLog.h"
#include "OtpClock.h"
#include "Otp/OtpCodes.h"
#include "Otp/OtpRecord.h"

namespace {

// The desktop program's code buffer; the exports take no length.
constexpr uint32_t kCodeBufferLen = 32;
constexpr uint32_t kDefaultCapacity = 50;

// Name and issuer fit the account reference of the code commands.
bool AccountRefValid(const char* name, const char* issuer)
{
    OtpBytes reference;
    return OtpAppendAccountRef(name, issuer, &reference) == 0;
}

}  // namespace

uint32_t DevManagerBase::OTPRefreshToken(void* hDev, const char* pszName, const char* pszIssuer, int nPeriod,
                                         char* pszCode)
{
    if (!hDev || !pszCode || nPeriod < 1 || !AccountRefValid(pszName, pszIssuer)) return Refused("OTPRefreshToken");
    const bool session = OtpSessionFormChosen(hDev);
    return RunOtpAttempt(hDev, session, [&](const OtpTransmit& transmit, const OtpSession* s) {
        return OtpRefreshTotp(transmit, s, OtpClockNow(), pszName, pszIssuer, nPeriod, pszCode, kCodeBufferLen);
    });
}

uint32_t DevManagerBase::OTPRefreshHOTPToken(void* hDev, const char* pszName, const char* pszIssuer, char* pszCode)
{
    if (!hDev || !pszCode || !AccountRefValid(pszName, pszIssuer)) return Refused("OTPRefreshToken");
    const bool session = OtpSessionFormChosen(hDev);
    return RunOtpAttempt(hDev, session, [&](const OtpTransmit& transmit, const OtpSession* s) {
        return OtpRefreshHotp(transmit, s, pszName, pszIssuer, pszCode, kCodeBufferLen);
    });
}

uint32_t DevManagerBase::OTPReset(void* hDev)
{
    if (!hDev) return Refused("OTPReset");
    // One form: the reset is never sealed, and a reset the key accepts ends the session.
    return RunOtpAttempt(hDev, false, [this](const OtpTransmit& transmit, const OtpSession*) {
        return OtpResetStore(transmit, &m_otpSession);
    });
}

uint32_t DevManagerBase::FidoGetTOTPInfo(void* hDev, uint32_t* pu4Capacity, uint32_t* pu4Info)
{
    if (!m_pDriver || !hDev || !pu4Capacity || !pu4Info) return Refused("FidoGetTOTPInfo");
    const uint8_t zero = 0;
    OtpReply reply;
    const uint32_t r = OtpExchange(OtpTransmitOf(hDev), OtpVendorApdu(0x05, 0x03, &zero, 1, false),
                                   kOtpReplyCapacity, &reply);
    if (r != 0) {
        KY_LOG_RESULT(r);
        return r;
    }
    KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, reply.data.data(), uint32_t(reply.data.size()));
    // A key that does not report its capacity holds the usual 50.
    if (reply.sw == 0x9000 && reply.data.size() >= 4) {
        *pu4Info = uint32_t(reply.data[0] << 8 | reply.data[1]);
        *pu4Capacity = uint32_t(reply.data[2] << 8 | reply.data[3]);
    } else {
        *pu4Capacity = kDefaultCapacity;
    }
    return 0;
}

uint32_t DevManagerBase::OTPCheckExpire(void* hDev, int* pnState)
{
    if (!Serves(kSlotCheckExpire)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver || !hDev || !pnState) return Refused("OTPCheckExpire");
    const uint8_t zero = 0;
    OtpReply reply;
    SelectOtpIfNeeded(hDev);
    uint32_t r = OtpExchange(OtpTransmitOf(hDev), OtpVendorApdu(0x02, 0x09, &zero, 1, false), kOtpReplyCapacity,
                             &reply);
    // The status word is not examined, but a reply without the setting byte has no state to give.
    if (r == 0 && reply.data.empty()) r = KY_FIDO_ERR_RESPONSE;
    if (r != 0) {
        KY_LOG_RESULT(r);
        return r;
    }
    KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, reply.data.data(), uint32_t(reply.data.size()));
    *pnState = reply.data[0] != 0 ? 1 : 0;
    return 0;
}
