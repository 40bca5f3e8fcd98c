/*
 * Offers the key's two HID interfaces to local programs over a Unix stream socket. One thread in
 * run() does all socket work: readClient() fills a client's input buffer, serveOne() takes whole
 * messages from it, handleMessage() passes them to the matching engine, and replies wait in the
 * output buffer for flushClient(). Engine workers and the presence listener only set flags and
 * write to the wake pipe, so the client table and the engines' packet state stay with that thread.
 * stop() has to join it before anything it uses is taken down.
 */
#include "HidSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "simkey_hid_protocol.h"

namespace simkey {

namespace {

constexpr size_t kOutLimit = 1 << 20;  // a client that stops reading is dropped
constexpr size_t kInLimit = 1 << 20;   // a client that writes on while its requests wait is dropped

const uint8_t kVendorDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00,
                                     0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};
const uint8_t kFidoDescriptor[] = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
                                   0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00,
                                   0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

HidSocketServer::HidSocketServer(SimKey& key, std::string socketPath) : key_(key), path_(std::move(socketPath)) {}

HidSocketServer::~HidSocketServer() { stop(); }

bool HidSocketServer::start(std::string* error) {
    sockaddr_un addr{};
    // Leaves room for the terminating zero, so a path that exactly fills sun_path is refused.
    if (path_.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long";
        return false;
    }
    // Made before the engines, whose callbacks write to it from other threads.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed struct, so the path stays terminated. The
    // unlink that follows clears a socket file left behind, on which bind() would fail.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    // The mask makes the new socket file accessible to its owner only. It applies to the whole
    // process, so it is put back right after bind().
    mode_t old = umask(0077);
    bool bound = listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(listenFd_, 16) != 0) {
        // The text is built before stop(), whose system calls could change errno.
        if (error) *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        stop();
        return false;
    }
    // The two callbacks run on different threads: sendInput() on the loop's thread, inside calls
    // to the engine, and wake() on the worker.
    ctapHid_ = std::make_unique<CtapHidEngine>(
        key_, [this](int listener, const uint8_t* p) { sendInput(listener, p); }, [this] { wake(); });
    feature_ = std::make_unique<FeatureReportEngine>(key_, [this] { wake(); });
    // The change may come from another thread, so it is only noted here. The loop does the work,
    // because it owns the clients and engines.
    key_.addPresenceListener([this](bool) {
        presenceChanged_ = true;
        wake();
    });
    // stop() leaves this true, and the new thread would end at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters. The loop is joined before its engines go, and the engines, which join their
// workers, go before the pipe those workers still write to. Closed descriptors are set to -1, so
// the destructor can call this again after a failed start.
void HidSocketServer::stop() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    ctapHid_.reset();
    feature_.reset();
    for (auto& [fd, c] : clients_) ::close(fd);
    clients_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// A failed write to a full pipe does not matter, as the bytes already in it wake the loop.
void HidSocketServer::wake() {
    if (wakePipe_[1] >= 0) {
        uint8_t b = 1;
        (void)!::write(wakePipe_[1], &b, 1);
    }
}

void HidSocketServer::run() {
    while (!stop_) {
        // Rebuilt each round, because clients come and go. Entries 0 and 1 are fixed, and clients
        // start at 2.
        std::vector<pollfd> fds;
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({wakePipe_[0], POLLIN, 0});
        // POLLOUT is asked for only when output is waiting. An idle socket is nearly always
        // writable, and poll() would never sleep.
        for (auto& [fd, c] : clients_) fds.push_back({fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        ::poll(fds.data(), fds.size(), ctapHid_->millisUntilDue());
        if (stop_) break;

        if (fds[1].revents & POLLIN) {
            uint8_t buf[64];
            // Empties the pipe, so many wakes cost one round. The read end is non-blocking, which
            // is what ends this loop.
            while (::read(wakePipe_[0], buf, sizeof buf) > 0) {
            }
        }
        // Reading and clearing are one step, so a change that comes during the handling sets the
        // flag again for the next round.
        if (presenceChanged_.exchange(false)) onPresenceChanged();
        if (fds[0].revents & POLLIN) acceptClient();
        for (size_t i = 2; i < fds.size(); ++i) {
            // Looked up again, because a removal handled a moment ago may have dropped this client
            // since poll() returned.
            auto it = clients_.find(fds[i].fd);
            if (it == clients_.end()) continue;
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) alive = readClient(it->second);
            if (alive && (fds[i].revents & POLLOUT)) alive = flushClient(it->second);
            if (!alive) dropClient(it);
        }
        // Runs before serveClients(): answering a finished command frees the engine, and packets
        // held back for it can be taken in this same round.
        ctapHid_->tick();
        serveClients();
        for (auto it = clients_.begin(); it != clients_.end();) {
            // Taken first, because dropClient() erases the element that it points to.
            auto next = std::next(it);
            // Sends new replies straight away. What the socket does not accept stays in c.out and
            // waits for POLLOUT.
            if (!it->second.out.empty() && !flushClient(it->second)) dropClient(it);
            it = next;
        }
    }
}

void HidSocketServer::onPresenceChanged() {
    // Only a removal needs work. After an insertion, programs enumerate and open the device again.
    if (key_.present()) return;
    ctapHid_->reset();
    feature_->reset();
    // A removed device closes every open handle.
    for (auto it = clients_.begin(); it != clients_.end();) {
        auto next = std::next(it);
        // A connection that has opened no interface stays, so it can still ask for the device
        // list.
        if (it->second.iface >= 0) dropClient(it);
        it = next;
    }
}

void HidSocketServer::acceptClient() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    setNonBlocking(fd);
    Client c;
    c.fd = fd;
    // Replies are addressed by this id and not by the descriptor, since the system reuses
    // descriptor numbers and a late reply could reach a newcomer.
    c.id = nextClientId_++;
    clients_[fd] = std::move(c);
}

// A command the client started goes on running. Its reply later finds no client with that id in
// sendInput() and is dropped. The iterator is invalid afterwards.
void HidSocketServer::dropClient(std::map<int, Client>::iterator it) {
    ctapHid_->dropListener(it->second.id);
    ::close(it->first);
    clients_.erase(it);
}

// Returns false when the client has to be dropped: it closed, failed, broke the protocol or sent
// too much ahead.
bool HidSocketServer::readClient(Client& c) {
    uint8_t buf[8192];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // Headers that lay wholly within these older bytes were tested by an earlier call. A header
    // cut off at that point is tested now that its rest is here.
    const size_t checked = c.in.size();
    c.in.insert(c.in.end(), buf, buf + n);
    // Every header that arrived whole must be ours; the messages wait in c.in
    // until the key takes them (serveOne).
    size_t at = 0;
    while (at + sizeof(simkey_hid_header) <= c.in.size()) {
        simkey_hid_header h;
        std::memcpy(&h, c.in.data() + at, sizeof h);
        if (at + sizeof h > checked && (h.magic != SIMKEY_HID_MAGIC || h.length > SIMKEY_HID_MAX_PAYLOAD))
            return false;  // not our protocol
        // May step past the end when a payload is still on its way, and the loop then stops until
        // more arrives.
        at += sizeof h + h.length;
    }
    return c.in.size() <= kInLimit;
}

// Handles the client's next whole message unless it is a FIDO packet the key
// does not take yet; false when nothing was handled.
bool HidSocketServer::serveOne(Client& c) {
    const size_t headerSize = sizeof(simkey_hid_header);
    if (c.in.size() < headerSize) return false;
    // Copied out, because the buffer gives no alignment for the struct.
    simkey_hid_header h;
    std::memcpy(&h, c.in.data(), headerSize);
    if (c.in.size() < headerSize + h.length) return false;
    // The packet stays in c.in, and the client's later messages wait behind it, so their order is
    // kept.
    if (h.type == SIMKEY_HID_OUTPUT_REPORT && c.iface == int(SIMKEY_HID_IFACE_FIDO) && !ctapHid_->ready(c.id))
        return false;
    // Copied before the erase, which moves the buffer's remaining bytes over it.
    Bytes payload(c.in.begin() + headerSize, c.in.begin() + long(headerSize + h.length));
    c.in.erase(c.in.begin(), c.in.begin() + long(headerSize + h.length));
    handleMessage(c, h.type, payload.data(), payload.size());
    return true;
}

// One message per client per round, so that no program waits behind another's stream.
void HidSocketServer::serveClients() {
    for (bool progressed = true; progressed;) {
        progressed = false;
        // serveOne() stands on the left on purpose: with progressed first, || would skip the other
        // clients once one had made progress.
        for (auto& [fd, c] : clients_) progressed = serveOne(c) || progressed;
    }
}

bool HidSocketServer::flushClient(Client& c) {
    while (!c.out.empty()) {
        // May send only part of the buffer, so just the n accepted bytes are removed. A full
        // socket is not an error, and the rest is kept for later.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
}

// len has to fit the header's 16-bit length field. The header goes out as it lies in memory, which
// works because both ends are on the same machine.
void HidSocketServer::queue(Client& c, uint16_t type, const void* payload, size_t len) {
    simkey_hid_header h{SIMKEY_HID_MAGIC, type, uint16_t(len)};
    const uint8_t* hp = reinterpret_cast<const uint8_t*>(&h);
    c.out.insert(c.out.end(), hp, hp + sizeof h);
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    if (len) c.out.insert(c.out.end(), p, p + len);
}

void HidSocketServer::status(Client& c, int32_t code) {
    simkey_hid_status st{code};
    queue(c, SIMKEY_HID_STATUS, &st, sizeof st);
}

void HidSocketServer::sendInput(int listener, const uint8_t* packet) {
    // Byte 0 stays zero as the report id, and the packet follows it.
    uint8_t report[SIMKEY_HID_REPORT_SIZE] = {0};
    std::memcpy(report + 1, packet, ctaphid::kPacketSize);
    for (auto& [fd, c] : clients_) {
        if (c.iface != SIMKEY_HID_IFACE_FIDO) continue;
        if (listener != CtapHidEngine::kEveryListener && c.id != listener) continue;
        if (c.out.size() > kOutLimit) continue;  // dropped at the next flush failure
        queue(c, SIMKEY_HID_INPUT_REPORT, report, sizeof report);
    }
}

Bytes HidSocketServer::deviceList() const {
    const DeviceConfig& cfg = key_.config();
    // A removed key gives an empty list, just a count of 0. Otherwise entry 0 is the vendor
    // interface and entry 1 the FIDO one.
    uint32_t count = key_.present() ? 2 : 0;
    Bytes out(sizeof count);
    std::memcpy(out.data(), &count, sizeof count);
    for (uint32_t i = 0; i < count; ++i) {
        simkey_hid_device_info d{};
        d.vendor_id = cfg.vendorId;
        d.product_id = cfg.productId;
        d.release = cfg.release;
        d.instance = cfg.hidInstance;
        // A longer serial is cut to the field, and a shorter one is padded by the zeroed struct.
        std::memcpy(d.serial, cfg.serial.data(), std::min(cfg.serial.size(), sizeof d.serial));
        const bool fido = i == 1;
        d.interface_number = fido ? SIMKEY_HID_IFACE_FIDO : SIMKEY_HID_IFACE_VENDOR;
        d.usage_page = fido ? 0xF1D0 : 0xFF00;
        d.usage = 0x01;
        d.input_report_length = fido ? SIMKEY_HID_REPORT_SIZE : 0;
        d.output_report_length = fido ? SIMKEY_HID_REPORT_SIZE : 0;
        d.feature_report_length = fido ? 0 : SIMKEY_HID_REPORT_SIZE;
        const uint8_t* desc = fido ? kFidoDescriptor : kVendorDescriptor;
        d.descriptor_length = uint16_t(fido ? sizeof kFidoDescriptor : sizeof kVendorDescriptor);
        std::memcpy(d.descriptor, desc, d.descriptor_length);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
        out.insert(out.end(), p, p + sizeof d);
    }
    return out;
}

void HidSocketServer::handleMessage(Client& c, uint16_t type, const uint8_t* payload, size_t len) {
    switch (type) {
    case SIMKEY_HID_ENUMERATE: {
        Bytes list = deviceList();
        queue(c, SIMKEY_HID_DEVICE_LIST, list.data(), list.size());
        return;
    }
    case SIMKEY_HID_OPEN: {
        simkey_hid_open o{};
        // One connection stands for one open handle, so a second open on it is refused.
        if (len != sizeof o || c.iface >= 0) return status(c, SIMKEY_HID_ERR_BAD_REQUEST);
        std::memcpy(&o, payload, sizeof o);
        if (!key_.present() || o.instance != key_.config().hidInstance || o.interface_number > SIMKEY_HID_IFACE_FIDO)
            return status(c, SIMKEY_HID_ERR_NO_DEVICE);
        c.iface = o.interface_number;
        return status(c, SIMKEY_HID_OK);
    }
    case SIMKEY_HID_OUTPUT_REPORT:
        if (c.iface != int(SIMKEY_HID_IFACE_FIDO) || len < 2) return;  // no reply is defined for writes
        // Skips the report id, which the engine does not expect. Answers come later through
        // sendInput().
        ctapHid_->onPacket(c.id, payload + 1, len - 1);
        return;
    case SIMKEY_HID_SET_FEATURE:
        if (c.iface < 0) return status(c, SIMKEY_HID_ERR_NOT_OPEN);
        if (c.iface != int(SIMKEY_HID_IFACE_VENDOR)) return status(c, SIMKEY_HID_ERR_UNSUPPORTED);
        if (len != SIMKEY_HID_REPORT_SIZE) return status(c, SIMKEY_HID_ERR_BAD_REQUEST);
        // The OK below says only that the report was delivered. Framing errors and the command's
        // result show up in a later GET_FEATURE.
        feature_->setFeature(payload, len);
        return status(c, SIMKEY_HID_OK);
    case SIMKEY_HID_GET_FEATURE: {
        if (c.iface < 0) return status(c, SIMKEY_HID_ERR_NOT_OPEN);
        if (c.iface != int(SIMKEY_HID_IFACE_VENDOR)) return status(c, SIMKEY_HID_ERR_UNSUPPORTED);
        // Both faults are tried before getFeature() removes a chunk, so a program that asks again
        // after the error loses nothing of the reply.
        if (key_.faults().take(TransportFault::FeatureTimeout)) return status(c, SIMKEY_HID_ERR_TIMEOUT);
        if (key_.faults().take(TransportFault::FeatureIoError)) return status(c, SIMKEY_HID_ERR_IO);
        auto report = feature_->getFeature();
        queue(c, SIMKEY_HID_FEATURE_REPORT, report.data(), report.size());
        return;
    }
    default: return status(c, SIMKEY_HID_ERR_BAD_REQUEST);
    }
}

}  // namespace simkey
