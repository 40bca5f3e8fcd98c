// CxToken: PINs, format and personalisation. No PIN is kept here: every copy
// made on the way to the card is wiped before its function returns.
#include <string.h>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "XToken.h"

namespace ViZevuDorera {

namespace {

// Formats and personalises the token and carries out its PIN operations, translating the API's PIN
// ids to the card's and taking limits and defaults from the customer configuration. Public methods
// run their work through TokenOp or RunWithApp; the latter hands over an application handle, the
// former suits work that replaces the application or may not need it. Formatting rebuilds the
// application and then shares the default layout step with personalisation. Successful changes end
// in an event, and PIN changes also update the cardcf file first. This array is the content of
// "cardapps", whose layout size must match it.
const uint8_t kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};
// An admin key is taken in this length, and the digest of a new user PIN is cut to it.
const uint32_t kSoKeyLen = 24;
const uint32_t kResponseLen = 8;
const uint32_t kAppRetryLimit = 10;

// The result is null when there is no customisation or it has no token settings, so each caller
// has to test it.
const CustXTokenConfig* XConfig()
{
    ICustCommon* cust = GetCustCommon();
    return cust ? cust->GetXTokenConfig() : nullptr;
}

// One file or directory of the default layout.
struct LayoutEntry {
    const char* dir;
    const char* name;  // null: the directory dir itself
    uint32_t size;
    uint32_t accessCondition;
};

// Entries are created from first to last, so a directory has to stand before the files in it, as
// "mscp" does before "cmapfile". A null dir with a name puts the file at the top level. The sizes
// of "cardid" and "cardapps" must fit what DefaultLayout_InLock writes to them.
const LayoutEntry kLayout[] = {
    {nullptr, "cardid", 16, 3},     {nullptr, "cardcf", 6, 1}, {nullptr, "cardapps", 8, 1},
    {"mscp", nullptr, 0, 1},        {"mscp", "cmapfile", 86, 1}, {"pkcs11", nullptr, 0, 3},
};

}  // namespace

// Accepts exactly one PIN id; a set holding both is refused here and handled by DeAuth. On false,
// pin is not written.
bool CxToken::CardPin(uint32_t u4PinId, uint8_t* pin)
{
    switch (u4PinId) {
    case KY_PIN_ID_USER: *pin = XCOS_PIN_USER; return true;
    case KY_PIN_ID_ADMIN: *pin = XCOS_PIN_SO; return true;
    default: return false;
    }
}

bool CxToken::PinLenAllowed(uint32_t len)
{
    const CustXTokenConfig* cfg = XConfig();
    // Without a configuration no length is allowed, so the callers that test a length refuse the
    // PIN. Both limits are inclusive.
    return cfg && len >= cfg->minPinLen && len <= cfg->maxPinLen;
}

// ---- Format and personalisation ----

KyResult CxToken::ApplyLabel_InLock(const char* label, uint32_t)
{
    const CustXTokenConfig* cfg = XConfig();
    ICustMiniApi* custApi = GetCustMiniApi();
    if (!cfg || !custApi) return KY_FAIL(KY_ERR_INVALID_ARG);
    // A null or empty label selects the configured default, which is how Personalize_InLock asks
    // for it.
    const char* text = label && label[0] ? label : cfg->defaultLabel;
    uint8_t bytes[XTOKEN_LABEL_MAX];
    uint32_t len = sizeof bytes;
    // len goes in as the room in bytes and is then used as the converted length. A text that
    // cannot be converted ends the operation, before the format has deleted anything.
    KyResult r = custApi->ConvertData(0, text, bytes, &len);
    if (r != KY_OK) return KY_FAIL(r);
    r = xcos::SetLabel(cos, reinterpret_cast<const char*>(bytes), len);
    // The label is not worth failing a format for: an error from the card is logged and the method
    // still succeeds.
    if (r != KY_OK) KY_LOG(KY_LOG_FAILED, "%s: chang label error(0x%08x)!!! Ignore", "ViZevuDorera::CxToken", r);
    return KY_OK;
}

