/*
 * Talks to a HID service over a Unix stream socket, in messages made of a header with magic, type
 * and length, followed by the payload. Requests go out through send, and receive rebuilds whole
 * messages from the byte stream, keeping leftovers in in_. Answers are matched to requests by
 * order alone, so a request has to be finished before the next one starts. Input reports that
 * arrive while an answer is awaited are queued in inputs_, and readReport hands those out first. A
 * connection has to be made before anything else is called.
 */
#include "HidClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace simkey::test {

HidClient::~HidClient() { close(); }

// Resetting the descriptor makes a second close, or the destructor after a close, do nothing.
void HidClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HidClient::connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated; a longer one is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool HidClient::send(uint16_t type, const void* payload, size_t len) {
    simkey_hid_header h{SIMKEY_HID_MAGIC, type, uint16_t(len)};
    std::vector<uint8_t> msg(sizeof h + len);
    std::memcpy(msg.data(), &h, sizeof h);
    if (len) std::memcpy(msg.data() + sizeof h, payload, len);
    // Header and payload go out in one call. MSG_NOSIGNAL turns a vanished peer into a false
    // result instead of a SIGPIPE that would end the process.
    return ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
}

// A negative timeout waits without limit; zero returns only a message that is already buffered. On
// a timeout the partial bytes stay in in_, so a later call can complete the message.
bool HidClient::receive(uint16_t& type, std::vector<uint8_t>& payload, int timeoutMs) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        if (in_.size() >= sizeof(simkey_hid_header)) {
            simkey_hid_header h;
            std::memcpy(&h, in_.data(), sizeof h);
            if (h.magic != SIMKEY_HID_MAGIC) return false;
            // One recv may bring part of a message or several at once, so just one complete
            // message is removed and the rest is kept.
            if (in_.size() >= sizeof h + h.length) {
                type = h.type;
                payload.assign(in_.begin() + sizeof h, in_.begin() + long(sizeof h + h.length));
                in_.erase(in_.begin(), in_.begin() + long(sizeof h + h.length));
                return true;
            }
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return false;
            wait = int(left);
        }
        pollfd p{fd_, POLLIN, 0};
        // A timeout or interrupted poll goes round again, and the deadline check above then
        // decides whether to stop.
        if (::poll(&p, 1, wait) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        in_.insert(in_.end(), buf, buf + n);
    }
}

bool HidClient::receiveReply(uint16_t& type, std::vector<uint8_t>& payload) {
    for (;;) {
        // The 10 seconds apply to each message, so every input report that arrives starts the wait
        // afresh.
        if (!receive(type, payload, 10000)) return false;
        if (type != SIMKEY_HID_INPUT_REPORT) return true;
        inputs_.push_back(payload);
    }
}

std::optional<std::vector<simkey_hid_device_info>> HidClient::enumerate() {
    uint16_t type = 0;
    std::vector<uint8_t> p;
    if (!send(SIMKEY_HID_ENUMERATE, nullptr, 0) || !receiveReply(type, p) || type != SIMKEY_HID_DEVICE_LIST ||
        p.size() < 4)
        return std::nullopt;
    uint32_t count;
    std::memcpy(&count, p.data(), 4);
    // The length has to fit the count exactly, which keeps the copy below within the payload.
    if (p.size() != 4 + count * sizeof(simkey_hid_device_info)) return std::nullopt;
    std::vector<simkey_hid_device_info> list(count);
    if (count) std::memcpy(list.data(), p.data() + 4, count * sizeof(simkey_hid_device_info));
    return list;
}

// Returns the service's own status code, or -1 when no well-formed status came back.
int32_t HidClient::open(uint32_t instance, uint8_t iface) {
    simkey_hid_open o{instance, iface, {0, 0, 0}};
    uint16_t type = 0;
    std::vector<uint8_t> p;
    if (!send(SIMKEY_HID_OPEN, &o, sizeof o) || !receiveReply(type, p) || type != SIMKEY_HID_STATUS || p.size() != 4)
        return -1;
    int32_t code;
    std::memcpy(&code, p.data(), 4);
    return code;
}

bool HidClient::writeReport(const uint8_t* report, size_t len) { return send(SIMKEY_HID_OUTPUT_REPORT, report, len); }

// Returns the report without its leading byte. Messages of another type or size are discarded, and
// the timeout starts again after each.
std::optional<std::vector<uint8_t>> HidClient::readReport(int timeoutMs) {
    if (!inputs_.empty()) {
        auto r = inputs_.front();
        inputs_.erase(inputs_.begin());
        return std::vector<uint8_t>(r.begin() + 1, r.end());
    }
    uint16_t type = 0;
    std::vector<uint8_t> p;
    while (receive(type, p, timeoutMs)) {
        if (type == SIMKEY_HID_INPUT_REPORT && p.size() == SIMKEY_HID_REPORT_SIZE)
            return std::vector<uint8_t>(p.begin() + 1, p.end());
    }
    return std::nullopt;
}

int32_t HidClient::setFeature(const uint8_t* report65) {
    uint16_t type = 0;
    std::vector<uint8_t> p;
    if (!send(SIMKEY_HID_SET_FEATURE, report65, SIMKEY_HID_REPORT_SIZE) || !receiveReply(type, p) ||
        type != SIMKEY_HID_STATUS || p.size() != 4)
        return -1;
    int32_t code;
    std::memcpy(&code, p.data(), 4);
    return code;
}

// The report is changed only when a feature report arrives, and it keeps its leading byte, unlike
// in readReport.
int32_t HidClient::getFeature(std::vector<uint8_t>& report) {
    uint8_t id = 0;
    uint16_t type = 0;
    std::vector<uint8_t> p;
    if (!send(SIMKEY_HID_GET_FEATURE, &id, 1) || !receiveReply(type, p)) return -1;
    if (type == SIMKEY_HID_FEATURE_REPORT) {
        report = p;
        return SIMKEY_HID_OK;
    }
    if (type != SIMKEY_HID_STATUS || p.size() != 4) return -1;
    int32_t code;
    std::memcpy(&code, p.data(), 4);
    return code;
}

}  // namespace simkey::test
