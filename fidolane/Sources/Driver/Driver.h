// The transport object: lists devices, opens and closes them and carries each
// exchange to the channel of its record, one at a time per device.
#pragma once
#include "CcidChannel.h"
#include "HidChannel.h"
#include "ISODriver.h"

// Size of the work areas the two halves of a device list are built in.
constexpr uint32_t kDeviceListArea = 8320;

class Driver : public ISODriver {
public:
    Driver();
    virtual ~Driver();

    uint32_t EnumDev(KyHidFilterProc hid, KyAtrFilterProc atr, char* out, uint32_t* len) override;
    uint32_t CheckState(DeviceRecord* record, uint32_t* state) override;
    uint32_t Connect(const char* name, DeviceRecord** out, KyDevKind kind) override;
    uint32_t Disconnect(DeviceRecord* record) override;
    uint32_t Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                      uint32_t* respLen, uint32_t flags) override;
    uint32_t Control(DeviceRecord* record, uint8_t what, const uint8_t* data, uint32_t len) override;
    uint32_t GetInfo(DeviceRecord* record, uint8_t item, void* out, uint32_t* len) override;
    uint32_t Lock(DeviceRecord* record) override;
    uint32_t Unlock(DeviceRecord* record) override;
    uint32_t GetProtocol(DeviceRecord* record) override;

private:
    uint32_t TransmitKeyCcid(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                             uint32_t* respLen, uint32_t flags);
    IChannel* ChannelOf(const DeviceRecord* record);

    HidChannel* hid_;
    CcidChannel* ccid_;
};

// The two halves of a device list: names each followed by a zero byte and
// one more zero byte. *len: capacity in, bytes written out.
uint32_t EnumHidDevices(KyHidFilterProc filter, char* out, uint32_t* len);
uint32_t EnumReaders(KyAtrFilterProc filter, char* out, uint32_t* len);
