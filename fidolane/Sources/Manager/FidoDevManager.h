// Manager of the key's FIDO HID interface (kind 2): CTAPHID frames, vendor
// APDUs in the vendor frame.
#pragma once
#include "DevManagerBase.h"

class FidoDevManager : public DevManagerBase {
public:
    explicit FidoDevManager(ISODriver* driver);
    ~FidoDevManager() override;

    KyDevKind FidoGetDevType() override;
    uint32_t EnableAppletSet(void* hDev, uint8_t* flag) override;

private:
    uint32_t m_u4Fido21 = 0;
    uint8_t m_u1remainings = 0;
    uint8_t m_u1FpCancel = 0;
    uint8_t m_u1OtpHmacKey[32] = {};
    uint8_t m_u1OtpAesKey[32] = {};
};
