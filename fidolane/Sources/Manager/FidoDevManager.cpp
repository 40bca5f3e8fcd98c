/*
 * Binds the shared manager base to the FIDO HID device kind and supplies the OTP listing profile
 * for it.
 */
#include "FidoDevManager.h"

FidoDevManager::FidoDevManager(ISODriver* driver) : DevManagerBase(driver, KY_DEVKIND_FIDO_HID) {}

FidoDevManager::~FidoDevManager() = default;

OtpProfile FidoDevManager::OtpProfileOf(void*) const
{
    OtpProfile p;
    p.listForm.extendedCalculateAll = false;
    p.listSessionAttempts = 1;
    p.traceListEnter = true;
    return p;
}
