/*
 * Works out from a device's name what kind of device it is. ParseDevicePath extracts the ids and
 * interface number from a HID path, and ClassifyProductId looks the product id up in the
 * configured tables; ClassifyDevicePath chains the two. ParseKeyReaderName handles PC/SC reader
 * names separately, with the configured prefix and vendor id.
 */
#include "DevicePath.h"

#include <string.h>

#include "HexText.h"

namespace {

constexpr size_t kNameArea = 260;

// Only rows marked kDevClassByInterface depend on the interface: 0 is the vendor HID class, any
// other number the FIDO one.
uint32_t ResolveInterface(uint32_t devClass, uint32_t interface)
{
    if (devClass != kDevClassByInterface) return devClass;
    return interface == 0 ? KY_DEVCLASS_VENDOR_HID : KY_DEVCLASS_FIDO_HID;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

void ParseDevicePath(const char* name, uint16_t* vendorId, uint16_t* productId, uint32_t* interface)
{
    if (!name || !vendorId || !productId || !interface) return;
    // A zero-filled area longer than the copy, so the four digits after a
    // marker near the end read zeros rather than whatever follows.
    char lower[kNameArea + 8] = {};
    for (size_t i = 0; i < kNameArea - 1 && name[i]; ++i) {
        char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const char* vid = strstr(lower, "vid_");
    if (!vid) {
        *interface = kNoVendorIdInterface;
        return;
    }
    *vendorId = ParseHex16(vid + 4);
    const char* after = vid + 4;
    // Each search starts behind the previous marker, so the markers count only in the order vid_,
    // pid_, mi_. A missing pid_ leaves *productId alone and mi_ is still looked for.
    const char* pid = strstr(after, "pid_");
    if (pid) {
        *productId = ParseHex16(pid + 4);
        after = pid + 4;
    }
    const char* mi = strstr(after, "mi_");
    if (!mi) return;
    if (mi[3] == '0' && mi[4] == '0') *interface = 0;
    else if (mi[3] == '0' && mi[4] == '1') *interface = 1;
    else *interface = 2;
}

// Exact rows win over high-byte rows, and within a table the first match wins. With the built-in
// tables 0x0B07 misses the exact rows, matches 0x0B00 and resolves by interface; an id in neither
// table counts as FIDO HID.
uint32_t ClassifyProductId(const FidolaneDeviceConfig& table, uint16_t productId, uint32_t interface)
{
    for (const ProductIdRow& row : table.exactRows)
        if (row.id == productId) return ResolveInterface(row.devClass, interface);
    for (const ProductIdRow& row : table.highByteRows)
        if (row.id == (productId & 0xFF00)) return ResolveInterface(row.devClass, interface);
    return KY_DEVCLASS_FIDO_HID;
}

uint32_t ClassifyProductId(uint16_t productId, uint32_t interface)
{
    return ClassifyProductId(ActiveDeviceConfig(), productId, interface);
}

uint32_t ClassifyDevicePath(const char* name)
{
    uint16_t vendorId = 0, productId = 0;
    uint32_t interface = 1;
    ParseDevicePath(name, &vendorId, &productId, &interface);
    // Cannot be mistaken for a real interface, because ParseDevicePath yields only 0, 1 or 2 from
    // mi_.
    if (interface == kNoVendorIdInterface) return KY_DEVCLASS_KEY_CCID;
    return ClassifyProductId(productId, interface);
}

int ParseKeyReaderName(const char* name, const FidolaneDeviceConfig& cfg, uint32_t* vidPid)
{
    if (!name) return 0;
    const std::string& prefix = cfg.keyReaderPrefix;
    // The 7 characters are four digits, the bracket, a blank and the index, so digits[0] to
    // digits[4] below lie within the name.
    if (prefix.empty() || strlen(name) < prefix.size() + 7) return 0;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return 0;
    const char* digits = name + prefix.size();
    // Without the bracket in this place the name carries no product id; it still counts as the
    // key's, and *vidPid is left alone.
    if (digits[4] != ')') return 1;
    for (int i = 0; i < 4; ++i)
        if (!IsHexDigit(digits[i])) return 0;
    // With the built-in vendor id 0x7A6B, digits 0A13 give 0x7A6B0A13.
    if (vidPid) *vidPid = (uint32_t(cfg.keyCcidVendorId) << 16) | ParseHex16(digits);
    return 1;
}
