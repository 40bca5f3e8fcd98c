// The two device filters that the FIDO library applies while enumerating:
// only the maker's HID interfaces and cards with the maker's ATRs pass.
#include "devicemanager.h"

#include <array>

#include "kelvaneconfig.h"

namespace {

constexpr uint32_t kAccept = 0;
constexpr uint32_t kReject = 1;
constexpr size_t kAtrPatternLength = 33;

struct AtrRecord
{
    std::array<uint8_t, kAtrPatternLength> pattern;
    std::array<uint8_t, kAtrPatternLength> mask;
};

constexpr uint8_t F = 0xFF;

// Bytes not listed are 0 in both arrays, so they match anything.
const std::array<AtrRecord, 7> kAtrFilter = {{
    {{0x3B, 0x8B, 0x80, 0x01, 'Q', 'u', 'e', 'l', 'm', 'a', 'r'}, {F, F, F, F, F, F, F, F, F, F, F}},
    {{0x3B, 0x1B, 0x96, 'Q', 'u', 'e', 'l', 'm', 'a', 'r'}, {F, F, F, F, F, F, F, F, F, F}},
    {{0x3B, 0x8F, 0x80, 0x01, 'V', 'Q', 0x00, 'P', 'I', 'V', 0x04, 0x00, '8', '8', '8', '8', '8', '8', '8'},
     {F, F, F, F, F, F, F, F, F, F, F, 0x00, F, F, F, F, F, F, F}},
    {{0x3B, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x86, 0x8E}, {F, F, 0, 0, 0, 0, 0, F, F}},
    {{0x3B, 0x1F, 0x96, 'V', 'Q', 0x00, 'P', 'I', 'V', 0x04, 0x02, '8', '8', '8', '8', '8'},
     {F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F}},
    {{0x3B, 0x88, 0x80, 0x01, 0x89, 0x00, 0xA0, 0x00, 0x20}, {F, F, F, F, F, 0x00, F, 0x00, F}},
    {{0x3B, 0x18, 0x96, 0x89, 0x00, 0xA0, 0x00, 0x20}, {F, F, F, F, 0x00, F, 0x00, F}},
}};

// An ATR is compared only as far as it reaches and as far as the patterns go.
bool atrMatches(const AtrRecord& record, const uint8_t* atr, uint32_t len)
{
    const size_t compared = std::min<size_t>(len, kAtrPatternLength);
    for (size_t i = 0; i < compared; ++i) {
        if ((atr[i] & record.mask[i]) != record.pattern[i])
            return false;
    }
    return true;
}

} // namespace

uint32_t DeviceManager::HidDeviceFilter(uint32_t vidPid)
{
    return (vidPid >> 16) == KelvaneConfig::kMakerVendorId ? kAccept : kReject;
}

uint32_t DeviceManager::PcscDeviceFilter(const uint8_t* atr, uint32_t len)
{
    if (len == 0)
        return kAccept;
    if (atr == nullptr)
        return kReject;
    for (const AtrRecord& record : kAtrFilter) {
        if (atrMatches(record, atr, len))
            return kAccept;
    }
    return kReject;
}