// Logs the SO in, creates the files and directories of kLayout, and fills "cardid" and "cardapps".
// The application must exist already, and adminPin must be its SO PIN. After the login, each step
// runs while r is still KY_OK, so a failure skips the rest and reaches the logout with the first
// error kept.
KyResult CxToken::DefaultLayout_InLock(uint16_t app, const uint8_t* adminPin, uint32_t adminLen)
{
    KyResult r = xcos::VerifyPin(cos, app, XCOS_PIN_SO, adminPin, adminLen);
    // The early return is right here alone, because no login has taken place yet.
    if (r != KY_OK) return KY_FAIL(r);
    for (const LayoutEntry& e : kLayout) {
        r = e.name ? xcos::CreateFile(cos, app, e.dir, e.name, e.size, e.accessCondition)
                   : xcos::CreateDirectory(cos, app, e.dir, e.accessCondition);
        if (r != KY_OK) break;
    }
    XCosInfo info{};
    if (r == KY_OK) r = xcos::GetInfo(cos, &info);
    if (r == KY_OK) {
        uint8_t cardId[16] = {};
        // MD5 gives exactly the 16 bytes of the file. The id derives from the serial field, so the
        // same card gets the same id after each format.
        KyHash(KY_HASH_MD5, reinterpret_cast<const uint8_t*>(info.serial), sizeof info.serial, cardId);
        r = xcos::WriteFile(cos, app, nullptr, "cardid", cardId, sizeof cardId);
    }
    if (r == KY_OK) r = xcos::WriteFile(cos, app, nullptr, "cardapps", kCardApps, sizeof kCardApps);
    // The SO leaves in every case: a half-made layout must not leave the
    // card open to whoever holds it next.
    xcos::Logout(cos, app, XCOS_PIN_SO);
    // The event reports the logout even when the layout failed, since the login state has changed
    // either way.
    SetEvent(KY_EVENT_LOGOUT);
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

KyResult CxToken::FormatDev(const char* label, const uint8_t* adminPin, uint32_t u4AdminPinLen,
                            const uint8_t* newUserPin, uint32_t u4NewUserPinLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::FormatDev";
    KY_LOG(KY_LOG_TRACE, "u4AdminPinLen: %u, u4NewUserPinLen: %u", u4AdminPinLen, u4NewUserPinLen);
    // TokenOp is used because the application handle does not survive the format; the new one is
    // fetched inside.
    return TokenOp(kName, KY_OK, [&]() { return FormatDev_InLock(label, adminPin, u4AdminPinLen, newUserPin, u4NewUserPinLen); });
}

// Replaces the whole application. Everything that can be refused without touching it, namely
// configuration, PIN lengths and label conversion, is checked before the delete, because the old
// objects cannot be brought back afterwards.
KyResult CxToken::FormatDev_InLock(const char* label, const uint8_t* adminPin, uint32_t adminLen,
                                   const uint8_t* userPin, uint32_t userLen)
{
    const CustXTokenConfig* cfg = XConfig();
    if (!cfg) return KY_FAIL(KY_ERR_INVALID_ARG);
    if (!adminPin) {
        adminPin = cfg->defaultSoPin;
        // The configured length replaces the caller's together with the PIN, so a length passed
        // with a null PIN has no effect.
        adminLen = cfg->defaultSoPinLen;
    }
    if (!userPin) {
        userPin = cfg->defaultUserPin;
        userLen = cfg->defaultUserPinLen;
    }
    if (!PinLenAllowed(adminLen) || !PinLenAllowed(userLen)) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = ApplyLabel_InLock(label, 0);
    if (r != KY_OK) return r;
    r = xcos::DeleteApplication(cos);
    if (r != KY_OK) return r;
    // The handle, the container map and the cached files all describe the deleted application.
    // They must go before the new one is used, or later calls would work with its old contents.
    ForgetAppHandle_InLock();
    ClearCntMap_InLock();
    cache.Clear();
    r = xcos::CreateApplication(cos, adminPin, adminLen, userPin, userLen);
    uint16_t app = 0;
    if (r == KY_OK) r = GetAppHandle_InLock(&app);
    if (r == KY_OK) r = DefaultLayout_InLock(app, adminPin, adminLen);
    if (r != KY_OK) {
        // The old objects are gone even though the format failed, so listeners have to hear of it.
        SetEvent(KY_EVENT_OBJECTS);
        return r;
    }
    SetEvent(KY_EVENT_PERSONALIZED);
    return KY_OK;
}

KyResult CxToken::Personalize(const uint8_t* adminPin, uint32_t u4AdminPinLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::Personalize";
    KY_LOG(KY_LOG_TRACE, "u4AdminPinLen: %u", u4AdminPinLen);
    return TokenOp(kName, KY_OK, [&]() { return Personalize_InLock(adminPin, u4AdminPinLen); });
}

// Lays out the existing application again without recreating it, so its PINs stay and adminPin has
// to be the current SO PIN. Passing null uses the configured default, which works while the SO PIN
// has not been changed.
KyResult CxToken::Personalize_InLock(const uint8_t* adminPin, uint32_t adminLen)
{
    const CustXTokenConfig* cfg = XConfig();
    if (!cfg) return KY_FAIL(KY_ERR_INVALID_ARG);
    if (!adminPin) {
        adminPin = cfg->defaultSoPin;
        adminLen = cfg->defaultSoPinLen;
        if (!PinLenAllowed(adminLen)) return KY_FAIL(KY_ERR_INVALID_ARG);
    }
    uint16_t app = 0;
    KyResult r = GetAppHandle_InLock(&app);
    if (r != KY_OK) return r;
    r = ApplyLabel_InLock(nullptr, 0);
    if (r != KY_OK) return r;
    // The map and cache are dropped before the layout writes to the card directly, so that no
    // earlier file content is served afterwards.
    ClearCntMap_InLock();
    cache.Clear();
    r = DefaultLayout_InLock(app, adminPin, adminLen);
    if (r != KY_OK) return r;
    SetEvent(KY_EVENT_PERSONALIZED);
    return KY_OK;
}

// ---- PIN operations ----

KyResult CxToken::AuthPin(uint32_t u4PinId, const uint8_t* pin, uint32_t u4PinLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::AuthPin";
    KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4PinLen: %u", u4PinId, u4PinLen);
    // A length the card never takes would still spend a try there.
    if (pin && !PinLenAllowed(u4PinLen)) return KY_FAIL(KY_ERR_PIN_LEN);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        uint8_t cardPin = 0;
        if (!pin || !u4PinLen || !CardPin(u4PinId, &cardPin)) return KY_FAIL(KY_ERR_INVALID_ARG);
        return xcos::VerifyPin(cos, app, cardPin, pin, u4PinLen);
    });
}

