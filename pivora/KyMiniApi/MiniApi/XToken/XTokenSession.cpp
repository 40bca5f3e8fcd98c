// Card session keys of the file-system token: a symmetric key unwrapped by a
// container key (or given plainly) stays on the card behind a handle and
// decrypts there.
#include "KyLog.h"
#include "MiniResult.h"
#include "XToken.h"
#include "XTokenCntOps.h"
#include "XTokenObj.h"

namespace ViZevuDorera {

// Imports symmetric keys onto the card and decrypts with them by handle. Each method first turns
// its argument checks into a result, then gives that result and a lambda with the card work to a
// CxTokenCnt wrapper. The imports go through Op, which supplies the application id the lambda
// passes on; the handle-based calls use OpNoApp. An import yields the handle, SKeyDecInit sets
// algorithm, mode and IV for it, update and final pass the data, and DestorySessionKey ends its
// life.
KyResult CxToken::ImportSessionKey(uint8_t u1CntIndex, uint32_t u4KeySpec, uint32_t u4SKeyAlgId,
                                   const uint8_t* wrappedKey, uint32_t len, uint64_t* phSKey)
{
    // The conditional binds last, so KY_OK needs all four conditions: an index below
    // XCOS_MAX_CONTAINERS, a wrapped key, a non-zero length and a place for the handle.
    KyResult refused = u1CntIndex < XCOS_MAX_CONTAINERS && wrappedKey && len && phSKey ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::ImportSessionKey", refused, [&](uint16_t app) -> KyResult {
        // The wrapped key is key material: its length only.
        KY_LOG(KY_LOG_TRACE, "u1CntIndex: %u, u4KeySpec: %u, u4SKeyAlgId: %u, len: %u", unsigned(u1CntIndex),
               unsigned(u4KeySpec), unsigned(u4SKeyAlgId), unsigned(len));
        // The import below takes the id that opening the container yields, not the caller's index.
        // If opening fails, the wrapped key is not sent.
        uint16_t cnt = 0;
        KyResult r = xcos::OpenContainerByIndex(cos, app, u1CntIndex, false, &cnt);
        if (r != KY_OK) return r;
        return xcos::ImportSessionKey(cos, app, cnt, u4KeySpec, u4SKeyAlgId, wrappedKey, len, phSKey);
    });
}

KyResult CxToken::ImportSessionKey2(uint32_t u4SKeyAlgId, const uint8_t* key, uint32_t len, uint64_t* phSKey)
{
    KyResult refused = key && len && phSKey ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::Op(*this, "ViZevuDorera::CxToken::ImportSessionKey2", refused, [&](uint16_t app) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4SKeyAlgId: %u, len: %u", unsigned(u4SKeyAlgId), unsigned(len));
        return xcos::ImportSessionKey2(cos, app, u4SKeyAlgId, key, len, phSKey);
    });
}

KyResult CxToken::DestorySessionKey(uint64_t hSKey)
{
    // There is no pointer or length to check here, so the precheck is a constant KY_OK and the
    // handle goes to xcos as given.
    return CxTokenCnt::OpNoApp(*this, "ViZevuDorera::CxToken::DestorySessionKey", KY_OK,
                               [&]() -> KyResult { return xcos::DestroySessionKey(cos, hSKey); });
}

KyResult CxToken::SKeyDecInit(uint64_t hSKey, uint32_t u4SKeyAlgId, uint32_t u4Mode, const uint8_t* iv,
                              uint32_t ivLen)
{
    // A null IV is accepted only with length 0: (null, 0) passes, (null, 16) is refused.
    KyResult refused = iv || !ivLen ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::OpNoApp(*this, "ViZevuDorera::CxToken::SKeyDecInit", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4SKeyAlgId: %u, u4Mode: %u, ivLen: %u", unsigned(u4SKeyAlgId), unsigned(u4Mode),
               unsigned(ivLen));
        return xcos::SessionDecryptInit(cos, hSKey, u4SKeyAlgId, u4Mode, iv, ivLen);
    });
}

KyResult CxToken::SKeyDecUpdate(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out)
{
    // The signature has no size for out, so the caller must provide enough room for the decrypted
    // data beforehand.
    KyResult refused = in && u4InLen && out ? KY_OK : KY_ERR_INVALID_ARG;
    return CxTokenCnt::OpNoApp(*this, "ViZevuDorera::CxToken::SKeyDecUpdate", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4InLen: %u", unsigned(u4InLen));
        return xcos::SessionDecryptUpdate(cos, hSKey, in, u4InLen, out);
    });
}

KyResult CxToken::SKeyDecFinal(uint64_t hSKey, const uint8_t* in, uint32_t u4InLen, uint8_t* out)
{
    // A final step always carries data: the card decrypts whole blocks only.
    KyResult refused = in && u4InLen && out ? KY_OK : KY_ERR_INVALID_ARG;
    // Because empty input is refused, a caller that streams data must hold back its last part for
    // this call instead of passing everything to SKeyDecUpdate.
    return CxTokenCnt::OpNoApp(*this, "ViZevuDorera::CxToken::SKeyDecFinal", refused, [&]() -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4InLen: %u", unsigned(u4InLen));
        return xcos::SessionDecryptFinal(cos, hSKey, in, u4InLen, out);
    });
}

}  // namespace ViZevuDorera
