/*
 * Plays a HID bus over a Unix socket, with keys whose answers a test scripts. One background
 * thread accepts connections, cuts the byte stream into framed messages and answers enumeration,
 * open and feature requests; output reports are joined into CTAPHID requests and passed to the
 * test's handler, which replies through the connection's Link. A recursive mutex guards the
 * devices, records and handlers. The thread holds it while a handler runs, so a handler may call
 * the setters and record getters. A test activates the server to publish its socket path, and adds
 * keys before a client can find them.
 */
#include "FakeHidServer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

// The first packet carries 57 bytes and each of the 128 continuations, numbered 0 to 127, carries
// 59, which makes 7609.
constexpr uint32_t kMaxMessage = 57 + 128 * 59;

const uint8_t kFidoDescriptor[] = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
                                   0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00,
                                   0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
const uint8_t kVendorDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00,
                                     0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};

// The monotonic clock keeps the keep-alive intervals steady when the system time is changed.
uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Reads four bytes, high byte first: 00 00 01 02 gives 258. Each byte is widened before its shift,
// so a high first byte does not run into a sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Describes one interface of a key. The FIDO interface gets input and output reports, the other
// one feature reports; lengths not set stay zero. 65 is a 64-byte packet and the report number
// before it.
simkey_hid_device_info MakeInfo(uint32_t instance, uint16_t vid, uint16_t pid, uint8_t iface)
{
    simkey_hid_device_info d{};
    d.vendor_id = vid;
    d.product_id = pid;
    d.release = 0x0100;
    d.interface_number = iface;
    d.instance = instance;
    if (iface == SIMKEY_HID_IFACE_FIDO) {
        d.usage_page = 0xF1D0;
        d.usage = 1;
        d.input_report_length = 65;
        d.output_report_length = 65;
        d.descriptor_length = sizeof kFidoDescriptor;
        memcpy(d.descriptor, kFidoDescriptor, sizeof kFidoDescriptor);
    } else {
        d.usage_page = 0xFF00;
        d.usage = 1;
        d.feature_report_length = 65;
        d.descriptor_length = sizeof kVendorDescriptor;
        memcpy(d.descriptor, kVendorDescriptor, sizeof kVendorDescriptor);
    }
    return d;
}

} // namespace

// ---- Link ----

void FakeHidServer::Link::SendReport(const Bytes& report)
{
    // The bytes go out as they are, with no padding or check, so a test can send reports of
    // unusual length.
    server_->SendFrame(fd_, SIMKEY_HID_INPUT_REPORT, report);
}

void FakeHidServer::Link::SendPacket(const Bytes& packet64)
{
    // Puts report number 0 in front and fills up to the fixed report size; resize would also cut a
    // packet that is too long.
    Bytes report(1, 0);
    report.insert(report.end(), packet64.begin(), packet64.end());
    report.resize(SIMKEY_HID_REPORT_SIZE, 0);
    SendReport(report);
}

void FakeHidServer::Link::SendMessage(uint32_t cid, uint8_t cmd, const Bytes& data)
{
    // The packets go out back to back under the caller's lock, so no keep-alive gets between them.
    for (const Bytes& p : MessagePackets(cid, cmd, data)) SendPacket(p);
}

void FakeHidServer::Link::StartKeepAlive(uint32_t cid, uint8_t status, int everyMs)
{
    keepAliveCid_ = cid;
    keepAliveStatus_ = status;
    keepAliveEveryMs_ = everyMs;
    // The first keep-alive is due at once and goes out on the loop's next tick, not after a full
    // interval.
    nextKeepAliveMs_ = NowMs();
}

// An interval of zero is what TickKeepAlives takes as switched off.
void FakeHidServer::Link::StopKeepAlive() { keepAliveEveryMs_ = 0; }

// ---- Packets ----

Bytes FakeHidServer::Packet(uint32_t cid, uint8_t cmdOrSeq, const Bytes& rest)
{
    // Four channel bytes, one command or sequence byte and 59 more fill the packet. Shorter
    // contents are padded with zeros and longer ones are cut.
    Bytes p;
    PutBe32(p, cid);
    p.push_back(cmdOrSeq);
    p.insert(p.end(), rest.begin(), rest.end());
    p.resize(64, 0);
    return p;
}

