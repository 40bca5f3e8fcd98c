// hidraw backend: sysfs enumeration and I/O on /dev/hidraw<n>.
#include "kyplat_hid.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>

namespace kyplat {

namespace {

// Lists hidraw nodes through sysfs and does report I/O on an opened node. Enumeration reads the
// ids, interface number and report descriptor of a node from its sysfs device folder and builds
// its path from them, without opening the node itself. Opening reads the descriptor again, because
// the caps decide how Read lays out its buffer. The resulting device owns its descriptor until it
// is destroyed, and a query-only one refuses I/O before touching it.
const char kSysClassHidraw[] = "/sys/class/hidraw";
const char kSysfsOverrideEnv[] = "KY_HIDRAW_SYSFS";
constexpr size_t kMaxDescriptor = 4096;

// A file that cannot be opened gives an empty string, which the parsers here treat as having no
// answer.
std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> ReadBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data;
    char buf[512];
    while (in && data.size() < kMaxDescriptor) {
        in.read(buf, sizeof buf);
        // gcount keeps the short last block: a 600-byte file adds 512 bytes, then 88, and the
        // short read ends the loop.
        data.insert(data.end(), buf, buf + in.gcount());
    }
    if (data.size() > kMaxDescriptor) data.resize(kMaxDescriptor);
    return data;
}

// "HID_ID=0003:00001050:00000407" of the uevent file.
bool ParseHidId(const std::string& uevent, uint16_t* vendorId, uint16_t* productId)
{
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned bus = 0, vendor = 0, product = 0;
        // The fields are hex, so the line above gives vendor 0x1050 and product 0x0407; the casts
        // keep the low 16 bits. Other lines of the file fail at the literal "HID_ID=" and are
        // passed over.
        if (sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) {
            *vendorId = static_cast<uint16_t>(vendor);
            *productId = static_cast<uint16_t>(product);
            return true;
        }
    }
    return false;
}

// The USB interface number from the parent interface folder, else from the
// "/input<n>" end of HID_PHYS; -1 when neither says.
int InterfaceNumber(const std::string& deviceDir, const std::string& uevent)
{
    // "device" is a link, and the kernel follows it before applying "..", so this reaches the
    // parent of the real HID device, not the hidraw class folder.
    std::string text = ReadTextFile(deviceDir + "/../bInterfaceNumber");
    unsigned number = 0;
    if (sscanf(text.c_str(), "%x", &number) == 1) return static_cast<int>(number & 0xFF);
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "HID_PHYS") != 0) continue;
        // Searched from the end, since the number wanted is in the last "/input": a line ending in
        // "/input1" gives 1.
        size_t at = line.rfind("/input");
        if (at != std::string::npos && sscanf(line.c_str() + at, "/input%u", &number) == 1)
            return static_cast<int>(number & 0xFF);
    }
    return -1;
}

std::vector<std::string> HidrawNodes(const std::string& sysClassDir)
{
    std::vector<std::string> names;
    DIR* dir = opendir(sysClassDir.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, "hidraw", 6) == 0) names.push_back(e->d_name);
    }
    closedir(dir);
    // hidraw2 before hidraw10: the kernel's numbering order
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Shorter names go first, and names of equal length compare as text, which matches numeric
        // order as long as the numbers have no leading zeros.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Takes over fd and closes it in the destructor, so whoever passes it in must not close it once
// construction has succeeded.
class HidrawDevice : public HidDevice {
public:
    HidrawDevice(int fd, bool queryOnly, std::string devNode, HidCaps caps)
        : fd_(fd), queryOnly_(queryOnly), devNode_(std::move(devNode)), caps_(caps)
    {
        struct stat st {};
        // Taken from the open descriptor rather than the name, so it identifies the node actually
        // opened.
        if (fstat(fd_, &st) == 0) rdev_ = st.st_rdev;
    }
    ~HidrawDevice() override { close(fd_); }

    HidCaps Caps() const override { return caps_; }

    uint32_t Write(const uint8_t* report, size_t len) override
    {
        if (queryOnly_) return kHidErrAccessDenied;
        if (!report || len == 0) return kHidErrInvalidParameter;
        ssize_t n = write(fd_, report, len);
        if (n < 0) return HidErrorFromErrno(errno);
        // A report must go out whole; a shorter count is reported as a failure, not continued with
        // a second write.
        return static_cast<size_t>(n) == len ? 0 : kHidErrGenFailure;
    }

