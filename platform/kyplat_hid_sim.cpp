// Simulated HID backend: the simulated key's interfaces over its UNIX socket.
#include "kyplat_hid.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <new>

#include "simkey_hid_protocol.h"

namespace kyplat {

namespace {

// How long a request that expects an answer waits for it.
constexpr uint32_t kReplyTimeoutMs = 5000;
// Bound on SimHidDevice's queue of unread input reports. When it is full, Pump drops the oldest
// report to make room for the newest.
constexpr size_t kMaxQueuedReports = 4096;

// One decoded frame without its header. Type 0 is what a fresh Message holds, and AwaitReply uses
// it to mean that no reply has come yet.
struct Message {
    uint16_t type = 0;
    std::vector<uint8_t> payload;
};

// Milliseconds from the monotonic clock, so setting the wall clock can't stretch or cut a
// deadline. For example 2 s and 500000000 ns give 2500.
uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Returns a connected descriptor that the caller must close, or -1 with *error set. On success
// *error is left as it was.
int ConnectTo(const std::string& socketPath, uint32_t* error)
{
    sockaddr_un addr{};
    // A path that would fill sun_path is refused as well, because the copy below leaves out the
    // terminating zero and relies on the zeroed array to supply it.
    if (socketPath.size() >= sizeof addr.sun_path) {
        *error = kHidErrFileNotFound;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = HidErrorFromErrno(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errno == ENOENT || errno == ECONNREFUSED ? kHidErrFileNotFound : HidErrorFromErrno(errno);
        // The error is worked out before this close, which may itself change errno.
        close(fd);
        return -1;
    }
    return fd;
}

// Maps the status codes of the socket protocol to the HID error numbers callers see. A code not
// listed here becomes the general failure.
uint32_t StatusToError(int32_t code)
{
    switch (code) {
    case SIMKEY_HID_OK: return 0;
    case SIMKEY_HID_ERR_NO_DEVICE: return kHidErrNotConnected;
    case SIMKEY_HID_ERR_BAD_REQUEST: return kHidErrInvalidParameter;
    case SIMKEY_HID_ERR_NOT_OPEN: return kHidErrInvalidHandle;
    case SIMKEY_HID_ERR_UNSUPPORTED: return kHidErrInvalidFunction;
    case SIMKEY_HID_ERR_TIMEOUT: return kHidErrSemTimeout;
    default: return kHidErrGenFailure;
    }
}

// One connection to the server: framing of messages in both directions.
class SimLink {
public:
    // Takes ownership of the descriptor; from here on only the destructor may close it.
    explicit SimLink(int fd) : fd_(fd) {}
    ~SimLink() { close(fd_); }

    bool Dead() const { return dead_.load(); }

    // Puts header and payload into one buffer and loops until the socket has taken all of it,
    // since send may accept only part.
    uint32_t Send(uint16_t type, const void* payload, size_t len)
    {
        if (dead_) return kHidErrNotConnected;
        // Tested before anything goes out, so an oversized payload is refused while the link stays
        // usable.
        if (len > SIMKEY_HID_MAX_PAYLOAD) return kHidErrInvalidParameter;
        simkey_hid_header h{SIMKEY_HID_MAGIC, type, static_cast<uint16_t>(len)};
        std::vector<uint8_t> frame(sizeof h + len);
        memcpy(frame.data(), &h, sizeof h);
        // ListDevices sends a null payload with length 0, and memcpy must not be given a null
        // pointer.
        if (len) memcpy(frame.data() + sizeof h, payload, len);
        size_t done = 0;
        while (done < frame.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
            // default end the process.
            ssize_t n = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // Part of a frame may already be on the stream, so the link can't carry another
            // message after a failure.
            if (n <= 0) return MarkDead();
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    // Next message, waiting at most timeoutMs; kHidErrIoPending when none came.
    uint32_t Receive(Message* out, uint32_t timeoutMs)
    {
        uint64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            // Buffered messages are served before the dead flag is looked at, so those that
            // arrived ahead of a disconnect are still delivered.
            if (TakeMessage(out)) return 0;
            // Also catches the case where TakeMessage has just marked the link dead over a bad
            // header.
            if (dead_) return kHidErrNotConnected;
            uint64_t now = NowMs();
            int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
            bool gotBytes = false;
            uint32_t err = Fill(wait, &gotBytes);
            if (err) return err;
            // Bytes that arrived at the deadline get one more parse before giving up. An
            // incomplete message stays in rx_ and the next call continues it.
            if (!gotBytes && NowMs() >= deadline) return kHidErrIoPending;
        }
    }

    // Looks at the connection without waiting or reading. It leaves dead_ alone, so messages still
    // unread can be fetched afterwards.
    bool PeerGone()
    {
        if (dead_) return true;
        pollfd p{fd_, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        return false;
    }

private:
    // Nothing clears the flag again. Returning the error lets callers mark and return in one
    // statement.
    uint32_t MarkDead()
    {
        dead_ = true;
        return kHidErrNotConnected;
    }

    // Reads what arrives within waitMs into the receive buffer.
    uint32_t Fill(int waitMs, bool* gotBytes)
    {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        // An interrupted poll counts as no bytes yet; Receive then works out the remaining wait
        // and polls again.
        if (ready < 0) return errno == EINTR ? 0 : MarkDead();
        if (ready == 0) return 0;
        uint8_t chunk[8192];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        // Zero bytes after a successful poll means the peer has closed its side.
        if (n <= 0) return MarkDead();
        rx_.insert(rx_.end(), chunk, chunk + n);
        *gotBytes = true;
        return 0;
    }

    // Cuts one whole message off the front of rx_. False means either that more bytes are needed
    // or that the stream is broken; only the second marks the link dead.
    bool TakeMessage(Message* out)
    {
        simkey_hid_header h{};
        if (rx_.size() < sizeof h) return false;
        memcpy(&h, rx_.data(), sizeof h);
        if (h.magic != SIMKEY_HID_MAGIC || h.length > SIMKEY_HID_MAX_PAYLOAD) {
            MarkDead();  // the stream is out of step: nothing after this can be trusted
            rx_.clear();
            return false;
        }
        // With a length of 10 and only 4 payload bytes received, everything stays buffered, header
        // included, and is parsed again after the next Fill.
        if (rx_.size() < sizeof h + h.length) return false;
        out->type = h.type;
        out->payload.assign(rx_.begin() + sizeof h, rx_.begin() + sizeof h + h.length);
        // Bytes of the following message may already be behind this one, so only this message is
        // removed.
        rx_.erase(rx_.begin(), rx_.begin() + sizeof h + h.length);
        return true;
    }

    int fd_;
    std::atomic<bool> dead_{false};
    // Received bytes not yet consumed; while the link is alive the buffer starts at a message
    // header.
    std::vector<uint8_t> rx_;
};

// A HidDevice over one connection. Input reports and replies share the stream, so every read goes
// through Pump, which sorts them: reports into input_, replies to whoever waits.
class SimHidDevice : public HidDevice {
public:
    // Takes ownership of link, which the destructor deletes.
    SimHidDevice(SimLink* link, HidCaps caps) : link_(link), caps_(caps) {}
    ~SimHidDevice() override { delete link_; }

    HidCaps Caps() const override { return caps_; }

    uint32_t Write(const uint8_t* report, size_t len) override
    {
        if (!report || len == 0) return kHidErrInvalidParameter;
        return link_->Send(SIMKEY_HID_OUTPUT_REPORT, report, len);
    }

    uint32_t Read(uint8_t* buf, size_t cap, uint32_t timeoutMs, size_t* got) override
    {
        if (got) *got = 0;
        if (!buf || !got || cap == 0) return kHidErrInvalidParameter;
        uint64_t deadline = NowMs() + timeoutMs;
        while (input_.empty()) {
            uint64_t now = NowMs();
            if (now >= deadline) return kHidErrIoPending;
            uint32_t err = Pump(static_cast<uint32_t>(deadline - now), nullptr);
            // A timeout falls through to the deadline test above, which ends the loop; other
            // errors end the read at once.
            if (err && err != kHidErrIoPending) return err;
        }
        std::vector<uint8_t>& report = input_.front();
        // A report longer than the buffer is cut: with cap 16, a 64-byte report yields 16 bytes
        // and the rest goes with the pop.
        size_t n = report.size() < cap ? report.size() : cap;
        memcpy(buf, report.data(), n);
        *got = n;
        // Must follow the copy, because report refers to the element removed here.
        input_.pop_front();
        return 0;
    }

    uint32_t SetFeature(const uint8_t* report, size_t len) override
    {
        if (!report || len == 0) return kHidErrInvalidParameter;
        uint32_t err = link_->Send(SIMKEY_HID_SET_FEATURE, report, len);
        if (err) return err;
        Message reply;
        err = AwaitReply(&reply);
        if (err) return err;
        return reply.type == SIMKEY_HID_STATUS ? StatusOf(reply) : kHidErrGenFailure;
    }

    uint32_t GetFeature(uint8_t* report, size_t len) override
    {
        if (!report || len == 0) return kHidErrInvalidParameter;
        // Only the first byte, the report ID, is sent; the rest of the buffer is output.
        uint32_t err = link_->Send(SIMKEY_HID_GET_FEATURE, report, 1);
        if (err) return err;
        Message reply;
        err = AwaitReply(&reply);
        if (err) return err;
        if (reply.type == SIMKEY_HID_STATUS) {
            // A status takes the place of the data, so even an OK status is a failure here.
            uint32_t status = StatusOf(reply);
            return status ? status : kHidErrGenFailure;
        }
        if (reply.type != SIMKEY_HID_FEATURE_REPORT) return kHidErrGenFailure;
        // Cleared only after the request has used report[0]. A 20-byte reply into 64 bytes leaves
        // 44 zeros at the end.
        memset(report, 0, len);
        memcpy(report, reply.payload.data(), reply.payload.size() < len ? reply.payload.size() : len);
        return 0;
    }

    bool IsPresent() override { return !link_->PeerGone(); }

    void DiscardInput() override
    {
        // Runs until nothing more is waiting or the link fails. A late reply to a request that
        // timed out is dropped here too.
        while (Pump(0, nullptr) == 0) {
        }
        input_.clear();
    }

private:
    static uint32_t StatusOf(const Message& m)
    {
        simkey_hid_status s{};
        if (m.payload.size() < sizeof s) return kHidErrGenFailure;
        memcpy(&s, m.payload.data(), sizeof s);
        return StatusToError(s.code);
    }

    // Takes one message: input reports are queued, anything else is handed
    // back through reply (or dropped when no reply is awaited).
    uint32_t Pump(uint32_t timeoutMs, Message* reply)
    {
        Message m;
        uint32_t err = link_->Receive(&m, timeoutMs);
        if (err) return err;
        if (m.type == SIMKEY_HID_INPUT_REPORT) {
            if (input_.size() >= kMaxQueuedReports) input_.pop_front();
            input_.push_back(std::move(m.payload));
            return 0;
        }
        if (reply) {
            *reply = std::move(m);
            return 0;
        }
        return 0;
    }

    // Waits for the first message that isn't an input report; reports arriving meanwhile are
    // queued for Read. The deadline is set once, so a steady flow of reports can't prolong the
    // wait.
    uint32_t AwaitReply(Message* reply)
    {
        uint64_t deadline = NowMs() + kReplyTimeoutMs;
        reply->type = 0;
        while (reply->type == 0) {
            uint64_t now = NowMs();
            if (now >= deadline) return kHidErrSemTimeout;
            uint32_t err = Pump(static_cast<uint32_t>(deadline - now), reply);
            if (err == kHidErrIoPending) return kHidErrSemTimeout;
            if (err) return err;
        }
        return 0;
    }

    SimLink* link_;
    HidCaps caps_;
    std::deque<std::vector<uint8_t>> input_;
};

// Takes the very next message as the answer; both callers use it on a fresh connection.
uint32_t ListDevices(SimLink& link, std::vector<simkey_hid_device_info>* devices)
{
    uint32_t err = link.Send(SIMKEY_HID_ENUMERATE, nullptr, 0);
    if (err) return err;
    Message m;
    err = link.Receive(&m, kReplyTimeoutMs);
    if (err) return err == kHidErrIoPending ? kHidErrSemTimeout : err;
    if (m.type != SIMKEY_HID_DEVICE_LIST || m.payload.size() < 4) return kHidErrGenFailure;
    uint32_t count = 0;
    memcpy(&count, m.payload.data(), 4);
    // The count is bounded before it is multiplied, and the payload must really hold that many
    // records after its 4-byte count.
    if (count > SIMKEY_HID_MAX_DEVICES * 2 || m.payload.size() < 4 + count * sizeof(simkey_hid_device_info))
        return kHidErrGenFailure;
    devices->resize(count);
    if (count) memcpy(devices->data(), m.payload.data() + 4, count * sizeof(simkey_hid_device_info));
    return 0;
}

HidCaps CapsOf(const simkey_hid_device_info& d)
{
    HidCaps caps;
    caps.inputReportLength = d.input_report_length;
    caps.outputReportLength = d.output_report_length;
    caps.featureReportLength = d.feature_report_length;
    // Clamped so that a record claiming a longer descriptor than it can hold doesn't send the
    // parser past the array.
    size_t descLen = d.descriptor_length < SIMKEY_HID_DESCRIPTOR_MAX ? d.descriptor_length : SIMKEY_HID_DESCRIPTOR_MAX;
    caps.numberedReports = HidCapsFromDescriptor(d.descriptor, descLen).numberedReports;
    return caps;
}

} // namespace

// Appends to *out without clearing it, and adds nothing if the listing fails. The connection
// closes on return.
uint32_t SimHidEnumerate(const std::string& socketPath, std::vector<HidDeviceInfo>* out)
{
    if (!out) return kHidErrInvalidParameter;
    uint32_t err = 0;
    int fd = ConnectTo(socketPath, &err);
    if (fd < 0) return err;
    SimLink link(fd);
    std::vector<simkey_hid_device_info> devices;
    err = ListDevices(link, &devices);
    if (err) return err;
    for (const auto& d : devices) {
        HidDeviceInfo info;
        info.vendorId = d.vendor_id;
        info.productId = d.product_id;
        info.interfaceNumber = d.interface_number;
        info.caps = CapsOf(d);
        // The instance goes into the path so that two simulated keys with equal IDs and interface
        // numbers stay distinct.
        info.path = HidMakePath(d.vendor_id, d.product_id, d.interface_number,
                                "simkey&" + std::to_string(d.instance));
        out->push_back(info);
    }
    return 0;
}

uint32_t SimHidOpen(const std::string& socketPath, uint32_t instance, uint8_t interfaceNumber,
                    HidDevice** out)
{
    if (!out) return kHidErrInvalidParameter;
    *out = nullptr;
    uint32_t err = 0;
    int fd = ConnectTo(socketPath, &err);
    if (fd < 0) return err;
    auto* link = new (std::nothrow) SimLink(fd);
    if (!link) {
        // No SimLink owns the descriptor yet, so it is closed by hand; later failures delete link
        // instead.
        close(fd);
        return 8;
    }
    // The caps come from the list; the open binds this connection.
    std::vector<simkey_hid_device_info> devices;
    err = ListDevices(*link, &devices);
    // Points into devices, which must stay alive and unchanged until CapsOf reads the record
    // below.
    const simkey_hid_device_info* found = nullptr;
    for (const auto& d : devices)
        if (d.instance == instance && d.interface_number == interfaceNumber) found = &d;
    // From here err carries the first failure: each later step is skipped once it is set, and a
    // single cleanup below deletes the link.
    if (!err && !found) err = kHidErrFileNotFound;
    simkey_hid_open request{instance, interfaceNumber, {0, 0, 0}};
    if (!err) err = link->Send(SIMKEY_HID_OPEN, &request, sizeof request);
    Message reply;
    if (!err) err = link->Receive(&reply, kReplyTimeoutMs);
    if (err == kHidErrIoPending) err = kHidErrSemTimeout;
    if (!err && reply.type != SIMKEY_HID_STATUS) err = kHidErrGenFailure;
    if (!err) {
        simkey_hid_status s{};
        if (reply.payload.size() >= sizeof s) memcpy(&s, reply.payload.data(), sizeof s);
        else s.code = SIMKEY_HID_ERR_IO;
        // At open time a missing device is reported as not found, where StatusToError would say
        // not connected.
        err = s.code == SIMKEY_HID_ERR_NO_DEVICE ? kHidErrFileNotFound : StatusToError(s.code);
    }
    if (err) {
        delete link;
        return err;
    }
    // found can't be null here, since a failed search has set err. The device takes over link only
    // if this allocation succeeds.
    auto* device = new (std::nothrow) SimHidDevice(link, CapsOf(*found));
    if (!device) {
        delete link;
        return 8;
    }
    *out = device;
    return 0;
}

} // namespace kyplat
