#include "VpcdCard.h"

#include "../apdu/Apdu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace simkey {

namespace {

constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;
constexpr int kPollMs = 100;
constexpr int kRedialMs = 10;

// Reads exactly n bytes, giving up when stop is set or the peer leaves.
bool readFully(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < n) {
        if (stop) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        ssize_t k = ::recv(fd, buf + got, n - got, 0);
        if (k <= 0) return false;
        got += size_t(k);
        // vpcd writes each frame in two pieces (length, then payload) with
        // Nagle on: without an immediate ACK its second write waits for our
        // delayed-ACK timer, ~40 ms per APDU. The kernel clears QUICKACK
        // again by itself, so it is set after every receive.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return true;
}

bool writeFrame(int fd, const Bytes& data) {
    Bytes frame;
    appendU16(frame, uint16_t(data.size()));
    append(frame, data);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t k = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += size_t(k);
    }
    return true;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

VpcdCard::VpcdCard(SimKey& key, Interface persona, std::string host, uint16_t port)
    : key_(key), persona_(persona), host_(std::move(host)), port_(port) {}

VpcdCard::~VpcdCard() { stop(); }

void VpcdCard::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void VpcdCard::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

const Bytes& VpcdCard::atr() const {
    switch (persona_) {
    case Interface::NfcReader: return key_.config().nfcAtr;
    case Interface::FsCard: return key_.config().fsAtr;
    default: return key_.config().keyAtr;
    }
}

int VpcdCard::connectToReader() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void VpcdCard::run() {
    while (!stop_) {
        if (!key_.present()) {
            sleepMs(kPollMs);
            continue;
        }
        int fd = connectToReader();
        if (fd < 0) {
            // The reader is not listening yet: pcscd starts beside the key
            // and its readers listen a moment later. A refused dial on the
            // loopback costs nothing, so the card tries again soon.
            sleepMs(kRedialMs);
            continue;
        }
        inserted_ = true;
        serve(fd);
        inserted_ = false;
        ::close(fd);
        key_.resetSession(persona_);
    }
}

void VpcdCard::serve(int fd) {
    const std::string channel = std::string("vpcd-") + interfaceName(persona_);
    uint8_t lenBytes[2];
    while (!stop_ && key_.present()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (!readFully(fd, lenBytes, 2, stop_)) return;
        size_t len = readU16(lenBytes);
        Bytes frame(len);
        if (len && !readFully(fd, frame.data(), len, stop_)) return;
        if (len == 1) {
            key_.wireLog().add(channel, '>', frame);
            switch (frame[0]) {
            case kPowerOff:
            case kPowerOn:
            case kReset: key_.resetSession(persona_); break;
            case kGetAtr:
                if (!writeFrame(fd, atr())) return;
                break;
            default: break;
            }
            continue;
        }
        if (key_.faults().take(TransportFault::CardMute)) return;  // the card drops off
        if (key_.faults().holdHere(interfaceName(persona_), stop_)) {
            if (!writeFrame(fd, swOnly(0x6F00))) return;
            continue;
        }
        // A frame of 0 or 2..4 bytes is a malformed command; the router answers 6700.
        Bytes reply = key_.transmitApdu(persona_, frame, &stop_);
        if (!writeFrame(fd, reply)) return;
    }
}

}  // namespace simkey
