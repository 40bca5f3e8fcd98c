#include "Applets.h"

#include <string.h>

#include "Driver/DeviceConfig.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "KySymm.h"

namespace {

enum class Select : uint8_t { None, Once, WithRetry };

// What differs between the device kinds beside their carriage, which the
// manager hands in; everything else is shared.
struct AppletRules {
    bool switches;         // slots 57 and 58 reach the key
    bool probes;           // slot 59 asks the key
    Select vendorApplet;   // the 80 33 commands go to the vendor applet
    bool logArguments;     // the switch write logs what it was asked
    bool logProbedFlag;    // the probe's leave line names the flag
};

const AppletRules kVendorHid = {false, true, Select::None, false, true};
const AppletRules kFidoHid = {false, false, Select::None, false, false};
const AppletRules kKeyCcid = {true, true, Select::Once, false, true};
const AppletRules kReader = {true, true, Select::WithRetry, true, false};

const AppletRules& RulesOf(KyDevKind kind)
{
    switch (kind) {
    case KY_DEVKIND_FIDO_HID: return kFidoHid;
    case KY_DEVKIND_KEY_CCID: return kKeyCcid;
    case KY_DEVKIND_READER: return kReader;
    default: return kVendorHid;
    }
}

// The carriage of a vendor command 80 33, with the vendor applet selected
// where the kind needs it (its outcome is for the command to show).
const Carriage& VendorCarriage(const Carriage& carriage, const AppletRules& rules)
{
    if (rules.vendorApplet != Select::None) SelectOtpApplet(carriage, rules.vendorApplet == Select::WithRetry);
    return carriage;
}

const uint8_t kReadSwitches[] = {0x80, 0x33, 0xFB, 0x01, 0x01, 0x00};
const uint8_t kUnlockHeader[] = {0x80, 0x33, 0xFF, 0xFF, 0x10};
const uint8_t kWriteHeader[] = {0x80, 0x33, 0xFB, 0x00, 0x20};
const uint8_t kProbe[] = {0x80, 0x33, 0x00, 0x00, 0x02, 0xBB, 0x00};
constexpr uint32_t kBlock = 16;
constexpr uint32_t kSetKeyLen = 24;
// Reply bytes 15 and 16 of the probe of a key whose applets can be switched.
constexpr uint32_t kProbeMinLength = 25;
constexpr uint32_t kProbeMarkAt = 15;
const uint8_t kProbeMark[] = {0x02, 0x04};

constexpr uint8_t kNfc = 0x01;
constexpr uint8_t kUsb = 0x02;
constexpr uint8_t kPgpNfc = 0x01;
constexpr uint8_t kPivNfc = 0x02;
constexpr uint8_t kPgpUsb = 0x10;
constexpr uint8_t kPivUsb = 0x20;

// A vendor exchange whose answer is used: the transport's error, the
// converted status word, or a reply without `needed` data bytes.
uint32_t Exchange(const Carriage& carriage, const uint8_t* apdu, uint32_t len, uint32_t needed, Reply* reply,
                  uint32_t flags = 0)
{
    uint32_t err = carriage.Vendor(apdu, len, reply, flags);
    if (err) return err;
    err = Carriage::SwResult(*reply);
    if (err) return FAIL_RESULT(err);
    if (reply->Length() < carriage.VendorDataAt() + needed + 2) return FAIL_RESULT(KY_FIDO_ERR_RESPONSE);
    return KY_FIDO_OK;
}

// E1 = AES-192(K, N) proves the key; E2 = AES-192-CBC(K, IV = N, S || N[0..14]) binds S to N.
uint32_t SwitchProof(const uint8_t* nonce, uint8_t s, uint8_t proof[2 * kBlock])
{
    const std::vector<uint8_t>& key = ActiveDeviceConfig().appletSwitchKey;
    if (key.size() != kSetKeyLen) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    uint32_t n = kBlock;
    uint32_t err = KySymmEncrypt(KY_SYMM_AES192, key.data(), nonce, kBlock, proof, &n);
    if (err) return FAIL_RESULT(err);
    uint8_t bound[kBlock];
    bound[0] = s;
    memcpy(bound + 1, nonce, kBlock - 1);
    n = kBlock;
    err = KySymmEncryptIv(KY_SYMM_AES192, key.data(), nonce, bound, kBlock, proof + kBlock, &n);
    KySecureZero(bound, sizeof bound);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

uint32_t WriteSwitchByte(const Carriage& carriage, uint8_t s)
{
    const std::vector<uint8_t>& unlockValue = ActiveDeviceConfig().appletSwitchUnlock;
    if (unlockValue.size() != kBlock) return FAIL_RESULT(KY_FIDO_ERR_PARAM);
    std::vector<uint8_t> unlock(kUnlockHeader, kUnlockHeader + sizeof kUnlockHeader);
    unlock.insert(unlock.end(), unlockValue.begin(), unlockValue.end());
    Reply reply;
    uint32_t err =
        Exchange(carriage, unlock.data(), static_cast<uint32_t>(unlock.size()), kBlock, &reply, KY_XMIT_SENSITIVE);
    KySecureZero(unlock.data(), static_cast<uint32_t>(unlock.size()));
    if (err) return err;
    KY_LOG(KY_LOG_FAILED, "u1DisableFlag=%d", s);

    std::vector<uint8_t> write(kWriteHeader, kWriteHeader + sizeof kWriteHeader);
    write.resize(write.size() + 2 * kBlock);
    err = SwitchProof(reply.Data() + carriage.VendorDataAt(), s, write.data() + sizeof kWriteHeader);
    if (err) return err;
    err = carriage.Vendor(write, &reply, KY_XMIT_SENSITIVE);
    if (!err) err = Carriage::SwResult(reply);
    return err ? FAIL_RESULT(err) : KY_FIDO_OK;
}

uint32_t LeaveSwitches(uint32_t result)
{
    KY_LOG(KY_LOG_TRACE, "KyGetAppletState leave, u4Result=%08X", result);
    return result;
}

} // namespace

uint8_t AppletSwitchByte(uint8_t piv, uint8_t pgp)
{
    uint8_t s = 0;
    if (pgp & kNfc) s |= kPgpNfc;
    if (piv & kNfc) s |= kPivNfc;
    if (pgp & kUsb) s |= kPgpUsb;
    if (piv & kUsb) s |= kPivUsb;
    return s;
}

void SplitAppletSwitchByte(uint8_t s, uint8_t* piv, uint8_t* pgp)
{
    *piv = static_cast<uint8_t>((s & kPivNfc ? kNfc : 0) | (s & kPivUsb ? kUsb : 0));
    *pgp = static_cast<uint8_t>((s & kPgpNfc ? kNfc : 0) | (s & kPgpUsb ? kUsb : 0));
}

// Both applets are reset even when the first fails. The PIV result comes
// first; a failed OpenPGP reset is not hidden behind a PIV success.
uint32_t ResetApplets(const Carriage& carriage)
{
    uint32_t openPgp = ResetOpenPgpApplet(carriage);
    uint32_t piv = ResetPivApplet(carriage);
    return piv ? piv : openPgp;
}

uint32_t ReadAppletSwitches(const Carriage& vendor, KyDevKind kind, uint8_t* piv, uint8_t* pgp)
{
    const AppletRules& rules = RulesOf(kind);
    if (!rules.switches) return LeaveSwitches(KY_FIDO_ERR_NOT_SUPPORTED);
    if (!piv || !pgp) return LeaveSwitches(KY_FIDO_ERR_PARAM);
    const Carriage& carriage = VendorCarriage(vendor, rules);
    Reply reply;
    uint32_t err = Exchange(carriage, kReadSwitches, sizeof kReadSwitches, 1, &reply);
    if (!err) SplitAppletSwitchByte(reply.At(carriage.VendorDataAt()), piv, pgp);
    return LeaveSwitches(err);
}

uint32_t WriteAppletSwitches(const Carriage& carriage, KyDevKind kind, uint8_t piv, uint8_t pgp)
{
    const AppletRules& rules = RulesOf(kind);
    if (!rules.switches) return LeaveSwitches(KY_FIDO_ERR_NOT_SUPPORTED);
    if (rules.logArguments) KY_LOG(KY_LOG_FAILED, "u1PivState=%d, u1PGPState=%d", piv, pgp);
    return LeaveSwitches(WriteSwitchByte(VendorCarriage(carriage, rules), AppletSwitchByte(piv, pgp)));
}

// The key tells in its identity reply whether its applets can be switched;
// any failure reads as "no".
uint32_t ProbeAppletSwitches(const Carriage& vendor, KyDevKind kind, uint8_t* flag)
{
    if (!flag) return KY_FIDO_ERR_PARAM;
    *flag = 0;
    const AppletRules& rules = RulesOf(kind);
    if (!rules.probes) return KY_FIDO_OK;
    const Carriage& carriage = VendorCarriage(vendor, rules);
    Reply reply;
    if (!carriage.Vendor(kProbe, sizeof kProbe, &reply) && !Carriage::SwResult(reply) &&
        reply.Length() >= carriage.VendorDataAt() + kProbeMinLength &&
        memcmp(reply.Data() + carriage.VendorDataAt() + kProbeMarkAt, kProbeMark, sizeof kProbeMark) == 0)
        *flag = 1;
    if (rules.logProbedFlag)
        KY_LOG(KY_LOG_TRACE, "KyEnableAppletSet leave, u4Result=%08X, *pu1EnableFlag=%d", KY_FIDO_OK, *flag);
    else
        KY_LOG(KY_LOG_TRACE, "KyEnableAppletSet leave, u4Result=%08X", KY_FIDO_OK);
    return KY_FIDO_OK;
}
