// The simkey daemon: one key, its HID socket, its vpcd cards, its state file
// and its control socket.
#pragma once

#include <memory>
#include <string>

#include "core/SimKey.h"
#include "hid/HidSocketServer.h"
#include "vpcd/VpcdCard.h"

namespace simkey {

struct DaemonOptions {
    std::string configPath;     // the device file shared with the host
    std::string keyConfigPath;  // the key's own file (private keys)
    std::string statePath;      // empty: nothing is kept between runs
    std::string hidSocket;      // empty: no HID bus
    std::string controlSocket;  // empty: no control socket
    std::string vpcdHost = "127.0.0.1";
    uint16_t keyReaderPort = 0;  // 0: no card for the key's own reader
    uint16_t nfcReaderPort = 0;  // 0: no card on the external reader
    uint16_t fsReaderPort = 0;   // 0: no file-system card
    bool autoTouch = false;
};

// Parses the command line; false with a message for bad usage.
bool parseDaemonArgs(int argc, char** argv, DaemonOptions& out, std::string& message);

class ControlServer;

class Daemon {
public:
    explicit Daemon(DaemonOptions options);
    ~Daemon();

    bool start(std::string* error);
    // Runs until SIGTERM/SIGINT or the control command "quit".
    int run();
    void requestStop();

    SimKey& key() { return *key_; }
    // Resets the card of one persona as a reader would (power cycle of the card).
    std::string resetCard(Interface persona);

private:
    DaemonOptions options_;
    DeviceConfig config_;
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<HidSocketServer> hid_;
    std::unique_ptr<VpcdCard> keyCard_;
    std::unique_ptr<VpcdCard> nfcCard_;
    std::unique_ptr<VpcdCard> fsCard_;
    std::unique_ptr<ControlServer> control_;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace simkey
