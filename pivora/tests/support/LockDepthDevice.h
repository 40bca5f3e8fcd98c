// A device that passes everything to the real one and counts how its lock is
// taken: the deepest nesting and the outermost takes since the last Reset.
// A token connected through it shows how deep its operations hold the card.
#pragma once
#include "Device.h"

namespace pivtest {

using ViZevuDorera::IDevice;
using ViZevuDorera::ReaderInfo;
using ViZevuDorera::SmContext;

class LockDepthDevice : public IDevice {
public:
    explicit LockDepthDevice(IDevice* inner) : inner_(inner) { inner_->AddRef(); }
    ~LockDepthDevice() override { inner_->Release(); }
    LockDepthDevice(const LockDepthDevice&) = delete;
    LockDepthDevice& operator=(const LockDepthDevice&) = delete;

    struct Counts {
        uint32_t maxDepth;
        uint32_t outerTakes;  // takes at depth 0: one per transaction
        uint32_t depthAfter;  // held when the counts were read (0: balanced)
    };
    void Reset()
    {
        maxDepth_ = depth_;
        outerTakes_ = 0;
    }
    Counts Read() const { return {maxDepth_, outerTakes_, depth_}; }

    KyResult Connect(SCARDCONTEXT c, const ReaderInfo* i) override { return inner_->Connect(c, i); }
    KyResult Attach(SCARDCONTEXT c, SCARDHANDLE h) override { return inner_->Attach(c, h); }
    const char* GetName() override { return inner_->GetName(); }
    const ReaderInfo* GetReaderInfo() override { return inner_->GetReaderInfo(); }
    SCARDHANDLE GetCardHandle() override { return inner_->GetCardHandle(); }
    SCARDCONTEXT GetContext() override { return inner_->GetContext(); }
    KyResult Lock(uint32_t t, bool* l) override
    {
        KyResult r = inner_->Lock(t, l);
        if (r == KY_OK && l && *l) {
            if (depth_ == 0) ++outerTakes_;
            if (++depth_ > maxDepth_) maxDepth_ = depth_;
        }
        return r;
    }
    KyResult Unlock(bool* l) override
    {
        if (l && *l && depth_ > 0) --depth_;
        return inner_->Unlock(l);
    }
    KyResult SendApdu(SmContext* ctx, const uint8_t* apdu, uint32_t len, uint8_t* out, uint32_t* outLen) override
    {
        return inner_->SendApdu(ctx, apdu, len, out, outLen);
    }
    KyResult ReadCache(const uint8_t id[16], uint32_t f, const char* n, uint8_t* d, uint32_t* l) override
    {
        return inner_->ReadCache(id, f, n, d, l);
    }
    KyResult WriteCache(const uint8_t id[16], uint32_t f, const char* n, const uint8_t* d, uint32_t l) override
    {
        return inner_->WriteCache(id, f, n, d, l);
    }
    uint32_t ResetCount() override { return inner_->ResetCount(); }
    uint32_t TransactionCount() override { return inner_->TransactionCount(); }
    KyResult CardEventCount(uint32_t* count) override { return inner_->CardEventCount(count); }

private:
    IDevice* inner_;
    uint32_t depth_ = 0;
    uint32_t maxDepth_ = 0;
    uint32_t outerTakes_ = 0;
};

}  // namespace pivtest
