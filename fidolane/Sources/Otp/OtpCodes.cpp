/*
 * Asks the key for the current code of one account and copies it to the caller as text, or empties
 * the store. Both refresh functions build a request from a mode byte, a time field and the account
 * reference, send it through Calculate, then read replies of different layout: a whole account
 * record for TOTP, a length byte and text for HOTP. One result variable carries errors forward, so
 * a step runs only while it is 0 and the wipe at the end is reached on every path.
 */
#include "OtpCodes.h"

#include <string.h>

#include "KyLog.h"
#include "OtpRecord.h"
#include "OtpTime.h"

namespace {

constexpr uint8_t kModeTotp = 0x01;
constexpr uint8_t kModeHotp = 0x02;

// Sends a Calculate command and hands back the reply data (unsealed in the session form).
uint32_t Calculate(const OtpTransmit& transmit, const OtpSession* session, const OtpBytes& data, OtpBytes* out)
{
    OtpReply reply;
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x00, data.data(), uint32_t(data.size()), false),
                             kOtpReplyCapacity, &reply, true);
    if (r != 0) return r;
    // The reply goes to OpenReply whole, status word included; the status mapping below is for the
    // plain form alone.
    if (session) return session->OpenReply(reply, out);
    r = OtpSwResult(reply.sw);
    if (r == 0) *out = reply.data;
    return r;
}

uint32_t CopyCode(const uint8_t* text, uint32_t n, char* code, uint32_t codeCap)
{
    // The equal case is refused because the NUL needs a byte: six digits need a codeCap of at
    // least 7.
    if (!code || n >= codeCap) return KY_FIDO_ERR_RESPONSE;
    memcpy(code, text, n);
    code[n] = '\0';
    return 0;
}

}  // namespace

uint32_t OtpRefreshTotp(const OtpTransmit& transmit, const OtpSession* session, uint64_t now, const char* name,
                        const char* issuer, int period, char* code, uint32_t codeCap)
{
    uint64_t t = 0;
    // The buffer is checked before the exchange, so a call that could not receive a code never
    // makes the key compute one.
    uint32_t r = code && codeCap > 0 ? OtpTotpRequestTime(now, period, &t) : KY_FIDO_ERR_PARAM;
    OtpBytes data{kModeTotp};
    OtpAppendTimeBytes(t, &data);
    if (r == 0) r = OtpAppendAccountRef(name, issuer, &data);
    OtpBytes reply;
    if (r == 0) r = Calculate(transmit, session, data, &reply);
    if (r == 0) {
        BlkAccInfoTag work;
        // The final true makes the parser expect a code even for an account that needs touch,
        // which a list record would carry without one.
        if (ParseAccountRecord(&work, reply.data(), uint32_t(reply.size()), true) == 0) r = KY_FIDO_ERR_RESPONSE;
        else r = CopyCode((const uint8_t*)work.m_szOtp, uint32_t(strlen(work.m_szOtp)), code, codeCap);
        memset(&work, 0, sizeof work);
    }
    OtpWipe(reply);
    if (r != 0) KY_LOG_RESULT(r);
    KY_LOG(KY_LOG_TRACE, "OTPRefreshToken leave, u4Result=%08X", r);
    return r;
}

uint32_t OtpRefreshHotp(const OtpTransmit& transmit, const OtpSession* session, const char* name,
                        const char* issuer, char* code, uint32_t codeCap)
{
    // Eight zero bytes stand where the TOTP request has its time bytes.
    OtpBytes data{kModeHotp, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t r = code && codeCap > 0 ? OtpAppendAccountRef(name, issuer, &data) : KY_FIDO_ERR_PARAM;
    OtpBytes reply;
    if (r == 0) r = Calculate(transmit, session, data, &reply);
    if (r == 0) {
        // The empty test must come first, since size() - 1 would wrap on an empty reply. A reply
        // of 06 and six digits has size 7, and 6 > 6 is false, so it passes.
        if (reply.empty() || reply[0] > reply.size() - 1) r = KY_FIDO_ERR_RESPONSE;
        else r = CopyCode(reply.data() + 1, reply[0], code, codeCap);
    }
    OtpWipe(reply);
    if (r != 0) KY_LOG_RESULT(r);
    KY_LOG(KY_LOG_TRACE, "OTPRefreshToken leave, u4Result=%08X", r);
    return r;
}

uint32_t OtpResetStore(const OtpTransmit& transmit, OtpSession* session)
{
    OtpReply reply;
    // This is the same 05 02 command that carries an account record in OTPWriteRecordPlain; here
    // it has no data.
    uint32_t r = OtpExchange(transmit, OtpVendorApdu(0x05, 0x02, nullptr, 0, false), kOtpReplyCapacity, &reply);
    if (r == 0) r = OtpSwResult(reply.sw);
    if (r == 0 && session) session->Drop();
    KY_LOG(KY_LOG_TRACE, "OTPReset leave, u4Result=%08X", r);
    return r;
}
