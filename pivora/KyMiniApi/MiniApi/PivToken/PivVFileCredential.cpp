// The default user PIN, PUK or management key of a card, in three tiers: the
// card's own answer to the vendor command, then the customer configuration
// for the device it describes, then the device configuration's fallback.
// The values are secrets: replies are wiped and nothing here logs them.
#include <string.h>

#include <vector>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivDeviceConf.h"
#include "PivVFile.h"

namespace ViZevuDorera {

namespace {

// The device whose defaults the customer configuration holds.
const uint8_t kConfiguredDevice[] = {0x50, 0x49, 0x56, 0x02, 0x01, 0x20, 0x25, 0x09, 0x04};
const uint32_t kDefaultsOffset = 9;  // the device-information header comes first
const uint32_t kElementCount = 3;    // user PIN, PUK, management key

enum Credential : uint32_t { kUserPin = 0, kPuk = 1, kManagementKey = 2 };

Credential CredentialOf(uint8_t pinId)
{
    return pinId == 2 ? kUserPin : pinId == 8 ? kPuk : kManagementKey;
}

// The three tag-length-value elements after the header, each inside the reply.
KyResult FindElement(const KyWipedBytes& reply, Credential which, const uint8_t** value, uint32_t* valueLen)
{
    const uint32_t len = uint32_t(reply.size());
    uint32_t at = kDefaultsOffset;
    for (uint32_t i = 0; i < kElementCount; ++i) {
        if (len < at + 2 || len - at - 2 < reply[at + 1]) return KY_FAIL(KY_ERR_BAD_DATA);
        if (i == which) {
            *value = &reply[at + 2];
            *valueLen = reply[at + 1];
        }
        at += 2 + reply[at + 1];
    }
    return KY_OK;
}

KyResult ConfiguredDefault(Credential which, uint8_t* out, uint32_t* length)
{
    ICustCommon* cust = GetCustCommon();
    if (!cust) return KY_FAIL(KY_ERR_NO_MEMORY);
    const CustPivConfig* cfg = cust->GetPivConfig();
    switch (which) {
    case kUserPin: return KyCopyBytesOut(cfg->defaultUserPin, cfg->defaultUserPinLen, out, length);
    case kPuk: return KyCopyBytesOut(cfg->defaultPuk, cfg->defaultPukLen, out, length);
    default: return KyCopyBytesOut(cfg->defaultSoKey, cfg->defaultSoKeyLen, out, length);
    }
}

KyResult FallbackDefault(Credential which, uint8_t* out, uint32_t* length)
{
    const PivFallbackCredentials& cfg = ActivePivFallbackCredentials();
    const std::vector<uint8_t>& v = which == kUserPin ? cfg.userPin : which == kPuk ? cfg.puk : cfg.managementKey;
    return KyCopyBytesOut(v.data(), uint32_t(v.size()), out, length);
}

}  // namespace

KyResult CPivVFile::GetDefaultCredential(uint8_t pinId, uint8_t* out, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    if (!GetDevice()) return KY_FAIL(KY_ERR_NO_DEVICE);
    Credential which = CredentialOf(pinId);
    {
        KyWipedBytes reply;
        if (piv::GetDefaultCredentials(*this, &reply) == KY_OK) {
            const uint8_t* value = nullptr;
            uint32_t valueLen = 0;
            KyResult r = FindElement(reply, which, &value, &valueLen);
            if (r != KY_OK) return r;
            return KyCopyBytesOut(value, valueLen, out, length);
        }
    }
    KyWipedBytes info;
    KyResult r = piv::GetDeviceInfoRecord(*this, &info);
    if (r != KY_OK) return KY_FAIL(r);
    if (info.size() >= sizeof kConfiguredDevice && memcmp(info.data(), kConfiguredDevice, sizeof kConfiguredDevice) == 0)
        return ConfiguredDefault(which, out, length);
    return FallbackDefault(which, out, length);
}

}  // namespace ViZevuDorera
