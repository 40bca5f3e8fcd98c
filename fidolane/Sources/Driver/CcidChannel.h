// The CCID channel: one APDU per PC/SC transaction, on the key's own
// smart-card interface or on an external reader.
#pragma once
#include "IChannel.h"

class CcidChannel : public IChannel {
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

// Size of the area a reply and its GET RESPONSE chain are collected in.
constexpr uint32_t kCcidCollectSize = 16384;
