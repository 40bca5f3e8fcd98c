// CardRSADecrypt: the raw RSA operation of the exchange key in Windows byte
// order; version 2 of the request has the provider remove the padding.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "MdKeyOps.h"
#include "MiniResult.h"

namespace kymd::pivora {

namespace {

// Hands the unpadded data back in the caller's buffer; the provider's copy
// is wiped before it is freed.
uint32_t Unpad(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo)
{
    DWORD len = 0;
    PBYTE plain = nullptr;
    uint32_t r = pCardData->pfnCspUnpadData(pInfo, pInfo->cbData, &len, &plain);
    if (r == 0 && !plain) r = scard::E_INVALID_PARAMETER;
    if (r != 0) {
        // The raw block holds the padded secret: it does not stay with the caller.
        KySecureZero(pInfo->pbData, pInfo->cbData);
        return r;
    }
    if (len <= pInfo->cbData) {
        memcpy(pInfo->pbData, plain, len);
        KySecureZero(pInfo->pbData + len, pInfo->cbData - len);
        pInfo->cbData = len;
    } else {
        KySecureZero(pInfo->pbData, pInfo->cbData);
        r = scard::E_INSUFFICIENT_BUFFER;
    }
    KySecureZero(plain, len);
    pCardData->pfnCspFree(plain);
    return r;
}

uint32_t RsaDecrypt(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo)
{
    KY_LOG(KY_LOG_TRACE, "pInfo: %p", static_cast<void*>(pInfo));
    if (!MDRecord(pCardData) || !pInfo) return scard::E_INVALID_PARAMETER;
    KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwKeySpec: %u, dwPaddingType: %u", unsigned(pInfo->bContainerIndex),
           unsigned(pInfo->dwKeySpec), pInfo->dwVersion >= 2 ? unsigned(pInfo->dwPaddingType) : 0u);
    if (pInfo->dwKeySpec != AT_KEYEXCHANGE || !pInfo->pbData || pInfo->cbData == 0)
        return scard::E_INVALID_PARAMETER;
    KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, pInfo->pbData, pInfo->cbData);
    if (pInfo->dwVersion > CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO ||
        (pInfo->dwVersion < CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO && pCardData->dwVersion >= CARD_DATA_VERSION_SEVEN))
        return ERROR_REVISION_MISMATCH;
    const bool unpad = pInfo->dwVersion == CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    if (unpad && !pCardData->pfnCspUnpadData) return scard::E_INVALID_PARAMETER;
    IMiniToken* token = nullptr;
    uint32_t r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    const uint32_t n = pInfo->cbData;
    std::vector<uint8_t> block(n);
    KyReverseCopy(pInfo->pbData, block.data(), n);
    uint32_t len = n;
    r = token->CntRsaDec(pInfo->bContainerIndex, block.data(), n, pInfo->pbData, &len);
    KySecureZero(block.data(), n);
    if (r != 0) {
        // The token may have left part of a result in the caller's buffer.
        KySecureZero(pInfo->pbData, n);
        return r;
    }
    if (len > n) return scard::E_INSUFFICIENT_BUFFER;
    pInfo->cbData = len;
    KyReverseBytes(pInfo->pbData, len);
    return unpad ? Unpad(pCardData, pInfo) : 0;
}

}  // namespace

DWORD CardRSADecrypt(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo)
{
    return MDCall("CardRSADecrypt", [&]() -> uint32_t { return RsaDecrypt(pCardData, pInfo); });
}

}  // namespace kymd::pivora