std::vector<Bytes> FakeHidServer::MessagePackets(uint32_t cid, uint8_t cmd, const Bytes& data)
{
    std::vector<Bytes> out;
    Bytes first{uint8_t(data.size() >> 8), uint8_t(data.size())};
    // 200 bytes become packets of 57, 59, 59 and 25 with sequence numbers 0, 1 and 2. Empty data
    // still gives one packet, with length 0.
    size_t n = data.size() < 57 ? data.size() : 57;
    first.insert(first.end(), data.begin(), data.begin() + n);
    out.push_back(Packet(cid, cmd, first));
    // Sequence numbers stay below 0x80 up to kMaxMessage bytes; above that they would look like
    // command bytes.
    for (uint8_t seq = 0; n < data.size(); ++seq) {
        size_t m = data.size() - n < 59 ? data.size() - n : 59;
        out.push_back(Packet(cid, seq, Bytes(data.begin() + n, data.begin() + n + m)));
        n += m;
    }
    return out;
}

// ---- Server ----

FakeHidServer::FakeHidServer()
{
    char tmpl[] = "/tmp/ky-fakehid-XXXXXX";
    // mkdtemp fills in the X's with a unique name, so servers running side by side do not share a
    // socket.
    char* made = mkdtemp(tmpl);
    if (made) dir_ = made;
    socketPath_ = dir_ + "/hid.sock";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays terminated.
    strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 64);
    // Without a pipe both ends become -1. poll skips negative descriptors and the writers test for
    // them, so the loop still notices changes at its 10 ms timeout.
    if (pipe2(wakeFd_, O_CLOEXEC) != 0) wakeFd_[0] = wakeFd_[1] = -1;
    // Started last because Loop uses both descriptors right away. The socket is already listening
    // by then, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Loop(); });
}

FakeHidServer::~FakeHidServer()
{
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        stop_ = true;
    }
    // Ends a poll in progress, so the join below does not have to wait for its timeout.
    if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
    // The thread must be gone before the descriptors are closed, since it polls them and works on
    // conns_ until then.
    thread_.join();
    for (auto& c : conns_) close(c->fd);
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
    std::error_code ec;
    // The error code overload reports a failed delete without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(dir_, ec);
}

// The variable belongs to the whole process, so of several servers the one activated last is
// found.
void FakeHidServer::Activate() { setenv(SIMKEY_HID_SOCKET_ENV, socketPath_.c_str(), 1); }

void FakeHidServer::AddKey(uint32_t instance, uint16_t vendorId, uint16_t productId)
{
    // Both interfaces share the instance number, and opening looks for instance and interface
    // together. Two keys with the same number would both lead to the first.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    devices_.push_back(MakeInfo(instance, vendorId, productId, SIMKEY_HID_IFACE_VENDOR));
    devices_.push_back(MakeInfo(instance, vendorId, productId, SIMKEY_HID_IFACE_FIDO));
}

void FakeHidServer::RemoveKeys()
{
    // The wait gives up the lock so that the loop can close the opened connections, and returns
    // once that is done. A handler must not call this: it runs on the loop's own thread, which
    // would then wait for itself.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    devices_.clear();
    dropAll_ = true;
    if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
    changed_.wait(lock, [this] { return !dropAll_; });
}

void FakeHidServer::SetCtapHandler(CtapHandler handler, bool handlesInit)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    ctapHandler_ = std::move(handler);
    // With handlesInit set, the handler also receives command 0x86 and has to answer it; otherwise
    // Dispatch does so.
    handlerSeesInit_ = handlesInit;
}

void FakeHidServer::SetFeatureHandlers(SetFeatureHandler set, GetFeatureHandler get)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    setFeature_ = std::move(set);
    getFeature_ = std::move(get);
}

std::vector<Bytes> FakeHidServer::OutputReports()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return outputReports_;
}

std::vector<Bytes> FakeHidServer::FeatureWrites()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return featureWrites_;
}

int FakeHidServer::GetFeatureCount()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return getFeatureCount_;
}

void FakeHidServer::ClearRecords()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // WaitForOutputReports counts the records kept here, so after a clear it waits for new ones.
    outputReports_.clear();
    featureWrites_.clear();
    getFeatureCount_ = 0;
}

bool FakeHidServer::WaitForOutputReports(size_t n, int timeoutMs)
{
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // Returns false if fewer than n reports have come by the deadline. HandleOutputReport wakes
    // the wait after each record.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return outputReports_.size() >= n; });
}

