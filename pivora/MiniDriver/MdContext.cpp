// The minidriver context: CardAcquireContext fills the table and binds a
// record to the card handle the host passes; MDGetMiniDevice keeps one token
// per context over that handle; CardDeleteContext undoes both.
#include <string.h>

#include "MdEntries.h"
#include "KyMiniApi/xMiniApi.h"

namespace kymd::pivora {

namespace {

// Sets up and tears down the link between a host's CARD_DATA and the middleware. AcquireContext
// checks the host's structure, fills the function table, starts the middleware and attaches a
// record that holds the token and the handles it was made for. Other entries reach the token
// through MDNeedToken, which reuses it while the handles stay the same and replaces it when they
// change. CardDeleteContext releases the token, ends the middleware use and frees the record, in
// that order. A context without a card has a record but no token.
ViZevuDorera::CxMiniApi& Middleware() { return ViZevuDorera::CxMiniApi::Instance(false); }

}  // namespace

// Fills the table level by level and stops at the host's version, since an older host may have
// provided a shorter structure. The caller must have settled dwVersion first: AcquireContext
// refuses versions below four and lowers those above the current one.
void MDFillEntries(CARD_DATA* d)
{
    // Version 4 (the two unused entries stay null).
    d->pfnCardDeleteContext = CardDeleteContext;
    d->pfnCardQueryCapabilities = CardQueryCapabilities;
    d->pfnCardDeleteContainer = CardDeleteContainer;
    d->pfnCardCreateContainer = CardCreateContainer;
    d->pfnCardGetContainerInfo = CardGetContainerInfo;
    d->pfnCardAuthenticatePin = CardAuthenticatePin;
    d->pfnCardGetChallenge = CardGetChallenge;
    d->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
    d->pfnCardUnblockPin = CardUnblockPin;
    d->pfnCardChangeAuthenticator = CardChangeAuthenticator;
    d->pfnCardDeauthenticate = CardDeauthenticate;
    d->pfnCardCreateDirectory = CardCreateDirectory;
    d->pfnCardDeleteDirectory = CardDeleteDirectory;
    d->pvUnused3 = nullptr;
    d->pvUnused4 = nullptr;
    d->pfnCardCreateFile = CardCreateFile;
    d->pfnCardReadFile = CardReadFile;
    d->pfnCardWriteFile = CardWriteFile;
    d->pfnCardDeleteFile = CardDeleteFile;
    d->pfnCardEnumFiles = CardEnumFiles;
    d->pfnCardGetFileInfo = CardGetFileInfo;
    d->pfnCardQueryFreeSpace = CardQueryFreeSpace;
    d->pfnCardQueryKeySizes = CardQueryKeySizes;
    d->pfnCardSignData = CardSignData;
    d->pfnCardRSADecrypt = CardRSADecrypt;
    d->pfnCardConstructDHAgreement = CardConstructDHAgreement;
    // The levels add up: a version 5 host gets the entries above plus the next two, then the
    // following check returns.
    if (d->dwVersion < CARD_DATA_VERSION_FIVE) return;
    d->pfnCardDeriveKey = CardDeriveKey;
    d->pfnCardDestroyDHAgreement = CardDestroyDHAgreement;
    if (d->dwVersion < CARD_DATA_VERSION_SIX) return;
    d->pfnCardGetChallengeEx = CardGetChallengeEx;
    d->pfnCardAuthenticateEx = CardAuthenticateEx;
    d->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
    d->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    d->pfnCardGetContainerProperty = CardGetContainerProperty;
    d->pfnCardSetContainerProperty = CardSetContainerProperty;
    d->pfnCardGetProperty = CardGetProperty;
    d->pfnCardSetProperty = CardSetProperty;
    if (d->dwVersion < CARD_DATA_VERSION_SEVEN) return;
    d->pfnMDImportSessionKey = MDImportSessionKey;
    d->pfnMDEncryptData = MDEncryptData;
    d->pfnCardImportSessionKey = CardImportSessionKey;
    d->pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
    d->pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
    d->pfnCardGetKeyProperty = CardGetKeyProperty;
    d->pfnCardSetKeyProperty = CardSetKeyProperty;
    d->pfnCardDestroyKey = CardDestroyKey;
    d->pfnCardProcessEncryptedData = CardProcessEncryptedData;
    d->pfnCardCreateContainerEx = CardCreateContainerEx;
}

// Drops the record's reference to its token and clears the handles, so the next MDGetMiniDevice
// makes a new token. Calling it with a null record or without a token does no harm, and it returns
// 0 in each case.
KyResult MDReleaseMiniDevice(MDVenderSpec* record)
{
    if (!record) return 0;
    if (record->token) record->token->Release();
    record->token = nullptr;
    record->hSCardCtx = 0;
    record->hScard = 0;
    return 0;
}

// Returns the cached token or makes one for the given handles. The record keeps the reference: no
// extra one is taken for the caller, who must not release the pointer.
KyResult MDGetMiniDevice(MDVenderSpec* record, SCARDHANDLE hScard, SCARDCONTEXT hSCardCtx, IMiniToken** token)
{
    if (!record || !token) return MD_FAIL(scard::E_INVALID_PARAMETER);
    // Without a card this is a success with a null token, which lets AcquireContext finish in that
    // mode. Entries that need a card are stopped in MDNeedToken.
    if (record->bServerMode) {
        KY_LOG(KY_LOG_TRACE, "%s: server mode, pVenderSpec: %p, hScard: %p, token: %p", __func__, (void*)record,
               (void*)hScard, (void*)record->token);
        *token = nullptr;
        return 0;
    }
    if (record->token) {
        // Both handles must match. If the host reconnects and passes a new hScard with the same
        // context, the old token is bound to a stale handle and is replaced.
        if (record->hSCardCtx == hSCardCtx && record->hScard == hScard) {
            KY_LOG(KY_LOG_TRACE, "%s: use existed dev. pVenderSpec: %p, hScard: %p, token: %p", __func__,
                   (void*)record, (void*)hScard, (void*)record->token);
            *token = record->token;
            return 0;
        }
        KY_LOG(KY_LOG_TRACE, "%s: regain a new one, hSCardCtx(old=%p,new=%p). pVenderSpec: %p, hScard: %p, token: %p",
               __func__, (void*)record->hSCardCtx, (void*)hSCardCtx, (void*)record, (void*)hScard,
               (void*)record->token);
        // The old token goes first; otherwise storing the new pointer would lose the last
        // reference to it.
        KyResult r = MDReleaseMiniDevice(record);
        if (r != 0) return MD_FAIL(r);
    }
    ViZevuDorera::KyRef<ViZevuDorera::IMiniApi> api(Middleware().MiniApi());
    if (!api.get()) return MD_FAIL(KY_ERR_NOT_INITIALIZED);
    IMiniToken* created = nullptr;
    KyResult r = api->SetExternalDevice(hSCardCtx, hScard, &created);
    if (r != 0) return MD_FAIL(r);
    // The record changes only after the device was created. After a failure its token stays null,
    // and the next call tries again.
    record->token = created;
    record->hSCardCtx = hSCardCtx;
    record->hScard = hScard;
    KY_LOG(KY_LOG_TRACE, "%s: set new external dev. pVenderSpec: %p, hScard: %p, token: %p", __func__, (void*)record,
           (void*)hScard, (void*)created);
    *token = created;
    return 0;
}

// The way for card entries to get their token. It passes the handles that are in CARD_DATA at the
// moment of the call, so a change made by the host is noticed at the next entry.
KyResult MDNeedToken(CARD_DATA* pCardData, IMiniToken** token)
{
    MDVenderSpec* record = MDRecord(pCardData);
    if (!record || !token) return MD_FAIL(scard::E_INVALID_PARAMETER);
    // Without a card only the key-injection entries have anything to work on.
    if (record->bServerMode) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
    KyResult r = MDGetMiniDevice(record, pCardData->hScard, pCardData->hSCardCtx, token);
    if (r != 0) return r;
    // Turns a success without a token into an error, so callers can use the pointer whenever the
    // result is 0.
    if (!*token) return MD_FAIL(KY_ERR_NO_DEVICE);
    return 0;
}

namespace {

uint32_t AcquireContext(CARD_DATA* pCardData, DWORD dwFlags)
{
    KY_LOG(KY_LOG_TRACE, "dwFlags: 0x%08X", dwFlags);
    if (!pCardData) return MD_FAIL(scard::E_INVALID_PARAMETER);
    KY_LOG(KY_LOG_TRACE, "IN  pCardData->dwVersion: %u, pCardData->pvVendorSpecific: %p", pCardData->dwVersion,
           pCardData->pvVendorSpecific);
    // Hosts above version six may pass 0 or the no-card flag; for older ones the next check allows
    // only 0.
    if (pCardData->dwVersion > CARD_DATA_VERSION_SIX && dwFlags != 0 &&
        dwFlags != CARD_SECURE_KEY_INJECTION_NO_CARD_MODE)
        return MD_FAIL(scard::E_INVALID_PARAMETER);
    if (pCardData->dwVersion <= CARD_DATA_VERSION_SIX && dwFlags != 0) return MD_FAIL(scard::E_INVALID_PARAMETER);
    // The record itself comes from pfnCspAlloc, and so do buffers that entries hand to the host,
    // so no context can work without these.
    if (!pCardData->pfnCspAlloc || !pCardData->pfnCspReAlloc || !pCardData->pfnCspFree)
        return MD_FAIL(scard::E_INVALID_PARAMETER);
    const bool noCard = dwFlags == CARD_SECURE_KEY_INJECTION_NO_CARD_MODE;
    // Without a card there are no handles, ATR or card name to check, so the whole block is
    // skipped.
    if (!noCard) {
        if (!pCardData->hSCardCtx || !pCardData->hScard) return MD_FAIL(scard::E_INVALID_HANDLE);
        // An ATR has at most 33 bytes, counting its first character.
        if (!pCardData->pbAtr || pCardData->cbAtr < 3 || pCardData->cbAtr > 33 || !pCardData->pwszCardName)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        if (pCardData->pbAtr[0] == 0x00 || pCardData->pbAtr[0] == 0xFF) return MD_FAIL(scard::E_UNKNOWN_CARD);
    }
    if (pCardData->dwVersion < CARD_DATA_VERSION_FOUR) return MD_FAIL(ERROR_REVISION_MISMATCH);
    // A newer host is lowered to the level supported here. The value is written back, so the host
    // sees it and MDFillEntries goes by it.
    if (pCardData->dwVersion > CARD_DATA_CURRENT_VERSION) {
        pCardData->dwVersion = CARD_DATA_CURRENT_VERSION;
        KY_LOG(KY_LOG_TRACE, "pCardData->dwVersion: %u", pCardData->dwVersion);
    }
    MDFillEntries(pCardData);

    auto* record = static_cast<MDVenderSpec*>(pCardData->pfnCspAlloc(sizeof(MDVenderSpec)));
    if (!record) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    // Zero is the start state: no token, no handles, and every agreement slot free, since a slot
    // in use has a non-zero u4InUse.
    memset(record, 0, sizeof *record);
    record->bServerMode = noCard ? 1 : 0;
    KY_LOG(KY_LOG_TRACE, "hScard: %p, bServerMode: %u", (void*)pCardData->hScard, record->bServerMode);

    // A successful Initialize must be matched by one Final, either on the error path below or in
    // CardDeleteContext. If it fails, only the record is freed.
    uint32_t r = Middleware().Initialize(nullptr);
    if (r != 0) {
        KY_LOG_RESULT(r);
        pCardData->pfnCspFree(record);
        return r;
    }
    IMiniToken* token = nullptr;
    // Binding the token now makes an unusable card fail the acquire instead of a later call. The
    // local pointer is not needed afterwards, since the record holds the token.
    r = MDGetMiniDevice(record, pCardData->hScard, pCardData->hSCardCtx, &token);
    if (r != 0) {
        KY_LOG_RESULT(r);
        Middleware().Final();
        pCardData->pfnCspFree(record);
        return r;
    }
    // Attached last, so a failed acquire does not leave the host with a pointer to a freed record.
    pCardData->pvVendorSpecific = record;
    return 0;
}

}  // namespace

DWORD CardDeleteContext(CARD_DATA* pCardData)
{
    return MDCall(__func__, [&]() -> uint32_t {
        if (!pCardData) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Without a record there is nothing to undo and the call succeeds; a second delete also
        // ends here, because the pointer is cleared below.
        MDVenderSpec* record = MDRecord(pCardData);
        if (record) {
            // The token must be released while the middleware is still up, and before the wipe,
            // which would erase the pointer to it.
            MDReleaseMiniDevice(record);
            Middleware().Final();
            // Secret agreements and session keys leave no trace in the freed block.
            KySecureZero(record, sizeof *record);
            pCardData->pfnCspFree(record);
            pCardData->pvVendorSpecific = nullptr;
        }
        return 0;
    });
}

}  // namespace kymd::pivora

extern "C" PIVORA_API kymd::DWORD CardAcquireContext(kymd::CARD_DATA* pCardData, kymd::DWORD dwFlags)
{
    return kymd::pivora::MDCall("CardAcquireContext",
                                [&]() -> uint32_t { return kymd::pivora::AcquireContext(pCardData, dwFlags); });
}
