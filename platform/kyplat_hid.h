// HID interfaces on Linux: hidraw devices and the simulated key's HID bus.
//
// Every interface is named by a synthesised path of the Windows form
//   \\?\hid#vid_xxxx&pid_yyyy&mi_nn#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
// so callers parse and classify paths as they would on Windows. The instance
// part says where the interface lives: "hidraw&<n>" for /dev/hidraw<n>,
// "simkey&<instance>" for an interface served over the socket that
// KY_SIMKEY_SOCKET names. Results are 0 or the Windows error code of the
// failure (2, 5, 6, 31, 87, 121, 997, 1167).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kyplat {

// Windows error codes the HID layer reports.
constexpr uint32_t kHidErrFileNotFound = 2;
constexpr uint32_t kHidErrAccessDenied = 5;
constexpr uint32_t kHidErrInvalidHandle = 6;
constexpr uint32_t kHidErrInvalidFunction = 1;
constexpr uint32_t kHidErrGenFailure = 31;        // device not functioning
constexpr uint32_t kHidErrInvalidParameter = 87;
constexpr uint32_t kHidErrSemTimeout = 121;       // device did not answer in time
constexpr uint32_t kHidErrIoPending = 997;        // a read did not complete in time
constexpr uint32_t kHidErrNotConnected = 1167;    // device removed

// Report lengths include the report id byte, as Windows gives them; 0 when
// the interface has no report of that direction.
struct HidCaps {
    uint16_t inputReportLength = 0;
    uint16_t outputReportLength = 0;
    uint16_t featureReportLength = 0;
    bool numberedReports = false;  // the descriptor declares report ids
};

struct HidDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1;  // -1 when the bus gives none
    HidCaps caps;
};

// Report lengths from a HID report descriptor.
HidCaps HidCapsFromDescriptor(const uint8_t* descriptor, size_t len);

// The synthesised path of an interface.
std::string HidMakePath(uint16_t vendorId, uint16_t productId, int interfaceNumber,
                        const std::string& instance);
// The instance part of a synthesised path; empty when the path has none.
std::string HidPathInstance(const std::string& path);

// hidraw devices, then (when KY_SIMKEY_SOCKET is set) the simulated ones.
// A backend that cannot be listed adds nothing; the result is 0.
uint32_t HidEnumerate(std::vector<HidDeviceInfo>* out);

// One open interface. Reads, writes and feature calls of one device come from
// one thread at a time; IsPresent may be called from any thread.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    virtual HidCaps Caps() const = 0;
    // Writes one output report (report id first).
    virtual uint32_t Write(const uint8_t* report, size_t len) = 0;
    // Reads one input report with its report id first (00 when the interface
    // does not number its reports); kHidErrIoPending after timeoutMs.
    virtual uint32_t Read(uint8_t* buf, size_t cap, uint32_t timeoutMs, size_t* got) = 0;
    virtual uint32_t SetFeature(const uint8_t* report, size_t len) = 0;
    // report[0] holds the report id on entry; the whole report on return.
    virtual uint32_t GetFeature(uint8_t* report, size_t len) = 0;
    virtual bool IsPresent() = 0;
    // Drops input reports that arrived and were not read.
    virtual void DiscardInput() = 0;
};

// Opens an interface by its synthesised path. queryOnly opens it without
// access rights: presence and caps work, I/O fails with kHidErrAccessDenied.
uint32_t HidOpen(const char* path, bool queryOnly, HidDevice** out);

// Backends, for tests and the dispatcher above.
uint32_t HidrawEnumerate(const std::string& sysClassDir, std::vector<HidDeviceInfo>* out);
uint32_t HidrawOpen(const std::string& devNode, bool queryOnly, HidDevice** out);
uint32_t SimHidEnumerate(const std::string& socketPath, std::vector<HidDeviceInfo>* out);
uint32_t SimHidOpen(const std::string& socketPath, uint32_t instance, uint8_t interfaceNumber,
                    HidDevice** out);

// The sysfs folder that lists hidraw nodes: /sys/class/hidraw, or what
// KY_HIDRAW_SYSFS names (tests point it at a made-up tree).
std::string HidrawSysClassDir();

// errno of a HID call as a Windows error code.
uint32_t HidErrorFromErrno(int err);

} // namespace kyplat
