#include "FidoDevManager.h"

#include "KyCommon.h"

FidoDevManager::FidoDevManager(ISODriver* driver) : DevManagerBase(driver) {}

FidoDevManager::~FidoDevManager()
{
    KySecureZero(m_u1OtpHmacKey, sizeof m_u1OtpHmacKey);
    KySecureZero(m_u1OtpAesKey, sizeof m_u1OtpAesKey);
}

KyDevKind FidoDevManager::FidoGetDevType() { return KY_DEVKIND_FIDO_HID; }

// Applets cannot be switched over the FIDO interface.
uint32_t FidoDevManager::EnableAppletSet(void*, uint8_t* flag)
{
    if (!flag) return KY_FIDO_ERR_PARAM;
    *flag = 0;
    return KY_FIDO_OK;
}
