#include "SimkeyFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "FreePorts.h"

namespace kytest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The few device values the fixture needs, read from the shared file.
std::map<std::string, std::string> readConfig(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Starts a program with its output in logPath; a listening socket, when
// given, is handed over as a socket-activated service's first one (fd 3).
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath, int listenFd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    if (listenFd == 3)
        fcntl(3, F_SETFD, 0);
    else if (listenFd >= 0)
        dup2(listenFd, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

bool running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Waits up to timeoutMs for the child to end and reaps it; false if it still runs.
bool reap(pid_t pid, int timeoutMs) {
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    return waitpid(pid, nullptr, WNOHANG) == pid;
}

void terminate(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!reap(pid, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// Watches a child's log file (made empty here, before the child starts) for
// a line, woken by each write and by the child's end rather than on time.
class LogWatch {
public:
    explicit LogWatch(const std::string& path) : path_(path) {
        std::ofstream(path, std::ios::trunc);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ >= 0) ::inotify_add_watch(inotify_, path.c_str(), IN_MODIFY);
    }
    ~LogWatch() {
        if (inotify_ >= 0) ::close(inotify_);
    }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // True once the file holds the text; false when the child ends first or after timeoutMs.
    bool waitFor(const std::string& text, pid_t child, int timeoutMs) const {
        if (inotify_ < 0) return false;
        const int exited = int(::syscall(SYS_pidfd_open, child, 0));
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool found = false;
        for (;;) {
            std::ifstream in(path_);
            std::stringstream contents;
            contents << in.rdbuf();
            if (contents.str().find(text) != std::string::npos) {
                found = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !running(child)) break;
            pollfd events[2] = {{inotify_, POLLIN, 0}, {exited, POLLIN, 0}};
            if (::poll(events, exited >= 0 ? 2 : 1, int(left)) < 0 && errno != EINTR) break;
            char drain[4096];
            while (::read(inotify_, drain, sizeof drain) > 0) {
            }
        }
        if (exited >= 0) ::close(exited);
        return found;
    }

private:
    std::string path_;
    int inotify_ = -1;
};

std::string readerEntry(const std::string& name, uint16_t port, const std::string& driver) {
    std::ostringstream o;
    o << "FRIENDLYNAME \"" << name << "\"\n"
      << "DEVICENAME /dev/null:" << port << "\n"
      << "LIBPATH " << driver << "\n"
      << "CHANNELID " << port << "\n\n";
    return o.str();
}

}  // namespace

bool ReadersOnVpcdByDefault() {
    const char* readers = std::getenv("KYTEST_READERS");
    return readers && std::strcmp(readers, "vpcd") == 0;
}

std::unique_ptr<SimkeyFixture> SimkeyFixture::start(const SimkeyOptions& options, std::string* error) {
    std::unique_ptr<SimkeyFixture> f(new SimkeyFixture);
    std::string message;
    if (!f->launch(options, &message)) {
        if (error) *error = message;
        return nullptr;  // the destructor has stopped whatever started
    }
    return f;
}

SimkeyFixture::~SimkeyFixture() { stop(); }

std::string SimkeyFixture::pcscSocket() const { return linkDir_ + "/pcscd.comm"; }
std::string SimkeyFixture::hidSocket() const { return dir_ + "/hid.sock"; }
std::string SimkeyFixture::controlSocket() const { return dir_ + "/control.sock"; }

bool SimkeyFixture::writeReaderConfig(bool vpcd, std::string* error) {
    // simkey's own driver (simkey/ifd) tells pcscd of a card the moment it
    // dials in; Debian's vpcd is polled. Either way one loaded driver serves
    // one reader entry (its two slots, two consecutive ports), so each entry
    // after the first gets its own copy.
    const char* source = vpcd ? kVpcdDriver : KYTEST_IFD_DRIVER;
    auto driverCopy = [&](const std::string& name) {
        const std::string copy = dir_ + "/" + fs::path(source).stem().string() + "-" + name + ".so";
        std::error_code ec;
        fs::copy_file(fs::canonical(source, ec), copy, ec);
        if (ec && error) *error = std::string("cannot copy the reader driver ") + source + ": " + ec.message();
        return ec ? std::string() : copy;
    };
    const std::string nfcDriver = driverCopy("nfc");
    const std::string fsDriver = fsReader_.empty() ? std::string("-") : driverCopy("fs");
    if (nfcDriver.empty() || fsDriver.empty()) return false;
    fs::create_directories(dir_ + "/reader.conf.d");
    std::ofstream conf(dir_ + "/reader.conf.d/simkey");
    auto configured = [](const std::string& listed) { return listed.substr(0, listed.size() - 6); };
    conf << readerEntry(configured(keyReader_), basePort_, source)
         << readerEntry(configured(nfcReader_), uint16_t(basePort_ + 2), nfcDriver);
    if (!fsReader_.empty()) conf << readerEntry(configured(fsReader_), fsReaderPort(), fsDriver);
    return bool(conf);
}

bool SimkeyFixture::launch(const SimkeyOptions& options, std::string* error) {
    char tmpl[] = "/tmp/kytest-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    configPath_ = options.configPath.empty() ? KYTEST_DEVICE_CONF : options.configPath;
    keyConfigPath_ = options.keyConfigPath.empty() ? KYTEST_KEY_CONF : options.keyConfigPath;
    auto cfg = readConfig(configPath_);
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04lX", std::strtoul(cfg["key.ccid_product_id"].c_str(), nullptr, 0) & 0xFFFF);
    keyReader_ = cfg["reader.key_reader_prefix"] + pid + ") 00 00";
    nfcReader_ = cfg["reader.nfc_reader_name"] + " 00 00";
    if (cfg["reader.key_reader_prefix"].empty() || cfg["reader.nfc_reader_name"].empty()) {
        *error = "no reader names in " + configPath_;
        return false;
    }
    if (options.fsCard && options.pcscd) {
        if (cfg["reader.fs_reader_name"].empty()) {
            *error = "no fs_reader_name in " + configPath_;
            return false;
        }
        fsReader_ = cfg["reader.fs_reader_name"] + " 00 00";
    }

    std::vector<std::string> simkeyArgs = {KYTEST_SIMKEY_DAEMON, "--config", configPath_,
                                           "--key-config", keyConfigPath_, "--control", controlSocket()};
    if (options.hid) {
        simkeyArgs.insert(simkeyArgs.end(), {"--hid-socket", hidSocket()});
        setenv("KY_SIMKEY_SOCKET", hidSocket().c_str(), 1);
    }
    if (!options.statePath.empty()) simkeyArgs.insert(simkeyArgs.end(), {"--state", options.statePath});
    if (options.autoTouch) simkeyArgs.push_back("--auto-touch");

    if (options.pcscd) {
        linkDir_ = "/tmp/kytest-pcsc-" + std::to_string(getpid());
        mkdir(linkDir_.c_str(), 0700);
        ::unlink(pcscSocket().c_str());
        if (symlink((dir_ + "/pcscd.comm").c_str(), pcscSocket().c_str()) != 0) {
            *error = "cannot link " + pcscSocket();
            return false;
        }
        setenv("PCSCLITE_CSOCK_NAME", pcscSocket().c_str(), 1);
        // The middleware's smart-card cache lives under the runtime folder
        // and is keyed by card id, which every simulated card shares: each
        // fixture gets its own, so tests running side by side never see
        // each other's cached files.
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

        ports_ = std::make_unique<PortBlock>(fsReader_.empty() ? 4 : 6);
        basePort_ = ports_->base();
        if (!basePort_) {
            *error = "no free ports for the virtual readers";
            return false;
        }
        if (!writeReaderConfig(options.vpcdReaders, error)) return false;
        // pcscd first: its readers listen, and the cards dial them as soon as they do.
        if (!startPcscd(error)) return false;
        nfcCard_ = options.nfcCard;
        simkeyArgs.insert(simkeyArgs.end(), {"--vpcd-port", std::to_string(basePort_)});
        if (nfcCard_) simkeyArgs.insert(simkeyArgs.end(), {"--nfc-port", std::to_string(basePort_ + 2)});
        if (!fsReader_.empty()) simkeyArgs.insert(simkeyArgs.end(), {"--fs-port", std::to_string(fsReaderPort())});
    }

    const std::string simkeyLog = dir_ + "/simkey.log";
    LogWatch ready(simkeyLog);
    simkey_ = spawn(simkeyArgs, simkeyLog);
    if (!ready.waitFor("simkey: ready\n", simkey_, 20000)) {
        if (!running(simkey_)) simkey_ = -1;
        *error = "simkey did not start: " + tail(simkeyLog);
        return false;
    }
    if (options.pcscd) {
        if (!waitForCard(keyReader_, true, 30000) || (nfcCard_ && !waitForCard(nfcReader_, true, 30000)) ||
            (!fsReader_.empty() && !waitForCard(fsReader_, true, 30000))) {
            *error = "the readers did not show the key: " + tail(dir_ + "/pcscd.log") + tail(dir_ + "/simkey.log");
            return false;
        }
    }
    return true;
}

bool SimkeyFixture::startPcscd(std::string* error) {
    // The fixture makes pcscd's socket and hands it over as socket activation
    // does: a client that connects before pcscd serves waits in the queue
    // instead of finding no service, so nothing here waits on time.
    const std::string socketPath = dir_ + "/pcscd.comm";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socketPath.c_str(), 0777) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        *error = "cannot make pcscd's socket " + socketPath + ": " + std::strerror(errno);
        if (listener >= 0) ::close(listener);
        return false;
    }
    // Debian's pcscd always uses /run/pcscd; a private mount namespace gives it ours.
    std::string script = "mkdir -p /run/pcscd && mount --bind '" + dir_ +
                         "' /run/pcscd && export LISTEN_PID=$$ LISTEN_FDS=1 && exec pcscd --foreground --config '" +
                         dir_ + "/reader.conf.d'";
    pcscd_ = spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, dir_ + "/pcscd.log", listener);
    // Only pcscd holds it now: should it die, waiting clients are refused.
    ::close(listener);
    return true;
}

