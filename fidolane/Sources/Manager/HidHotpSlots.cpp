// The keyboard HOTP seed and the keyboard and interface settings on every
// manager that offers them. The seed travels in the session form when the key
// reports an OTP password, in the plain form otherwise.
#include <string.h>

#include "DevManagerBase.h"
#include "SlotLeave.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "Otp/OtpKeyboard.h"
#include "fidolane_abi.h"

namespace {

constexpr int kLeaveUnwritten = -1;

uint8_t AutoEnterValue(int enable) { return enable == 0 ? 0x01 : 0x00; }

} // namespace

uint32_t DevManagerBase::FidoGenSeed(void* hDev, char* text, uint32_t* length, bool hex)
{
    if (!hDev || !text || !length) return KY_FIDO_ERR_PARAM;
    // Checked before a seed is drawn, so a short buffer costs the key nothing.
    if (*length < OtpSeedTextSize(hex)) return KY_FIDO_ERR_BUFFER_TOO_SMALL;
    uint8_t seed[kOtpSeedBytes];
    uint32_t r;
    if (profile_.hostChallenge) {
        r = KyGenRandom(seed, sizeof seed);
    } else {
        SelectOtpIfNeeded(hDev);
        r = OtpGetChallenge(OtpTransmitOf(hDev), kOtpSeedBytes, seed, true);
    }
    if (r == 0) OtpSeedText(seed, hex, text, length);
    KySecureZero(seed, sizeof seed);
    if (r != 0) KY_LOG_RESULT(r);
    return r;
}

uint32_t DevManagerBase::FidoFlashSeed(void* hDev, const uint8_t* seed, uint32_t length, uint32_t flags)
{
    // A longer seed would not fit the one-byte Lc of the write.
    if (!hDev || (!seed && length) || length > kOtpMaxSeedBytes) return KY_FIDO_ERR_PARAM;
    const uint8_t len = uint8_t(length);
    const bool session = OtpSessionFormChosen(hDev);
    OtpBytes payload = OtpSeedPayload(seed, len, flags);
    uint32_t r = RunOtpAttempt(hDev, session, [&payload](const OtpTransmit& t, const OtpSession* s) {
        return s ? OTPWriteSeedSession(t, *s, payload) : OTPWriteSeedPlain(t, payload);
    });
    OtpWipe(payload);
    if (r != 0) KY_LOG_RESULT(r);
    return r;
}

uint32_t DevManagerBase::FidoSetting(void* hDev, uint32_t flags)
{
    if (!Serves(kSlotFidoSetting)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!hDev) return KY_FIDO_ERR_PARAM;
    SelectOtpIfNeeded(hDev);
    return Leave("KyFidoSetting", OTPWriteSetting(OtpTransmitOf(hDev), OtpSetting::Interfaces, uint8_t(flags)));
}

// The keyboard settings select nothing: on the key's own card interface the
// driver selects the OTP applet and resends when another applet answers.
uint32_t DevManagerBase::FidoEnableAutoEnter(void* hDev, int enable)
{
    if (!Serves(kSlotEnableAutoEnter)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!hDev) return KY_FIDO_ERR_PARAM;
    const uint8_t value = AutoEnterValue(uint8_t(enable));
    return Leave("FidoEnableAutoEnter", OTPWriteSetting(OtpTransmitOf(hDev), OtpSetting::AutoEnter, value));
}

uint32_t DevManagerBase::FidoSetNumeric(void* hDev, int value)
{
    if (!Serves(kSlotSetNumeric)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!hDev) return KY_FIDO_ERR_PARAM;
    return Leave("KyFidoSetNumeric", OTPWriteSetting(OtpTransmitOf(hDev), OtpSetting::Numeric, uint8_t(value)));
}

// Items in a fixed order; the first refusal stops the rest.
uint32_t DevManagerBase::FidoConfig(void* hDev, int item04, int autoEnter, int numeric)
{
    if (!Serves(kSlotConfig)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!hDev) return KY_FIDO_ERR_PARAM;
    const OtpTransmit transmit = OtpTransmitOf(hDev);
    uint32_t r = 0;
    if (item04 != kLeaveUnwritten) r = OTPWriteSetting(transmit, OtpSetting::Item04, uint8_t(item04));
    if (r == 0 && autoEnter != kLeaveUnwritten)
        r = OTPWriteSetting(transmit, OtpSetting::AutoEnter, AutoEnterValue(autoEnter));
    if (r == 0 && numeric != kLeaveUnwritten) r = OTPWriteSetting(transmit, OtpSetting::Numeric, uint8_t(numeric));
    if ((r & 0xFFFF0000u) == KY_FIDO_ERR_SW) KY_LOG(KY_LOG_REFUSAL, "COS return fail!");
    return Leave("KyFidoConfig", r);
}
