// The HID channel: CTAPHID messages in 64-byte interrupt reports on the key's
// FIDO interface, and APDUs in 65-byte feature reports on its vendor interface.
#pragma once
#include "IChannel.h"

class HidChannel : public IChannel {
public:
    uint32_t Connect(const char* name, DeviceRecord* record, KyDevKind kind) override;
    uint32_t Disconnect(DeviceRecord* record) override;
    uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                      uint32_t* respLen, uint32_t flags) override;
    uint32_t Reserved(DeviceRecord* record, uint8_t* data, uint32_t len) override;
    uint32_t GetChannelStatus(DeviceRecord* record, uint8_t* out, uint32_t* len) override;
    uint32_t SetFpCancleData(DeviceRecord* record, const uint8_t* data, uint32_t len) override;
    uint32_t FidoCancleSend(DeviceRecord* record) override;
    uint32_t GetAttrib(DeviceRecord* record, uint32_t* state) override;
};

// Longest CTAPHID message the channel sends (70 reports) and receives
// (an init packet and 128 continuation packets, the protocol's limit).
constexpr uint32_t kCtapHidMaxRequestData = 57 + 69 * 59;
constexpr uint32_t kCtapHidMaxReplyData = 57 + 128 * 59;
