// Manager of a key held to an external PC/SC reader (kind 4): CTAP2 over the
// NFC binding, vendor commands to the OTP applet.
#pragma once
#include "Carriage.h"
#include "DevManagerBase.h"
#include "Fingerprints.h"

class ReaderDevManager : public DevManagerBase {
public:
    explicit ReaderDevManager(ISODriver* driver);
    ~ReaderDevManager() override;

    KyDevKind FidoGetDevType() override;
    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override;
    uint32_t FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token, uint32_t* tokenLen) override;
    uint32_t FidoSetUv(void* hDev) override;
    uint32_t FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                         uint32_t* tokenLen) override;
    uint32_t FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoGetComplexPinStatus(void* hDev, uint8_t* status) override;
    uint32_t FidoGetMinPinLen(void* hDev, int* len) override;
    uint32_t FidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                          uint32_t tokenLen) override;
    uint32_t FidoFpGetEnrollState(void* hDev, uint8_t* state) override;
    uint32_t FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra) override;
    uint32_t FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token,
                          uint32_t tokenLen) override;
    uint32_t FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c) override;
    uint32_t FidoFpCancel(void* hDev, int mode) override;
    uint32_t FidoFpEnrollWithNoToken(void* hDev) override;
    // The expiry setting is not read through an external reader.
    uint32_t OTPCheckExpire(void* hDev, int* state) override;

    // The keyboard and interface settings and the fingerprint-verification
    // setting are not offered over an external reader.
    uint32_t FidoSetting(void* hDev, uint32_t flags) override;
    uint32_t FidoEnableAutoEnter(void* hDev, int enable) override;
    uint32_t FidoSetNumeric(void* hDev, int value) override;
    uint32_t FidoConfig(void* hDev, int item04, int autoEnter, int numeric) override;
    uint32_t OTPSetFpVerifyState(void* hDev, const uint8_t* token, uint32_t tokenLen, int state) override;

private:
    Carriage CarriageOf(void* hDev) const override;
    OtpProfile OtpProfileOf(void* hDev) const override;
    // Selects the FIDO applet (outcome ignored) and gives the carriage.
    Carriage Prepare(void* hDev) const;
    Carriage PreparedCarriage(void* hDev) const override { return Prepare(hDev); }
    // One attempt of the device-information sequence.
    uint32_t DevInfoAttempt(const Carriage& carriage, BlkDevInfoTag* info);

    uint32_t m_u4Fido21 = 0;
    // The running enrolment's remaining samples (and, where the manager has
    // one, its cancel flag), shared with the thread that watches it.
    FpProgress m_fp;
};
