// One open device: what a channel needs to reach it. Its address is the
// device handle the library hands out.
#pragma once
#include <stdint.h>

#include <atomic>

#include "DevClass.h"
#include "KyShareMem.h"
#include "kyplat_hid.h"
#include "kyplat_pcsc.h"

constexpr uint32_t kNoChannelId = 0xFFFFFFFF;
constexpr uint32_t kDeviceNameSize = 260;

struct DeviceRecord {
    uint32_t devClass = 0;         // KY_DEVCLASS_*
    uint32_t fidoType = 0;         // HID: the connect probe's answer; smart card: 0
    SCARDCONTEXT context = 0;      // smart card
    SCARDHANDLE card = 0;          // smart card
    uint32_t protocol = 0;         // smart card: 1 T=0, 2 T=1
    kyplat::HidDevice* file = nullptr;  // HID
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t cid = kNoChannelId;   // HID: CTAPHID channel id
    uint32_t inputReportLength = 0;
    uint32_t outputReportLength = 0;
    char name[kDeviceNameSize] = {};
    uint8_t cardReset = 0;         // smart card: reconnected after a reset, until read

    // Per connection, so that two keys never share them: the named mutex
    // that serialises exchanges, the last keep-alive or busy status byte, and
    // a cancel request (set from another thread while an exchange waits).
    KyHandle mutex = nullptr;
    std::atomic<uint8_t> status{0};
    std::atomic<uint32_t> cancelRequest{0};
};
