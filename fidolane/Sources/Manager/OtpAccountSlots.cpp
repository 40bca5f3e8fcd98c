// The OTP account store: list, add (Base32 or hex secret) and delete, in the
// form the key's password state asks for, with this manager's selection and
// attempts. The records and exchanges themselves are the OTP building blocks'.
#include "DevManagerBase.h"
#include "SlotLeave.h"
#include "KyLog.h"
#include "OtpClock.h"
#include "Otp/OtpAccounts.h"
#include "Otp/OtpRecord.h"

namespace {

// Pause between list attempts in both forms; the write operations take theirs from the profile.
constexpr uint32_t kListPauseMs = 200;

// Only gathers the arguments. Callers must pass the result through OtpCheckAccountSpec before any
// exchange uses it.
OtpAccountSpec SpecOf(const char* name, const char* issuer, int type, int alg, int period, int digits, int touch)
{
    OtpAccountSpec spec;
    spec.name = name;
    spec.issuer = issuer;
    spec.type = type;
    spec.alg = alg;
    spec.period = period;
    spec.digits = digits;
    spec.needTouch = touch;
    return spec;
}

}  // namespace

uint32_t DevManagerBase::OTPReadAccount(void* hDev, BlkEnumAccInfoTag* pList, int* pnCount)
{
    if (!hDev || !pList) return Refused("OTPEnumAccount");
    // The form is settled once before the attempts, because it decides both how many there are and
    // whether they run with a session.
    const bool session = OtpSessionFormChosen(hDev);
    const OtpProfile profile = OtpProfileOf(hDev);
    if (!session && profile.traceListEnter) KY_LOG(KY_LOG_TRACE, "+++OTPReadAccount enter");
    const int attempts = session ? profile.listSessionAttempts : profile.listAttempts;
    return RepeatOtpAttempt(hDev, session, attempts, kListPauseMs,
                            [&](const OtpTransmit& transmit, const OtpSession* s) {
                                // The clock is read inside the attempt, so a repeat after the
                                // pause works with the current time and not that of the first try.
                                // In the plain form s is null.
                                return OtpReadAccounts(transmit, s, OtpClockNow(), profile.listForm, pList, pnCount);
                            });
}

uint32_t DevManagerBase::OTPAddAccount(void* hDev, const char* pszName, const char* pszIssuer, const char* pszSecret,
                                       int nType, int nAlg, int nPeriod, int nDigits, int nNeedTouch)
{
    const OtpAccountSpec spec = SpecOf(pszName, pszIssuer, nType, nAlg, nPeriod, nDigits, nNeedTouch);
    OtpBytes secret;
    // The checks run left to right, so the secret is decoded only for a non-null handle and an
    // accepted spec. All of this comes before the password state is looked at, so bad input starts
    // no exchange.
    if (!hDev || OtpCheckAccountSpec(spec) != 0 || OtpDecodeBase32Secret(pszSecret, &secret) != 0)
        return Refused("OTPAddAccount");
    const bool session = OtpSessionFormChosen(hDev);
    const OtpProfile profile = OtpProfileOf(hDev);
    const uint32_t r = RepeatOtpAttempt(hDev, session, profile.writeAttempts, profile.writePauseMs,
                                        [&](const OtpTransmit& transmit, const OtpSession* s) {
                                            return OtpAddAccount(transmit, s, spec, secret);
                                        });
    // The attempts read the secret by reference, so it can be wiped only after the last one has
    // returned. Holding the result in r lets the wipe run on success and failure alike.
    OtpWipe(secret);
    return r;
}

uint32_t DevManagerBase::OTPAddAccountExt(void* hDev, const char* pszName, const char* pszIssuer,
                                          const char* pszSecret, int bHex, int nType, int nAlg, int nPeriod,
                                          int nDigits, int nNeedTouch)
{
    const OtpAccountSpec spec = SpecOf(pszName, pszIssuer, nType, nAlg, nPeriod, nDigits, nNeedTouch);
    if (!hDev || OtpCheckAccountSpec(spec) != 0) return Refused("OTPAddAccount");
    // Base32 text is handed on unchanged to OTPAddAccount, which repeats the checks and may use
    // the session form. Decoding has to wait until after this branch, since the same pszSecret is
    // read as hex below.
    if (!bHex) return OTPAddAccount(hDev, pszName, pszIssuer, pszSecret, nType, nAlg, nPeriod, nDigits, nNeedTouch);
    OtpBytes secret;
    if (OtpDecodeHexSecret(pszSecret, &secret) != 0) return Refused("OTPAddAccount");
    // The hex form has no session form: the record always goes in the plain write.
    const OtpProfile profile = OtpProfileOf(hDev);
    // The fixed false skips the password-state question that the other account operations ask
    // first. The attempts and pause are the same as for a Base32 add.
    const uint32_t r = RepeatOtpAttempt(hDev, false, profile.writeAttempts, profile.writePauseMs,
                                        [&](const OtpTransmit& transmit, const OtpSession*) {
                                            return OtpAddAccount(transmit, nullptr, spec, secret);
                                        });
    OtpWipe(secret);
    return r;
}

uint32_t DevManagerBase::OTPDeleteAccount(void* hDev, const char* pszName, const char* pszIssuer)
{
    OtpBytes reference;
    // The reference is built only to prove that name and issuer can be encoded; the attempts below
    // take the two strings themselves. A refusal here comes before any exchange with the key.
    if (!hDev || OtpAppendAccountRef(pszName, pszIssuer, &reference) != 0) return Refused("OTPDeleteAccount");
    const bool session = OtpSessionFormChosen(hDev);
    const OtpProfile profile = OtpProfileOf(hDev);
    // Deletes share the write limits of adds. With the OtpProfile defaults that is 1 attempt
    // against 4 for a list, so a failed delete is not sent again unless the manager's profile
    // raises writeAttempts.
    return RepeatOtpAttempt(hDev, session, profile.writeAttempts, profile.writePauseMs,
                            [&](const OtpTransmit& transmit, const OtpSession* s) {
                                return OtpDeleteAccount(transmit, s, pszName, pszIssuer);
                            });
}
