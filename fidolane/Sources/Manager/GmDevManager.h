// Manager of the key's vendor HID interface (kind 1) and of its own
// smart-card interface (kind 3): plain APDUs, CTAP2 inside the vendor tunnel.
#pragma once
#include "DevManagerBase.h"

class GmDevManager : public DevManagerBase {
public:
    GmDevManager(ISODriver* driver, uint32_t kind);
    ~GmDevManager() override;

    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override;

private:
    OtpProfile OtpProfileOf(void* hDev) const override;
    bool OwnCard() const { return m_u4DevKind == KY_DEVKIND_KEY_CCID; }

    uint32_t m_u4DevKind;
};
