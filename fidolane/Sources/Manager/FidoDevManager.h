// Manager of the key's FIDO HID interface (kind 2): CTAPHID frames, vendor
// APDUs in the vendor frame.
#pragma once
#include "DevManagerBase.h"

class FidoDevManager : public DevManagerBase {
public:
    explicit FidoDevManager(ISODriver* driver);
    ~FidoDevManager() override;

    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override;

private:
    OtpProfile OtpProfileOf(void* hDev) const override;
};
