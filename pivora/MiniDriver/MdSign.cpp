// CardSignData: RSA signatures (hash by CALG id or by padding information,
// PKCS#1 v1.5 or PSS) reversed into Windows byte order, and ECDSA as r || s.
#include "KyCommon.h"
#include "KyHash.h"
#include "MdKeyOps.h"
#include "MiniResult.h"

namespace kymd::pivora {

namespace {

// Checks a signing request, has the token sign and hands back the signature in memory from the
// caller's allocator. CardSignData runs SignData inside MDCall; SignData validates the request,
// gets the RSA parameters from RsaParamsOf, fetches the token and calls Sign twice, first without
// a buffer for the length and then for the signature itself. A signing flag outside this mask
// fails the request.
const DWORD kKnownSigningFlags =
    CRYPT_NOHASHOID | CRYPT_TYPE2_FORMAT | CARD_BUFFER_SIZE_ONLY | CARD_PADDING_INFO_PRESENT;
const uint32_t kRsaFlagRaw = 0x1;  // no DigestInfo in front of the data
const uint32_t kRsaFlagPss = 0x2;

bool IsHashAlg(ALG_ID alg)
{
    // The top three bits of an ALG_ID are its class, 0x8000 for hashes, and the next four its
    // type, zero for plain hashes. CALG_SHA1 (0x8004) passes; CALG_RSA_SIGN (0x2400) has class
    // 0x2000 and fails.
    return (alg & 0xE000) == 0x8000 && (alg & 0x1E00) == 0 && alg != CALG_MD2;
}

struct RsaParams {
    uint32_t flags = 0;
    uint32_t saltLen = 0;
    uint32_t hashAlgId = KY_HASH_NONE;
};

// The token's RSA parameters from the padding information or the CALG id.
uint32_t RsaParamsOf(const CARD_SIGNING_INFO& info, RsaParams* p)
{
    if (info.dwSigningFlags & CARD_PADDING_INFO_PRESENT) {
        if (!info.pPaddingInfo) return scard::E_INVALID_PARAMETER;
        if (info.dwPaddingType == CARD_PADDING_PKCS1) {
            const auto* pkcs1 = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(info.pPaddingInfo);
            KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"PKCS1: pszAlgId: %ls", pkcs1->pszAlgId ? pkcs1->pszAlgId : u"");
            // Without a hash name the data is signed with no DigestInfo, and hashAlgId stays
            // KY_HASH_NONE.
            if (!pkcs1->pszAlgId) {
                p->flags = kRsaFlagRaw;
                return 0;
            }
            return MDHashNameToHashAlgId(pkcs1->pszAlgId, &p->hashAlgId) ? 0u : uint32_t(scard::E_UNSUPPORTED_FEATURE);
        }
        if (info.dwPaddingType == CARD_PADDING_PSS) {
            const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(info.pPaddingInfo);
            KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"PSS: pszAlgId: %ls cbSalt: %d",
                   pss->pszAlgId ? pss->pszAlgId : u"", int(pss->cbSalt));
            p->flags = kRsaFlagPss;
            p->saltLen = pss->cbSalt;
            // Unlike PKCS#1, PSS has no form without a hash, so a missing name is refused like an
            // unknown one.
            return pss->pszAlgId && MDHashNameToHashAlgId(pss->pszAlgId, &p->hashAlgId)
                       ? 0u
                       : uint32_t(scard::E_UNSUPPORTED_FEATURE);
        }
        return 0;
    }
    if (info.aiHashAlg != 0 && !MDCalgToHashAlgId(info.aiHashAlg, &p->hashAlgId))
        return scard::E_UNSUPPORTED_FEATURE;
    // CALG_SSL3_SHAMD5 is the 36-byte MD5 and SHA-1 pair of older TLS, which is signed without a
    // DigestInfo even when the caller does not set CRYPT_NOHASHOID.
    if ((info.dwSigningFlags & CRYPT_NOHASHOID) || info.aiHashAlg == CALG_SSL3_SHAMD5) p->flags = kRsaFlagRaw;
    return 0;
}

