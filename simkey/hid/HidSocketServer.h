// The simulated HID bus: serves the key's two HID interfaces on a UNIX socket
// (protocol in include/simkey_hid_protocol.h). Each connection is one
// program's open handle; the FIDO interface's replies go to the handle whose
// request caused them, and a handle's requests wait, unread, while the key
// is busy with another's (as a key leaves its endpoint unread while it works).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../core/SimKey.h"
#include "CtapHidEngine.h"
#include "FeatureReportEngine.h"

namespace simkey {

class HidSocketServer {
public:
    HidSocketServer(SimKey& key, std::string socketPath);
    ~HidSocketServer();

    bool start(std::string* error);
    void stop();
    const std::string& path() const { return path_; }

private:
    struct Client {
        int fd = -1;
        int id = 0;  // the CTAPHID engine's listener number, never reused
        Bytes in;
        Bytes out;
        int iface = -1;  // -1 until OPEN succeeds
    };

    void run();
    void wake();
    void acceptClient();
    bool readClient(Client& c);
    bool serveOne(Client& c);
    void serveClients();
    void dropClient(std::map<int, Client>::iterator it);
    bool flushClient(Client& c);
    void handleMessage(Client& c, uint16_t type, const uint8_t* payload, size_t len);
    void queue(Client& c, uint16_t type, const void* payload, size_t len);
    void status(Client& c, int32_t code);
    void sendInput(int listener, const uint8_t* packet);
    void onPresenceChanged();
    Bytes deviceList() const;

    SimKey& key_;
    std::string path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> presenceChanged_{false};
    std::thread thread_;
    std::map<int, Client> clients_;
    int nextClientId_ = 1;
    std::unique_ptr<CtapHidEngine> ctapHid_;
    std::unique_ptr<FeatureReportEngine> feature_;
};

}  // namespace simkey