void FakeHidServer::SendFrame(int fd, uint16_t type, const Bytes& payload)
{
    simkey_hid_header h{SIMKEY_HID_MAGIC, type, static_cast<uint16_t>(payload.size())};
    Bytes frame(sizeof h);
    memcpy(frame.data(), &h, sizeof h);
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t done = 0;
    // A stream socket may take part of a frame, so the rest is sent in further rounds.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end the
    // test program, and the frame is then dropped.
    while (done < frame.size()) {
        ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void FakeHidServer::SendStatus(int fd, int32_t code)
{
    Bytes payload(sizeof(simkey_hid_status));
    memcpy(payload.data(), &code, sizeof code);
    SendFrame(fd, SIMKEY_HID_STATUS, payload);
}

void FakeHidServer::Loop()
{
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            if (stop_) return;
            // The order matters below: index 0 is the listener, 1 the wake pipe, and connections
            // start at 2.
            fds.push_back({listenFd_, POLLIN, 0});
            fds.push_back({wakeFd_[0], POLLIN, 0});
            for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
        }
        // Polls without the lock, so tests can change the server meanwhile. The 10 ms limit also
        // sets how finely keep-alives are timed.
        poll(fds.data(), fds.size(), 10);
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (stop_) return;
        // The pipe has to be emptied, or it would stay readable and every later poll would return
        // at once.
        if (fds[1].revents & POLLIN) {
            char buf[64];
            (void)!read(wakeFd_[0], buf, sizeof buf);
        }
        if (dropAll_) {
            for (auto it = conns_.begin(); it != conns_.end();) {
                // Connections that have opened an interface are cut, as on unplugging; one used
                // just for enumeration stays.
                if ((*it)->opened) {
                    close((*it)->fd);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            dropAll_ = false;
            changed_.notify_all();
            // The poll results may name descriptors that were just closed, so the round starts
            // again with a fresh list.
            continue;
        }
        if (fds[0].revents & POLLIN) Accept();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Looks the connection up by descriptor, because an earlier one closed in this round
            // shifts the positions in conns_.
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                if ((*it)->fd != fds[i].fd) continue;
                if (!Serve(**it)) {
                    close((*it)->fd);
                    conns_.erase(it);
                }
                break;
            }
        }
        TickKeepAlives();
    }
}

void FakeHidServer::Accept()
{
    // The new connection is not in this round's poll list and is served from the next round on.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->link.server_ = this;
    c->link.fd_ = fd;
    conns_.push_back(std::move(c));
}

// False tells the loop to close the connection: the peer has gone, or the bytes do not start with
// the magic. A message may arrive in pieces or several at once, so the bytes collect in rx and
// each complete message is handled in turn.
bool FakeHidServer::Serve(Conn& c)
{
    uint8_t buf[8192];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.rx.insert(c.rx.end(), buf, buf + n);
    for (;;) {
        simkey_hid_header h{};
        if (c.rx.size() < sizeof h) return true;
        memcpy(&h, c.rx.data(), sizeof h);
        if (h.magic != SIMKEY_HID_MAGIC) return false;
        if (c.rx.size() < sizeof h + h.length) return true;
        Bytes payload(c.rx.begin() + sizeof h, c.rx.begin() + sizeof h + h.length);
        c.rx.erase(c.rx.begin(), c.rx.begin() + sizeof h + h.length);
        HandleMessage(c, h.type, payload);
    }
}

void FakeHidServer::HandleMessage(Conn& c, uint16_t type, const Bytes& payload)
{
    switch (type) {
    case SIMKEY_HID_ENUMERATE: {
        // The list is a four-byte count followed by the raw structures, so an empty bus answers
        // with a count of 0.
        Bytes list(4);
        uint32_t count = static_cast<uint32_t>(devices_.size());
        memcpy(list.data(), &count, 4);
        for (const auto& d : devices_) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
            list.insert(list.end(), p, p + sizeof d);
        }
        SendFrame(c.fd, SIMKEY_HID_DEVICE_LIST, list);
        return;
    }
    case SIMKEY_HID_OPEN: {
        simkey_hid_open o{};
        if (payload.size() < sizeof o) return SendStatus(c.fd, SIMKEY_HID_ERR_BAD_REQUEST);
        memcpy(&o, payload.data(), sizeof o);
        for (const auto& d : devices_) {
            if (d.instance == o.instance && d.interface_number == o.interface_number) {
                c.opened = true;
                c.iface = o.interface_number;
                return SendStatus(c.fd, SIMKEY_HID_OK);
            }
        }
        return SendStatus(c.fd, SIMKEY_HID_ERR_NO_DEVICE);
    }
    case SIMKEY_HID_OUTPUT_REPORT:
        // Output reports get no status back; one for an unopened connection or the other interface
        // is dropped silently.
        if (c.opened && c.iface == SIMKEY_HID_IFACE_FIDO) HandleOutputReport(c, payload);
        return;
    case SIMKEY_HID_SET_FEATURE: {
        featureWrites_.push_back(payload);
        // Without a handler, writes succeed, while reads below end in a time-out.
        int32_t status = setFeature_ ? setFeature_(payload) : SIMKEY_HID_OK;
        return SendStatus(c.fd, status);
    }
    case SIMKEY_HID_GET_FEATURE: {
        // Counts the request before it is answered, so failed polls are included.
        ++getFeatureCount_;
        Bytes report(SIMKEY_HID_REPORT_SIZE, 0);
        int32_t status = getFeature_ ? getFeature_(&report) : SIMKEY_HID_ERR_TIMEOUT;
        if (status != SIMKEY_HID_OK) return SendStatus(c.fd, status);
        report.resize(SIMKEY_HID_REPORT_SIZE, 0);
        return SendFrame(c.fd, SIMKEY_HID_FEATURE_REPORT, report);
    }
    default:
        return SendStatus(c.fd, SIMKEY_HID_ERR_BAD_REQUEST);
    }
}