    uint32_t Read(uint8_t* buf, size_t cap, uint32_t timeoutMs, size_t* got) override
    {
        if (got) *got = 0;
        if (queryOnly_) return kHidErrAccessDenied;
        // Two bytes are the least that hold a report id and one byte of data.
        if (!buf || !got || cap < 2) return kHidErrInvalidParameter;
        pollfd p{fd_, POLLIN, 0};
        // Timeouts above INT32_MAX do not fit poll's int and become -1, a wait without limit; 0
        // only checks what is there now.
        int ready = poll(&p, 1, timeoutMs > INT32_MAX ? -1 : static_cast<int>(timeoutMs));
        if (ready < 0) return HidErrorFromErrno(errno);
        if (ready == 0) return kHidErrIoPending;
        // Tested before reading, so an error or hangup counts as removal even when POLLIN is set
        // too.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return kHidErrNotConnected;
        // Unnumbered reports arrive without their report id: put 00 in front.
        size_t offset = caps_.numberedReports ? 0 : 1;
        // Without report ids, a 64-byte report read into a 65-byte buffer fills buf[1] to buf[64],
        // and *got becomes 65.
        ssize_t n = read(fd_, buf + offset, cap - offset);
        if (n < 0) return HidErrorFromErrno(errno);
        if (offset) buf[0] = 0;
        *got = static_cast<size_t>(n) + offset;
        return 0;
    }

    uint32_t SetFeature(const uint8_t* report, size_t len) override
    {
        if (queryOnly_) return kHidErrAccessDenied;
        if (!report || len == 0) return kHidErrInvalidParameter;
        // The ioctl takes a writable buffer, so it works on a copy and the caller's const report
        // stays untouched.
        std::vector<uint8_t> copy(report, report + len);
        if (ioctl(fd_, HIDIOCSFEATURE(len), copy.data()) < 0) return HidErrorFromErrno(errno);
        return 0;
    }

    uint32_t GetFeature(uint8_t* report, size_t len) override
    {
        if (queryOnly_) return kHidErrAccessDenied;
        if (!report || len == 0) return kHidErrInvalidParameter;
        if (ioctl(fd_, HIDIOCGFEATURE(len), report) < 0) return HidErrorFromErrno(errno);
        return 0;
    }

    bool IsPresent() override
    {
        // An O_PATH descriptor cannot take ioctls, so presence is judged by name: the node must
        // still exist and carry the device number noted at construction.
        if (queryOnly_) {
            struct stat st {};
            return stat(devNode_.c_str(), &st) == 0 && st.st_rdev == rdev_;
        }
        hidraw_devinfo info {};
        return ioctl(fd_, HIDIOCGRAWINFO, &info) == 0;
    }

    void DiscardInput() override
    {
        if (queryOnly_) return;
        uint8_t scratch[1024];
        // Each read takes one report, and the zero timeout keeps read from blocking on an empty
        // queue. The bound of 256 lets the call end even if the device keeps sending.
        for (int i = 0; i < 256; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            if (read(fd_, scratch, sizeof scratch) <= 0) return;
        }
    }

private:
    int fd_;
    bool queryOnly_;
    std::string devNode_;
    HidCaps caps_;
    dev_t rdev_ = 0;
};

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string HidrawSysClassDir()
{
    const char* dir = getenv(kSysfsOverrideEnv);
    return dir && *dir ? dir : kSysClassHidraw;
}

// Appends to the list without clearing it. A node with no readable HID_ID is skipped, while one
// with no readable descriptor is still listed, with all lengths 0.
uint32_t HidrawEnumerate(const std::string& sysClassDir, std::vector<HidDeviceInfo>* out)
{
    if (!out) return kHidErrInvalidParameter;
    for (const std::string& node : HidrawNodes(sysClassDir)) {
        std::string deviceDir = sysClassDir + "/" + node + "/device";
        std::string uevent = ReadTextFile(deviceDir + "/uevent");
        HidDeviceInfo info;
        if (!ParseHidId(uevent, &info.vendorId, &info.productId)) continue;
        info.interfaceNumber = InterfaceNumber(deviceDir, uevent);
        std::vector<uint8_t> descriptor = ReadBinaryFile(deviceDir + "/report_descriptor");
        info.caps = HidCapsFromDescriptor(descriptor.data(), descriptor.size());
        info.path = HidMakePath(info.vendorId, info.productId, info.interfaceNumber,
                                "hidraw&" + node.substr(6));
        out->push_back(info);
    }
    return 0;
}

uint32_t HidrawOpen(const std::string& devNode, bool queryOnly, HidDevice** out)
{
    if (!out) return kHidErrInvalidParameter;
    *out = nullptr;
    // O_PATH needs no read or write permission on the node itself, so a query-only open can
    // succeed where O_RDWR is denied.
    int fd = open(devNode.c_str(), (queryOnly ? O_PATH : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return HidErrorFromErrno(errno);
    // The descriptor is looked up by the node's base name, /dev/hidraw3 leading to hidraw3/device
    // under the same sysfs folder that enumeration uses, override included.
    std::string deviceDir = HidrawSysClassDir() + "/" + BaseName(devNode) + "/device";
    std::vector<uint8_t> descriptor = ReadBinaryFile(deviceDir + "/report_descriptor");
    HidCaps caps = HidCapsFromDescriptor(descriptor.data(), descriptor.size());
    *out = new (std::nothrow) HidrawDevice(fd, queryOnly, devNode, caps);
    if (*out) return 0;
    // No device object took over the descriptor, so it has to be closed here.
    close(fd);
    return 8;
}

} // namespace kyplat
