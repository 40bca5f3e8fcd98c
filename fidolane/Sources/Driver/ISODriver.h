// The transport as the device managers see it. Driver is its only
// implementation; a manager passes the device handle (a DeviceRecord*).
#pragma once
#include <stdint.h>

#include "DeviceRecord.h"
#include "IChannel.h"
#include "fidolane_abi.h"

// GetInfo items.
constexpr uint8_t kInfoChannelStatus = 1;
constexpr uint8_t kInfoFidoType = 3;
constexpr uint8_t kInfoDeviceName = 4;
constexpr uint8_t kInfoVidPid = 5;
constexpr uint8_t kInfoCardReset = 6;
// Control: request a cancel of the exchange that waits (data FF FF FF FF).
constexpr uint8_t kControlCancel = 2;

class ISODriver {
public:
    virtual uint32_t EnumDev(KyHidFilterProc hid, KyAtrFilterProc atr, char* out, uint32_t* len) = 0;
    virtual uint32_t CheckState(DeviceRecord* record, uint32_t* state) = 0;
    virtual uint32_t Connect(const char* name, DeviceRecord** out, KyDevKind kind) = 0;
    virtual uint32_t Disconnect(DeviceRecord* record) = 0;
    // One exchange under the device mutex. *respLen: capacity in, reply
    // length out. flags: KY_XMIT_SENSITIVE for exchanges that carry secrets.
    virtual uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                              uint32_t* respLen, uint32_t flags) = 0;
    virtual uint32_t Control(DeviceRecord* record, uint8_t what, const uint8_t* data, uint32_t len) = 0;
    virtual uint32_t GetInfo(DeviceRecord* record, uint8_t item, void* out, uint32_t* len) = 0;
    virtual uint32_t Lock(DeviceRecord* record) = 0;
    virtual uint32_t Unlock(DeviceRecord* record) = 0;
    virtual uint32_t GetProtocol(DeviceRecord* record) = 0;

protected:
    ~ISODriver() = default;
};
