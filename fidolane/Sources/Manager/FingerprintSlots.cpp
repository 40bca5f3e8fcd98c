// The fingerprint slots on every manager: CTAP mode once the key reports
// CTAP 2.1, the key's own commands before; a kind without them answers 2
// there without touching the device. The steps are Fingerprints', the
// per-kind rules the manager's profile row.
#include "DevManagerBase.h"
#include "KyLog.h"

namespace {

constexpr uint8_t kCancelAll[] = {0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kVendorCancel[] = {0x80, 0x57, 0x05, 0x00, 0x00};

} // namespace

uint32_t DevManagerBase::FidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                                      uint32_t tokenLen)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    // Index and alias count in vendor mode alone. In CTAP mode the key assigns the template ID,
    // and a name has to be set afterwards with FidoFpRename.
    if (!Fido21()) return FpVendorEnroll(carriage, index, alias, token, tokenLen, profile_.hostChallenge);
    // m_fp is shared with other slots during the loop: FidoFpGetEnrollState reads its sample count
    // and FidoFpCancel raises its flag, so it lives in the manager rather than in this call.
    return FpEnroll(carriage, &m_fp, profile_.watchEnrollCancel, token, tokenLen);
}

// There is no CTAP 2.1 test here: the key's own tokenless command is sent whatever version it
// reports.
uint32_t DevManagerBase::FidoFpEnrollWithNoToken(void* hDev)
{
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    return FpEnrollNoToken(carriage, &m_fp, profile_.watchEnrollCancel);
}

// No exchange: the call must not wait for a running enrolment.
uint32_t DevManagerBase::FidoFpGetEnrollState(void* hDev, uint8_t* state)
{
    if (!m_pDriver || !state) return KY_FIDO_ERR_PARAM;
    // In CTAP mode the count comes from memory the enrolment loop updates. Before that the whole
    // enrolment is one command, so the driver's channel status is the source.
    if (Fido21()) {
        *state = FpSamplesTaken(m_fp);
        return KY_FIDO_OK;
    }
    // The length states the capacity of state, one byte.
    uint32_t len = 1;
    return m_pDriver->GetInfo(static_cast<DeviceRecord*>(hDev), kInfoChannelStatus, state, &len);
}

uint32_t DevManagerBase::FidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    // Vendor mode fills extra and leaves out and outLen alone; CTAP mode does the opposite and
    // refuses a NULL out or outLen.
    if (!Fido21()) return FpVendorVerify(carriage, extra);
    // The cancel flag is handed over just where FidoFpCancel relies on it alone; other managers
    // pass nullptr and stop the wait through the channel.
    return FpUvToken(carriage, out, outLen, profile_.fpCancel == FpCancelForm::FlagOnly ? &m_fp.cancel : nullptr);
}

uint32_t DevManagerBase::FidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    // The host-challenge rule matters in vendor mode, where the token is proved over a challenge.
    // In CTAP mode the token authenticates the request bytes themselves.
    if (!Fido21()) return FpVendorDelete(carriage, index, token, tokenLen, profile_.hostChallenge);
    return FpRemove(carriage, index, token, tokenLen);
}

uint32_t DevManagerBase::FidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token,
                                      uint32_t tokenLen)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    // The vendor rename has no authentication block, so the caller's token is dropped.
    if (!Fido21()) return FpVendorRename(carriage, index, name);
    return FpRename(carriage, index, name, token, tokenLen);
}

uint32_t DevManagerBase::FidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    // Listing needs the token in CTAP mode only.
    if (!Fido21()) return FpVendorList(carriage, list);
    return FpEnumerate(carriage, list, token, tokenLen);
}

uint32_t DevManagerBase::FidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c)
{
    if (!Fido21() && !profile_.vendorFingerprints) return KY_FIDO_ERR_NOT_SUPPORTED;
    Carriage carriage = CarriageOf(hDev);
    if (uint32_t err = PrepareFinger(hDev, &carriage)) return err;
    if (!Fido21()) return FpVendorSensorInfo(carriage, a, b, c);
    // CTAP mode writes b, the verification retries, and leaves a and c as the caller set them.
    return FpRetries(carriage, b);
}

uint32_t DevManagerBase::FidoFpCancel(void* hDev, int mode)
{
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    switch (profile_.fpCancel) {
    case FpCancelForm::FlagOnly:
        // The verification polls the flag while the card waits for the finger.
        KY_LOG(KY_LOG_TRACE, "FidoFpCancel called");
        m_fp.cancel = 1;
        return KY_FIDO_OK;
    case FpCancelForm::ChannelAndFlag:
        // The cancel goes straight to the driver, not through a carriage, because an enrolment or
        // verification may be waiting on the exchange it has to end.
        m_pDriver->Control(static_cast<DeviceRecord*>(hDev), kControlCancel, kCancelAll, sizeof kCancelAll);
        // Only mode 2 also raises the flag, which the enrolment loop picks up after its current
        // sample.
        if (mode == 2) m_fp.cancel = 1;
        return KY_FIDO_OK;
    case FpCancelForm::ChannelAndCommand: break;
    }
    m_pDriver->Control(static_cast<DeviceRecord*>(hDev), kControlCancel, kCancelAll, sizeof kCancelAll);
    Carriage carriage = CarriageOf(hDev);
    // A CTAP 2.1 key gets the standard command that ends the current enrolment, an older one the
    // vendor command. Both return the outcome of sending; the key's answer is not examined.
    if (Fido21()) return FpCancelEnrollment(carriage);
    Reply reply;
    return carriage.Raw(kVendorCancel, sizeof kVendorCancel, &reply);
}

uint32_t DevManagerBase::FidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen)
{
    if (!Serves(kSlotVerifyFpWithPermission)) return KY_FIDO_ERR_NOT_SUPPORTED;
    if (!m_pDriver) return KY_FIDO_ERR_PARAM;
    // Without a flag this wait can't be ended through m_fp.
    return FpUvToken(CarriageOf(hDev), token, tokenLen, nullptr);
}
