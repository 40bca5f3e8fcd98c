#include "ReaderDevManager.h"

#include "KyCommon.h"

ReaderDevManager::ReaderDevManager(ISODriver* driver) : DevManagerBase(driver) {}

ReaderDevManager::~ReaderDevManager()
{
    KySecureZero(m_u1OtpHmacKey, sizeof m_u1OtpHmacKey);
    KySecureZero(m_u1OtpAesKey, sizeof m_u1OtpAesKey);
}

KyDevKind ReaderDevManager::FidoGetDevType() { return KY_DEVKIND_READER; }
