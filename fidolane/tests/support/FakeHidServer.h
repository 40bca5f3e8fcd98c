// A scripted HID device on the simulated key's socket protocol, for tests that
// need exact control of every report: fragmentation, keep-alives, error and
// out-of-sequence frames, busy feature answers, removal.
#pragma once
#include <stdint.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simkey_hid_protocol.h"

using Bytes = std::vector<uint8_t>;

class FakeHidServer {
public:
    // One CTAPHID request as the device reassembled it.
    struct Request {
        uint32_t cid = 0;
        uint8_t cmd = 0;  // with bit 7 set
        uint32_t bcnt = 0;
        Bytes data;
    };

    // What a handler may send back on the connection that asked.
    class Link {
    public:
        void SendPacket(const Bytes& packet64);  // one 64-byte packet, report id 0 in front
        void SendReport(const Bytes& report);    // exactly these bytes as one input report
        void SendMessage(uint32_t cid, uint8_t cmd, const Bytes& data);
        void StartKeepAlive(uint32_t cid, uint8_t status, int everyMs);
        void StopKeepAlive();

    private:
        friend class FakeHidServer;
        FakeHidServer* server_ = nullptr;
        int fd_ = -1;
        uint32_t keepAliveCid_ = 0;
        uint8_t keepAliveStatus_ = 0;
        int keepAliveEveryMs_ = 0;
        uint64_t nextKeepAliveMs_ = 0;
    };

    using CtapHandler = std::function<void(Link&, const Request&)>;
    // Status code (SIMKEY_HID_OK or an error) for a SET_FEATURE.
    using SetFeatureHandler = std::function<int32_t(const Bytes& report)>;
    // Status code for a GET_FEATURE; on OK the 65-byte report to return.
    using GetFeatureHandler = std::function<int32_t(Bytes* report)>;

    FakeHidServer();
    ~FakeHidServer();
    FakeHidServer(const FakeHidServer&) = delete;
    FakeHidServer& operator=(const FakeHidServer&) = delete;

    const std::string& SocketPath() const { return socketPath_; }
    // Also points KY_SIMKEY_SOCKET at this server.
    void Activate();

    // A key with its vendor (0) and FIDO (1) interfaces.
    void AddKey(uint32_t instance, uint16_t vendorId, uint16_t productId);
    void RemoveKeys();  // closes every opened connection, lists nothing

    // INIT requests are answered by the server (fresh channel id each time)
    // unless the handler is told to see them.
    void SetCtapHandler(CtapHandler handler, bool handlesInit = false);
    void SetFeatureHandlers(SetFeatureHandler set, GetFeatureHandler get);

    // Everything written to the FIDO interface, 65-byte reports in order.
    std::vector<Bytes> OutputReports();
    std::vector<Bytes> FeatureWrites();
    int GetFeatureCount();
    void ClearRecords();
    // Waits (up to timeoutMs) until at least n output reports arrived.
    bool WaitForOutputReports(size_t n, int timeoutMs);

    static Bytes Packet(uint32_t cid, uint8_t cmdOrSeq, const Bytes& rest);
    static std::vector<Bytes> MessagePackets(uint32_t cid, uint8_t cmd, const Bytes& data);

private:
    struct Conn {
        int fd = -1;
        Bytes rx;
        bool opened = false;
        uint8_t iface = 0;
        Link link;
        std::map<uint32_t, Request> partial;
        std::map<uint32_t, uint32_t> nextSeq;
    };

    void Loop();
    void Accept();
    bool Serve(Conn& c);  // false: close the connection
    void HandleMessage(Conn& c, uint16_t type, const Bytes& payload);
    void HandleOutputReport(Conn& c, const Bytes& report);
    void Dispatch(Conn& c, const Request& r);
    void SendFrame(int fd, uint16_t type, const Bytes& payload);
    void SendStatus(int fd, int32_t code);
    void TickKeepAlives();

    std::string dir_;
    std::string socketPath_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;

    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<simkey_hid_device_info> devices_;
    std::vector<std::unique_ptr<Conn>> conns_;
    CtapHandler ctapHandler_;
    bool handlerSeesInit_ = false;
    SetFeatureHandler setFeature_;
    GetFeatureHandler getFeature_;
    std::vector<Bytes> outputReports_;
    std::vector<Bytes> featureWrites_;
    int getFeatureCount_ = 0;
    uint32_t nextCid_ = 0x0A0B0C01;
    bool dropAll_ = false;
};
