/*
 * Keeps the interface kind so that OTP work selects the applet first only on the key's own card
 * interface.
 */
#include "GmDevManager.h"

GmDevManager::GmDevManager(ISODriver* driver, uint32_t kind)
    : DevManagerBase(driver, static_cast<KyDevKind>(kind)), m_u4DevKind(kind)
{
}

GmDevManager::~GmDevManager() = default;

OtpProfile GmDevManager::OtpProfileOf(void*) const
{
    OtpProfile p;
    p.selectApplet = OwnCard();
    return p;
}
