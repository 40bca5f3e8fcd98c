// What the three managers share: the driver they carry exchanges through, the
// slots that only forward to it (connect, disconnect, presence), and an answer
// of "not supported" for every operation a manager does not offer.
#pragma once
#include <functional>

#include "Carriage.h"
#include "Driver/ISODriver.h"
#include "IDevManager.h"
#include "OtpAccess.h"

class DevManagerBase : public IDevManager {
public:
    explicit DevManagerBase(ISODriver* driver);

    uint32_t Connect(const char* name, void** phDev, KyDevKind kind) override;
    uint32_t Disconnect(void* hDev) override;
    uint32_t CheckState(void* hDev, uint32_t* state) override;

    uint32_t FidoGetDevInfo(void*, BlkDevInfoTag*) override;
    uint32_t FidoReset(void*) override;
    uint32_t FidoSetPin(void*, const uint8_t*, uint32_t) override;
    uint32_t FidoChangePin(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override;
    uint32_t FidoGenSeed(void*, char*, uint32_t*, bool) override;
    uint32_t FidoFlashSeed(void*, const uint8_t*, uint32_t, uint32_t) override;
    uint32_t FidoVerifyPin(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override;
    uint32_t FidoFpEnroll(void*, uint8_t, const char*, const uint8_t*, uint32_t) override;
    uint32_t FidoFpGetEnrollState(void*, uint8_t*) override;
    uint32_t FidoFpVerify(void*, uint8_t*, uint32_t*, uint32_t*) override;
    uint32_t FidoFpDelete(void*, uint8_t, const uint8_t*, uint32_t) override;
    uint32_t FidoFpRename(void*, uint8_t, const char*, const uint8_t*, uint32_t) override;
    uint32_t FidoFpEnum(void*, BlkFpEnumInfoTag*, const uint8_t*, uint32_t) override;
    uint32_t FidoFpGetInfo(void*, uint32_t*, uint32_t*, int*) override;
    uint32_t FidoFpCancel(void*, int) override;
    uint32_t FidoFpEnrollWithNoToken(void*) override;
    uint32_t FidoSetting(void*, uint32_t) override;
    uint32_t FidoEnableAutoEnter(void*, int) override;
    uint32_t FidoSetNumeric(void*, int) override;
    uint32_t FidoSetUv(void*) override;
    uint32_t OTPReadAccount(void*, BlkEnumAccInfoTag*, int*) override;
    uint32_t OTPAddAccount(void*, const char*, const char*, const char*, int, int, int, int, int) override;
    uint32_t OTPDeleteAccount(void*, const char*, const char*) override;
    uint32_t OTPRefreshToken(void*, const char*, const char*, int, char*) override;
    uint32_t OTPRefreshHOTPToken(void*, const char*, const char*, char*) override;
    uint32_t OTPReset(void*) override;
    uint32_t OTPAddAccountExt(void*, const char*, const char*, const char*, int, int, int, int, int, int) override;
    uint32_t OTPSetFpVerifyState(void*, const uint8_t*, uint32_t, int) override;
    uint32_t FidoSetUvState(void*, const uint8_t*, uint32_t) override;
    uint32_t FidoVerifyPinWithPermission(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override;
    uint32_t FidoVerifyFpWithPermission(void*, uint8_t*, uint32_t*) override;
    uint32_t OTPCheckExpire(void*, int*) override;
    uint32_t FidoSetMinPinLen(void*, int, const uint8_t*, uint32_t) override;
    uint32_t FidoSetMixMinPinLen(void*, int, const uint8_t*, uint32_t) override;
    uint32_t FidoSetComplexPin(void*, int) override;
    uint32_t FidoGetComplexPinStatus(void*, uint8_t*) override;
    uint32_t FidoGetMinPinLen(void*, int*) override;
    uint32_t FidoEnumCredential(void*, const uint8_t*, uint32_t, BlkEnumCredentialsTag*) override;
    uint32_t FidoRemoveCredential(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override;
    uint32_t FidoGetTOTPInfo(void*, uint32_t*, uint32_t*) override;
    uint32_t FidoResetPivPGP(void*) override;
    uint32_t FidoConfig(void*, int, int, int) override;
    uint32_t OTPSetPin(void*, const uint8_t*, uint32_t) override;
    uint32_t OTPChangePin(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override;
    uint32_t OTPVerifyPin(void*, const uint8_t*, uint32_t) override;
    uint32_t OTPDeletePin(void*, const uint8_t*, uint32_t) override;
    uint32_t OTPLock(void*) override;
    uint32_t OTPGetFpState(void*, uint8_t*, uint32_t*) override;
    uint32_t OTPGetFpAuthState(void*, uint8_t*) override;
    uint32_t OTPSetFpAuthState(void*, uint8_t, const uint8_t*, uint32_t) override;
    uint32_t OTPFpVerify(void*) override;
    uint32_t OTPGetPinInfo(void*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) override;
    uint32_t GetAppletState(void*, uint8_t*, uint8_t*) override;
    uint32_t SetAppletState(void*, uint8_t, uint8_t) override;
    uint32_t EnableAppletSet(void*, uint8_t*) override;

protected:
    // The carriage of this manager's exchanges.
    virtual Carriage CarriageOf(void* hDev) const = 0;
    // The carriage once this manager has made its selection for a FIDO command.
    virtual Carriage PreparedCarriage(void* hDev) const { return CarriageOf(hDev); }

    // OTP applet access shared by the OTP operations. The profile is this
    // manager's row of differences; the default suits no manager.
    virtual OtpProfile OtpProfileOf(void* hDev) const;
    OtpTransmit OtpTransmitOf(void* hDev) const { return OtpTransmitOver(CarriageOf(hDev)); }
    // Selects the OTP applet when the profile asks for it; the outcome is not examined.
    void SelectOtpIfNeeded(void* hDev) const;
    // Keeps or makes the OTP session. A card that was reset on a smart-card
    // interface (the key's own or an external reader) loses the session first.
    uint32_t EnsureOtpSession(void* hDev);

    // OTP account operations. The session form is chosen when the key reports
    // an OTP password (any failure of that query chooses the plain form).
    bool OtpSessionFormChosen(void* hDev);
    // One step of an account operation: the transmit and, in the session
    // form, the session to seal and unseal with.
    using OtpFormStep = std::function<uint32_t(const OtpTransmit&, const OtpSession*)>;
    // One attempt: selection as the profile asks, the session when chosen, the step.
    uint32_t RunOtpAttempt(void* hDev, bool session, const OtpFormStep& step);
    // Up to attempts attempts with pauseMs between them; result 1 (a device
    // key of the wrong length) is final.
    uint32_t RepeatOtpAttempt(void* hDev, bool session, int attempts, uint32_t pauseMs, const OtpFormStep& step);

    ISODriver* m_pDriver;
    OtpSession m_otpSession;  // the session keys, zeroed when dropped
};
