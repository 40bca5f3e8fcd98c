// Container entry points: creation by generation or import, deletion, the
// public keys of a container as Windows blobs, and the container properties.
#include <string.h>

#include "KyCommon.h"
#include "MdKeyOps.h"
#include "MiniResult.h"

namespace kymd::pivora {

namespace {

// Creates, deletes and describes the key containers of the card for the host. Creation checks
// flags, key spec and PIN role, converts an imported blob, and only then asks the token to
// generate or import. Reading goes through MDGetContainerInfo, which fetches both public keys and
// turns them into blobs for the info call and the "Container Info" property alike. Creation and
// deletion also report the container change to the token's cache. The user PIN is the one role
// these entries deal with, and this constant is its number.
const uint32_t kPinIdUser = 1;

// The Windows blob of one key of the container, or null/0 when it is absent.
uint32_t BlobOf(CARD_DATA* pCardData, bool found, uint32_t tokenKeySpec, const KyKeyBlob& key, PBYTE* blob,
                DWORD* len)
{
    *blob = nullptr;
    *len = 0;
    // A missing key is no error: the outputs stay null and 0, and the result is success.
    if (!found) return 0;
    uint32_t r = MDPubKeyToWinBlob(pCardData, tokenKeySpec, &key, blob, len);
    if (r != 0) KY_LOG(KY_LOG_FAILED, "MDPubKeyToWinBlob failed, u4Result = %08X", unsigned(r));
    return r;
}

uint32_t CreateContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                         DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId)
{
    KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwFlags: 0x%08X, dwKeySpec: 0x%08X, dwKeySize: %u, PinId: %u",
           unsigned(bContainerIndex), unsigned(dwFlags), unsigned(dwKeySpec), unsigned(dwKeySize), unsigned(PinId));
    if (!MDRecord(pCardData)) return scard::E_INVALID_PARAMETER;
    // The flags are compared as a whole, so combining generation with import is refused. Import
    // also needs key data; for generation pbKeyData is ignored.
    const bool generate = dwFlags == CARD_CREATE_CONTAINER_KEY_GEN;
    if (!generate && !(dwFlags == CARD_CREATE_CONTAINER_KEY_IMPORT && pbKeyData)) return scard::E_INVALID_PARAMETER;
    // A copy, because MDKeySpecToAlgSpec gets a pointer to it and may change it. The token calls
    // use the copy, while the blob conversion still gets the caller's dwKeySpec.
    DWORD keySpec = dwKeySpec;
    uint32_t algSpec = 0;
    uint32_t r = MDKeySpecToAlgSpec(dwKeySize, &keySpec, &algSpec);
    if (r != 0) return r;
    // Any role but the user PIN is refused before the key data is parsed or the card is touched.
    if (PinId != kPinIdUser) return scard::E_INVALID_PARAMETER;
    KyKeyBlob key;
    if (!generate) {
        // The conversion comes before the token is fetched, so a blob that cannot be converted
        // never reaches the card.
        r = MDWinPrivateBlobToKey(dwKeySpec, algSpec, pbKeyData, &key);
        if (r != 0) return r;
    }
    IMiniToken* token = nullptr;
    // From here errors are carried in r instead of returned, so that the wipe at the end runs on
    // failure as well.
    r = MDNeedToken(pCardData, &token);
    if (r == 0) {
        r = generate ? token->MDCntGenKeyPair(bContainerIndex, keySpec, algSpec, &key)
                     : token->MDCntImportKeyPair(bContainerIndex, keySpec, &key);
    }
    // The token leaves "cardcf" to the minidriver here; a provider's file
    // cache must see that the containers changed.
    if (r == 0) token->UpdateCardcf(false, true, false);
    // After an import this stack copy holds the private key, so it must be cleared whether or not
    // the token accepted it.
    KySecureZero(&key, sizeof key);
    return r;
}

}  // namespace

// Reads both public keys with one token call, then builds the signature blob before the exchange
// blob. An error on the second can therefore leave the first one allocated in pContainerInfo.
uint32_t MDGetContainerInfo(CARD_DATA* pCardData, CONTAINER_INFO* pContainerInfo, BYTE bContainerIndex)
{
    IMiniToken* token = nullptr;
    uint32_t r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    uint32_t found = 0;
    KyKeyBlob sig, ex;
    // The token fills only what the container has; found decides below which of the two structures
    // is used.
    memset(&sig, 0, sizeof sig);
    memset(&ex, 0, sizeof ex);
    r = token->CntReadPubKey(bContainerIndex, &found, &sig, &ex);
    if (r != 0) return r;
    // The bit test becomes BlobOf's bool. If found has only the exchange bit, the signature fields
    // become null and 0 and only the exchange blob is built.
    r = BlobOf(pCardData, found & KY_KEYSPEC_SIGNATURE, KY_KEYSPEC_SIGNATURE, sig, &pContainerInfo->pbSigPublicKey,
               &pContainerInfo->cbSigPublicKey);
    if (r != 0) return r;
    return BlobOf(pCardData, found & KY_KEYSPEC_EXCHANGE, KY_KEYSPEC_EXCHANGE, ex,
                  &pContainerInfo->pbKeyExPublicKey, &pContainerInfo->cbKeyExPublicKey);
}

