// The PC/SC device: a card connected by the middleware (own context and
// mutex) or a card handle attached from its owner (no lock of its own).
#pragma once
#include "Device.h"
#include "KyShareMem.h"
#include "MiniResult.h"

namespace ViZevuDorera {

class CDevice_win32 : public CDevice {
public:
    ~CDevice_win32() override;
    KyResult Connect(SCARDCONTEXT ctx, const ReaderInfo* info) override;
    KyResult Attach(SCARDCONTEXT ctx, SCARDHANDLE card) override;
    SCARDHANDLE GetCardHandle() override { return m_card; }
    SCARDCONTEXT GetContext() override { return m_ctx; }
    KyResult Lock(uint32_t timeoutMs, bool* pbLocked) override;
    KyResult Unlock(bool* pbLocked) override;
    // Not asked on an attached handle: the context is its owner's, who may
    // be waiting on it for reader events.
    KyResult CardEventCount(uint32_t* count) override
    {
        return m_attached ? KY_ERR_NOT_SUPPORTED : CDevice::CardEventCount(count);
    }
    KyResult ReadCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name, uint8_t* data,
                       uint32_t* pLen) override;
    KyResult WriteCache(const uint8_t cardId[16], uint32_t freshnessCounter, const char* name,
                        const uint8_t* data, uint32_t len) override;
    void Disconnect();

private:
    KyResult BeginTransactionInLock(bool* pbLocked);

    bool m_attached = false;  // the card handle belongs to someone else
    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_card = 0;
    KyHandle m_mutex = nullptr;
    // How deep the holder of m_mutex (a recursive mutex) has locked: only
    // the outermost lock begins and ends the card transaction, the nested
    // ones (token operations inside a provider call) ride on it.
    uint32_t m_lockDepth = 0;
};

}  // namespace ViZevuDorera