void FakeHidServer::HandleOutputReport(Conn& c, const Bytes& report)
{
    // Recorded before the length check, so tests also see reports that are too short to be
    // handled.
    outputReports_.push_back(report);
    changed_.notify_all();
    if (report.size() < 65) return;
    const uint8_t* p = report.data() + 1;
    uint32_t cid = Be32(p);
    uint8_t b4 = p[4];
    // The top bit tells a command byte, which starts a message, from a sequence number.
    if (b4 & 0x80) {
        Request r;
        r.cid = cid;
        r.cmd = b4;
        r.bcnt = uint32_t(p[5]) << 8 | p[6];
        uint32_t n = r.bcnt < 57 ? r.bcnt : 57;
        r.data.assign(p + 7, p + 7 + n);
        // A length above kMaxMessage could not be completed, so the request goes on at once with
        // its first 57 bytes; the handler can tell from bcnt being larger than the data.
        if (r.bcnt > kMaxMessage || r.data.size() == r.bcnt) {
            c.partial.erase(cid);
            return Dispatch(c, r);
        }
        c.partial[cid] = r;
        c.nextSeq[cid] = 0;
        return;
    }
    auto it = c.partial.find(cid);
    // A continuation for an unknown channel or out of order is ignored without a reply, and the
    // message begun so far stays as it was.
    if (it == c.partial.end() || b4 != c.nextSeq[cid]) return;
    Request& r = it->second;
    uint32_t n = r.bcnt - static_cast<uint32_t>(r.data.size());
    // Keeps the last packet's padding out: with a length of 117 the steps are 57, 59 and 1.
    if (n > 59) n = 59;
    r.data.insert(r.data.end(), p + 5, p + 5 + n);
    ++c.nextSeq[cid];
    if (r.data.size() == r.bcnt) {
        // Copied first, because r refers to the entry that the erase removes.
        Request done = r;
        c.partial.erase(it);
        Dispatch(c, done);
    }
}

void FakeHidServer::Dispatch(Conn& c, const Request& r)
{
    if (r.cmd == 0x86 && !handlerSeesInit_) {
        // The reply is the request's first eight bytes, a fresh channel number and five fixed
        // bytes, 17 in all. It goes out on the channel that asked; the client moves to the new one
        // afterwards.
        Bytes reply(r.data.begin(), r.data.begin() + (r.data.size() < 8 ? r.data.size() : 8));
        reply.resize(8, 0);
        PutBe32(reply, nextCid_++);
        reply.insert(reply.end(), {2, 1, 0, 0, 0x05});
        c.link.SendMessage(r.cid, 0x86, reply);
        return;
    }
    // With no handler the request stays unanswered, which lets a test see the client's time-out.
    if (ctapHandler_) ctapHandler_(c.link, r);
}

void FakeHidServer::TickKeepAlives()
{
    uint64_t now = NowMs();
    for (auto& c : conns_) {
        Link& l = c->link;
        if (l.keepAliveEveryMs_ <= 0 || now < l.nextKeepAliveMs_) continue;
        l.SendPacket(Packet(l.keepAliveCid_, 0xBB, {0x00, 0x01, l.keepAliveStatus_}));
        // Counted from now and not from the missed time, so a delayed loop does not send a burst
        // to catch up.
        l.nextKeepAliveMs_ = now + static_cast<uint64_t>(l.keepAliveEveryMs_);
    }
}
