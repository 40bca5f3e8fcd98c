#include "FidoDevManager.h"

#include "Credentials.h"
#include "FidoPin.h"
#include "KyCommon.h"
#include "KyLog.h"

FidoDevManager::FidoDevManager(ISODriver* driver) : DevManagerBase(driver) {}

FidoDevManager::~FidoDevManager() = default;

KyDevKind FidoDevManager::FidoGetDevType() { return KY_DEVKIND_FIDO_HID; }

OtpProfile FidoDevManager::OtpProfileOf(void*) const
{
    OtpProfile p;
    p.listForm.extendedCalculateAll = false;
    p.listSessionAttempts = 1;
    p.traceListEnter = true;
    return p;
}

Carriage FidoDevManager::CarriageOf(void* hDev) const { return Carriage(m_pDriver, hDev, CarriageKind::CtapHid); }

uint32_t FidoDevManager::FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                       uint32_t* tokenLen)
{
    return FidoPinToken(CarriageOf(hDev), pin, len, 0, true, token, tokenLen);
}

uint32_t FidoDevManager::FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                     uint32_t* tokenLen)
{
    if (!token || !tokenLen) return KY_FIDO_ERR_PARAM;
    return FidoPinToken(CarriageOf(hDev), pin, len, kPermAuthnrCfg, true, token, tokenLen);
}

uint32_t FidoDevManager::FidoSetUv(void* hDev) { return FidoToggleAlwaysUv(CarriageOf(hDev), nullptr, 0); }

uint32_t FidoDevManager::FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    return FidoToggleAlwaysUv(CarriageOf(hDev), token, tokenLen);
}

uint32_t FidoDevManager::FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    return FidoSetMinPinLength(CarriageOf(hDev), len, token, tokenLen);
}

uint32_t FidoDevManager::FidoSetComplexPin(void* hDev, int bEnable)
{
    return FidoSetComplexPinRule(CarriageOf(hDev), bEnable);
}

uint32_t FidoDevManager::FidoGetComplexPinStatus(void* hDev, uint8_t* status)
{
    return FidoGetComplexPinRule(CarriageOf(hDev), status);
}

uint32_t FidoDevManager::FidoGetMinPinLen(void* hDev, int* len) { return FidoReadMinPinLength(CarriageOf(hDev), len); }

uint32_t FidoDevManager::FidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                                      uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorEnroll(CarriageOf(hDev), index, alias, token, tokenLen, false);
    return FpEnroll(CarriageOf(hDev), &m_fp, true, token, tokenLen);
}

uint32_t FidoDevManager::FidoFpEnrollWithNoToken(void* hDev)
{
    return FpEnrollNoToken(CarriageOf(hDev), &m_fp, true);
}

uint32_t FidoDevManager::FidoFpGetEnrollState(void* hDev, uint8_t* state)
{
    if (!state) return KY_FIDO_ERR_PARAM;
    if (m_u4Fido21 == 1) {
        *state = FpSamplesTaken(m_fp);
        return KY_FIDO_OK;
    }
    uint32_t len = 1;
    return m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoChannelStatus, state, &len);
}

uint32_t FidoDevManager::FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra)
{
    if (m_u4Fido21 != 1) return FpVendorVerify(CarriageOf(hDev), extra);
    return FpUvToken(CarriageOf(hDev), out, outLen, nullptr);
}

uint32_t FidoDevManager::FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorDelete(CarriageOf(hDev), index, token, tokenLen, false);
    return FpRemove(CarriageOf(hDev), index, token, tokenLen);
}

uint32_t FidoDevManager::FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorRename(CarriageOf(hDev), index, name);
    return FpRename(CarriageOf(hDev), index, name, token, tokenLen);
}

uint32_t FidoDevManager::FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorList(CarriageOf(hDev), list);
    return FpEnumerate(CarriageOf(hDev), list, token, tokenLen);
}

uint32_t FidoDevManager::FidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c)
{
    if (m_u4Fido21 != 1) return FpVendorSensorInfo(CarriageOf(hDev), a, b, c);
    return FpRetries(CarriageOf(hDev), b);
}

// Ends the HID channel's wait; mode 2 also stops the enrolment between samples.
uint32_t FidoDevManager::FidoFpCancel(void* hDev, int mode)
{
    const uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF};
    m_pDriver->Control(static_cast<DeviceRecord*>(hDev), kControlCancel, all, sizeof all);
    if (mode == 2) m_fp.cancel = 1;
    return KY_FIDO_OK;
}

uint32_t FidoDevManager::FidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen)
{
    return FpUvToken(CarriageOf(hDev), token, tokenLen, nullptr);
}
