/*
 * Turns the command line into options, builds one SimKey and the servers around it, and waits
 * until it is told to stop. start() must succeed before run(): it loads the configuration and
 * saved state, makes the stop pipe, then opens the sockets and cards the options ask for. run()
 * sleeps on that pipe, and both the signal handler and requestStop() end it by writing a byte
 * there. The control server is made last and torn down first, because it works through the daemon
 * itself.
 */
#include "Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ControlServer.h"

namespace simkey {

namespace {

// Write end of the stop pipe while run() waits, otherwise -1. It is a global because a signal
// handler is given no object.
int gSignalPipe = -1;

// Calls nothing but write(), which is allowed inside a signal handler. The pipe is non-blocking,
// so a full one cannot hang the handler.
void onSignal(int) {
    uint8_t b = 1;
    if (gSignalPipe >= 0) (void)!::write(gSignalPipe, &b, 1);
}

// strtoul stops at the first character it cannot use, so "80x" leaves *end at 'x' and is refused.
// Port 0 parses and means no card for that reader.
bool parsePort(const char* text, uint16_t& port) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || v > 65535) return false;
    port = uint16_t(v);
    return true;
}

}  // namespace

bool parseDaemonArgs(int argc, char** argv, DaemonOptions& o, std::string& message) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop does not take it for the next option. It fails
        // when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--config") ok = value(o.configPath);
        else if (a == "--key-config") ok = value(o.keyConfigPath);
        else if (a == "--state") ok = value(o.statePath);
        else if (a == "--hid-socket") ok = value(o.hidSocket);
        else if (a == "--control") ok = value(o.controlSocket);
        else if (a == "--vpcd-host") ok = value(o.vpcdHost);
        else if (a == "--vpcd-port") ok = value(v) && parsePort(v.c_str(), o.keyReaderPort);
        else if (a == "--nfc-port") ok = value(v) && parsePort(v.c_str(), o.nfcReaderPort);
        else if (a == "--fs-port") ok = value(v) && parsePort(v.c_str(), o.fsReaderPort);
        else if (a == "--auto-touch") o.autoTouch = true;
        else if (a == "--help" || a == "-h") {
            message =
                "usage: simkey [--config FILE] [--key-config FILE] [--state FILE] [--hid-socket PATH]\n"
                "              [--control PATH] [--vpcd-host ADDR] [--vpcd-port PORT] [--nfc-port PORT]\n"
                "              [--fs-port PORT] [--auto-touch]\n";
            return false;
        } else {
            message = "unknown option " + a;
            return false;
        }
        if (!ok) {
            message = "bad or missing value for " + a;
            return false;
        }
    }
    // Defaults are filled in after the loop, so an explicitly empty path gets the default as well.
    if (o.configPath.empty()) o.configPath = defaultConfigPath();
    if (o.keyConfigPath.empty()) o.keyConfigPath = defaultKeyConfigPath();
    return true;
}

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() {
    control_.reset();
    // Every card is told to stop before the first one is destroyed, so none hears of it only when
    // its turn comes. key_ outlives them all, since members are destroyed after this body.
    for (VpcdCard* card : {keyCard_.get(), nfcCard_.get(), fsCard_.get()})
        if (card) card->requestStop();
    keyCard_.reset();
    nfcCard_.reset();
    fsCard_.reset();
    hid_.reset();
    for (int& fd : stopPipe_)
        if (fd >= 0) ::close(fd);
}

bool Daemon::start(std::string* error) {
    if (!loadDeviceConfig(options_.configPath, options_.keyConfigPath, config_, error)) return false;
    std::optional<PersistentState> state;
    // A path with no file is a first run and leaves state empty. A file that exists but does not
    // load ends the start, so it is not overwritten with a fresh state.
    if (!options_.statePath.empty() && ::access(options_.statePath.c_str(), F_OK) == 0) {
        state = loadStateFile(options_.statePath);
        if (!state) {
            if (error) *error = "unreadable state file " + options_.statePath;
            return false;
        }
    }
    try {
        key_ = std::make_unique<SimKey>(config_, state);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    if (!options_.statePath.empty()) {
        const std::string path = options_.statePath;
        // Writing a new state at once shows an unusable path now instead of at the first change.
        if (!state && !saveStateFile(path, key_->stateSnapshot())) {
            if (error) *error = "cannot write state file " + path;
            return false;
        }
        // The listener holds its own copy of path. A failed write after the start is only
        // reported, and the key carries on.
        key_->setStateListener([path](const PersistentState& s) {
            if (!saveStateFile(path, s)) std::cerr << "simkey: cannot write state file " << path << "\n";
        });
    }
    key_->presence().setAutoTouch(options_.autoTouch);

    // The pipe comes before the servers, so a stop request always has somewhere to go once they
    // run.
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (!options_.hidSocket.empty()) {
        hid_ = std::make_unique<HidSocketServer>(*key_, options_.hidSocket);
        if (!hid_->start(error)) return false;
    }
    if (options_.keyReaderPort) {
        keyCard_ = std::make_unique<VpcdCard>(*key_, Interface::KeyCcid, options_.vpcdHost, options_.keyReaderPort);
        keyCard_->start();
    }
    if (options_.nfcReaderPort) {
        nfcCard_ = std::make_unique<VpcdCard>(*key_, Interface::NfcReader, options_.vpcdHost, options_.nfcReaderPort);
        nfcCard_->start();
    }
    if (options_.fsReaderPort) {
        if (config_.fsAtr.size() < 2) {
            if (error) *error = "no fs_atr in " + options_.configPath + " for the file-system card";
            return false;
        }
        fsCard_ = std::make_unique<VpcdCard>(*key_, Interface::FsCard, options_.vpcdHost, options_.fsReaderPort);
        fsCard_->start();
    }
    if (!options_.controlSocket.empty()) {
        control_ = std::make_unique<ControlServer>(*this, options_.controlSocket);
        if (!control_->start(error)) return false;
    }
    return true;
}

// The byte stays in the pipe, so a request made before run() ends it as soon as it polls.
void Daemon::requestStop() {
    uint8_t b = 1;
    if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], &b, 1);
}

int Daemon::run() {
    // Set before the handlers are installed, or an early signal would find -1 and be lost.
    gSignalPipe = stopPipe_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    pollfd p{stopPipe_[0], POLLIN, 0};
    // A signal interrupts poll() with EINTR. The handler has written its byte by then, so the next
    // poll() returns at once.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    gSignalPipe = -1;
    return 0;
}

std::string Daemon::resetCard(Interface persona) {
    // The card's own side of a reset: selection and chaining start again.
    key_->resetSession(persona);
    return "OK";
}

}  // namespace simkey
