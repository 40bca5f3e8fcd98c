// A way of carrying exchanges to a device: HID or PC/SC.
#pragma once
#include <stdint.h>

#include "DeviceRecord.h"
#include "fidolane_abi.h"

// Transmit flag: the exchange carries a secret in the clear (PIN, password,
// seed, OTP code); only headers, lengths and results may be logged.
constexpr uint32_t KY_XMIT_SENSITIVE = 0x1;

class IChannel {
public:
    virtual uint32_t Connect(const char* name, DeviceRecord* record, KyDevKind kind) = 0;
    virtual uint32_t Disconnect(DeviceRecord* record) = 0;
    // *respLen: the capacity of resp in, the reply length out.
    virtual uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                              uint32_t* respLen, uint32_t flags) = 0;
    virtual uint32_t Reserved(DeviceRecord* record, uint8_t* data, uint32_t len) = 0;
    virtual uint32_t GetChannelStatus(DeviceRecord* record, uint8_t* out, uint32_t* len) = 0;
    virtual uint32_t SetFpCancleData(DeviceRecord* record, const uint8_t* data, uint32_t len) = 0;
    virtual uint32_t FidoCancleSend(DeviceRecord* record) = 0;
    virtual uint32_t GetAttrib(DeviceRecord* record, uint32_t* state) = 0;
    virtual ~IChannel() = default;
};
