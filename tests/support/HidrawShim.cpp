// A preloaded stand-in for the kernel's hidraw driver, for tests only (never
// installed). It serves /dev/hidraw<n> from the simulated key's HID socket
// when the test sets KYTEST_HIDRAW_DEV (a folder holding one file per node:
// "<instance> <interface> <vendor id> <product id>", its mode standing for
// the node's) and KYTEST_HIDRAW_SOCKET; every other path and descriptor goes
// to the C library untouched.
//
// The behaviour follows the kernel's hidraw interface, not the product's use
// of it, so that a misreading on one side does not cancel out:
//  - write(): byte 0 is the report number (0 for unnumbered devices); at least
//    two bytes; returns the whole count.
//  - read(): one queued input report per call, cut to the buffer; unnumbered
//    devices' reports come without a report-number byte. Blocks unless
//    O_NONBLOCK. Once the device is gone and nothing is queued: EIO.
//  - poll(): always writable, readable while a report is queued, POLLERR |
//    POLLHUP once the device is gone.
//  - HIDIOCSFEATURE(len) / HIDIOCGFEATURE(len): byte 0 is the report number;
//    a get leaves it in byte 0 with the report after it (as the USB transport
//    does); both return the bytes transferred.
//  - HIDIOCGRAWINFO: bus, vendor and product; HIDIOCGRDESCSIZE and
//    HIDIOCGRDESC: the report descriptor the key lists for the interface
//    (HIDIOCGRDESC copies at most the size the caller put in the struct, and
//    refuses sizes of HID_MAX_DESCRIPTOR_SIZE and more with EINVAL); every
//    ioctl, and write(), fails with ENODEV once the device is gone.
//  - flock(): the lock belongs to the node, shared by every open of it in
//    every process (libfido2 takes LOCK_EX to keep other programs off a key).
//  - stat()/fstat(): a character device; a removed node no longer exists.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simkey_hid_protocol.h"

