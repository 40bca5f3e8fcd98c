// Manager of the key's FIDO HID interface (kind 2): CTAPHID frames, vendor
// APDUs in the vendor frame.
#pragma once
#include "Carriage.h"
#include "DevManagerBase.h"
#include "Fingerprints.h"

class FidoDevManager : public DevManagerBase {
public:
    explicit FidoDevManager(ISODriver* driver);
    ~FidoDevManager() override;

    KyDevKind FidoGetDevType() override;
    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override;
    uint32_t FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token, uint32_t* tokenLen) override;
    uint32_t FidoSetUv(void* hDev) override;
    uint32_t FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                         uint32_t* tokenLen) override;
    uint32_t FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen) override;
    uint32_t FidoSetComplexPin(void* hDev, int bEnable) override;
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
    uint32_t FidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen) override;

private:
    Carriage CarriageOf(void* hDev) const override;
    OtpProfile OtpProfileOf(void* hDev) const override;

    uint32_t m_u4Fido21 = 0;
    // The running enrolment's remaining samples (and, where the manager has
    // one, its cancel flag), shared with the thread that watches it.
    FpProgress m_fp;
};
