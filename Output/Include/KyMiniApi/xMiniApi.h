// CxMiniApi: the client of the token middleware's app interface, one source
// built into two deliverables. The desktop program's build loads pivora by
// file name, binds its Q_ exports, acquires the middleware context and may
// run a monitor thread through which the middleware reports card arrival and
// removal. pivora's own build (PIVORA_BUILD) acquires the context directly,
// keeps the token manager and starts no thread; the PKCS#11 provider and the
// minidriver reach the token layer through it.
//
// Initialize, Final and the teardown of either instance are serialised by one
// process-wide spin lock. The forwarders take no lock: the GUI thread, worker
// threads and the monitor thread call them at once, and the middleware
// serialises its token work itself.
#pragma once

#include <stdint.h>

#include <atomic>

#if defined(PIVORA_BUILD)
#include <KyCommon.h>  // the common library's, not the program's small build beside this file
#include "MiniApi_i.h"
#else
#include "KyCommon.h"
#endif
#include "pivora_qapi.h"

namespace ViZevuDorera {

// Result codes of the client.
constexpr uint32_t kErrLibrary = 0xE0600008u;
constexpr uint32_t kErrLockTimeout = 0xE060000Bu;
constexpr uint32_t kErrRebind = 0xE060000Fu;
constexpr uint32_t kErrInvalidArg = 0xE0603004u;
constexpr uint32_t kErrNotInitialized = 0xE0603100u;
constexpr uint32_t kResultNotThisBuild = 1001u;

#if defined(PIVORA_BUILD)

class CxMiniApi
{
public:
    // Two instances, made together on the first call and never destroyed:
    // one with device detection (true, the PKCS#11 provider's), one without
    // (the minidriver's).
    static CxMiniApi& Instance(bool devDetect);

    CxMiniApi();
    explicit CxMiniApi(bool devDetect);
    ~CxMiniApi();
    CxMiniApi(const CxMiniApi&) = delete;
    CxMiniApi& operator=(const CxMiniApi&) = delete;

    // Starts the common library on every call and acquires the token
    // manager on the first; a later call must give the same callback.
    uint32_t Initialize(PFN_MINI_EVENT_CALLBACK pfnCallback);
    uint32_t Final();
    // The token manager with a reference for the caller; null when unbound.
    IMiniApi* MiniApi();
    // In a forked child: drops the parent's binding without releasing it (its
    // card connections are the parent's), so that Initialize binds afresh.
    void ForgetAfterFork();
    // When the library is unloaded: both instances drop what they still hold.
    static void ReleaseAtUnload();

private:
    void releaseLocked();

    void* m_hModule = nullptr;   // always null: nothing is loaded
    void* m_pThread = nullptr;   // always null: no monitor thread
    uint32_t m_u4RefCount = 0;
    char m_szLibName[1024] = {}; // always empty
    bool m_bDevDetect = false;
    bool m_bMonitor = false;     // always false
    PFN_MINI_EVENT_CALLBACK m_pfnCallback = nullptr;
    IMiniApi* m_pMiniApi = nullptr;  // holds one reference while bound
};

#else

class CxMiniApi
{
public:
    // Two function-static instances, made together on the first call: one
    // with device detection (true), one without.
    static CxMiniApi& Instance(bool devDetect);

    CxMiniApi();
    explicit CxMiniApi(bool devDetect);
    ~CxMiniApi();
    CxMiniApi(const CxMiniApi&) = delete;
    CxMiniApi& operator=(const CxMiniApi&) = delete;

    uint32_t Initialize(const char* libName, bool bMonitor, PFN_MINI_EVENT_CALLBACK pfnCallback);
    uint32_t Final();