KyResult CxToken::AuthResponse(uint32_t u4PinId, const uint8_t* response, uint32_t u4ResponseLen)
{
    static const char kName[] = "ViZevuDorera::CxToken::AuthResponse";
    KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4ResponseLen: %u", u4PinId, u4ResponseLen);
    // A response is not a PIN, so the configured PIN lengths do not apply and it only has to be
    // non-empty.
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        uint8_t cardPin = 0;
        if (!response || !u4ResponseLen || !CardPin(u4PinId, &cardPin)) return KY_FAIL(KY_ERR_INVALID_ARG);
        return xcos::VerifyResponse(cos, app, cardPin, response, u4ResponseLen);
    });
}

KyResult CxToken::ChangePin(uint32_t u4PinId, const uint8_t* oldPin, uint32_t u4OldPinLen, const uint8_t* newPin,
                            uint32_t u4NewPinLen, uint32_t u4RetryCount, uint8_t)
{
    static const char kName[] = "ViZevuDorera::CxToken::ChangePin";
    KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4OldPinLen: %u, u4NewPinLen: %u, u4RetryCount: %u", u4PinId, u4OldPinLen,
           u4NewPinLen, u4RetryCount);
    if ((oldPin && !PinLenAllowed(u4OldPinLen)) || (newPin && !PinLenAllowed(u4NewPinLen)))
        return KY_FAIL(KY_ERR_PIN_LEN);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        uint8_t cardPin = 0;
        if (!CardPin(u4PinId, &cardPin) || !oldPin || !newPin || !u4OldPinLen || u4RetryCount > XTOKEN_RETRY_MAX)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        // The same card PIN is given twice: it authorises the change and is also the one changed.
        // The retry count was limited above, so the cast to one byte does not cut it.
        KyResult r = xcos::ChangePin(cos, app, cardPin, oldPin, u4OldPinLen, cardPin, newPin, u4NewPinLen,
                                     uint8_t(u4RetryCount));
        if (r != KY_OK) return r;
        // This runs after the card has accepted the new PIN, so a refused change neither touches
        // cardcf nor raises an event.
        UpdateCardcf_InLock(app, true, false, false);
        SetEvent(KY_EVENT_PIN);
        return KY_OK;
    });
}