DWORD CardCreateContainerEx(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                            DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId)
{
    return MDCall("CardCreateContainerEx", [&]() -> uint32_t {
        return CreateContainer(pCardData, bContainerIndex, dwFlags, dwKeySpec, dwKeySize, pbKeyData, PinId);
    });
}

DWORD CardCreateContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                          DWORD dwKeySize, PBYTE pbKeyData)
{
    KY_LOG(KY_LOG_TRACE, "MD %s --> CardCreateContainerEx", "CardCreateContainer");
    // This entry has no PIN parameter, so it passes the only role CreateContainer accepts.
    return CardCreateContainerEx(pCardData, bContainerIndex, dwFlags, dwKeySpec, dwKeySize, pbKeyData, kPinIdUser);
}

DWORD CardDeleteContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwReserved)
{
    return MDCall("CardDeleteContainer", [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwReserved: 0x%08X", unsigned(bContainerIndex),
               unsigned(dwReserved));
        if (!MDRecord(pCardData) || dwReserved != 0) return scard::E_INVALID_PARAMETER;
        IMiniToken* token = nullptr;
        uint32_t r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // The low 16 bits of the result are compared with the card's status word, so 6A91 is
        // recognised whatever the upper half holds.
        r = token->MDCntDeleteKeyPair(bContainerIndex);
        // An empty container is already what the caller wants.
        if ((r & 0xFFFF) == 0x6A91 || r == KY_ERR_NO_CONTAINER) return 0;
        // Only a real deletion is announced; when there was nothing to delete, the containers have
        // not changed.
        if (r == 0) token->UpdateCardcf(false, true, false);
        return r;
    });
}

DWORD CardGetContainerInfo(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                           CONTAINER_INFO* pContainerInfo)
{
    return MDCall("CardGetContainerInfo", [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, dwFlags: 0x%08X", unsigned(bContainerIndex), unsigned(dwFlags));
        if (!pCardData || !pContainerInfo || dwFlags != 0) return scard::E_INVALID_PARAMETER;
        // A caller built for a newer structure is refused, not given a partly filled one. The
        // caller's dwVersion is left as it is.
        if (pContainerInfo->dwVersion > CONTAINER_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
        return MDGetContainerInfo(pCardData, pContainerInfo, bContainerIndex);
    });
}

DWORD CardGetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    return MDCall("CardGetContainerProperty", [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, cbData: 0x%08X, dwFlags: 0x%08X", unsigned(bContainerIndex),
               unsigned(cbData), unsigned(dwFlags));
        if (!MDRecord(pCardData) || dwFlags != 0 || !wszProperty || !pbData || !pdwDataLen)
            return scard::E_INVALID_PARAMETER;
        KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"wszProperty: %ls", wszProperty);
        IMiniToken* token = nullptr;
        uint32_t r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // This check precedes every property, so even the constant answers below fail for a
        // container that does not pass it.
        if ((r = token->MDCntCheckKey(bContainerIndex, 0)) != 0) return r;
        if (MDWideEquals(wszProperty, u"PIN Identifier")) {
            const DWORD role = kPinIdUser;
            return MDCopyOut(cbData, pbData, sizeof role, pdwDataLen, &role);
        }
        // The answer is the container's own index in one byte, in line with
        // CardSetContainerProperty, which stores no other association.
        if (MDWideEquals(wszProperty, u"Associated ECDH Key"))
            return MDCopyOut(cbData, pbData, 1, pdwDataLen, &bContainerIndex);
        if (!MDWideEquals(wszProperty, u"Container Info")) return scard::E_INVALID_PARAMETER;
        // Asked before the blobs exist, so a short buffer leaves nothing allocated.
        if (cbData < sizeof(CONTAINER_INFO)) return MDCopyOut(cbData, pbData, sizeof(CONTAINER_INFO), pdwDataLen, nullptr);
        // Built in a local first, so pbData is not touched unless both keys have been read and
        // converted.
        CONTAINER_INFO info = {};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        r = MDGetContainerInfo(pCardData, &info, bContainerIndex);
        if (r != 0) {
            // The signature blob is built first and may exist when the exchange blob fails. The
            // caller never sees this local structure, so it must be freed here.
            if (info.pbSigPublicKey) pCardData->pfnCspFree(info.pbSigPublicKey);
            return r;
        }
        // Only the structure is copied, not the blobs it points to. The caller takes over those
        // pointers and frees them with its own allocator.
        return MDCopyOut(cbData, pbData, sizeof info, pdwDataLen, &info);
    });
}

DWORD CardSetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbDataLen, DWORD dwFlags)
{
    return MDCall("CardSetContainerProperty", [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "bContainerIndex: %u, cbDataLen: 0x%08X, dwFlags: 0x%08X", unsigned(bContainerIndex),
               unsigned(cbDataLen), unsigned(dwFlags));
        // pbData must not be null, although its content is not read: the one property accepted
        // below stores nothing.
        if (!MDRecord(pCardData) || dwFlags != 0 || !wszProperty || !pbData) return scard::E_INVALID_PARAMETER;
        IMiniToken* token = nullptr;
        uint32_t r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        if ((r = token->MDCntCheckKey(bContainerIndex, 0)) != 0) return r;
        // The card keeps no association: a container's ECDH key is its own.
        return MDWideEquals(wszProperty, u"Associated ECDH Key") ? 0u : uint32_t(scard::E_INVALID_PARAMETER);
    });
}

}  // namespace kymd::pivora
