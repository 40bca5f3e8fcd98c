// The FIDO PIN-token and authenticator-setting slots on every manager: the
// steps are FidoPin's, the carriage, the selection and the served slots come
// from the manager's profile row.
#include "DevManagerBase.h"
#include "FidoPin.h"

uint32_t DevManagerBase::FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                       uint32_t* tokenLen)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    uint8_t permissions = 0;
    if (profile_.pinTokenByFidoType) {
        // A 2.1 key hands the credential-management token, an older one getPinToken's.
        uint8_t fidoType = 0;
        uint32_t n = 1;
        m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoFidoType, &fidoType, &n);
        if (fidoType == 1) permissions = kPermCredMgmt;
    }
    return FidoPinToken(Prepare(hDev), pin, len, permissions, true, token, tokenLen);
}

uint32_t DevManagerBase::FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                     uint32_t* tokenLen)
{
    if (!m_pDriver || (!profile_.configTokenMayBeNull && (!token || !tokenLen))) return KY_FIDO_ERR_PARAM;
    return FidoPinToken(Prepare(hDev), pin, len, kPermAuthnrCfg, profile_.configTokenMapped, token, tokenLen);
}

uint32_t DevManagerBase::FidoSetUv(void* hDev)
{
    if (!Serves(kSlotSetUv)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoToggleAlwaysUv(Prepare(hDev), nullptr, 0);
}

uint32_t DevManagerBase::FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    if (!Serves(kSlotSetUvState)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoToggleAlwaysUv(Prepare(hDev), token, tokenLen);
}

uint32_t DevManagerBase::FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    if (!Serves(kSlotSetMinPinLen)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetMinPinLength(Prepare(hDev), len, token, tokenLen);
}

uint32_t DevManagerBase::FidoSetComplexPin(void* hDev, int bEnable)
{
    if (!Serves(kSlotSetComplexPin)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoSetComplexPinRule(Prepare(hDev), bEnable);
}

// Over an external reader the state is read from whichever applet is selected.
uint32_t DevManagerBase::FidoGetComplexPinStatus(void* hDev, uint8_t* status)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    return FidoGetComplexPinRule(profile_.complexStateSelects ? Prepare(hDev) : CarriageOf(hDev), status);
}

// A reader whose FIDO applet cannot be selected reports no minimum: 0.
uint32_t DevManagerBase::FidoGetMinPinLen(void* hDev, int* len)
{
    if (!Serves(kSlotGetMinPinLen)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver || !len) return KY_FIDO_ERR_PARAM;
    if (profile_.selection != FidoSelection::FidoApplet) return FidoReadMinPinLength(Prepare(hDev), len);
    Carriage carriage = CarriageOf(hDev);
    if (SelectFidoApplet(carriage)) {
        *len = 0;
        return KY_FIDO_OK;
    }
    return FidoReadMinPinLength(carriage, len);
}