KyResult CxToken::UnblockPin(uint32_t u4PinId, const uint8_t* soPin, uint32_t u4SoPinLen, const uint8_t* newUserPin,
                             uint32_t u4UserPinLen, uint32_t u4RetryCount)
{
    static const char kName[] = "ViZevuDorera::CxToken::UnblockPin";
    KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4SoPinLen: %u, u4UserPinLen: %u, u4RetryCount: %u", u4PinId, u4SoPinLen,
           u4UserPinLen, u4RetryCount);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        // The id names the PIN that authorises, not the one being reset, so it must be the admin
        // id. The PIN that gets the new value is fixed to the user's in the call below.
        if (u4PinId != KY_PIN_ID_ADMIN || !soPin || !u4SoPinLen || !newUserPin || !PinLenAllowed(u4UserPinLen) ||
            u4RetryCount > XTOKEN_RETRY_MAX)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        KyResult r = xcos::ChangePin(cos, app, XCOS_PIN_SO, soPin, u4SoPinLen, XCOS_PIN_USER, newUserPin,
                                     u4UserPinLen, uint8_t(u4RetryCount));
        if (r != KY_OK) return r;
        UpdateCardcf_InLock(app, true, false, false);
        SetEvent(KY_EVENT_PIN);
        return KY_OK;
    });
}

// Sets a PIN with an admin response in place of the admin PIN. The card call takes a key value
// rather than a PIN text: an admin value is passed as given, while a user PIN is first turned into
// one by hashing.
KyResult CxToken::ChangePinResponse(uint32_t u4AuthPinId, const uint8_t* response, uint32_t u4ResponseLen,
                                    uint32_t u4PinId, const uint8_t* newPinData, uint32_t u4NewPinDataLen,
                                    uint32_t u4RetryCount)
{
    static const char kName[] = "ViZevuDorera::CxToken::ChangePinResponse";
    KY_LOG(KY_LOG_TRACE, "u4AuthPinId: %u, u4ResponseLen: %u, u4PinId: %u, u4NewPinDataLen: %u, u4RetryCount: %u",
           u4AuthPinId, u4ResponseLen, u4PinId, u4NewPinDataLen, u4RetryCount);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (u4AuthPinId != KY_PIN_ID_ADMIN || !response || u4ResponseLen != kResponseLen || !newPinData ||
            u4RetryCount > XTOKEN_RETRY_MAX)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        // Starting from zero gives any bytes beyond the 24 copied a defined value.
        uint8_t value[XCOS_PIN_VALUE_LEN] = {};
        uint8_t target = 0;
        if (u4PinId == KY_PIN_ID_ADMIN) {
            if (u4NewPinDataLen != kSoKeyLen) return KY_FAIL(KY_ERR_INVALID_ARG);
            memcpy(value, newPinData, kSoKeyLen);
            target = XCOS_PIN_SO;
        } else if (u4PinId == KY_PIN_ID_USER) {
            if (!PinLenAllowed(u4NewPinDataLen)) return KY_FAIL(KY_ERR_INVALID_ARG);
            uint8_t digest[32];
            KyHash(KY_HASH_SHA256, newPinData, u4NewPinDataLen, digest);
            // SHA-256 gives 32 bytes, of which the first 24 become the value. Whatever computes a
            // user response must derive its key in the same way.
            memcpy(value, digest, kSoKeyLen);
            KySecureZero(digest, sizeof digest);
            target = XCOS_PIN_USER;
        } else {
            return KY_FAIL(KY_ERR_INVALID_ARG);
        }
        KyResult r = xcos::ChangePinByResponse(cos, app, XCOS_PIN_SO, response, u4ResponseLen, target, value,
                                               uint8_t(u4RetryCount));
        // The wipe stands before the result check so that the failure path clears the value too.
        KySecureZero(value, sizeof value);
        if (r != KY_OK) return r;
        UpdateCardcf_InLock(app, true, false, false);
        SetEvent(KY_EVENT_PIN);
        return KY_OK;
    });
}

