// A client of the simulated HID bus written from the protocol header alone,
// as the host's platform layer will be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simkey_hid_protocol.h"

namespace simkey::test {

class HidClient {
public:
    ~HidClient();
    bool connect(const std::string& socketPath);
    std::optional<std::vector<simkey_hid_device_info>> enumerate();
    int32_t open(uint32_t instance, uint8_t iface);  // the STATUS code
    bool writeReport(const uint8_t* report, size_t len);  // 65 bytes with report id
    // One input report's 64 bytes; nullopt on timeout or a closed connection.
    std::optional<std::vector<uint8_t>> readReport(int timeoutMs);
    // Feature exchange; the STATUS code, and for GET the report.
    int32_t setFeature(const uint8_t* report65);
    int32_t getFeature(std::vector<uint8_t>& report65);
    void close();
    bool closedByPeer() const { return closed_; }

private:
    bool send(uint16_t type, const void* payload, size_t len);
    // Next message of any type, waiting at most timeoutMs (-1: forever).
    bool receive(uint16_t& type, std::vector<uint8_t>& payload, int timeoutMs);
    bool receiveReply(uint16_t& type, std::vector<uint8_t>& payload);

    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> in_;
    std::vector<std::vector<uint8_t>> inputs_;  // input reports that came before a reply
};

}  // namespace simkey::test
