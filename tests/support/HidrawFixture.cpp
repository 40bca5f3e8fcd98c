/*
 * Mirrors the simulated key's HID interfaces on disk as a sysfs-like tree plus one file per node,
 * and steers the process there through environment variables. start() checks for the shim, writes
 * the tree and only then sets the variables; the destructor undoes both. publish() asks the key
 * over its socket what it lists and records the result in interfaces_, which node() and setMode()
 * search and unpublish() empties. remove() and insert() pair a control command to the key with one
 * of these two. The variables are process-wide, so two fixtures alive at once would overwrite each
 * other's.
 */
#include "HidrawFixture.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "SimkeyFixture.h"
#include "simkey_hid_protocol.h"

namespace kytest {

namespace fs = std::filesystem;

namespace {

// Relative to root_/sys. It has to stay under devices/, the folder unpublish() deletes as a whole.
const char kUsbDevice[] = "devices/pci0000:00/0000:00:14.0/usb1/1-2";

// Loops because a stream socket may take only part of the data; MSG_NOSIGNAL turns a closed peer
// into false instead of a SIGPIPE that would end the test.
bool sendAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// End of stream before len bytes counts as failure, so true means the buffer is completely filled.
bool recvAll(int fd, void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// The interfaces the key lists on its bus right now.
bool listInterfaces(const std::string& socketPath, std::vector<simkey_hid_device_info>* out, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    simkey_hid_header h{SIMKEY_HID_MAGIC, SIMKEY_HID_ENUMERATE, 0};
    uint32_t count = 0;
    // The reply header overwrites the request in h. The count is believed only if it accounts for
    // the header's length exactly: with two interfaces, 4 bytes plus two records. This check comes
    // before count sizes the vector.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              sendAll(fd, &h, sizeof h) && recvAll(fd, &h, sizeof h) && h.type == SIMKEY_HID_DEVICE_LIST &&
              h.length >= sizeof count && recvAll(fd, &count, sizeof count) &&
              h.length == sizeof count + count * sizeof(simkey_hid_device_info);
    out->resize(ok ? count : 0);
    // After one failed receive, ok short-circuits the remaining ones; the entries are then
    // incomplete and the caller must go by the result.
    for (auto& info : *out) ok = ok && recvAll(fd, &info, sizeof info);
    if (fd >= 0) ::close(fd);
    if (!ok && error) *error = "cannot list the key's HID interfaces on " + socketPath;
    return ok;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}

// Pads with zeros to at least width upper-case digits and never cuts: hex(0x1A, 4) gives "001A".
std::string hex(unsigned value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", width, value);
    return buf;
}

}  // namespace

// Looks the symbol up at run time, so a test program links without the shim and simply gets false.
bool HidrawFixture::loaded() { return dlsym(RTLD_DEFAULT, "kytest_hidraw_shim_loaded") != nullptr; }

// Keeps a reference to the key, which the destructor still uses: the key must outlive this
// fixture.
HidrawFixture::HidrawFixture(SimkeyFixture& key) : key_(key), root_(key.dir() + "/hidraw") {}

std::unique_ptr<HidrawFixture> HidrawFixture::start(SimkeyFixture& key, std::string* error) {
    if (!loaded()) {
        if (error) *error = "the hidraw shim is not preloaded (LD_PRELOAD=libkyhidrawshim.so)";
        return nullptr;
    }
    std::unique_ptr<HidrawFixture> f(new HidrawFixture(key));
    std::error_code ec;
    fs::create_directories(f->root_ + "/sys/class/hidraw", ec);
    fs::create_directories(f->root_ + "/dev", ec);
    // Returning here destroys f, and its destructor removes whatever part of the tree was written.
    if (ec || !f->publish(error)) return nullptr;
    setenv("KY_HIDRAW_SYSFS", (f->root_ + "/sys/class/hidraw").c_str(), 1);
    setenv("KYTEST_HIDRAW_DEV", (f->root_ + "/dev").c_str(), 1);
    setenv("KYTEST_HIDRAW_SOCKET", key.hidSocket().c_str(), 1);
    unsetenv("KY_SIMKEY_SOCKET");
    return f;
}

HidrawFixture::~HidrawFixture() {
    unsetenv("KY_HIDRAW_SYSFS");
    unsetenv("KYTEST_HIDRAW_DEV");
    unsetenv("KYTEST_HIDRAW_SOCKET");
    // Set from the key itself, not from a value saved in start().
    setenv("KY_SIMKEY_SOCKET", key_.hidSocket().c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Writes the nodes of every interface the key lists, as the kernel and udev
// would on plug-in.
bool HidrawFixture::publish(std::string* error) {
    std::vector<simkey_hid_device_info> listed;
    if (!listInterfaces(key_.hidSocket(), &listed, error)) return false;
    if (listed.empty()) {
        if (error) *error = "the key lists no HID interface";
        return false;
    }
    for (const auto& info : listed) {
        // The counter is not reset by unpublish(): two interfaces first become hidraw3 and
        // hidraw4, and after a re-plug hidraw5 and hidraw6.
        Interface iface{info.interface_number, nextNode_++};
        std::string node = "hidraw" + std::to_string(iface.hidraw);
        std::string usbIface = std::string(kUsbDevice) + "/1-2:1." + std::to_string(iface.number);
        std::string hidName = "0003:" + hex(info.vendor_id, 4) + ":" + hex(info.product_id, 4) + "." +
                              hex(nextHidDevice_++, 4);
        std::string hidDir = root_ + "/sys/" + usbIface + "/" + hidName;
        std::error_code ec;
        fs::create_directories(hidDir + "/hidraw/" + node, ec);
        // One byte longer than the field and zeroed, so a serial that fills the field is still
        // terminated.
        char serial[sizeof info.serial + 1] = {};
        std::memcpy(serial, info.serial, sizeof info.serial);
        std::string ids = hex(info.vendor_id, 8) + ":" + hex(info.product_id, 8);
        // The first failed write skips the rest. The last file, under /dev, is what the shim
        // parses on open: instance and interface in decimal, then vendor and product in hex, in
        // this order.
        bool ok = !ec && writeFile(root_ + "/sys/" + usbIface + "/bInterfaceNumber", hex(iface.number, 2) + "\n") &&
                  writeFile(hidDir + "/uevent", "DRIVER=hid-generic\nHID_ID=0003:" + ids + "\nHID_NAME=Security Key\n"
                                                "HID_PHYS=usb-0000:00:14.0-2/input" + std::to_string(iface.number) +
                                                "\nHID_UNIQ=" + serial + "\nMODALIAS=hid:b0003g0001v" +
                                                hex(info.vendor_id, 8) + "p" + hex(info.product_id, 8) + "\n") &&
                  writeFile(hidDir + "/report_descriptor",
                            std::string(reinterpret_cast<const char*>(info.descriptor),
                                        std::min<size_t>(info.descriptor_length, sizeof info.descriptor))) &&
                  writeFile(hidDir + "/hidraw/" + node + "/dev", "243:" + std::to_string(iface.hidraw) + "\n") &&
                  writeFile(root_ + "/dev/" + node, std::to_string(info.instance) + " " +
                                                        std::to_string(iface.number) + " " +
                                                        hex(info.vendor_id, 4) + " " + hex(info.product_id, 4) + "\n");
        // Resolves from the node's own folder, so two levels up is hidDir, with the uevent and
        // report descriptor.
        fs::create_directory_symlink("../../", hidDir + "/hidraw/" + node + "/device", ec);
        // Collected now because the next call overwrites ec.
        ok = ok && !ec;
        // Seen from sys/class/hidraw, "../../" is sys; the substr drops root_ and the five
        // characters of "/sys/", leaving "devices/...".
        fs::create_directory_symlink("../../" + hidDir.substr(root_.size() + 5) + "/hidraw/" + node,
                                     root_ + "/sys/class/hidraw/" + node, ec);
        // The shim checks the owner's bits on open, so 0600 allows reading and writing until
        // setMode() changes it.
        ok = ok && !ec && ::chmod((root_ + "/dev/" + node).c_str(), 0600) == 0;
        if (!ok) {
            if (error) *error = "cannot write the hidraw tree under " + root_;
            return false;
        }
        // Recorded only once its files are complete, so node() does not name a half-written
        // interface.
        interfaces_.push_back(iface);
    }
    return true;
}

// Leaves the dev and class folders in place, since start() alone creates them and the next
// publish() writes into them. Errors are ignored.
void HidrawFixture::unpublish() {
    std::error_code ec;
    for (const Interface& iface : interfaces_) {
        std::string node = "hidraw" + std::to_string(iface.hidraw);
        fs::remove(root_ + "/dev/" + node, ec);
        fs::remove(root_ + "/sys/class/hidraw/" + node, ec);
    }
    fs::remove_all(root_ + "/sys/devices", ec);
    interfaces_.clear();
}

std::string HidrawFixture::node(uint8_t interfaceNumber) const {
    for (const Interface& iface : interfaces_)
        if (iface.number == interfaceNumber) return "/dev/hidraw" + std::to_string(iface.hidraw);
    return "";
}

// node() gives the path the application uses; prefixed with root_ it becomes the backing file. The
// shim reads the mode at open, so descriptors already open keep their access.
bool HidrawFixture::setMode(uint8_t interfaceNumber, mode_t mode) const {
    std::string dev = node(interfaceNumber);
    return !dev.empty() && ::chmod((root_ + dev).c_str(), mode) == 0;
}

bool HidrawFixture::remove(std::string* error) {
    std::string reply = key_.control("remove");
    // Done whatever the key replied, so the nodes are gone even when this returns false.
    unpublish();
    if (reply != "OK" && error) *error = "simkey remove: " + reply;
    return reply == "OK";
}

bool HidrawFixture::insert(std::string* error) {
    // The key must be back on its bus first, because publish() asks it for its interfaces. If it
    // refuses, no nodes are written.
    std::string reply = key_.control("insert");
    if (reply != "OK") {
        if (error) *error = "simkey insert: " + reply;
        return false;
    }
    return publish(error);
}

}  // namespace kytest