    uint32_t DetectChange();
    uint32_t ListDevice(IMiniToken** list, uint32_t& count);
    static uint32_t QCertParse(const uint8_t* cert, uint32_t len, BlkEasyCertInfoTag* out);
    uint32_t SetMiniToken(IMiniToken* token);
    uint32_t CntGetInfoExt(uint8_t slot, BlkCntCertInfoTag& info);
    uint32_t PivAuthPin(int pinId, const char* pin);
    uint32_t PivDeleteCert(uint8_t slot, int type);
    uint32_t PivImportCert(uint8_t slot, const char* pfxPath, const char* password, int nBioPolicy, int nPinPolicy);
    uint32_t PivChangePin(int pinId, const char* oldPin, const char* newPin, uint8_t u1AuthAlgId);
    uint32_t PivGetDevInfo(BlkPivDevInfoTag& info);
    uint32_t PivFormatDev();
    uint32_t PivGetPinInfo(int pinId, BlkPinInfoTag& info);
    uint32_t PivHandleDevChange(bool present);
    uint32_t PivUnblockPin(int pinId, const uint8_t* puk, uint32_t pukLen, const uint8_t* newPin, uint32_t newPinLen);
    uint32_t PivImportOtherCert(uint8_t slot, const uint8_t* cert, uint32_t certLen, const uint8_t* key,
                                uint32_t keyLen, int nBioPolicy, int nPinPolicy);
    uint32_t PivGenerateKey(uint8_t slot, int type, int algType, const char* subject, const char* endDate, char* out,
                            int nBioPolicy, int nPinPolicy, const char* pin);
    uint32_t PivReadCert(uint8_t slot, int type, char* out);
    uint32_t PivGetBiomericsAuthState(int* state);
    uint32_t PivSetBiomericsAuthState(int state, const char* pin);
    uint32_t PivGetDefaultPin(int pinId, int* len, char* out);
    uint32_t PivAuthFingerprint(char* outHex);
    uint32_t PivCancelAuthFingerprint();
    // Wraps a card handle that Windows passes; this build has no such caller.
    uint32_t SetExternalDevice(void* hSCardCtx, void* hScard, IMiniToken** token) const;

private:
    // An entry point, read by forwarders on any thread.
    using Slot = std::atomic<void*>;
    struct ExportRow;
    static const ExportRow kExports[];

    uint32_t bindLocked(const char* libName, PFN_MINI_EVENT_CALLBACK pfnCallback, bool bMonitor);
    void releaseLocked();
    void clearEntryPoints();
    static uint32_t MonitorThread(KyThreadBlock* block, void* arg);
    template <typename Fn, typename... Args>
    static uint32_t forward(const Slot& slot, Args&&... args);

    void* m_hModule = nullptr;
    KyThreadBlock* m_pThread = nullptr;
    uint32_t m_u4RefCount = 0;
    char m_szLibName[1024] = {};
    bool m_bDevDetect = false;
    bool m_bMonitor = false;
    PFN_MINI_EVENT_CALLBACK m_pfnCallback = nullptr;
    Slot m_pfnMiniListDevice{nullptr};
    Slot m_pfnMiniDetectChange{nullptr};
    Slot m_pfnCntGetInfoExt{nullptr};
    Slot m_pfnSetMiniToken{nullptr};
    Slot m_pfnPivAuthPin{nullptr};
    Slot m_pfnDeletePivCert{nullptr};
    Slot m_pfnPivImportPfx{nullptr};
    Slot m_pfnPivChangePin{nullptr};
    Slot m_pfnGetDevInfo{nullptr};
    Slot m_pfnFormatDev{nullptr};
    Slot m_pfnPivGetPinInfo{nullptr};
    Slot m_pfnHandlePivDevChange{nullptr};
    Slot m_pfnPivUnblock{nullptr};
    Slot m_pfnPivImportOtherCert{nullptr};
    Slot m_pfnPivGenerateKey{nullptr};
    Slot m_pfnPivReadCert{nullptr};
    Slot m_pfnPivGetBiomericsAuthState{nullptr};
    Slot m_pfnPivSetBiomericsAuthState{nullptr};
    Slot m_pfnPivGetDefaultPin{nullptr};
    Slot m_pfnAuthFingerprint{nullptr};
    Slot m_pfnCancelAuthFingerprint{nullptr};

    static Slot s_pfnCertParse;
    static std::atomic<const CxMiniApi*> s_certParseOwner;
};

#endif

} // namespace ViZevuDorera