namespace {

// Every simulated key's card has the same serial and identifier, so the next
// key of this test process would pass for this one's card changed elsewhere:
// the blocks kept for the card (owner's execute bit) go with the key.
void RemoveKeptObjects() {
    const char* prefix = std::getenv("KY_OBJECT_PREFIX");
    if (!prefix || !*prefix) return;
    const size_t len = std::strlen(prefix);
    // The prefix's object folder, and the home's one that a process takes
    // when the first is not ours.
    std::vector<std::string> folders = {std::string("/dev/shm/") + prefix + "objects"};
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (const char* home = std::getenv("HOME"))
        if (*home) folders.push_back(std::string(home) + "/." + prefix + "objects-" + host);
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            struct stat st {};
            const std::string path = folder + "/" + e->d_name;
            if (std::strncmp(e->d_name, prefix, len) == 0 && ::lstat(path.c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IXUSR))
                ::unlink(path.c_str());
        }
        ::closedir(dir);
    }
}

}  // namespace

void SimkeyFixture::stop() {
    RemoveKeptObjects();
    // pcscd's state dies with the fixture, so it is killed outright (its
    // orderly end waits out its readers' presence polls); simkey ends as it
    // does for its user, at the same time.
    if (pcscd_ > 0) kill(pcscd_, SIGKILL);
    terminate(simkey_);
    terminate(pcscd_);
    ports_.reset();
    std::error_code ec;
    if (!linkDir_.empty()) {
        char target[4096] = {};
        ssize_t n = readlink(pcscSocket().c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == dir_ + "/pcscd.comm") ::unlink(pcscSocket().c_str());
        ::rmdir(linkDir_.c_str());
    }
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string SimkeyFixture::control(const std::string& command) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, controlSocket().c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "ERR socket";
    std::string line = command + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return "ERR unreachable";
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    ::close(fd);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

bool SimkeyFixture::waitForCard(const std::string& reader, bool present, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    // Each call returns at once with the reader's state, then blocks until
    // pcscd reports a change of it (or the time is up).
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || SCardGetStatusChange(ctx, DWORD(left), &state, 1) != SCARD_S_SUCCESS) break;
        const bool there = (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
        if (there == present) {
            reached = true;
            break;
        }
        state.dwCurrentState = state.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    }
    SCardReleaseContext(ctx);
    return reached;
}

bool SimkeyFixture::resetCard(const std::string& reader) const {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol) == SCARD_S_SUCCESS &&
              SCardDisconnect(card, SCARD_RESET_CARD) == SCARD_S_SUCCESS;
    SCardReleaseContext(ctx);
    return ok;
}

}  // namespace kytest
