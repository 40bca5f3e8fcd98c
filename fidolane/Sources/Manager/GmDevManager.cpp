#include "GmDevManager.h"

#include "KyCommon.h"

GmDevManager::GmDevManager(ISODriver* driver, uint32_t kind) : DevManagerBase(driver), m_u4DevKind(kind) {}

GmDevManager::~GmDevManager()
{
    KySecureZero(m_u1OtpHmacKey, sizeof m_u1OtpHmacKey);
    KySecureZero(m_u1OtpAesKey, sizeof m_u1OtpAesKey);
}

KyDevKind GmDevManager::FidoGetDevType() { return static_cast<KyDevKind>(m_u4DevKind); }
