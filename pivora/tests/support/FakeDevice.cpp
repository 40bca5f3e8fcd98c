// An in-process device for token tests.
#include "FakeDevice.h"

#include <PCSC/pcsclite.h>

#include "KyCommon.h"

namespace pivtest {

FakeDevice::FakeDevice(const std::string& name)
{
    KyStrCopy(m_info.name, sizeof m_info.name, name.c_str());
    m_info.atrLen = 2;
    m_info.atr[0] = 0x3B;
}

KyResult FakeDevice::Lock(uint32_t, bool* pbLocked)
{
    *pbLocked = false;
    if (gone) return KyResult(SCARD_E_NO_SMARTCARD);
    ++depth_;
    *pbLocked = true;
    return 0;
}

// Gives a level back only when the caller's flag says Lock took one, then clears the flag, so a
// second Unlock with the same flag leaves the depth unchanged.
KyResult FakeDevice::Unlock(bool* pbLocked)
{
    if (*pbLocked) --depth_;
    *pbLocked = false;
    return 0;
}

}  // namespace pivtest
