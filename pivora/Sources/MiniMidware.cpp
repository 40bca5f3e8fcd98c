// The library's start and stop, and the app interface's device exports: one
// process-wide token manager and one current token, both swapped under one
// lock. The manager and the token each hold a reference of their own here.
#include <string.h>

#include <atomic>
#include <mutex>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "ExportGuard.h"
#include "KyCert.h"
#include "KyCommon.h"
#include "KyDerName.h"
#include "KyMiniApi/xMiniApi.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

std::mutex g_qLock;               // guards the two pointers below, never held across a call out
IMiniApi* g_pMiniApi = nullptr;    // the app interface's manager
IMiniToken* g_pMiniToken = nullptr;  // the current token
// The program's device-event callback. The program sees tokens as opaque
// pointers and cannot release them, so the app interface hands it none:
// the reference that comes with an event is released here after the call.
std::atomic<PFN_MINI_EVENT_CALLBACK> g_qCallback{nullptr};

uint32_t QEventCallback(IMiniToken* token, uint32_t event)
{
    PFN_MINI_EVENT_CALLBACK callback = g_qCallback.load();
    if (callback && token) callback(token, event);
    if (token) token->Release();
    return 0;
}

// The manager with a reference for the caller, or null.
IMiniApi* TakeManager()
{
    std::lock_guard<std::mutex> hold(g_qLock);
    if (g_pMiniApi) g_pMiniApi->AddRef();
    return g_pMiniApi;
}

template <typename T>
void Swap(T** slot, T* value)
{
    T* old = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_qLock);
        old = *slot;
        *slot = value;
    }
    if (old) old->Release();
}

__attribute__((constructor)) void LibraryAttach()
{
    KyCommonInit();
    GetCustCommon();
    GetCustMiniApi();
    KyCommonInit();
}

__attribute__((destructor)) void LibraryDetach()
{
    Swap<IMiniToken>(&g_pMiniToken, nullptr);
    Swap<IMiniApi>(&g_pMiniApi, nullptr);
    ViZevuDorera::CxMiniApi::ReleaseAtUnload();
    KyCommonFinal();
    DeleteCustMiniApi();
    DeleteCustCommon();
    KyCommonFinal();
}

KyResult ManagerMissing()
{
    KY_LOG(KY_LOG_REFUSAL, "g_pMiniApi is NULL");
    return KY_ERR_PARAM;
}

// Copies one text field of a certificate into its record field.
KyResult NameText(const uint8_t* der, uint32_t len, char* out, uint32_t size)
{
    return KyCertNameToText(der, len, out, &size);
}

}  // namespace

IMiniToken* ViZevuDorera::QapiTakeToken()
{
    std::lock_guard<std::mutex> hold(g_qLock);
    if (g_pMiniToken) g_pMiniToken->AddRef();
    return g_pMiniToken;
}

IMiniApi* ViZevuDorera::QapiTakeManager()
{
    return TakeManager();
}

extern "C" PIVORA_API uint32_t Q_MiniAcquireContext(uint32_t version, bool devDetect, PFN_MINI_EVENT_CALLBACK pfnCallback)
{
    return ExportCall("Q_MiniAcquireContext", [&]() -> KyResult {
        KY_LOG(KY_LOG_FAILED, "Q_MiniAcquireContext called...");
        IMiniApi* api = nullptr;
        if (pfnCallback) g_qCallback.store(pfnCallback);
        KyResult r = MiniAcquireContext(version, devDetect, pfnCallback ? QEventCallback : nullptr, &api);
        if (r == KY_OK) Swap(&g_pMiniApi, api);  // a manager it replaces is released
        return r;
    });
}

extern "C" PIVORA_API uint32_t Q_MiniDetectChange(void)
{
    return ExportCall("Q_MiniDetectChange", []() -> KyResult {
        KyRef<IMiniApi> api(TakeManager());
        if (!api.get()) return ManagerMissing();
        return api->DetectChange();
    });
}

extern "C" PIVORA_API uint32_t Q_MiniListDevice(IMiniToken** list, uint32_t& count)
{
    uint32_t* pCount = &count;
    return ExportCall("Q_MiniListDevice", [&]() -> KyResult {
        KyRef<IMiniApi> api(TakeManager());
        if (!api.get()) return ManagerMissing();
        if (!pCount) return KY_ERR_PARAM;
        KyResult r = api->ListDevice(list, *pCount);
        // The listed tokens stay alive in the manager's table; the program
        // gets no reference it could not give back.
        if (r == KY_OK && list)
            for (uint32_t i = 0; i < *pCount; ++i)
                if (list[i]) list[i]->Release();
        return r;
    });
}

extern "C" PIVORA_API uint32_t Q_SetMiniToken(IMiniToken* token)
{
    return ExportCall("Q_SetMiniToken", [&]() -> KyResult {
        if (token) token->AddRef();
        Swap(&g_pMiniToken, token);
        return KY_OK;
    });
}

extern "C" PIVORA_API uint32_t Q_CertParse(const uint8_t* cert, uint32_t certLen, BlkEasyCertInfoTag* out)
{
    return ExportCall("Q_CertParse", [&]() -> KyResult {
        if (!cert || !certLen || !out) return KY_FAIL(KY_ERR_PARAM);
        KyLogHexValue(KY_LOG_FAILED, __FILE__, __LINE__, cert, certLen);
        KyCertInfo info;
        memset(&info, 0, sizeof info);
        info.depth = 2;
        KyResult r = KyCertParse(cert, certLen, nullptr, 0, &info);
        if (r == KY_OK) r = NameText(info.issuer, info.issuerLen, out->m_szIssuer, sizeof out->m_szIssuer);
        if (r == KY_OK) r = NameText(info.subject, info.subjectLen, out->m_szSubject, sizeof out->m_szSubject);
        uint32_t len = sizeof out->m_u1Serial;
        if (r == KY_OK) r = KyCertGetSerial(info.serial, info.serialLen, out->m_u1Serial, &len);
        uint32_t beforeLen = sizeof out->m_szNotBefore, afterLen = sizeof out->m_szNotAfter;
        if (r == KY_OK)
            r = KyCertGetValidityText(info.validity, info.validityLen, out->m_szNotBefore, &beforeLen,
                                      out->m_szNotAfter, &afterLen);
        if (r != KY_OK) return KY_FAIL(r);
        return KY_OK;
    });
}
