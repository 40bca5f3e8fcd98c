// Manager of the key's vendor HID interface (kind 1) and of its own
// smart-card interface (kind 3): plain APDUs, CTAP2 inside the vendor tunnel.
#pragma once
#include "DevManagerBase.h"

class GmDevManager : public DevManagerBase {
public:
    GmDevManager(ISODriver* driver, uint32_t kind);
    ~GmDevManager() override;

    KyDevKind FidoGetDevType() override;

private:
    uint32_t m_u4DevKind;
    uint32_t m_u4Fido21 = 0;
    uint8_t m_u1remainings = 0;
    uint8_t m_u1OtpHmacKey[32] = {};
    uint8_t m_u1OtpAesKey[32] = {};
};
