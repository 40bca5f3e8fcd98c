// What the three managers share: the driver they carry exchanges through, the
// slots that only forward to it (connect, disconnect, presence), and every
// operation written once over the carriage and rules of the manager's
// profile row. The row says which optional slots the kind serves; the others
// answer "not supported".
#pragma once
#include <functional>

#include "Carriage.h"
#include "Driver/ISODriver.h"
#include "Fingerprints.h"
#include "IDevManager.h"
#include "ManagerProfile.h"
#include "OtpAccess.h"

class DevManagerBase : public IDevManager {
public:
    DevManagerBase(ISODriver* driver, KyDevKind kind);

    KyDevKind FidoGetDevType() override { return profile_.kind; }
    // Each manager reads the device information its own way.
    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override = 0;

    uint32_t Connect(const char* name, void** phDev, KyDevKind kind) override;
    uint32_t Disconnect(void* hDev) override;
    uint32_t CheckState(void* hDev, uint32_t* state) override;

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
    Carriage CarriageOf(void* hDev) const { return Carriage(m_pDriver, hDev, profile_.carriage); }
    // The carriage once the selection a FIDO command needs is made; its
    // outcome is not looked at.
    Carriage Prepare(void* hDev) const;
    // The same for a fingerprint operation, which ends when the FIDO applet
    // cannot be selected.
    uint32_t PrepareFinger(void* hDev, Carriage* carriage) const;
    bool Serves(ManagerSlot slot) const { return (profile_.slots >> slot) & 1; }
    // The key speaks CTAP 2.1 (known once the device information was read).
    bool Fido21() const { return m_u4Fido21 == 1; }

    // OTP applet access shared by the OTP operations. The profile is this
    // manager's row of differences; the default suits no manager.
    virtual OtpProfile OtpProfileOf(void* hDev) const;
    OtpTransmit OtpTransmitOf(void* hDev) const { return OtpTransmitOver(CarriageOf(hDev)); }
    // Selects the OTP applet when the profile asks for it (sending a refused
    // selection once more where it says so); the outcome is not examined.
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

    const ManagerProfile& profile_;
    ISODriver* m_pDriver;
    uint32_t m_u4Fido21 = 0;  // copied from the key's settings by FidoGetDevInfo
    // The running enrolment's remaining samples and the cancel flag, shared
    // with the thread that watches or cancels it.
    FpProgress m_fp;
    OtpSession m_otpSession;  // the session keys, zeroed when dropped
};
