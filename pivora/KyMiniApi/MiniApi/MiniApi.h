// The token manager: a driver context, a table of 32 tokens and a factory.
// Every operation runs under the manager's mutex (recursive, so a device
// callback may call back into its manager on the same thread).
#pragma once
#include "Driver.h"
#include "KyShareMem.h"
#include "MiniApi_i.h"

namespace ViZevuDorera {

class CMiniApi : public IMiniApi {
public:
    CMiniApi();
    ~CMiniApi() override;
    KyResult Initialize(bool devDetect, PFN_MINI_EVENT_CALLBACK callback);
    void Final();

    KyResult DetectChange() override;
    KyResult ListDevice(IMiniToken** list, uint32_t& count) override;
    KyResult SetExternalDevice(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, IMiniToken** token) override;

private:
    bool EnsureFactory_InLock();
    void ReportRemoved_InLock(IDevice* device);
    void AddInserted_InLock(IDevice* device);

    IMiniFactory* m_factory = nullptr;
    IMiniToken* m_tokens[KY_TOKEN_MAX] = {};
    KyHandle m_mutex = nullptr;
    DriverContext* m_driver = nullptr;
    bool m_bSupportDevDetect = false;
    PFN_MINI_EVENT_CALLBACK m_callback = nullptr;
    uint32_t m_lastListed = 0;
};

}  // namespace ViZevuDorera
