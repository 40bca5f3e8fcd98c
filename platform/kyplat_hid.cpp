// HID interface: paths, report descriptors and the choice of backend.
#include "kyplat_hid.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

namespace kyplat {

namespace {

// Turns HID paths into calls on one of two backends, hidraw nodes or simulated keys behind a
// socket, and works out report lengths from raw report descriptors. Listing builds on what the
// backends add to one vector; opening goes the other way, from the instance part of a path back to
// a backend and a number. What HidMakePath writes must therefore stay readable to HidPathInstance
// and PathInterface. No state is kept between calls, and the socket name is read from the
// environment when it is needed.
const char kHidClassGuid[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char kHidrawInstance[] = "hidraw&";
const char kSimInstance[] = "simkey&";
const char kSimSocketEnv[] = "KY_SIMKEY_SOCKET";
const char kDevDir[] = "/dev/";

enum ReportKind { kInput = 0, kOutput = 1, kFeature = 2 };

// Global items stay in force until replaced, so one state carries over from main item to main
// item, and a push or pop moves all three values together.
struct GlobalState {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

uint32_t ItemValue(const uint8_t* data, size_t size)
{
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(data[i]) << (8 * i);
    return v;
}

// Rounds up to whole bytes before adding the id: 512 bits give 519 / 8 = 64, plus 1 = 65; 9 bits
// give 3. Larger results stop at 0xFFFF instead of wrapping in 16 bits.
uint16_t BytesForBits(uint64_t bits)
{
    uint64_t bytes = (bits + 7) / 8 + 1;  // + the report id byte
    return static_cast<uint16_t>(bytes > 0xFFFF ? 0xFFFF : bytes);
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Nine digits at most keep the value within 32 bits, and the digit check turns away the signs and
// spaces strtoul would accept. On failure *out is left as it was.
bool ParseUnsigned(const std::string& text, uint32_t* out)
{
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *out = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
    return true;
}

// The two hex digits after "mi_" (any case), or -1.
int PathInterface(const std::string& path)
{
    for (size_t i = 0; i + 5 <= path.size(); ++i) {
        if ((path[i] == 'm' || path[i] == 'M') && (path[i + 1] == 'i' || path[i + 1] == 'I') &&
            path[i + 2] == '_') {
            char digits[3] = {path[i + 3], path[i + 4], 0};
            char* end = nullptr;
            long v = strtol(digits, &end, 16);
            // strtol must use up both characters: "mi_1f" gives 31, while "mi_0g" stops after one
            // and gives -1.
            return end == digits + 2 ? static_cast<int>(v) : -1;
        }
    }
    return -1;
}

} // namespace

HidCaps HidCapsFromDescriptor(const uint8_t* d, size_t len)
{
    HidCaps caps;
    // Indexed by ReportKind, then by report id, because the fields of one report can be spread
    // over several main items. Reports without an id gather under 0.
    std::map<uint32_t, uint64_t> bits[3];
    GlobalState global;
    std::vector<GlobalState> stack;
    size_t i = 0;
    while (d && i < len) {
        uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 1 >= len) break;
            i += 3 + d[i + 1];
            continue;
        }
        // The prefix packs size, type and tag: 0x95 is size 1, type 1, tag 9, so the next byte
        // becomes the report count.
        size_t size = prefix & 3;
        // A size code of 3 stands for four data bytes.
        if (size == 3) size = 4;
        // An item cut off by the end of the data stops the parse; the sums so far still count.
        if (i + 1 + size > len) break;
        uint32_t value = ItemValue(d + i + 1, size);
        uint8_t type = (prefix >> 2) & 3;
        uint8_t tag = prefix >> 4;
        if (type == 0) {  // main item
            int kind = tag == 0x8 ? kInput : tag == 0x9 ? kOutput : tag == 0xB ? kFeature : -1;
            // Widened before multiplying, since size and count can each fill 32 bits.
            if (kind >= 0) bits[kind][global.reportId] += uint64_t(global.reportSize) * global.reportCount;
        } else if (type == 1) {  // global item
            switch (tag) {
            case 0x7: global.reportSize = value; break;
            case 0x8: global.reportId = value; caps.numberedReports = true; break;
            case 0x9: global.reportCount = value; break;
            case 0xA: stack.push_back(global); break;
            case 0xB:
                if (!stack.empty()) {
                    global = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;
            }
        }
        i += 1 + size;
    }
    uint16_t* lengths[3] = {&caps.inputReportLength, &caps.outputReportLength, &caps.featureReportLength};
    for (int k = 0; k < 3; ++k) {
        uint64_t largest = 0;
        // The length must fit the largest report of a direction, not the sum of its reports.
        for (const auto& entry : bits[k]) largest = entry.second > largest ? entry.second : largest;
        *lengths[k] = bits[k].empty() ? 0 : BytesForBits(largest);
    }
    return caps;
}

std::string HidMakePath(uint16_t vendorId, uint16_t productId, int interfaceNumber,
                        const std::string& instance)
{
    char ids[64];
    if (interfaceNumber >= 0)
        snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", vendorId, productId, interfaceNumber & 0xFF);
    else
        snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendorId, productId);
    return std::string("\\\\?\\hid#") + ids + "#" + instance + "#" + kHidClassGuid;
}

// The instance lies between the second and third '#', so it must not contain a '#' itself.
std::string HidPathInstance(const std::string& path)
{
    size_t first = path.find('#');
    if (first == std::string::npos) return "";
    size_t second = path.find('#', first + 1);
    if (second == std::string::npos) return "";
    size_t third = path.find('#', second + 1);
    if (third == std::string::npos) return "";
    return path.substr(second + 1, third - second - 1);
}

uint32_t HidEnumerate(std::vector<HidDeviceInfo>* out)
{
    if (!out) return kHidErrInvalidParameter;
    out->clear();
    HidrawEnumerate(HidrawSysClassDir(), out);
    const char* socketPath = getenv(kSimSocketEnv);
    if (socketPath && *socketPath) {
        // Collected apart, so that a listing that fails halfway adds nothing to the caller's list.
        std::vector<HidDeviceInfo> simulated;
        if (SimHidEnumerate(socketPath, &simulated) == 0)
            out->insert(out->end(), simulated.begin(), simulated.end());
    }
    return 0;
}

uint32_t HidOpen(const char* path, bool queryOnly, HidDevice** out)
{
    if (!path || !out) return kHidErrInvalidParameter;
    *out = nullptr;
    std::string instance = HidPathInstance(path);
    uint32_t number = 0;
    // The node name is rebuilt from the parsed number, "hidraw&3" giving /dev/hidraw3, so text
    // from the path never reaches the file name.
    if (StartsWith(instance, kHidrawInstance) &&
        ParseUnsigned(instance.substr(strlen(kHidrawInstance)), &number))
        return HidrawOpen(std::string(kDevDir) + "hidraw" + std::to_string(number), queryOnly, out);
    if (StartsWith(instance, kSimInstance) && ParseUnsigned(instance.substr(strlen(kSimInstance)), &number)) {
        const char* socketPath = getenv(kSimSocketEnv);
        int iface = PathInterface(path);
        if (!socketPath || !*socketPath || iface < 0) return kHidErrFileNotFound;
        return SimHidOpen(socketPath, number, static_cast<uint8_t>(iface), out);
    }
    return kHidErrFileNotFound;
}

// The codes a vanished device or closed socket gives share one result; an errno not named here,
// such as EIO or EINTR, becomes the general failure.
uint32_t HidErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return kHidErrFileNotFound;
    case EACCES: case EPERM: return kHidErrAccessDenied;
    case EBADF: return kHidErrInvalidHandle;
    case EINVAL: return kHidErrInvalidParameter;
    case ETIMEDOUT: return kHidErrSemTimeout;
    case ENODEV: case ENXIO: case ESHUTDOWN: case ECONNRESET: case ECONNREFUSED:
        return kHidErrNotConnected;
    default: return kHidErrGenFailure;
    }
}

} // namespace kyplat
