#include "GmDevManager.h"

#include "Credentials.h"
#include "FidoPin.h"
#include "KyCommon.h"
#include "KyLog.h"

GmDevManager::GmDevManager(ISODriver* driver, uint32_t kind) : DevManagerBase(driver), m_u4DevKind(kind) {}

GmDevManager::~GmDevManager() = default;

KyDevKind GmDevManager::FidoGetDevType() { return static_cast<KyDevKind>(m_u4DevKind); }

OtpProfile GmDevManager::OtpProfileOf(void*) const
{
    OtpProfile p;
    p.selectApplet = OwnCard();
    p.seedFromHost = OwnCard();
    return p;
}

Carriage GmDevManager::CarriageOf(void* hDev) const { return Carriage(m_pDriver, hDev, CarriageKind::VendorTunnel); }

Carriage GmDevManager::Prepare(void* hDev) const
{
    Carriage carriage = CarriageOf(hDev);
    if (OwnCard()) SelectOtpApplet(carriage, false);
    return carriage;
}

uint32_t GmDevManager::FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                     uint32_t* tokenLen)
{
    return FidoPinToken(Prepare(hDev), pin, len, 0, true, token, tokenLen);
}

uint32_t GmDevManager::FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                   uint32_t* tokenLen)
{
    return FidoPinToken(Prepare(hDev), pin, len, kPermAuthnrCfg, true, token, tokenLen);
}

uint32_t GmDevManager::FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    if (!OwnCard()) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FidoToggleAlwaysUv(Prepare(hDev), token, tokenLen);
}

uint32_t GmDevManager::FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    if (!OwnCard()) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FidoSetMinPinLength(Prepare(hDev), len, token, tokenLen);
}

uint32_t GmDevManager::FidoSetComplexPin(void* hDev, int bEnable)
{
    return FidoSetComplexPinRule(Prepare(hDev), bEnable);
}

uint32_t GmDevManager::FidoGetComplexPinStatus(void* hDev, uint8_t* status)
{
    return FidoGetComplexPinRule(Prepare(hDev), status);
}

uint32_t GmDevManager::FidoGetMinPinLen(void* hDev, int* len)
{
    if (!OwnCard()) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FidoReadMinPinLength(Prepare(hDev), len);
}

uint32_t GmDevManager::FidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                                    uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorEnroll(Prepare(hDev), index, alias, token, tokenLen, OwnCard());
    return FpEnroll(Prepare(hDev), &m_fp, false, token, tokenLen);
}

uint32_t GmDevManager::FidoFpEnrollWithNoToken(void* hDev) { return FpEnrollNoToken(Prepare(hDev), &m_fp, false); }

uint32_t GmDevManager::FidoFpGetEnrollState(void* hDev, uint8_t* state)
{
    if (!state) return KY_FIDO_ERR_PARAM;
    if (m_u4Fido21 == 1) {
        *state = FpSamplesTaken(m_fp);
        return KY_FIDO_OK;
    }
    uint32_t len = 1;
    return m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoChannelStatus, state, &len);
}

uint32_t GmDevManager::FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra)
{
    if (m_u4Fido21 != 1) return FpVendorVerify(Prepare(hDev), extra);
    return FpUvToken(Prepare(hDev), out, outLen, nullptr);
}

uint32_t GmDevManager::FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorDelete(Prepare(hDev), index, token, tokenLen, OwnCard());
    return FpRemove(Prepare(hDev), index, token, tokenLen);
}

uint32_t GmDevManager::FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorRename(Prepare(hDev), index, name);
    return FpRename(Prepare(hDev), index, name, token, tokenLen);
}

uint32_t GmDevManager::FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return FpVendorList(Prepare(hDev), list);
    return FpEnumerate(Prepare(hDev), list, token, tokenLen);
}

uint32_t GmDevManager::FidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c)
{
    if (m_u4Fido21 != 1) return FpVendorSensorInfo(Prepare(hDev), a, b, c);
    return FpRetries(Prepare(hDev), b);
}

// Ends the HID channel's wait, then tells the key.
uint32_t GmDevManager::FidoFpCancel(void* hDev, int)
{
    const uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF};
    m_pDriver->Control(static_cast<DeviceRecord*>(hDev), kControlCancel, all, sizeof all);
    Carriage carriage = CarriageOf(hDev);
    if (m_u4Fido21 == 1) return FpCancelEnrollment(carriage);
    const uint8_t apdu[] = {0x80, 0x57, 0x05, 0x00, 0x00};
    Reply reply;
    return carriage.Raw(apdu, sizeof apdu, &reply);
}
