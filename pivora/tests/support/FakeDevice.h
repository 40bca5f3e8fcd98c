// An in-process device for token tests that need no card: a name, an ATR
// and a lock whose depth the test can read.
#pragma once

#include <atomic>
#include <string>

#include "Device.h"

namespace pivtest {

class FakeDevice : public ViZevuDorera::CDevice {
public:
    explicit FakeDevice(const std::string& name);
    KyResult Connect(SCARDCONTEXT, const ViZevuDorera::ReaderInfo*) override { return 0; }
    KyResult Attach(SCARDCONTEXT, SCARDHANDLE) override { return 0; }
    SCARDHANDLE GetCardHandle() override { return 1; }
    SCARDCONTEXT GetContext() override { return 1; }
    KyResult Lock(uint32_t, bool* pbLocked) override;
    KyResult Unlock(bool* pbLocked) override;
    KyResult ReadCache(const uint8_t*, uint32_t, const char*, uint8_t*, uint32_t*) override { return 0; }
    KyResult WriteCache(const uint8_t*, uint32_t, const char*, const uint8_t*, uint32_t) override { return 0; }
    KyResult CardEventCount(uint32_t* count) override
    {
        if (cardEvents < 0) return ViZevuDorera::CDevice::CardEventCount(count);
        *count = uint32_t(cardEvents);
        return 0;
    }
    int depth() const { return depth_; }
    bool gone = false;  // Lock fails as for a card that left
    int cardEvents = -1;  // >= 0: the reader's card-event count, as pcscd would tell it

private:
    std::atomic<int> depth_{0};
};

}  // namespace pivtest
