// Manager of a key held to an external PC/SC reader (kind 4): CTAP2 over the
// NFC binding, vendor commands to the OTP applet.
#pragma once
#include "DevManagerBase.h"

class ReaderDevManager : public DevManagerBase {
public:
    explicit ReaderDevManager(ISODriver* driver);
    ~ReaderDevManager() override;

    uint32_t FidoGetDevInfo(void* hDev, BlkDevInfoTag* info) override;

private:
    OtpProfile OtpProfileOf(void* hDev) const override;
    // One attempt of the device-information sequence.
    uint32_t DevInfoAttempt(const Carriage& carriage, BlkDevInfoTag* info);
};
