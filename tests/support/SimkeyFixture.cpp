#include "SimkeyFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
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

pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

bool running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

void terminate(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}

std::string readerEntry(const std::string& name, uint16_t port, const std::string& driver) {
    std::ostringstream o;
    o << "FRIENDLYNAME \"" << name << "\"\n"
      << "DEVICENAME /dev/null:" << port << "\n"
      << "LIBPATH " << driver << "\n"
      << "CHANNELID " << port << "\n\n";
    return o.str();
}

}  // namespace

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

bool SimkeyFixture::writeReaderConfig(std::string* error) {
    // Each vpcd reader entry needs its own copy of the driver: one loaded
    // driver serves only one entry (its two slots, two consecutive ports).
    auto driverCopy = [&](const std::string& name) {
        const std::string copy = dir_ + "/libifdvpcd-" + name + ".so";
        std::error_code ec;
        fs::copy_file(fs::canonical(kVpcdDriver, ec), copy, ec);
        if (ec && error) *error = "cannot copy the vpcd driver: " + ec.message();
        return ec ? std::string() : copy;
    };
    const std::string nfcDriver = driverCopy("nfc");
    const std::string fsDriver = fsReader_.empty() ? std::string("-") : driverCopy("fs");
    if (nfcDriver.empty() || fsDriver.empty()) return false;
    fs::create_directories(dir_ + "/reader.conf.d");
    std::ofstream conf(dir_ + "/reader.conf.d/simkey");
    auto configured = [](const std::string& listed) { return listed.substr(0, listed.size() - 6); };
    conf << readerEntry(configured(keyReader_), basePort_, kVpcdDriver)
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
        if (!writeReaderConfig(error)) return false;
        // Debian's pcscd always uses /run/pcscd; a private mount namespace gives it ours.
        std::string script = "mkdir -p /run/pcscd && mount --bind '" + dir_ + "' /run/pcscd && exec pcscd --foreground --config '" +
                             dir_ + "/reader.conf.d'";
        pcscd_ = spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, dir_ + "/pcscd.log");
        nfcCard_ = options.nfcCard;
        simkeyArgs.insert(simkeyArgs.end(), {"--vpcd-port", std::to_string(basePort_)});
        if (nfcCard_) simkeyArgs.insert(simkeyArgs.end(), {"--nfc-port", std::to_string(basePort_ + 2)});
        if (!fsReader_.empty()) simkeyArgs.insert(simkeyArgs.end(), {"--fs-port", std::to_string(fsReaderPort())});
    }

    simkey_ = spawn(simkeyArgs, dir_ + "/simkey.log");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (control("ping") != "OK") {
        if (!running(simkey_) || Clock::now() > deadline) {
            simkey_ = -1;
            *error = "simkey did not start: " + tail(dir_ + "/simkey.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

namespace {

// Every simulated key's card has the same serial and identifier, so the next
// key of this test process would pass for this one's card changed elsewhere:
// the blocks kept for the card (owner's execute bit) go with the key.
void RemoveKeptObjects() {
    const char* prefix = std::getenv("KY_OBJECT_PREFIX");
    if (!prefix || !*prefix) return;
    const size_t len = std::strlen(prefix);
    DIR* dir = ::opendir("/dev/shm");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        struct stat st {};
        const std::string path = std::string("/dev/shm/") + e->d_name;
        if (std::strncmp(e->d_name, prefix, len) == 0 && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR))
            ::shm_unlink((std::string("/") + e->d_name).c_str());
    }
    ::closedir(dir);
}

}  // namespace

void SimkeyFixture::stop() {
    RemoveKeptObjects();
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
    while (Clock::now() < deadline) {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            SCARD_READERSTATE state{};
            state.szReader = reader.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            LONG rv = SCardGetStatusChange(ctx, 0, &state, 1);
            SCardReleaseContext(ctx);
            if (rv == SCARD_S_SUCCESS) {
                bool there = (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
                if (there == present) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
