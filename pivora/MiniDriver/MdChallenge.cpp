// The management-key challenge and its answer: the card's 8-byte challenge
// handed out in a buffer of the caller's allocator, and the 8-byte answer the
// caller computed with the key.
#include <string.h>

#include "KyLog.h"
#include "MdAuth.h"

namespace kymd::pivora {

namespace {

const DWORD kChallengeLen = 8;

// The challenge into a new buffer; on failure the buffer goes back to the
// caller's allocator and the outputs stay empty.
uint32_t GetChallenge(CARD_DATA* pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData)
{
    *ppbChallengeData = nullptr;
    *pcbChallengeData = 0;
    IMiniToken* token = nullptr;
    KyResult r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    PBYTE buffer = static_cast<PBYTE>(pCardData->pfnCspAlloc(kChallengeLen));
    if (!buffer) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    uint32_t len = kChallengeLen;
    r = token->GetProperty(KY_GETPROP_CHALLENGE, buffer, &len, 0);
    if (r == 0 && len != kChallengeLen) r = KY_ERR_BAD_DATA;
    if (r != 0) {
        pCardData->pfnCspFree(buffer);
        return MD_FAIL(r);
    }
    *ppbChallengeData = buffer;
    *pcbChallengeData = kChallengeLen;
    return 0;
}

}  // namespace

DWORD CardGetChallenge(CARD_DATA* pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData)
{
    return MDCall(__func__, [&]() -> uint32_t {
        if (!MDRecord(pCardData) || !ppbChallengeData || !pcbChallengeData)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        return GetChallenge(pCardData, ppbChallengeData, pcbChallengeData);
    });
}

DWORD CardGetChallengeEx(CARD_DATA* pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                         DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "PinId: %u, dwFlags: 0x%08X", PinId, dwFlags);
        if (!MDRecord(pCardData) || !ppbChallengeData || !pcbChallengeData || PinId != ROLE_ADMIN || dwFlags != 0)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        return GetChallenge(pCardData, ppbChallengeData, pcbChallengeData);
    });
}

DWORD CardAuthenticateChallenge(CARD_DATA* pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                PDWORD pcAttemptsRemaining)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "cbResponseData: %u", cbResponseData);
        if (!MDRecord(pCardData) || !pbResponseData || !cbResponseData) return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        r = token->AuthResponse(KY_PIN_ID_ADMIN, pbResponseData, cbResponseData);
        MDAttemptsRemaining(r, pcAttemptsRemaining);
        return r;
    });
}

}  // namespace kymd::pivora
