// Manager of a key held to an external PC/SC reader (kind 4): CTAP2 over the
// NFC binding, vendor commands to the OTP applet.
#pragma once
#include "DevManagerBase.h"

class ReaderDevManager : public DevManagerBase {
public:
    explicit ReaderDevManager(ISODriver* driver);
    ~ReaderDevManager() override;

    KyDevKind FidoGetDevType() override;

private:
    uint32_t m_u4Fido21 = 0;
    uint8_t m_u1remainings = 0;
    uint8_t m_u1FpCancel = 0;
    uint8_t m_u1OtpHmacKey[32] = {};
    uint8_t m_u1OtpAesKey[32] = {};
};