KyResult CxToken::DeAuth(uint32_t u4PinIdSet)
{
    static const char kName[] = "ViZevuDorera::CxToken::DeAuth";
    KY_LOG(KY_LOG_TRACE, "u4PinIdSet: %u", u4PinIdSet);
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        uint8_t ref = 0;
        // The argument is a set of bits. Both together are sent as reference 2, which CardPin does
        // not produce; a single one goes through CardPin.
        if (u4PinIdSet == (KY_PIN_ID_USER | KY_PIN_ID_ADMIN))
            ref = 2;
        else if (!CardPin(u4PinIdSet, &ref))
            return KY_FAIL(KY_ERR_INVALID_ARG);
        KyResult r = xcos::Logout(cos, app, ref);
        if (r != KY_OK) return r;
        SetEvent(KY_EVENT_LOGOUT);
        return KY_OK;
    });
}

KyResult CxToken::GetAuthState_InLock(uint16_t app, uint32_t* authState)
{
    bool so = false, user = false;
    KyResult r = xcos::GetLoginState(cos, app, &so, &user);
    if (r != KY_OK) return r;
    *authState = (user ? uint32_t(KY_PIN_ID_USER) : 0u) | (so ? uint32_t(KY_PIN_ID_ADMIN) : 0u);
    return KY_OK;
}

KyResult CxToken::GetAuthState(uint32_t* authState)
{
    static const char kName[] = "ViZevuDorera::CxToken::GetAuthState";
    return RunWithApp(kName, [&](uint16_t app) -> KyResult {
        if (!authState) return KY_FAIL(KY_ERR_INVALID_ARG);
        // The local copy keeps the caller's variable unchanged when the card query fails.
        uint32_t state = 0;
        KyResult r = GetAuthState_InLock(app, &state);
        if (r == KY_OK) *authState = state;
        return r;
    });
}

// Fills the limits and the default PIN from the configuration, and the retry counts from the card
// when asked. TokenOp is used so that the first part can be answered without an application on the
// card.
KyResult CxToken::GetPinInfo(uint32_t u4PinId, BlkPinInfoTag* info, bool bQueryCard)
{
    static const char kName[] = "ViZevuDorera::CxToken::GetPinInfo";
    KY_LOG(KY_LOG_TRACE, "u4PinId: %u, bQueryCard: %u", u4PinId, unsigned(bQueryCard));
    return TokenOp(kName, KY_OK, [&]() -> KyResult {
        uint8_t cardPin = 0;
        const CustXTokenConfig* cfg = XConfig();
        if (!info || !CardPin(u4PinId, &cardPin) || !cfg) return KY_FAIL(KY_ERR_INVALID_ARG);
        // Without a card query the retry counts and the default flag keep this zero, so a 0 there
        // does not mean a blocked PIN.
        memset(info, 0, sizeof *info);
        info->m_u1PinKind = 1;
        info->m_u4MaxLen = cfg->maxPinLen;
        info->m_u4MinLen = cfg->minPinLen;
        const bool user = u4PinId == KY_PIN_ID_USER;
        uint32_t len = user ? cfg->defaultUserPinLen : cfg->defaultSoPinLen;
        // A longer default is cut to leave room for a closing NUL, which the memset has already
        // put there; the length reported below is the cut one.
        if (len > sizeof info->m_u1DefaultPin - 1) len = sizeof info->m_u1DefaultPin - 1;
        memcpy(info->m_u1DefaultPin, user ? cfg->defaultUserPin : cfg->defaultSoPin, len);
        info->m_u4DefaultPinLen = len;
        if (!bQueryCard) return KY_OK;
        uint16_t app = 0;
        KyResult r = GetAppHandle_InLock(&app);
        if (r != KY_OK) return r;
        XCosPinState state{};
        r = xcos::GetPinState(cos, app, cardPin, &state);
        // At this point the configured part has been filled in already, so info is not empty when
        // an error is returned.
        if (r != KY_OK) return KY_FAIL(r);
        info->m_u4MaxRetry = state.retryLimit;
        info->m_u4Remaining = state.triesLeft;
        info->m_u1IsDefault = state.toBeChanged ? 1 : 0;
        return KY_OK;
    });
}

}  // namespace ViZevuDorera