uint32_t Sign(IMiniToken* token, const CARD_SIGNING_INFO& info, uint32_t keySpec, bool rsa, const RsaParams& p,
              PBYTE out, DWORD* outLen)
{
    // *outLen is the capacity of out on entry and the token's length on return; a null out with
    // length 0 asks for the size.
    uint32_t len = *outLen;
    uint32_t r = rsa ? token->CntRsaSign(info.bContainerIndex, keySpec, p.flags, p.saltLen, p.hashAlgId, info.pbData,
                                         info.cbData, out, &len)
                     : token->CntEccSign(info.bContainerIndex, keySpec, info.pbData, info.cbData, out, &len);
    *outLen = len;
    return r;
}

uint32_t SignData(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo)
{
    KY_LOG(KY_LOG_TRACE, "pInfo: %p", static_cast<void*>(pInfo));
    if (!MDRecord(pCardData) || !pInfo) return scard::E_INVALID_PARAMETER;
    CARD_SIGNING_INFO& info = *pInfo;
    KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwKeySpec: %u, dwSigningFlags: 0x%08x, aiHashAlg: 0x%08x, "
           "dwPaddingType: %u", unsigned(info.bContainerIndex), unsigned(info.dwKeySpec),
           unsigned(info.dwSigningFlags), unsigned(info.aiHashAlg), unsigned(info.dwPaddingType));
    if (!info.pbData || info.dwKeySpec < AT_KEYEXCHANGE || info.dwKeySpec > AT_ECDHE_P521 ||
        (info.dwSigningFlags & ~kKnownSigningFlags))
        return scard::E_INVALID_PARAMETER;
    KyLogHexValue(KY_LOG_TRACE, __FILE__, __LINE__, info.pbData, info.cbData);
    // Cleared before the remaining checks, so a failure from here on, or a size-only call, leaves
    // no stale pointer with the caller.
    info.pbSignedData = nullptr;
    const bool rsa = info.dwKeySpec == AT_KEYEXCHANGE || info.dwKeySpec == AT_SIGNATURE;
    const bool padded = info.dwSigningFlags & CARD_PADDING_INFO_PRESENT;
    // With padding information the hash is named there, so aiHashAlg matters just for unpadded RSA
    // requests.
    if (rsa && !padded && !IsHashAlg(info.aiHashAlg)) return scard::E_UNSUPPORTED_FEATURE;
    // Padding information exists from version 2 of the record on.
    if (info.dwVersion > CARD_SIGNING_INFO_CURRENT_VERSION || (padded && info.dwVersion < 2))
        return ERROR_REVISION_MISMATCH;
    RsaParams params;
    // Worked out before the token is fetched, so an unsupported hash fails without touching the
    // token.
    uint32_t r = rsa ? RsaParamsOf(info, &params) : 0;
    if (r != 0) return r;
    IMiniToken* token = nullptr;
    if ((r = MDNeedToken(pCardData, &token)) != 0) return r;
    uint32_t keySpec = 0, keyType = 0;
    if ((r = MDKeySpecToTokenKeySpec(info.dwKeySpec, &keySpec, &keyType)) != 0) return r;
    DWORD size = 0;
    // The length of an RSA signature follows from the modulus, not from padding or hash, so the
    // size query can use neutral parameters.
    const RsaParams sizeParams{0, 0, KY_HASH_NONE};
    if ((r = Sign(token, info, keySpec, rsa, sizeParams, nullptr, &size)) != 0) return r;
    info.cbSignedData = size;
    if (info.dwSigningFlags & CARD_BUFFER_SIZE_ONLY) return 0;
    PBYTE sig = static_cast<PBYTE>(pCardData->pfnCspAlloc(size));
    if (!sig) return ERROR_NOT_ENOUGH_MEMORY;
    r = Sign(token, info, keySpec, rsa, params, sig, &size);
    if (r != 0) {
        // sig has not been handed to the caller yet, so it must be freed here; after a success it
        // belongs to the caller.
        pCardData->pfnCspFree(sig);
        return r;
    }
    // CryptoAPI takes RSA signatures least significant byte first. ECDSA's r || s keeps the
    // token's order.
    if (rsa) KyReverseBytes(sig, size);
    info.pbSignedData = sig;
    info.cbSignedData = size;
    KY_LOG(KY_LOG_TRACE, "pInfo->cbSignedData: 0x%08X", unsigned(size));
    KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, sig, size);
    return 0;
}

}  // namespace

DWORD CardSignData(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo)
{
    return MDCall("CardSignData", [&]() -> uint32_t { return SignData(pCardData, pInfo); });
}

}  // namespace kymd::pivora
