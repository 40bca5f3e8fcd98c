#include "ReaderDevManager.h"

#include "Credentials.h"
#include "FidoPin.h"
#include "KyCommon.h"
#include "KyLog.h"

ReaderDevManager::ReaderDevManager(ISODriver* driver) : DevManagerBase(driver) {}

ReaderDevManager::~ReaderDevManager() = default;

KyDevKind ReaderDevManager::FidoGetDevType() { return KY_DEVKIND_READER; }

// A T=0 reader cannot carry the extended length form.
OtpProfile ReaderDevManager::OtpProfileOf(void* hDev) const
{
    OtpProfile p;
    p.selectApplet = true;
    const bool t0 = m_pDriver->GetProtocol(static_cast<DeviceRecord*>(hDev)) == 1;
    p.listForm.extendedCalculateAll = !t0;
    p.listForm.extendedContinuation = !t0;
    p.writeAttempts = 4;
    p.seedFromHost = true;
    p.fingerStateFromKey = false;
    p.pinInfoRepeats = 5;  // the transport's own reselect bound
    return p;
}

uint32_t ReaderDevManager::FidoSetting(void*, uint32_t) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t ReaderDevManager::FidoEnableAutoEnter(void*, int) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t ReaderDevManager::FidoSetNumeric(void*, int) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t ReaderDevManager::FidoConfig(void*, int, int, int) { return KY_FIDO_ERR_NOT_SUPPORTED; }
uint32_t ReaderDevManager::OTPSetFpVerifyState(void*, const uint8_t*, uint32_t, int)
{
    return KY_FIDO_ERR_NOT_SUPPORTED;
}

Carriage ReaderDevManager::CarriageOf(void* hDev) const
{
    return Carriage(m_pDriver, hDev, CarriageKind::NfcBinding);
}

uint32_t ReaderDevManager::OTPCheckExpire(void*, int*) { return KY_FIDO_ERR_NOT_SUPPORTED; }

Carriage ReaderDevManager::Prepare(void* hDev) const
{
    Carriage carriage = CarriageOf(hDev);
    SelectFidoApplet(carriage);
    return carriage;
}

// The token is the credential-management one: with permissions when the key
// speaks CTAP 2.1, getPinToken otherwise.
uint32_t ReaderDevManager::FidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                         uint32_t* tokenLen)
{
    uint8_t fidoType = 0;
    uint32_t n = 1;
    m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoFidoType, &fidoType, &n);
    uint8_t permissions = fidoType == 1 ? kPermCredMgmt : 0;
    return FidoPinToken(Prepare(hDev), pin, len, permissions, true, token, tokenLen);
}

uint32_t ReaderDevManager::FidoVerifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                       uint32_t* tokenLen)
{
    if (!token || !tokenLen) return KY_FIDO_ERR_PARAM;
    return FidoPinToken(Prepare(hDev), pin, len, kPermAuthnrCfg, false, token, tokenLen);
}

uint32_t ReaderDevManager::FidoSetUv(void* hDev) { return FidoToggleAlwaysUv(Prepare(hDev), nullptr, 0); }

uint32_t ReaderDevManager::FidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    return FidoToggleAlwaysUv(Prepare(hDev), token, tokenLen);
}

uint32_t ReaderDevManager::FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen)
{
    return FidoSetMinPinLength(Prepare(hDev), len, token, tokenLen);
}

// The state is read from whichever applet is selected.
uint32_t ReaderDevManager::FidoGetComplexPinStatus(void* hDev, uint8_t* status)
{
    return FidoGetComplexPinRule(CarriageOf(hDev), status);
}

uint32_t ReaderDevManager::FidoGetMinPinLen(void* hDev, int* len)
{
    if (!len) return KY_FIDO_ERR_PARAM;
    Carriage carriage = CarriageOf(hDev);
    if (SelectFidoApplet(carriage)) {
        *len = 0;
        return KY_FIDO_OK;
    }
    return FidoReadMinPinLength(carriage, len);
}

uint32_t ReaderDevManager::FidoFpEnroll(void* hDev, uint8_t, const char*, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpEnroll(Prepare(hDev), &m_fp, false, token, tokenLen);
}

uint32_t ReaderDevManager::FidoFpEnrollWithNoToken(void* hDev)
{
    return FpEnrollNoToken(Prepare(hDev), &m_fp, false);
}

uint32_t ReaderDevManager::FidoFpGetEnrollState(void* hDev, uint8_t* state)
{
    if (!state) return KY_FIDO_ERR_PARAM;
    if (m_u4Fido21 == 1) {
        *state = FpSamplesTaken(m_fp);
        return KY_FIDO_OK;
    }
    uint32_t len = 1;
    return m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoChannelStatus, state, &len);
}

uint32_t ReaderDevManager::FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t*)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpUvToken(Prepare(hDev), out, outLen, &m_fp.cancel);
}

uint32_t ReaderDevManager::FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpRemove(Prepare(hDev), index, token, tokenLen);
}

uint32_t ReaderDevManager::FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpRename(Prepare(hDev), index, name, token, tokenLen);
}

uint32_t ReaderDevManager::FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpEnumerate(Prepare(hDev), list, token, tokenLen);
}

uint32_t ReaderDevManager::FidoFpGetInfo(void* hDev, uint32_t*, uint32_t* b, int*)
{
    if (m_u4Fido21 != 1) return KY_FIDO_ERR_NOT_SUPPORTED;
    return FpRetries(Prepare(hDev), b);
}

// The verification polls the flag while the card waits for the finger.
uint32_t ReaderDevManager::FidoFpCancel(void*, int)
{
    KY_LOG(KY_LOG_TRACE, "FidoFpCancel called");
    m_fp.cancel = 1;
    return KY_FIDO_OK;
}
