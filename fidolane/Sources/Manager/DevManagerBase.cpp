#include "DevManagerBase.h"

#include "Applets.h"
#include "Credentials.h"
#include "FidoPin.h"

#include "KyCommon.h"

DevManagerBase::DevManagerBase(ISODriver* driver) : m_pDriver(driver)
{
    KyCommonInit();  // held for the life of the process, like the device list
}

uint32_t DevManagerBase::Connect(const char* name, void** phDev, KyDevKind kind)
{
    if (!m_pDriver || !phDev) return KY_FIDO_ERR_PARAM;
    DeviceRecord* record = nullptr;
    uint32_t err = m_pDriver->Connect(name, &record, kind);
    if (!err) *phDev = record;
    return err;
}

uint32_t DevManagerBase::Disconnect(void* hDev)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return m_pDriver->Disconnect(static_cast<DeviceRecord*>(hDev));
}

uint32_t DevManagerBase::CheckState(void* hDev, uint32_t* state)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return m_pDriver->CheckState(static_cast<DeviceRecord*>(hDev), state);
}

OtpProfile DevManagerBase::OtpProfileOf(void*) const { return OtpProfile(); }

void DevManagerBase::SelectOtpIfNeeded(void* hDev) const
{
    if (m_pDriver && OtpProfileOf(hDev).selectApplet) SelectOtpApplet(CarriageOf(hDev), false);
}

uint32_t DevManagerBase::EnsureOtpSession(void* hDev)
{
    if (!m_pDriver || !hDev) return KY_FIDO_ERR_PARAM;
    uint8_t reset = 0;
    uint32_t len = 1;
    if (CarriageOf(hDev).Kind() != CarriageKind::CtapHid &&
        m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoCardReset, &reset, &len) == KY_FIDO_OK && reset) {
        m_otpSession.Drop();
        KY_LOG(KY_LOG_FAILED, "card reset detected, OTP session keys cleared");
    }
    return m_otpSession.Ensure(OtpTransmitOf(hDev), ConfiguredOtpTrustAnchor());
}

// Operations this manager does not offer answer "not supported" without
// touching the device.
uint32_t DevManagerBase::FidoGetDevInfo(void*, BlkDevInfoTag*) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoVerifyPin(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpEnroll(void*, uint8_t, const char*, const uint8_t*, uint32_t)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpGetEnrollState(void*, uint8_t*) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoFpVerify(void*, uint8_t*, uint32_t*, uint32_t*)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpDelete(void*, uint8_t, const uint8_t*, uint32_t)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpRename(void*, uint8_t, const char*, const uint8_t*, uint32_t)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpEnum(void*, BlkFpEnumInfoTag*, const uint8_t*, uint32_t)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpGetInfo(void*, uint32_t*, uint32_t*, int*)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoFpCancel(void*, int) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoFpEnrollWithNoToken(void*) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoSetUv(void*) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoSetUvState(void*, const uint8_t*, uint32_t) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoVerifyPinWithPermission(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoVerifyFpWithPermission(void*, uint8_t*, uint32_t*)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoSetMinPinLen(void*, int, const uint8_t*, uint32_t)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}
uint32_t DevManagerBase::FidoSetComplexPin(void*, int) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoGetComplexPinStatus(void*, uint8_t*) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t DevManagerBase::FidoGetMinPinLen(void*, int*) { return KY_FIDO_ERR_NOT_SUPPORTED; }

// FIDO operations whose steps are the same on every manager; only the
// carriage and the selection before them differ.
uint32_t DevManagerBase::FidoReset(void* hDev)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoResetKey(PreparedCarriage(hDev));
}

uint32_t DevManagerBase::FidoSetPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetPinOn(PreparedCarriage(hDev), pin, len);
}

uint32_t DevManagerBase::FidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                       uint32_t newLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoChangePinOn(PreparedCarriage(hDev), oldPin, oldLen, newPin, newLen);
}

uint32_t DevManagerBase::FidoSetMixMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetComplexMinPinLength(PreparedCarriage(hDev), len, token, tokenLen);
}

uint32_t DevManagerBase::FidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len, BlkEnumCredentialsTag* list)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return EnumerateCredentials(PreparedCarriage(hDev), pin, len, list);
}

// The removal goes without a selection on every manager.
uint32_t DevManagerBase::FidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len, const uint8_t* credId,
                                              uint32_t credIdLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return RemoveCredential(CarriageOf(hDev), pin, len, credId, credIdLen);
}

// The PIV and OpenPGP applets: one implementation, what differs by device
// kind is in the rules of Applets.cpp.
uint32_t DevManagerBase::FidoResetPivPGP(void* hDev)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return ResetApplets(m_pDriver, hDev, FidoGetDevType());
}

uint32_t DevManagerBase::GetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return ReadAppletSwitches(m_pDriver, hDev, FidoGetDevType(), piv, pgp);
}

uint32_t DevManagerBase::SetAppletState(void* hDev, uint8_t piv, uint8_t pgp)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return WriteAppletSwitches(m_pDriver, hDev, FidoGetDevType(), piv, pgp);
}

uint32_t DevManagerBase::EnableAppletSet(void* hDev, uint8_t* flag)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return ProbeAppletSwitches(m_pDriver, hDev, FidoGetDevType(), flag);
}