namespace {

constexpr unsigned kHidrawMajor = 243;       // any dynamic major will do
constexpr size_t kMaxBuffer = 16384;         // HID_MAX_BUFFER_SIZE
constexpr int kControlTimeoutMs = 5000;      // a control transfer's time-out

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PollFn = int (*)(struct pollfd*, nfds_t, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using StatFn = int (*)(const char*, struct stat*);
using FstatFn = int (*)(int, struct stat*);
using FlockFn = int (*)(int, int);

struct Real {
    OpenFn open = Next<OpenFn>("open");
    CloseFn close = Next<CloseFn>("close");
    ReadFn read = Next<ReadFn>("read");
    WriteFn write = Next<WriteFn>("write");
    PollFn poll = Next<PollFn>("poll");
    IoctlFn ioctl = Next<IoctlFn>("ioctl");
    StatFn stat = Next<StatFn>("stat");
    FstatFn fstat = Next<FstatFn>("fstat");
    FlockFn flock = Next<FlockFn>("flock");
};

Real& real()
{
    static Real r;
    return r;
}

struct Reply {
    uint16_t type = 0;
    std::vector<uint8_t> payload;
};

// One open node: the application holds one end of a packet socket pair, the
// pump thread turns the key's input reports into packets on the other end.
struct Node {
    struct stat st {};
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::vector<uint8_t> descriptor;  // the interface's report descriptor
    int lockFd = -1;                  // the node file, whose flock lock stands for the node's
    bool pathOnly = false;
    int appFd = -1;
    int pumpFd = -1;
    int link = -1;
    std::thread pump;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Reply> replies;
    bool gone = false;
};

std::mutex gTableLock;
std::map<int, Node*> gTable;

Node* Find(int fd)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    auto it = gTable.find(fd);
    return it == gTable.end() ? nullptr : it->second;
}

int Fail(int err)
{
    errno = err;
    return -1;
}

// The fake node file standing for "/dev/hidraw<n>", or "" for other paths.
std::string FakeNodeOf(const char* path)
{
    const char* dir = getenv("KYTEST_HIDRAW_DEV");
    if (!path || !dir || !*dir || strncmp(path, "/dev/hidraw", 11) != 0) return "";
    const char* digits = path + 11;
    if (!*digits) return "";
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return "";
    return std::string(dir) + "/hidraw" + digits;
}

bool StatNode(const char* path, const std::string& fake, struct stat* st)
{
    if (real().stat(fake.c_str(), st) != 0) return false;
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    st->st_rdev = makedev(kHidrawMajor, strtoul(path + 11, nullptr, 10));
    st->st_size = 0;
    return true;
}

bool SendAll(int fd, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, void* data, size_t len)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool SendMessage(int fd, uint16_t type, const void* payload, size_t len)
{
    simkey_hid_header h{SIMKEY_HID_MAGIC, type, static_cast<uint16_t>(len)};
    return len <= SIMKEY_HID_MAX_PAYLOAD && SendAll(fd, &h, sizeof h) && (!len || SendAll(fd, payload, len));
}

bool RecvMessage(int fd, Reply* out)
{
    simkey_hid_header h{};
    if (!RecvAll(fd, &h, sizeof h) || h.magic != SIMKEY_HID_MAGIC || h.length > SIMKEY_HID_MAX_PAYLOAD)
        return false;
    out->type = h.type;
    out->payload.resize(h.length);
    return !h.length || RecvAll(fd, out->payload.data(), h.length);
}

void MarkGone(Node* n)
{
    {
        std::lock_guard<std::mutex> lock(n->m);
        n->gone = true;
    }
    n->cv.notify_all();
    shutdown(n->pumpFd, SHUT_WR);  // wakes a blocked read or poll
}

void Pump(Node* n)
{
    Reply msg;
    while (RecvMessage(n->link, &msg)) {
        if (msg.type == SIMKEY_HID_INPUT_REPORT) {
            // The bus carries report number 0 in front of an unnumbered
            // report; hidraw hands such reports over without it.
            size_t skip = !msg.payload.empty() && msg.payload[0] == 0 ? 1 : 0;
            send(n->pumpFd, msg.payload.data() + skip, msg.payload.size() - skip, MSG_NOSIGNAL);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(n->m);
            n->replies.push_back(msg);
        }
        n->cv.notify_all();
    }
    MarkGone(n);
}

int Connect(const char* socketPath)
{
    sockaddr_un addr{};
    if (strlen(socketPath) >= sizeof addr.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath, strlen(socketPath));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    real().close(fd);
    return -1;
}

// The report descriptor of one interface, from the key's list of interfaces
// (asked on a connection before it is bound to an interface).
bool ReadDescriptor(int fd, uint32_t instance, uint8_t iface, std::vector<uint8_t>* out)
{
    Reply list;
    uint32_t count = 0;
    if (!SendMessage(fd, SIMKEY_HID_ENUMERATE, nullptr, 0) || !RecvMessage(fd, &list) ||
        list.type != SIMKEY_HID_DEVICE_LIST || list.payload.size() < sizeof count)
        return false;
    memcpy(&count, list.payload.data(), sizeof count);
    if (list.payload.size() != sizeof count + size_t(count) * sizeof(simkey_hid_device_info)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        simkey_hid_device_info info;
        memcpy(&info, list.payload.data() + sizeof count + i * sizeof info, sizeof info);
        if (info.instance != instance || info.interface_number != iface) continue;
        size_t len = info.descriptor_length < sizeof info.descriptor ? info.descriptor_length : sizeof info.descriptor;
        out->assign(info.descriptor, info.descriptor + len);
        return true;
    }
    return false;
}

// Binds a fresh connection to the node's interface; -1 when the key has gone.
int OpenLink(uint32_t instance, uint8_t iface, std::vector<uint8_t>* descriptor)
{
    const char* socketPath = getenv("KYTEST_HIDRAW_SOCKET");
    int fd = socketPath ? Connect(socketPath) : -1;
    if (fd < 0) return -1;
    if (!ReadDescriptor(fd, instance, iface, descriptor)) {
        real().close(fd);
        return -1;
    }
    simkey_hid_open req{};
    req.instance = instance;
    req.interface_number = iface;
    Reply reply;
    simkey_hid_status status{};
    if (SendMessage(fd, SIMKEY_HID_OPEN, &req, sizeof req) && RecvMessage(fd, &reply) &&
        reply.type == SIMKEY_HID_STATUS && reply.payload.size() == sizeof status) {
        memcpy(&status, reply.payload.data(), sizeof status);
        if (status.code == SIMKEY_HID_OK) return fd;
    }
    real().close(fd);
    return -1;
}

void Register(int fd, Node* n)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    gTable[fd] = n;
}

bool AccessAllowed(mode_t mode, int flags)
{
    int acc = flags & O_ACCMODE;
    bool wantRead = acc == O_RDONLY || acc == O_RDWR;
    bool wantWrite = acc == O_WRONLY || acc == O_RDWR;
    // Tests run as root, who passes every permission check: the owner's bits
    // stand for the caller's rights.
    return (!wantRead || (mode & S_IRUSR)) && (!wantWrite || (mode & S_IWUSR));
}

