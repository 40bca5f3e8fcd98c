/*
 * Finds HID interfaces in sysfs and reads their ids and usages. The listing turns the hidraw class
 * folder into device paths, and the readers take such a path: one builds the id list from the
 * report descriptor and the uevent file, one parses the name of the resolved device folder, and
 * one hands the descriptor bytes to the item parser. A file over its cap counts as unreadable
 * instead of being cut. No state is kept between calls.
 */
#include "SysfsHid.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fidoprobe {

namespace {

// The kernel's limit for a report descriptor; larger files are not one.
constexpr size_t kMaxDescriptor = 4096;
constexpr size_t kMaxUevent = 4096;

bool readFile(const std::string& path, size_t cap, std::string* out)
{
    struct stat st {};
    // The type is checked first because opening a folder as a stream can succeed on Linux.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte more than cap is asked for: a file of exactly cap bytes passes, a longer one shows
    // itself by the count. The size from stat is no help, as sysfs may report one that differs
    // from the content.
    out->assign(cap + 1, '\0');
    in.read(&(*out)[0], static_cast<std::streamsize>(cap + 1));
    // A file shorter than the request sets eofbit and failbit, which is the usual case here; only
    // badbit means a read error.
    if (in.bad() || static_cast<size_t>(in.gcount()) > cap) return false;
    out->resize(static_cast<size_t>(in.gcount()));
    return true;
}

// The value of "KEY=value" in a uevent file; empty when absent.
std::string ueventValue(const std::string& uevent, const char* key)
{
    std::istringstream lines(uevent);
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(lines, line)) {
        // The '=' belongs to the prefix, so a longer key that merely starts with the wanted one
        // does not match.
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return {};
}

bool fitsIn16Bits(unsigned long value) { return value <= 0xFFFF; }

// HID_ID=0003:00007A6B:00000A10
bool idsFromHidId(const std::string& text, uint16_t* vendorId, uint16_t* productId)
{
    unsigned long bus = 0, vendor = 0, product = 0;
    char tail = 0;
    // tail catches trailing text: a clean value gives 3 conversions, "0003:00007A6B:00000A10x"
    // gives 4 and is refused. An absent key arrives as empty text and fails too.
    if (sscanf(text.c_str(), "%lx:%lx:%lx%c", &bus, &vendor, &product, &tail) != 3) return false;
    // The fields are eight digits wide; a value above 0xFFFF is refused, since cutting it could
    // produce another vendor's id.
    if (!fitsIn16Bits(vendor) || !fitsIn16Bits(product)) return false;
    *vendorId = static_cast<uint16_t>(vendor);
    *productId = static_cast<uint16_t>(product);
    return true;
}

// MODALIAS=hid:b0003g0001v00007A6Bp00000A10
bool idsFromModalias(const std::string& text, uint16_t* vendorId, uint16_t* productId)
{
    unsigned long bus = 0, group = 0, vendor = 0, product = 0;
    char tail = 0;
    // The widths bound each field, so a ninth product digit lands in tail and makes the count 5.
    if (sscanf(text.c_str(), "hid:b%4lxg%4lxv%8lxp%8lx%c", &bus, &group, &vendor, &product, &tail) != 4)
        return false;
    if (!fitsIn16Bits(vendor) || !fitsIn16Bits(product)) return false;
    *vendorId = static_cast<uint16_t>(vendor);
    *productId = static_cast<uint16_t>(product);
    return true;
}

std::string hex4(unsigned value)
{
    char text[8];
    snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

bool kernelOrder(const std::string& a, const std::string& b)
{
    // hidraw2 before hidraw10
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

bool listHidInterfaces(const std::string& sysRoot, std::vector<HidInterface>* out)
{
    const std::string classDir = sysRoot + "/class/hidraw";
    DIR* dir = opendir(classDir.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "hidraw", 6) == 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end(), kernelOrder);
    // Appended without checking that the device link resolves; a dangling one fails later, when it
    // is read.
    for (const std::string& name : names) out->push_back({classDir + "/" + name + "/device"});
    return true;
}

bool readHardwareIds(const std::string& devicePath, char* buffer, size_t cap, size_t* written)
{
    *written = 0;
    std::string uevent;
    if (!readFile(devicePath + "/uevent", kMaxUevent, &uevent)) return false;

    std::vector<std::string> ids;
    uint16_t usagePage = 0, usage = 0;
    // A descriptor that cannot be read only leaves its string out; the call goes on.
    if (readTopLevelUsage(devicePath, &usagePage, &usage))
        ids.push_back("HID_DEVICE_UP:" + hex4(usagePage) + "_U:" + hex4(usage));
    uint16_t vendorId = 0, productId = 0;
    // MODALIAS is tried only when HID_ID is absent or malformed. The parsers write the ids on
    // success only, so a failed first try leaves nothing behind.
    if (idsFromHidId(ueventValue(uevent, "HID_ID"), &vendorId, &productId) ||
        idsFromModalias(ueventValue(uevent, "MODALIAS"), &vendorId, &productId))
        ids.push_back("HID\\VID_" + hex4(vendorId) + "&PID_" + hex4(productId));
    if (ids.empty()) return true;

    std::string list;
    // The NUL is added as a char; as a string literal it would add nothing.
    for (const std::string& id : ids) list += id + '\0';
    list += '\0';
    if (list.size() > cap) return false;
    memcpy(buffer, list.data(), list.size());
    *written = list.size();
    return true;
}

bool readHidAttributes(const std::string& devicePath, uint16_t* vendorId, uint16_t* productId)
{
    char resolved[PATH_MAX];
    // devicePath ends in a link named "device"; the ids are in the name of the folder it leads to,
    // such as "0003:7A6B:0A10.0001".
    if (realpath(devicePath.c_str(), resolved) == nullptr) return false;
    const char* name = strrchr(resolved, '/');
    name = name != nullptr ? name + 1 : resolved;
    unsigned bus = 0, vendor = 0, product = 0, instance = 0;
    int consumed = 0;
    // %n is not counted in the result. It records where parsing stopped, so a name with more text
    // after the instance is refused.
    if (sscanf(name, "%4X:%4X:%4X.%4X%n", &bus, &vendor, &product, &instance, &consumed) != 4 ||
        name[consumed] != '\0')
        return false;
    *vendorId = static_cast<uint16_t>(vendor);
    *productId = static_cast<uint16_t>(product);
    return true;
}

bool readTopLevelUsage(const std::string& devicePath, uint16_t* usagePage, uint16_t* usage)
{
    std::string descriptor;
    if (!readFile(devicePath + "/report_descriptor", kMaxDescriptor, &descriptor)) return false;
    return topLevelUsageOfDescriptor(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size(),
                                     usagePage, usage);
}

bool topLevelUsageOfDescriptor(const uint8_t* descriptor, size_t len, uint16_t* usagePage, uint16_t* usage)
{
    // Short items: prefix bits 0-1 size (3 means 4 bytes), 2-3 type, 4-7 tag.
    constexpr uint8_t kLongItem = 0xFE;
    constexpr uint8_t kUsagePage = 0x04;  // global
    constexpr uint8_t kUsage = 0x08;      // local
    constexpr uint8_t kCollection = 0xA0; // main
    constexpr uint8_t kMainType = 0x00;
    uint32_t page = 0;
    uint32_t localUsage = 0;
    bool usageSeen = false;
    size_t usageSize = 0;
    size_t at = 0;
    while (at < len) {
        const uint8_t prefix = descriptor[at];
        if (prefix == kLongItem) {
            // The data length and the long tag must both be present. A length that runs past the
            // end moves at beyond len, and the loop ends with false.
            if (at + 2 >= len) return false;
            at += 3 + descriptor[at + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (at + 1 + size > len) return false;
        uint32_t data = 0;
        // Data is little-endian: the bytes D0 F1 give 0xF1D0.
        for (size_t i = 0; i < size; ++i) data |= static_cast<uint32_t>(descriptor[at + 1 + i]) << (8 * i);
        // Dropping the size bits lets 0x05 and 0x06 both count as a usage page item.
        const uint8_t item = prefix & 0xFC;
        if (item == kUsagePage) {
            page = data;
        } else if (item == kUsage && !usageSeen) {
            // Only the first usage before the collection counts. The item 0B 01 00 D0 F1 gives
            // 0xF1D00001, later split into page 0xF1D0 and usage 1.
            localUsage = data;
            usageSize = size;
            usageSeen = true;
        } else if (item == kCollection) {
            // The first collection is the top-level one; a four-byte usage
            // carries its own page.
            *usagePage = static_cast<uint16_t>(usageSize == 4 ? localUsage >> 16 : page);
            *usage = static_cast<uint16_t>(localUsage);
            return true;
        } else if ((prefix & 0x0C) == kMainType) {
            usageSeen = false; // a main item ends the local items
        }
        at += 1 + size;
    }
    return false;
}

} // namespace fidoprobe
