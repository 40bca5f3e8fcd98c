// A key played by a function behind the driver interface: every request is
// recorded, each answer comes from the script.
#pragma once
#include <string.h>

#include <functional>
#include <vector>

#include "Driver/ISODriver.h"

// Apart from Transmit, GetInfo and GetProtocol, the calls return 0 and leave their output
// arguments untouched; Connect hands out no record.
class ScriptedKeyDriver : public ISODriver {
public:
    using Bytes = std::vector<uint8_t>;

    // Until a test sets its own script, each request gets a bare success status word.
    std::function<Bytes(const Bytes&)> key = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    std::vector<Bytes> requests;
    uint8_t fidoType = 1;
    uint32_t protocol = 2;

    uint32_t EnumDev(KyHidFilterProc, KyAtrFilterProc, char*, uint32_t*) override { return 0; }
    uint32_t CheckState(DeviceRecord*, uint32_t*) override { return 0; }
    uint32_t Connect(const char*, DeviceRecord**, KyDevKind) override { return 0; }
    uint32_t Disconnect(DeviceRecord*) override { return 0; }
    uint32_t Transmit(DeviceRecord*, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen,
                      uint32_t) override
    {
        // Recorded before the script runs, so a refused exchange is still listed. The script
        // receives a reference into this vector and must not change the vector while using it.
        requests.emplace_back(cmd, cmd + cmdLen);
        Bytes reply = key(requests.back());
        // A reply that does not fit leaves the buffer and its length as they were.
        if (reply.size() > *respLen) return KY_FIDO_ERR_BUFFER_TOO_SMALL;
        if (!reply.empty()) memcpy(resp, reply.data(), reply.size());
        *respLen = static_cast<uint32_t>(reply.size());
        return 0;
    }
    uint32_t Control(DeviceRecord*, uint8_t, const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetInfo(DeviceRecord*, uint8_t item, void* out, uint32_t* len) override
    {
        // Other items also return 0, but with out and len unchanged.
        if (item == kInfoFidoType) *static_cast<uint8_t*>(out) = fidoType, *len = 1;
        return 0;
    }
    uint32_t Lock(DeviceRecord*) override { return 0; }
    uint32_t Unlock(DeviceRecord*) override { return 0; }
    uint32_t GetProtocol(DeviceRecord*) override { return protocol; }
};
