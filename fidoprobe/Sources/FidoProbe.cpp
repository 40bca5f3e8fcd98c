/*
 * Answers whether a FIDO interface of a vendor outside two excluded ids is present under a sysfs
 * root. The walk lists the hidraw interfaces and judges them one after another, stopping at the
 * first foreign FIDO one. An interface is judged by its hardware-id strings first; only when these
 * do not show the FIDO usage page is the report descriptor probed directly. One scratch buffer,
 * allocated once per walk, serves the string reads.
 */
#include "FidoProbe.h"

#include <sys/stat.h>

#include <new>
#include <vector>

#include "HardwareIds.h"
#include "SysfsHid.h"

#ifndef KY_PROBE_EXCLUDED_VENDOR_1
#error "KY_PROBE_EXCLUDED_VENDOR_1 must be defined by the build"
#endif
#ifndef KY_PROBE_EXCLUDED_VENDOR_2
#error "KY_PROBE_EXCLUDED_VENDOR_2 must be defined by the build"
#endif

namespace fidoprobe {

namespace {

constexpr size_t kHardwareIdBuffer = 2048;

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether one interface is a FIDO interface of another vendor.
bool countsAsForeignFido(const HidInterface& hid, const ExcludedVendors& excluded, char* hardwareIds)
{
    // Stays 0 until a source names a vendor. The fallback probe overwrites an id found in the
    // strings whenever the HID attributes can be read.
    uint16_t vendorId = 0;
    size_t idsLen = 0;
    // An empty list reads as success with length 0, so it is tested apart and falls through to the
    // probe below.
    bool fido = readHardwareIds(hid.devicePath, hardwareIds, kHardwareIdBuffer, &idsLen) && idsLen != 0 &&
                matchFidoByHardwareId(hardwareIds, idsLen, &vendorId);
    if (!fido && !(probeFidoUsagePage(hid.devicePath, &vendorId, &fido) && fido)) return false;
    // A vendor id that stayed 0 is not the maker's.
    return vendorId != excluded.first && vendorId != excluded.second;
}

} // namespace

ExcludedVendors makerVendors()
{
    return {static_cast<uint16_t>(KY_PROBE_EXCLUDED_VENDOR_1), static_cast<uint16_t>(KY_PROBE_EXCLUDED_VENDOR_2)};
}

bool probeFidoUsagePage(const std::string& devicePath, uint16_t* vendorId, bool* fido)
{
    // Nothing is opened: a device folder that is gone cannot be probed.
    if (!isDirectory(devicePath)) return false;
    uint16_t attributeVendor = 0, attributeProduct = 0;
    // Stored before the descriptor is read, so *vendorId may change even when the result is false.
    if (readHidAttributes(devicePath, &attributeVendor, &attributeProduct)) *vendorId = attributeVendor;
    uint16_t usagePage = 0, usage = 0;
    if (!readTopLevelUsage(devicePath, &usagePage, &usage)) return false;
    *fido = usagePage == kFidoUsagePage;
    return true;
}

int isFidoDeviceUnder(const std::string& sysRoot, const ExcludedVendors& excluded)
{
    std::vector<HidInterface> interfaces;
    if (!listHidInterfaces(sysRoot, &interfaces)) return 0;
    char* hardwareIds = new (std::nothrow) char[kHardwareIdBuffer];
    if (hardwareIds == nullptr) return 0;
    int answer = 0;
    for (const HidInterface& hid : interfaces) {
        if (countsAsForeignFido(hid, excluded, hardwareIds)) {
            answer = 1;
            break;
        }
    }
    delete[] hardwareIds;
    return answer;
}

} // namespace fidoprobe
