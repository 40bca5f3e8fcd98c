#include "ReaderDevManager.h"

ReaderDevManager::ReaderDevManager(ISODriver* driver) : DevManagerBase(driver, KY_DEVKIND_READER) {}

ReaderDevManager::~ReaderDevManager() = default;

// A T=0 reader cannot carry the extended length form. The card may hold the
// FIDO applet, so the OTP selection is sent once more when refused.
OtpProfile ReaderDevManager::OtpProfileOf(void* hDev) const
{
    OtpProfile p;
    p.selectApplet = true;
    p.selectRetry = true;
    const bool t0 = m_pDriver->GetProtocol(static_cast<DeviceRecord*>(hDev)) == 1;
    p.listForm.extendedCalculateAll = !t0;
    p.listForm.extendedContinuation = !t0;
    p.writeAttempts = 4;
    p.fingerStateFromKey = false;
    p.pinInfoRepeats = 5;  // the transport's own reselect bound
    return p;
}
