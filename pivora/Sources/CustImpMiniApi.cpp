// The customer hook object of this build: logs the manager's start and end
// and copies texts unchanged.
#include "CustImpMiniApi.h"

#include <string.h>

#include <mutex>
#include <new>

#include "CustImpCommon.h"
#include "KyCommon.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

// Offers one stateless object, made on first request and deleted under the lock that also covers
// the configuration singleton. Both converters check their arguments, clear the caller's whole
// buffer and only then copy, so bad arguments leave the buffer untouched and a shorter text leaves
// nothing of the old content behind it.
class CCustMiniApi : public ICustMiniApi {
public:
    KyResult Initialized(IMiniApi* api) override
    {
        KY_LOG(KY_LOG_TRACE, "%s enter: miniapi=%p", "ViZevuDorera::CCustMiniApi::Initialized", (void*)api);
        return KY_OK;
    }

    void Finalize(IMiniApi* api) override
    {
        KY_LOG(KY_LOG_TRACE, "%s enter: miniapi=%p", "ViZevuDorera::CCustMiniApi::Finalize", (void*)api);
    }

    KyResult ConvertText(uint32_t kind, const uint8_t* in, uint32_t inLen, char* out, uint32_t outSize) override
    {
        // A one-byte buffer is refused, as a terminator alone would fill it.
        if (!in || !inLen || !out || outSize <= 1 || kind > 2) return KY_ERR_PARAM;
        memset(out, 0, outSize);
        return KyCopyStringOut(reinterpret_cast<const char*>(in), inLen, out, &outSize);
    }

    KyResult ConvertData(uint32_t kind, const char* in, uint8_t* out, uint32_t* pOutLen) override
    {
        if (!in || !out || !pOutLen || !*pOutLen || kind > 2) return KY_ERR_PARAM;
        memset(out, 0, *pOutLen);
        // KyStrLen leaves the terminator out of the card data; *pOutLen is the room on entry.
        return KyCopyBytesOut(in, KyStrLen(in), out, pOutLen);
    }
};

CCustMiniApi* g_custMiniApi = nullptr;

}  // namespace

ICustMiniApi* GetCustMiniApi()
{
    std::lock_guard<std::mutex> hold(CustSingletonLock());
    if (!g_custMiniApi) g_custMiniApi = new (std::nothrow) CCustMiniApi;
    return g_custMiniApi;
}

void DeleteCustMiniApi()
{
    std::lock_guard<std::mutex> hold(CustSingletonLock());
    delete g_custMiniApi;
    g_custMiniApi = nullptr;
}

}  // namespace ViZevuDorera