int OpenNode(const char* path, const std::string& fake, int flags)
{
    auto* n = new Node;
    if (!StatNode(path, fake, &n->st)) {
        delete n;
        return Fail(ENOENT);
    }
    if (flags & O_PATH) {
        int fd = real().open(fake.c_str(), O_PATH | (flags & O_CLOEXEC));
        if (fd < 0) {
            delete n;
            return -1;
        }
        n->pathOnly = true;
        Register(fd, n);
        return fd;
    }
    if (!AccessAllowed(n->st.st_mode, flags)) {
        delete n;
        return Fail(EACCES);
    }
    unsigned instance = 0, iface = 0, vendor = 0, product = 0;
    FILE* f = fopen(fake.c_str(), "r");
    bool parsed = f && fscanf(f, "%u %u %x %x", &instance, &iface, &vendor, &product) == 4;
    if (f) fclose(f);
    n->vendor = static_cast<uint16_t>(vendor);
    n->product = static_cast<uint16_t>(product);
    n->link = parsed ? OpenLink(instance, static_cast<uint8_t>(iface), &n->descriptor) : -1;
    int pair[2];
    int type = SOCK_SEQPACKET | (flags & O_CLOEXEC ? SOCK_CLOEXEC : 0) | (flags & O_NONBLOCK ? SOCK_NONBLOCK : 0);
    if (n->link < 0 || socketpair(AF_UNIX, type, 0, pair) != 0) {
        if (n->link >= 0) real().close(n->link);
        delete n;
        return Fail(ENODEV);
    }
    n->lockFd = real().open(fake.c_str(), O_RDONLY | O_CLOEXEC);
    n->appFd = pair[0];
    n->pumpFd = pair[1];
    n->pump = std::thread(Pump, n);
    Register(n->appFd, n);
    return n->appFd;
}

void CloseNode(Node* n)
{
    if (!n->pathOnly) {
        shutdown(n->link, SHUT_RDWR);
        n->pump.join();
        real().close(n->link);
        real().close(n->pumpFd);
        if (n->lockFd >= 0) real().close(n->lockFd);
    }
    delete n;
}

bool Gone(Node* n)
{
    std::lock_guard<std::mutex> lock(n->m);
    return n->gone;
}

// Sends a request and waits for its one reply; an errno value on failure.
int Transfer(Node* n, uint16_t type, const void* payload, size_t len, Reply* reply)
{
    std::unique_lock<std::mutex> lock(n->m);
    if (n->gone) return ENODEV;
    n->replies.clear();
    if (!SendMessage(n->link, type, payload, len)) return ENODEV;
    bool answered = n->cv.wait_for(lock, std::chrono::milliseconds(kControlTimeoutMs),
                                   [n] { return n->gone || !n->replies.empty(); });
    if (!n->replies.empty()) {
        *reply = n->replies.front();
        n->replies.pop_front();
        return 0;
    }
    return answered ? ENODEV : ETIMEDOUT;
}

// The errno a refused control transfer gives.
int StatusErrno(const Reply& reply)
{
    simkey_hid_status status{};
    if (reply.type != SIMKEY_HID_STATUS || reply.payload.size() != sizeof status) return EIO;
    memcpy(&status, reply.payload.data(), sizeof status);
    switch (status.code) {
    case SIMKEY_HID_OK: return 0;
    case SIMKEY_HID_ERR_NO_DEVICE: return ENODEV;
    case SIMKEY_HID_ERR_TIMEOUT: return ETIMEDOUT;
    case SIMKEY_HID_ERR_BAD_REQUEST:
    case SIMKEY_HID_ERR_UNSUPPORTED: return EPIPE;  // the device stalls the request
    default: return EIO;
    }
}

int SetFeature(Node* n, const uint8_t* buf, size_t len)
{
    if (len < 2 || len > kMaxBuffer) return Fail(EINVAL);
    Reply reply;
    int err = Transfer(n, SIMKEY_HID_SET_FEATURE, buf, len, &reply);
    if (!err) err = StatusErrno(reply);
    return err ? Fail(err) : static_cast<int>(len);
}

int GetFeature(Node* n, uint8_t* buf, size_t len)
{
    if (len < 2 || len > kMaxBuffer) return Fail(EINVAL);
    Reply reply;
    int err = Transfer(n, SIMKEY_HID_GET_FEATURE, buf, 1, &reply);
    if (err) return Fail(err);
    if (reply.type != SIMKEY_HID_FEATURE_REPORT) return Fail(StatusErrno(reply) ? StatusErrno(reply) : EIO);
    size_t count = reply.payload.size() < len ? reply.payload.size() : len;
    memcpy(buf, reply.payload.data(), count);
    return static_cast<int>(count);
}

