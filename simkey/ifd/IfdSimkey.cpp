// pcscd's driver for the simulated key's readers (the tests' own pcscd loads
// it). A reader entry's DEVICENAME is /dev/null:PORT: slot 0 listens on PORT
// and slot 1 on the next port, on the loopback only. The card (simkey's
// VpcdCard) dials in and sits in the slot until it hangs up. Frames are a
// 2-byte big-endian length and the bytes; a 1-byte frame is a control:
// 00 power off, 01 power on, 02 reset, 04 send the ATR.
//
// Unlike a reader that pcscd polls for presence every 400 ms, this one hands
// pcscd an event wait: it returns the moment a card dials in or hangs up, so
// a card shows at once. pcscd gives every reader entry the same Lun, so one
// loaded copy serves one entry (its two slots): each entry names its own copy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#pragma GCC visibility push(default)
#include <ifdhandler.h>
#pragma GCC visibility pop
}

namespace {

constexpr DWORD kSlots = 2;
constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;

using Bytes = std::vector<uint8_t>;

struct Slot {
    std::mutex io;      // one exchange with the card at a time
    std::mutex fds;     // held only to change or copy `card`
    int listener = -1;  // the port the card dials
    int card = -1;      // the card's connection while it sits in the slot
    int wake = -1;      // tells a waiting event function to return
    Bytes atr;          // from the last power-up or reset
};

struct Reader {
    Slot slots[kSlots];
};

std::mutex g_readerLock;
std::shared_ptr<Reader> g_reader;  // the one entry this copy serves

// The reader stays alive while a caller holds it, even if its channel closes.
struct SlotRef {
    std::shared_ptr<Reader> reader;
    Slot* slot = nullptr;
    explicit operator bool() const { return slot != nullptr; }
};

SlotRef find(DWORD lun) {
    std::lock_guard<std::mutex> lock(g_readerLock);
    if (!g_reader || (lun & 0xFFFF) >= kSlots) return {};
    return {g_reader, &g_reader->slots[lun & 0xFFFF]};
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int listenOn(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "ifd-simkey: cannot listen on port %u: %s\n", port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeSlot(Slot& s) {
    std::lock_guard<std::mutex> lock(s.fds);
    closeFd(s.listener);
    closeFd(s.card);
    closeFd(s.wake);
}

RESPONSECODE openReader(DWORD lun, unsigned long port) {
    // pcscd opens each slot; the reader's first opening made them all.
    if ((lun & 0xFFFF) != 0) return find(lun) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    if (port == 0 || port + kSlots - 1 > 0xFFFF) return IFD_COMMUNICATION_ERROR;
    auto reader = std::make_shared<Reader>();
    for (DWORD i = 0; i < kSlots; ++i) {
        Slot& s = reader->slots[i];
        s.listener = listenOn(uint16_t(port + i));
        s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.listener < 0 || s.wake < 0) {
            for (Slot& opened : reader->slots) closeSlot(opened);
            return IFD_COMMUNICATION_ERROR;
        }
    }
    std::lock_guard<std::mutex> lock(g_readerLock);
    if (g_reader) {
        std::fprintf(stderr, "ifd-simkey: this copy already serves a reader entry; give each its own copy\n");
        for (Slot& opened : reader->slots) closeSlot(opened);
        return IFD_COMMUNICATION_ERROR;
    }
    g_reader = reader;
    return IFD_SUCCESS;
}

void wakeWaiter(Slot& s) {
    const uint64_t one = 1;
    if (s.wake >= 0 && ::write(s.wake, &one, sizeof one) < 0) {
        // a full counter still wakes the waiter
    }
}

// The card left or its connection failed: the slot is empty, and the event
// wait returns so that pcscd asks at once.
void dropCard(Slot& s) {
    {
        std::lock_guard<std::mutex> lock(s.fds);
        closeFd(s.card);
    }
    s.atr.clear();
    wakeWaiter(s);
}

// A card waiting on the port takes the empty slot.
void acceptCard(Slot& s) {
    int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(s.fds);
    s.card = fd;
}

// False once the card has hung up.
bool cardConnected(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return errno == EINTR;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return false;
    if (p.revents & POLLIN) {
        uint8_t byte;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return true;
}

bool sendAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

bool recvAll(int fd, uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, data, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

bool sendFrame(int fd, const uint8_t* data, size_t n) {
    if (n > 0xFFFF) return false;
    Bytes frame{uint8_t(n >> 8), uint8_t(n)};
    frame.insert(frame.end(), data, data + n);
    return sendAll(fd, frame.data(), frame.size());
}

bool recvFrame(int fd, Bytes& out) {
    uint8_t len[2];
    if (!recvAll(fd, len, 2)) return false;
    out.resize(size_t(len[0]) << 8 | len[1]);
    return out.empty() || recvAll(fd, out.data(), out.size());
}

// Powers the card or resets it; on power-up and reset the card's ATR is kept.
bool powerAction(Slot& s, uint8_t control) {
    if (s.card < 0 || !sendFrame(s.card, &control, 1)) return false;
    if (control == kPowerOff) {
        s.atr.clear();
        return true;
    }
    const uint8_t getAtr = kGetAtr;
    return sendFrame(s.card, &getAtr, 1) && recvFrame(s.card, s.atr) && !s.atr.empty() && s.atr.size() <= MAX_ATR_SIZE;
}

RESPONSECODE copyOut(const void* data, DWORD n, PDWORD length, PUCHAR value) {
    if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, data, n);
    *length = n;
    return IFD_SUCCESS;
}

// pcscd's event wait: returns when a card dials the empty slot, when the card
// in it hangs up, when pcscd asks (stopWaiting) or after timeoutMs. pcscd
// then asks IFDHICCPresence.
RESPONSECODE waitForEvent(DWORD lun, int timeoutMs) {
    SlotRef ref = find(lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    Slot& s = *ref.slot;
    pollfd events[2] = {{-1, 0, 0}, {s.wake, POLLIN, 0}};
    {
        std::lock_guard<std::mutex> lock(s.fds);
        // A copy of the descriptor: the slot may close its own meanwhile.
        events[0].fd = ::fcntl(s.card >= 0 ? s.card : s.listener, F_DUPFD_CLOEXEC, 0);
        events[0].events = s.card >= 0 ? POLLRDHUP : POLLIN;
    }
    ::poll(events, 2, timeoutMs);
    uint64_t drained;
    while (::read(s.wake, &drained, sizeof drained) > 0) {
    }
    if (events[0].fd >= 0) ::close(events[0].fd);
    return IFD_SUCCESS;
}

RESPONSECODE stopWaiting(DWORD lun) {
    SlotRef ref = find(lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    wakeWaiter(*ref.slot);
    return IFD_SUCCESS;
}

}  // namespace

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    const std::string name = DeviceName ? DeviceName : "";
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos || name.substr(0, colon) != "/dev/null") {
        std::fprintf(stderr, "ifd-simkey: DEVICENAME must be /dev/null:PORT, not %s\n", name.c_str());
        return IFD_COMMUNICATION_ERROR;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(name.c_str() + colon + 1, &end, 0);
    if (!end || *end) return IFD_COMMUNICATION_ERROR;
    return openReader(Lun, port);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) { return openReader(Lun, Channel); }

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> lock(g_readerLock);
        if ((Lun & 0xFFFF) != 0 || !g_reader) return IFD_SUCCESS;
        reader = std::move(g_reader);
    }
    for (Slot& s : reader->slots) {
        std::lock_guard<std::mutex> io(s.io);
        wakeWaiter(s);
        closeSlot(s);
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    SlotRef ref = find(Lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    static const UCHAR kYes = 1;
    static const UCHAR kNo = 0;
    static const UCHAR kSlotCount = kSlots;
    using Wait = RESPONSECODE (*)(DWORD, int);
    using Stop = RESPONSECODE (*)(DWORD);
    static const Wait kWait = waitForEvent;
    static const Stop kStop = stopWaiting;
    switch (Tag) {
    // Only the driver's own ATR tag, not SCARD_ATTR_ATR_STRING: clients
    // read the ATR through SCardStatus, as from vpcd's readers.
    case TAG_IFD_ATR: {
        std::lock_guard<std::mutex> io(ref.slot->io);
        const Bytes atr = ref.slot->atr;
        return copyOut(atr.data(), DWORD(atr.size()), Length, Value);
    }
    case TAG_IFD_SLOTS_NUMBER: return copyOut(&kSlotCount, 1, Length, Value);
    // Each slot has its own lock; a copy serves one reader entry only.
    case TAG_IFD_SLOT_THREAD_SAFE: return copyOut(&kYes, 1, Length, Value);
    case TAG_IFD_THREAD_SAFE: return copyOut(&kNo, 1, Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: return copyOut(&kWait, sizeof kWait, Length, Value);
    case TAG_IFD_STOP_POLLING_THREAD: return copyOut(&kStop, sizeof kStop, Length, Value);
    default: return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

// The card speaks whichever protocol its ATR offers: nothing to negotiate.
RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) { return IFD_SUCCESS; }

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    SlotRef ref = find(Lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    Slot& s = *ref.slot;
    std::lock_guard<std::mutex> io(s.io);
    if (AtrLength) *AtrLength = 0;
    uint8_t control;
    switch (Action) {
    case IFD_POWER_DOWN: control = kPowerOff; break;
    case IFD_POWER_UP: control = kPowerOn; break;
    case IFD_RESET: control = kReset; break;
    default: return IFD_NOT_SUPPORTED;
    }
    if (!powerAction(s, control)) {
        if (s.card >= 0) dropCard(s);
        return IFD_ERROR_POWER_ACTION;
    }
    if (control != kPowerOff && Atr && AtrLength) {
        std::memcpy(Atr, s.atr.data(), s.atr.size());
        *AtrLength = DWORD(s.atr.size());
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    const DWORD room = *RxLength;
    *RxLength = 0;
    SlotRef ref = find(Lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    Slot& s = *ref.slot;
    std::lock_guard<std::mutex> io(s.io);
    if (s.card < 0) return IFD_ICC_NOT_PRESENT;
    Bytes reply;
    if (!sendFrame(s.card, TxBuffer, TxLength) || !recvFrame(s.card, reply)) {
        dropCard(s);
        return IFD_COMMUNICATION_ERROR;
    }
    if (reply.size() > room) return IFD_COMMUNICATION_ERROR;
    std::memcpy(RxBuffer, reply.data(), reply.size());
    *RxLength = DWORD(reply.size());
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    SlotRef ref = find(Lun);
    if (!ref) return IFD_NO_SUCH_DEVICE;
    Slot& s = *ref.slot;
    std::lock_guard<std::mutex> io(s.io);
    if (s.card >= 0 && !cardConnected(s.card)) {
        // Reported once as gone, even when the next card already waits.
        dropCard(s);
        return IFD_ICC_NOT_PRESENT;
    }
    if (s.card < 0) acceptCard(s);
    return s.card >= 0 ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
