/*
 * Runs a local stream socket on its own thread and turns text lines into calls on the simulated
 * key. Each client is served to its end before the next is accepted; its bytes are gathered into
 * lines, and each line's result is sent back with a newline. The listening and the client loop
 * both also wait on a pipe, which lets another thread end them. Shutdown sets the stop flag,
 * writes to that pipe, joins the thread and only then closes the descriptors.
 */
#include "ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "Daemon.h"

namespace simkey {

namespace {

constexpr size_t kMaxDeviceInfoPrefix = 9;  // "PIV", version and device code
constexpr long long kMaxClockShift = 100LL * 365 * 24 * 3600;

// A missing word means 1. Text with trailing characters or a value above 1000000 is refused; "-1"
// wraps to a huge unsigned value and fails the same limit.
bool parseCount(const std::vector<std::string>& w, size_t at, uint32_t& count) {
    count = 1;
    if (w.size() <= at) return true;
    char* end = nullptr;
    unsigned long v = std::strtoul(w[at].c_str(), &end, 10);
    if (*end || v > 1000000) return false;
    count = uint32_t(v);
    return true;
}

// Accepts "9000" and "0x9000" alike. The upper bound makes the callers' casts to 8 or 16 bits
// lossless.
bool parseHexNumber(const std::string& text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 16);
    return !text.empty() && !*end && out <= max;
}

// A signed number of seconds: "+300", "-30" or "300".
bool parseSeconds(const std::string& text, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // errno is cleared beforehand because strtoll reports overflow only through it. The limit is
    // 3153600000 seconds either way, applied to a single shift.
    if (text.empty() || *end || errno == ERANGE || v > kMaxClockShift || v < -kMaxClockShift) return false;
    out = int64_t(v);
    return true;
}

// send may take only part of the data, so this loops until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error return; otherwise SIGPIPE could end the daemon.
bool sendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

// Runs of whitespace count as one separator and a trailing carriage return is dropped. A blank
// line gives an empty vector.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

ControlServer::ControlServer(Daemon& daemon, std::string path)
    : daemon_(daemon), path_(std::move(path)), otpClockOffset_(std::make_shared<std::atomic<int64_t>>(0)) {
    // Installed once while the daemon starts, before the tests' clients send
    // commands; "otp-clock" then moves only the shared offset.
    auto offset = otpClockOffset_;
    // The lambda holds its own copy of the shared pointer instead of this, so it does not depend
    // on the server's lifetime.
    daemon_.key().otp().setClock([offset] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return int64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + offset->load();
    });
}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(std::string* error) {
    sockaddr_un addr{};
    // The path must be shorter than sun_path to leave room for the final zero byte.
    if (path_.size() >= sizeof addr.sun_path || pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = "cannot set up control socket " + path_;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    // A socket file left by an earlier run would make bind fail, hence the unlink first. The mask
    // keeps the new file to its owner; it applies to the whole process, so it is restored at once.
    mode_t old = umask(0077);
    bool ok = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listenFd_, 8) == 0;
    umask(old);
    if (!ok) {
        if (error) *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void ControlServer::stop() {
    // Set before the write, so a thread woken by the pipe already sees it.
    stop_ = true;
    if (wakePipe_[1] >= 0) {
        uint8_t b = 1;
        (void)!::write(wakePipe_[1], &b, 1);
    }
    // The descriptors stay open until the thread has ended, since it may still be polling them.
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        // Resetting to -1 makes a second call harmless, as when the destructor follows an explicit
        // stop.
        listenFd_ = -1;
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ControlServer::run() {
    while (!stop_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // An interrupted poll is no failure: revents are still zero and the loop polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (stop_) break;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Commands are short; one client at a time keeps their order plain.
                serveClient(fd);
                ::close(fd);
            }
        }
    }
}

void ControlServer::serveClient(int fd) {
    std::string buffer;
    char chunk[1024];
    while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        // The wake byte is never read from the pipe, so once written it keeps waking both this
        // loop and run.
        if (stop_ || !(p[0].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
        // Limits what a client can pile up; beyond 64 KiB the connection is dropped without a
        // reply.
        if (buffer.size() > 65536) return;
        size_t nl;
        // One read may bring several commands or part of one. Whole lines are answered in order
        // and the rest waits in buffer for more bytes.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!sendAll(fd, execute(line) + "\n")) return;
        }
    }
}

// Each test covers name and arguments together, so a known command with bad arguments mostly falls
// through to the final error.
std::string ControlServer::execute(const std::string& line) {
    auto w = splitWords(line);
    if (w.empty()) return "ERR empty command";
    SimKey& key = daemon_.key();
    const std::string& c = w[0];
    uint32_t count = 1;

    if (c == "ping") return "OK";
    // The comma operator makes the call, then yields the reply.
    if (c == "touch") return key.presence().post(UserEvent::Touch), "OK";
    if (c == "deny") return key.presence().post(UserEvent::Deny), "OK";
    if (c == "finger" && w.size() == 2 && (w[1] == "match" || w[1] == "mismatch")) {
        key.presence().post(w[1] == "match" ? UserEvent::FingerMatch : UserEvent::FingerMismatch);
        return "OK";
    }
    if (c == "pending") return "OK " + std::to_string(key.presence().pending());
    if (c == "autotouch" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        key.presence().setAutoTouch(w[1] == "on");
        return "OK";
    }
    if (c == "remove") return key.setPresent(false), "OK";
    if (c == "insert") return key.setPresent(true), "OK";
    if (c == "power-cycle") return key.powerCycle(), "OK";
    if (c == "reset-card" && w.size() == 2 && (w[1] == "key" || w[1] == "nfc" || w[1] == "fs"))
        return daemon_.resetCard(w[1] == "key" ? Interface::KeyCcid
                                 : w[1] == "nfc" ? Interface::NfcReader
                                                 : Interface::FsCard);
    if (c == "fs-drop-session") return key.fsDropSession(), "OK";
    if (c == "fs-sm" && w.size() == 2 && (w[1] == "required" || w[1] == "optional"))
        return key.setFsSmRequired(w[1] == "required"), "OK";
    if (c == "fs-status") return "OK " + key.fsSummary();
    unsigned long v = 0;
    // "force-sw 6982 3" passes 0x6982 with count 3; without the last word the count is 1.
    if (c == "force-sw" && w.size() >= 2 && parseHexNumber(w[1], 0xFFFF, v) && parseCount(w, 2, count)) {
        key.faults().forceStatusWord(uint16_t(v), count);
        return "OK";
    }
    if (c == "force-ctap" && w.size() >= 2 && parseHexNumber(w[1], 0xFF, v) && parseCount(w, 2, count)) {
        key.faults().forceCtapStatus(uint8_t(v), count);
        return "OK";
    }
    if (c == "fault" && w.size() >= 2 && parseCount(w, 2, count)) {
        auto f = transportFaultByName(w[1]);
        if (!f) return "ERR unknown fault " + w[1];
        key.faults().inject(*f, count);
        return "OK";
    }
    if (c == "hold" && w.size() == 3 && parseCount(w, 2, count)) {
        key.faults().holdAfter(w[1], count);
        return "OK";
    }
    if (c == "held" && w.size() == 2 && parseCount(w, 1, count))
        return key.faults().waitHeld(int(count)) ? "OK" : "ERR nothing held";
    if (c == "release") return key.faults().release(), "OK";
    if (c == "busy" && w.size() == 2 && parseCount(w, 1, count)) return key.setBusy(count), "OK";
    if (c == "piv-defaults" && w.size() == 2 && (w[1] == "on" || w[1] == "off"))
        return key.setPivDefaultCredentials(w[1] == "on"), "OK";
    if (c == "piv-devinfo" && w.size() == 2) {
        auto prefix = fromHex(w[1]);
        if (!prefix || prefix->empty() || prefix->size() > kMaxDeviceInfoPrefix) return "ERR bad device information";
        return key.setPivDeviceInfoPrefix(*prefix), "OK";
    }
    if (c == "clear-faults") return key.faults().clear(), "OK";
    int64_t seconds = 0;
    if (c == "otp-clock" && w.size() == 2 && parseSeconds(w[1], seconds))
        return "OK offset=" + std::to_string(otpClockOffset_->fetch_add(seconds) + seconds);
    if (c == "log") {
        auto lines = key.wireLog().lines();
        std::string out = "OK " + std::to_string(lines.size());
        // The newline goes before each entry because serveClient adds the last one.
        for (const auto& l : lines) out += "\n" + l;
        return out;
    }
    if (c == "log-clear") return key.wireLog().clear(), "OK";
    if (c == "fido21" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        key.setFido21(w[1] == "on");
        return "OK";
    }
    if (c == "status") {
        // A command waiting for a touch holds the key; the control socket must
        // stay free to deliver that touch.
        auto snapshot = key.tryStateSnapshot(200);
        // No snapshot in time is reported as busy, not as an error; only the presence state is
        // given then.
        if (!snapshot) return "OK present=" + std::to_string(key.present()) + " busy=1";
        const PersistentState& s = *snapshot;
        std::ostringstream out;
        out << "OK present=" << key.present() << " pin=" << s.pinSet << " retries=" << int(s.pinRetries)
            << " credentials=" << s.credentials.size() << " fingers=" << s.fingers.size()
            << " alwaysUv=" << s.alwaysUv << " minPinLength=" << s.minPinLength << " fido21=" << s.fido21;
        return out.str();
    }
    if (c == "quit") return daemon_.requestStop(), "OK";
    return "ERR unknown or malformed command: " + line;
}

}  // namespace simkey