int NodeIoctl(Node* n, unsigned long request, void* arg)
{
    if (Gone(n)) return Fail(ENODEV);
    if (request == HIDIOCGRAWINFO) {
        auto* info = static_cast<hidraw_devinfo*>(arg);
        info->bustype = BUS_USB;
        info->vendor = static_cast<__s16>(n->vendor);
        info->product = static_cast<__s16>(n->product);
        return 0;
    }
    if (request == HIDIOCGRDESCSIZE) {
        *static_cast<int*>(arg) = static_cast<int>(n->descriptor.size());
        return 0;
    }
    if (request == HIDIOCGRDESC) {
        auto* desc = static_cast<hidraw_report_descriptor*>(arg);
        if (desc->size >= HID_MAX_DESCRIPTOR_SIZE) return Fail(EINVAL);
        size_t count = desc->size < n->descriptor.size() ? desc->size : n->descriptor.size();
        memcpy(desc->value, n->descriptor.data(), count);
        return 0;
    }
    if (_IOC_TYPE(request) == 'H' && _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ)) {
        if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0)))
            return SetFeature(n, static_cast<const uint8_t*>(arg), _IOC_SIZE(request));
        if (_IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0)))
            return GetFeature(n, static_cast<uint8_t*>(arg), _IOC_SIZE(request));
    }
    return Fail(ENOTTY);
}

bool Queued(Node* n)
{
    char byte;
    return recv(n->appFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int PollNodes(struct pollfd* fds, nfds_t count, int timeout)
{
    std::vector<Node*> nodes(count);
    std::vector<short> asked(count);
    bool any = false;
    for (nfds_t i = 0; i < count; ++i) {
        Node* n = Find(fds[i].fd);
        nodes[i] = n && !n->pathOnly ? n : nullptr;
        asked[i] = fds[i].events;
        if (!nodes[i]) continue;
        any = true;
        if (Gone(n) || (fds[i].events & (POLLOUT | POLLWRNORM))) timeout = 0;
        fds[i].events = POLLIN;
    }
    if (!any) return real().poll(fds, count, timeout);
    int ready = real().poll(fds, count, timeout);
    if (ready < 0) return ready;
    ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].events = asked[i];
        if (Node* n = nodes[i]) {
            short r = static_cast<short>(asked[i] & (POLLOUT | POLLWRNORM));
            if (Queued(n)) r |= static_cast<short>(asked[i] & (POLLIN | POLLRDNORM));
            if (Gone(n)) r |= POLLERR | POLLHUP;
            fds[i].revents = r;
        }
        if (fds[i].revents) ++ready;
    }
    return ready;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int kytest_hidraw_shim_loaded(void) { return 1; }

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    std::string fake = FakeNodeOf(path);
    if (fake.empty()) return real().open(path, flags, mode);
    return OpenNode(path, fake, flags);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open(path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) { return open(path, flags); }
__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) { return open(path, flags); }

__attribute__((visibility("default"))) int close(int fd)
{
    Node* n = nullptr;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        auto it = gTable.find(fd);
        if (it != gTable.end()) {
            n = it->second;
            gTable.erase(it);
        }
    }
    if (n) CloseNode(n);
    return real().close(fd);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count)
{
    Node* n = Find(fd);
    if (!n || n->pathOnly) return real().read(fd, buf, count);
    ssize_t got = recv(fd, buf, count, 0);
    // The pump side shut down and nothing is queued: the device is gone.
    return got == 0 && count > 0 ? Fail(EIO) : got;
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buf, size_t count, size_t)
{
    return read(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count)
{
    Node* n = Find(fd);
    if (!n || n->pathOnly) return real().write(fd, buf, count);
    if (Gone(n)) return Fail(ENODEV);
    if (count < 2 || count > kMaxBuffer) return Fail(EINVAL);
    if (!SendMessage(n->link, SIMKEY_HID_OUTPUT_REPORT, buf, count)) return Fail(ENODEV);
    return static_cast<ssize_t>(count);
}

__attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    return PollNodes(fds, count, timeout);
}

__attribute__((visibility("default"))) int __poll_chk(struct pollfd* fds, nfds_t count, int timeout, size_t)
{
    return PollNodes(fds, count, timeout);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Node* n = Find(fd);
    if (!n || n->pathOnly) return real().ioctl(fd, request, arg);
    return NodeIoctl(n, request, arg);
}

__attribute__((visibility("default"))) int flock(int fd, int operation)
{
    Node* n = Find(fd);
    if (!n || n->pathOnly) return real().flock(fd, operation);
    return n->lockFd >= 0 ? real().flock(n->lockFd, operation) : Fail(ENODEV);
}

__attribute__((visibility("default"))) int stat(const char* path, struct stat* st)
{
    std::string fake = FakeNodeOf(path);
    if (fake.empty()) return real().stat(path, st);
    return StatNode(path, fake, st) ? 0 : Fail(ENOENT);
}

// Same layout as struct stat on 64-bit Linux.
__attribute__((visibility("default"))) int stat64(const char* path, struct stat64* st)
{
    return stat(path, reinterpret_cast<struct stat*>(st));
}

__attribute__((visibility("default"))) int fstat(int fd, struct stat* st)
{
    Node* n = Find(fd);
    if (!n) return real().fstat(fd, st);
    *st = n->st;
    return 0;
}

__attribute__((visibility("default"))) int fstat64(int fd, struct stat64* st)
{
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

} // extern "C"
