/*
 * Carries out the operations the managers share by building a carriage from the driver, the handle
 * and the profile row, then passing it to the function that does the work. The handle is the
 * driver's DeviceRecord as a void pointer. Most FIDO operations go through Prepare, which first
 * selects the applet the row names, while the applet-switch operations use the bare carriage.
 * Every operation tests m_pDriver before using it, because the constructor accepts a null driver.
 * The OTP session belongs to the manager and outlasts a single call.
 */
#include "DevManagerBase.h"

#include "Applets.h"
#include "Credentials.h"
#include "FidoPin.h"

#include "KyCommon.h"

// profile_ is a reference to the row, not a copy, so the row must outlive the manager.
DevManagerBase::DevManagerBase(ISODriver* driver, KyDevKind kind)
    : profile_(ManagerProfileOf(kind)), m_pDriver(driver)
{
    KyCommonInit();  // held for the life of the process, like the device list
}

uint32_t DevManagerBase::Connect(const char* name, void** phDev, KyDevKind kind)
{
    if (!m_pDriver || !phDev) return KY_FIDO_ERR_PARAM;
    DeviceRecord* record = nullptr;
    uint32_t err = m_pDriver->Connect(name, &record, kind);
    // The caller's handle is written only on success; after a failed connect it holds whatever it
    // held before.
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
    if (!m_pDriver) return;
    // OtpProfileOf is virtual, so the manager's own row decides here. The null test comes first
    // because the profile may ask for a selection, which goes through the driver.
    const OtpProfile profile = OtpProfileOf(hDev);
    if (profile.selectApplet) SelectOtpApplet(CarriageOf(hDev), profile.selectRetry);
}

Carriage DevManagerBase::Prepare(void* hDev) const
{
    Carriage carriage = CarriageOf(hDev);
    // The false asks for no second try of a refused selection. A row that names neither applet
    // sends nothing. Prepare does not test m_pDriver itself, so callers do so before calling it.
    if (profile_.selection == FidoSelection::OtpApplet) SelectOtpApplet(carriage, false);
    if (profile_.selection == FidoSelection::FidoApplet) SelectFidoApplet(carriage);
    return carriage;
}

// A reader may hold another applet, so a fingerprint operation selects the
// FIDO applet too, and does not go on without it.
uint32_t DevManagerBase::PrepareFinger(void* hDev, Carriage* carriage) const
{
    // Unlike Prepare, this makes the driver test itself and reports it through the result. The
    // carriage is filled in before the selection, so a caller has to check the result and not the
    // carriage.
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    *carriage = CarriageOf(hDev);
    if (profile_.selection == FidoSelection::FidoApplet) {
        uint32_t err = SelectFidoApplet(*carriage);
        return err ? FAIL_RESULT(err) : KY_FIDO_OK;
    }
    // A refused OTP selection is ignored even here; only the FIDO applet is a condition for going
    // on.
    if (profile_.selection == FidoSelection::OtpApplet) SelectOtpApplet(*carriage, false);
    return KY_FIDO_OK;
}

uint32_t DevManagerBase::EnsureOtpSession(void* hDev)
{
    if (!m_pDriver || !hDev) return KY_FIDO_ERR_PARAM;
    // Starts at 0 so that a driver which writes nothing counts as no reset. A failed query is
    // treated the same way and keeps the session. The CTAP HID carriage skips the question
    // altogether.
    uint8_t reset = 0;
    uint32_t len = 1;
    if (CarriageOf(hDev).Kind() != CarriageKind::CtapHid &&
        m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoCardReset, &reset, &len) == KY_FIDO_OK && reset) {
        // Must come before Ensure, which may keep an existing session: after a card reset, keys
        // from before it would otherwise still be used.
        m_otpSession.Drop();
        KY_LOG(KY_LOG_FAILED, "card reset detected, OTP session keys cleared");
    }
    return m_otpSession.Ensure(OtpTransmitOf(hDev), ConfiguredOtpTrustAnchor());
}

// FIDO operations whose steps are the same on every manager; only the
// carriage and the selection before them differ.
uint32_t DevManagerBase::FidoReset(void* hDev)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    // The same pattern serves the operations below: the driver is tested, Prepare makes the
    // selection, and the shared function's result is returned unchanged. Arguments such as the PIN
    // are passed on unexamined.
    return FidoResetKey(Prepare(hDev));
}

uint32_t DevManagerBase::FidoSetPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetPinOn(Prepare(hDev), pin, len);
}

uint32_t DevManagerBase::FidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                       uint32_t newLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoChangePinOn(Prepare(hDev), oldPin, oldLen, newPin, newLen);
}

uint32_t DevManagerBase::FidoSetMixMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetComplexMinPinLength(Prepare(hDev), len, token, tokenLen);
}

uint32_t DevManagerBase::FidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len, BlkEnumCredentialsTag* list)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return EnumerateCredentials(Prepare(hDev), pin, len, list);
}

// The removal goes without a selection on every manager.
uint32_t DevManagerBase::FidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len, const uint8_t* credId,
                                              uint32_t credIdLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return RemoveCredential(CarriageOf(hDev), pin, len, credId, credIdLen);
}

// The PIV and OpenPGP applets: one implementation over this manager's
// carriage; what else differs by device kind is in the rules of Applets.cpp.
uint32_t DevManagerBase::FidoResetPivPGP(void* hDev)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    // Runs on the bare carriage, so no FIDO or OTP applet is selected beforehand.
    return ResetApplets(CarriageOf(hDev));
}

uint32_t DevManagerBase::GetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    // The device kind goes along because the switch rules differ by kind. Writing and probing
    // below pass it too, so all three follow the rules of the same kind.
    return ReadAppletSwitches(CarriageOf(hDev), FidoGetDevType(), piv, pgp);
}

uint32_t DevManagerBase::SetAppletState(void* hDev, uint8_t piv, uint8_t pgp)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return WriteAppletSwitches(CarriageOf(hDev), FidoGetDevType(), piv, pgp);
}

uint32_t DevManagerBase::EnableAppletSet(void* hDev, uint8_t* flag)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return ProbeAppletSwitches(CarriageOf(hDev), FidoGetDevType(), flag);
}
