// CPivToken: user PIN, PUK and card-management key, format and
// personalisation. No PIN, PUK or key is kept here: every copy made on the
// way to the card is wiped before its function returns.
#include <string.h>

#include "CustImpCommon.h"
#include "CustImpMiniApi.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "PivTables.h"
#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// Room for the encrypted challenge; SecretBuf hands this size to the cipher as the space it may
// fill.
const uint32_t kResponseRoom = 64;
// The longest challenge MgmtResponse accepts from the card.
const uint32_t kChallengeMax = 16;
const uint32_t kLabelMax = 32;
// Written whole to the cardapps file, so the four zero bytes that pad the name to eight are part
// of the content.
const uint8_t kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};

// Null when there is no customisation object or it has no PIV configuration. Each caller tests for
// this before reading a limit or a default.
const CustPivConfig* PivConfig()
{
    ICustCommon* cust = GetCustCommon();
    return cust ? cust->GetPivConfig() : nullptr;
}

// A buffer wiped when it goes out of scope.
template <uint32_t N>
struct SecretBuf {
    // Starts zeroed, so a command that fills only part of it leaves no stray stack bytes behind.
    uint8_t data[N] = {};
    // Starts as the full room, so its address can be passed straight to calls that take the room
    // and give back the length.
    uint32_t len = N;
    // Wipes all N bytes whatever len says, and runs on early returns and exceptions too.
    ~SecretBuf() { KySecureZero(data, N); }
};

// The label as card bytes: the given text, or the configured default.
KyResult LabelBytes(const char* label, uint8_t* out, uint32_t* len)
{
    const CustPivConfig* cfg = PivConfig();
    ICustMiniApi* custApi = GetCustMiniApi();
    if (!cfg || !custApi) return KY_FAIL(KY_ERR_INVALID_ARG);
    // An empty label counts as none, so null and "" both give the configured default. The caller
    // sets *len to its room beforehand.
    const char* text = label && label[0] ? label : cfg->defaultLabel;
    KyResult r = custApi->ConvertData(0, text, out, len);
    if (r != KY_OK) return KY_FAIL(r);
    return KY_OK;
}

}  // namespace

// ---- Rules ----

bool CPivToken::PinRef(uint32_t u4PinId, uint8_t* ref)
{
    // The ids also serve as bits of a set in DeAuth and GetAuthState. Here exactly one is
    // expected, and a combination of them is refused by the default branch.
    switch (u4PinId) {
    case KY_PIN_ID_USER: *ref = PIV_REF_PIN; return true;
    case KY_PIN_ID_PUK: *ref = PIV_REF_PUK; return true;
    case KY_PIN_ID_ADMIN: *ref = PIV_REF_MANAGEMENT_KEY; return true;
    default: return false;
    }
}

// Judges the user PIN and the PUK by the configured limits, both ends included. Without a
// configuration no length is allowed.
bool CPivToken::PinLenAllowed(uint32_t u4PinId, uint32_t len) const
{
    const CustPivConfig* cfg = PivConfig();
    if (!cfg) return false;
    if (u4PinId == KY_PIN_ID_PUK) return len >= cfg->minPukLen && len <= cfg->maxPukLen;
    // The management key is not measured here; CheckNewPinLen and MgmtKeyLenAllowed do that. An
    // admin id that gets this far is refused.
    if (u4PinId != KY_PIN_ID_USER) return false;
    // The card's own default length moves the minimum only: no PIN is longer
    // than the configured maximum (the card's field).
    if (m_defaultPinLen != 0) return len >= m_defaultPinLen && len <= cfg->maxPinLen;
    // Reached while no default PIN is cached. With configured limits of 4 to 8 this allows 4 to 8,
    // while a cached default of length 6 would have allowed 6 to 8.
    return len >= cfg->minPinLen && len <= cfg->maxPinLen;
}

// A key must have exactly its algorithm's length; there is no range as there is for PINs.
bool CPivToken::MgmtKeyLenAllowed(uint8_t alg, uint32_t len)
{
    return len == PivMgmtAlgOrDefault(alg)->keyLen;
}

bool CPivToken::CheckNewPinLen(uint32_t u4PinId, uint32_t len) const
{
    if (u4PinId != KY_PIN_ID_ADMIN) return PinLenAllowed(u4PinId, len);
    const CustPivConfig* cfg = PivConfig();
    // The management key has to meet two rules: the configured range and the exact length of the
    // current algorithm.
    return cfg && len >= cfg->minSoKeyLen && len <= cfg->maxSoKeyLen && MgmtKeyLenAllowed(m_AuthAlg, len);
}

// ---- Management-key challenge and response ----

KyResult CPivToken::MgmtResponse(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* response,
                                 uint32_t* responseLen)
{
    const PivMgmtAlg* a = PivMgmtAlgOrDefault(alg);
    // The key is checked before the card is asked, so a key of the wrong length costs no command
    // and no challenge.
    if (!key || keyLen != a->keyLen) return KY_FAIL(KY_ERR_PIN_LEN);
    uint8_t challenge[kChallengeMax];
    uint32_t challengeLen = sizeof challenge;
    KyResult r = piv::GetWitness(m_cos, alg, challenge, &challengeLen, PivSwMode::Auth);
    // The room is this function's own, so a challenge of more than 16 bytes is reported as bad
    // card data and not as a buffer the caller made too small.
    if (r == KY_ERR_BUFFER_TOO_SMALL) return KY_FAIL(KY_ERR_BAD_DATA);
    if (r != KY_OK) return r;
    // The response is the challenge encrypted under the management key, so the key itself is not
    // sent. On entry *responseLen is the room in response.
    r = KySymmEncrypt(a->symmAlgId, key, challenge, challengeLen, response, responseLen);
    if (r != KY_OK) return KY_FAIL(r);
    return KY_OK;
}

// Needs the token lock. For the management key ref is not used: pin is the key, and a challenge is
// answered with it.
KyResult CPivToken::AuthPin_InLock(uint32_t u4PinId, uint8_t ref, const uint8_t* pin, uint32_t u4PinLen)
{
    KyResult r;
    if (u4PinId != KY_PIN_ID_ADMIN) {
        // The card does the comparing; its result goes back unchanged, so the caller sees a wrong
        // or blocked PIN as the card reported it.
        r = piv::VerifyPin(m_cos, ref, pin, u4PinLen);
        // A null PIN asks for the status only.
        if (r == KY_OK && pin) NoteLogin_InLock(u4PinId);
        return r;
    }
    SecretBuf<kResponseRoom> response;
    r = MgmtResponse(m_AuthAlg, pin, u4PinLen, response.data, &response.len);
    // Challenge and response run under one hold of the token lock, so another user of the lock
    // cannot put a command between them.
    if (r == KY_OK) r = piv::SendResponse(m_cos, m_AuthAlg, response.data, response.len);
    // The login is noted only after the card has accepted the response, because DeAuth later
    // relies on these notes.
    if (r == KY_OK) NoteLogin_InLock(KY_PIN_ID_ADMIN);
    return r;
}

// The new management key, under the current algorithm or (newAlg another
// known value) under a new one.
KyResult CPivToken::ChangeMgmtKey_InLock(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey,
                                         uint32_t newLen, uint8_t newAlg)
{
    // The value 0xFF means keep the current algorithm. In this branch one command carries both the
    // proof of the old key and the new key, and no login is noted.
    if (newAlg == m_AuthAlg || newAlg == 0xFF) {
        SecretBuf<kResponseRoom> response;
        KyResult r = MgmtResponse(m_AuthAlg, oldKey, oldLen, response.data, &response.len);
        if (r != KY_OK) return r;
        return piv::SetManagementKey(m_cos, m_AuthAlg, response.data, response.len, m_AuthAlg, newKey, newLen);
    }
    // A change of algorithm takes two commands: a full login with the old key, then the new key
    // under its new algorithm. The login is noted for this token and remains after the change.
    KyResult r = AuthPin_InLock(KY_PIN_ID_ADMIN, PIV_REF_MANAGEMENT_KEY, oldKey, oldLen);
    if (r != KY_OK) return r;
    r = piv::PutManagementKey(m_cos, newAlg, newKey, newLen);
    if (r != KY_OK) return r;
    // Set only once the card has taken the key. Earlier, a failed change would leave later
    // challenges being answered under an algorithm the card does not use.
    m_AuthAlg = newAlg;
    return KY_OK;
}

// ---- Interface operations ----

KyResult CPivToken::AuthPin(uint32_t u4PinId, const uint8_t* pin, uint32_t u4PinLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::AuthPin";
    // The body takes the lock itself through lock.Take(), so the argument checks before it neither
    // wait for other users of the token nor touch the card.
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4PinLen: %u", u4PinId, u4PinLen);
        uint8_t ref = 0;
        if (!PinRef(u4PinId, &ref)) return KY_FAIL(KY_ERR_INVALID_ARG);
        // A null management key is refused, as there is nothing to answer the challenge with. A
        // null PIN or PUK is let through as a status query, and its length is then not looked at.
        if (u4PinId == KY_PIN_ID_ADMIN ? !pin || !MgmtKeyLenAllowed(m_AuthAlg, u4PinLen)
                                       : !PivConfig() || (pin && !PinLenAllowed(u4PinId, u4PinLen)))
            return KY_FAIL(KY_ERR_PIN_LEN);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        return AuthPin_InLock(u4PinId, ref, pin, u4PinLen);
    });
}

KyResult CPivToken::AuthResponse(uint32_t u4PinId, const uint8_t* response, uint32_t u4ResponseLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::AuthResponse";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4ResponseLen: %u", u4PinId, u4ResponseLen);
        // Only the management key works by challenge and response, so the PIN and PUK ids are
        // refused.
        if (u4PinId != KY_PIN_ID_ADMIN || !response || u4ResponseLen == 0)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        // The caller worked out the response, so the key does not pass through here. It must
        // belong to the current algorithm, which is sent along with it.
        KyResult r = piv::SendResponse(m_cos, m_AuthAlg, response, u4ResponseLen);
        if (r == KY_OK) NoteLogin_InLock(KY_PIN_ID_ADMIN);
        return r;
    });
}

KyResult CPivToken::ChangePin(uint32_t u4PinId, const uint8_t* oldPin, uint32_t u4OldPinLen, const uint8_t* newPin,
                              uint32_t u4NewPinLen, uint32_t u4RetryCount, uint8_t u1AuthAlgId)
{
    static const char kName[] = "ViZevuDorera::CPivToken::ChangePin";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PinId: %u, u4OldPinLen: %u, u4NewPinLen: %u, u4RetryCount: %u", u4PinId, u4OldPinLen,
               u4NewPinLen, u4RetryCount);
        uint8_t ref = 0;
        // No retry count can be set through this call, so 0 is the one value accepted.
        if (!PinRef(u4PinId, &ref) || u4RetryCount != 0) return KY_FAIL(KY_ERR_INVALID_ARG);
        bool lengthsOk;
        if (u4PinId == KY_PIN_ID_ADMIN) {
            // Keys of their algorithm's length only: the card reads that many bytes.
            bool keepAlg = u1AuthAlgId == m_AuthAlg || u1AuthAlgId == 0xFF;
            // Null for an algorithm the table does not know. The new key then only has to fit
            // PIV_MGMT_KEY_MAX, and judging the algorithm is left to the calls that follow.
            const PivMgmtAlg* newAlg = PivFindMgmtAlg(u1AuthAlgId);
            // The old key is measured by the current algorithm and the new one by the algorithm it
            // will have. Going from a 24-byte to a 32-byte algorithm needs lengths 24 and 32,
            // while keeping the algorithm needs 24 and 24.
            lengthsOk = oldPin && newPin && MgmtKeyLenAllowed(m_AuthAlg, u4OldPinLen) &&
                        (keepAlg ? MgmtKeyLenAllowed(m_AuthAlg, u4NewPinLen)
                                 : u4NewPinLen <= PIV_MGMT_KEY_MAX && (!newAlg || newAlg->keyLen == u4NewPinLen));
        } else {
            // A missing old or new PIN skips its length check and is passed on as null.
            lengthsOk = (!oldPin || PinLenAllowed(u4PinId, u4OldPinLen)) && (!newPin || PinLenAllowed(u4PinId, u4NewPinLen));
        }
        if (!lengthsOk) return KY_FAIL(KY_ERR_PIN_LEN);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        // The ref is used for the PIN and PUK only; the management key has its own commands.
        KyResult r = u4PinId == KY_PIN_ID_ADMIN
                         ? ChangeMgmtKey_InLock(oldPin, u4OldPinLen, newPin, u4NewPinLen, u1AuthAlgId)
                         : piv::ChangeReference(m_cos, ref, oldPin, u4OldPinLen, newPin, u4NewPinLen);
        // Only a change the card accepted is recorded in cardcf and announced, and both happen
        // while the lock is still held.
        if (r == KY_OK) {
            UpdateCardcf_InLock(true, false, false);
            SetEvent(KY_EVENT_PIN);
        }
        return r;
    });
}

KyResult CPivToken::UnblockPin(uint32_t u4PinId, const uint8_t* puk, uint32_t u4PukLen, const uint8_t* newUserPin,
                               uint32_t u4UserPinLen, uint32_t u4RetryCount)
{
    static const char kName[] = "ViZevuDorera::CPivToken::UnblockPin";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PukLen: %u, u4UserPinLen: %u, u4RetryCount: %u", u4PukLen, u4UserPinLen, u4RetryCount);
        // Here u4PinId names what authorises the unblocking, the PUK or the management key. The
        // PIN being set anew is the user PIN in both cases.
        if ((u4PinId != KY_PIN_ID_PUK && u4PinId != KY_PIN_ID_ADMIN) || u4RetryCount != 0)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        // The management key must be given, while a null PUK is let through and passed on as null.
        bool lengthsOk = u4PinId == KY_PIN_ID_ADMIN
                             ? puk && MgmtKeyLenAllowed(m_AuthAlg, u4PukLen)
                             : (!puk || PinLenAllowed(KY_PIN_ID_PUK, u4PukLen)) &&
                                   (!newUserPin || PinLenAllowed(KY_PIN_ID_USER, u4UserPinLen));
        if (!lengthsOk) return KY_FAIL(KY_ERR_PIN_LEN);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        KyResult r;
        if (u4PinId == KY_PIN_ID_PUK) {
            // The PUK goes to the card together with the new PIN in one command, so no separate
            // login comes first and none is noted.
            r = piv::ResetRetryCounter(m_cos, puk, u4PukLen, newUserPin, u4UserPinLen);
        } else {
            SecretBuf<kResponseRoom> response;
            // The management key is turned into a response first, and the unblocking command
            // carries that response as its authorisation.
            r = MgmtResponse(m_AuthAlg, puk, u4PukLen, response.data, &response.len);
            if (r == KY_OK)
                r = piv::UnblockByManagementKey(m_cos, m_AuthAlg, response.data, response.len, newUserPin, u4UserPinLen);
        }
        if (r == KY_OK) {
            UpdateCardcf_InLock(true, false, false);
            SetEvent(KY_EVENT_PIN);
        }
        return r;
    });
}

KyResult CPivToken::ChangePinResponse(uint32_t u4AuthPinId, const uint8_t* response, uint32_t u4ResponseLen,
                                      uint32_t u4PinId, const uint8_t* newPinData, uint32_t u4NewPinDataLen,
                                      uint32_t u4RetryCount)
{
    static const char kName[] = "ViZevuDorera::CPivToken::ChangePinResponse";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4AuthPinId: %u, u4ResponseLen: %u, u4PinId: %u, u4NewPinDataLen: %u, u4RetryCount: %u",
               u4AuthPinId, u4ResponseLen, u4PinId, u4NewPinDataLen, u4RetryCount);
        // The authorising credential is the management key in every case, and what changes is
        // either that key or the user PIN. The PUK can be neither.
        if (u4AuthPinId != KY_PIN_ID_ADMIN || (u4PinId != KY_PIN_ID_ADMIN && u4PinId != KY_PIN_ID_USER) ||
            u4RetryCount != 0)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        // CheckNewPinLen picks the rule by the target: PIN limits for the user PIN, key length for
        // the management key. Null new data skips the check.
        if (newPinData && !CheckNewPinLen(u4PinId, u4NewPinDataLen)) return KY_FAIL(KY_ERR_PIN_LEN);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        // The algorithm is passed twice because the command takes the one of the response and the
        // one of the new key. Both are the current one, so this call cannot change the algorithm.
        KyResult r = u4PinId == KY_PIN_ID_ADMIN
                         ? piv::SetManagementKey(m_cos, m_AuthAlg, response, u4ResponseLen, m_AuthAlg, newPinData,
                                                 u4NewPinDataLen)
                         : piv::UnblockByManagementKey(m_cos, m_AuthAlg, response, u4ResponseLen, newPinData,
                                                       u4NewPinDataLen);
        if (r == KY_OK) {
            UpdateCardcf_InLock(true, false, false);
            SetEvent(KY_EVENT_PIN);
        }
        return r;
    });
}

KyResult CPivToken::DeAuth(uint32_t u4PinIdSet)
{
    static const char kName[] = "ViZevuDorera::CPivToken::DeAuth";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PinIdSet: 0x%08x", u4PinIdSet);
        if (!Device() || !SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        struct Step {
            uint32_t bit;
            uint8_t ref;
        };
        // The user PIN is logged out first, so a failure at a later reference cannot keep it
        // verified.
        static const Step kSteps[] = {{KY_PIN_ID_USER, PIV_REF_PIN},
                                      {KY_PIN_ID_PUK, PIV_REF_PUK},
                                      {KY_PIN_ID_ADMIN, PIV_REF_MANAGEMENT_KEY}};
        bool loggedOut = false;
        KyResult r = KY_OK;
        // Cached private data goes before any card command, so it is gone even when a logout below
        // fails.
        m_cache.DropPrivate();
        // A login that another token still holds stays on the card: this
        // token's login alone ends.
        const uint32_t kept = LoginsElsewhere_InLock(u4PinIdSet);
        // This token's own notes are dropped for the whole set at once, whatever the card answers
        // in the loop.
        DropLogin_InLock(u4PinIdSet);
        for (const Step& s : kSteps) {
            if (!(u4PinIdSet & s.bit)) continue;
            // If the set holds user and admin and another token still uses the user login, only
            // the management key is logged out on the card.
            if (kept & s.bit) {
                KY_LOG(KY_LOG_TRACE, "PIN id %u: still logged in elsewhere, kept on the card", s.bit);
            } else {
                r = piv::Logout(m_cos, s.ref);
                // The first failure ends the loop, and the references after it are not tried.
                if (r != KY_OK) break;
                loggedOut = true;
            }
            // The session PIN goes with the user PIN's verification.
            if (s.bit == KY_PIN_ID_USER) ClearSessionData();
        }
        // Sent after a partial success as well: if the PIN was logged out and the next reference
        // failed, others hear of the change although the call returns the error.
        if (loggedOut) SetEvent(KY_EVENT_LOGOUT);
        if (r != KY_OK) KY_LOG_RESULT(r);
        return r;
    });
}

KyResult CPivToken::GetAuthState(uint32_t* authState)
{
    return GetAuthStateOp(authState, TokenHold::Take);
}

KyResult CPivToken::GetAuthState_InLock(uint32_t* authState)
{
    // For callers that already hold the token lock. The steps are the same as in GetAuthState;
    // only the hold value differs.
    return GetAuthStateOp(authState, TokenHold::Held);
}

KyResult CPivToken::GetAuthStateOp(uint32_t* authState, TokenHold hold)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetAuthState";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        // The state starts as 1 before the device is checked, so a caller without a device still
        // gets a defined value. With only the user PIN verified the result is 1 | KY_PIN_ID_USER.
        if (!authState) return KY_FAIL(KY_ERR_INVALID_ARG);
        *authState = 1;
        if (!Device() || !SharedBlock()) return KY_FAIL(KY_ERR_NO_DEVICE);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        struct Ref {
            uint8_t ref;
            uint32_t bit;
        };
        static const Ref kRefs[] = {{PIV_REF_PIN, KY_PIN_ID_USER}, {PIV_REF_PUK, KY_PIN_ID_PUK},
                                    {PIV_REF_MANAGEMENT_KEY, KY_PIN_ID_ADMIN}};
        for (const Ref& ref : kRefs) {
            bool verified = false;
            KyResult r = piv::GetPinStatus(m_cos, ref.ref, &verified);
            // An error ends the query, and the state then holds only the bits of the references
            // asked before it.
            if (r != KY_OK) return KY_FAIL(r);
            // The query also corrects the notes: a reference the card no longer reports as
            // verified loses its login entry here, so later decisions in DeAuth do not rest on it.
            if (verified) *authState |= ref.bit;
            else DropLogin_InLock(ref.bit);  // the card forgot it
        }
        return KY_OK;
    }, hold);
}

KyResult CPivToken::FillPinInfoFromConfig(uint32_t u4PinId, BlkPinInfoTag* info)
{
    const CustPivConfig* cfg = PivConfig();
    if (!cfg) return KY_FAIL(KY_ERR_BAD_DATA);
    // The user PIN's values are set first and stand for any id that is not the PUK or the
    // management key; GetPinInfo has refused unknown ids by then.
    const uint8_t* value = cfg->defaultUserPin;
    uint32_t valueLen = cfg->defaultUserPinLen;
    info->m_u1PinKind = 1;
    info->m_u4MaxLen = cfg->maxPinLen;
    info->m_u4MinLen = cfg->minPinLen;
    if (u4PinId == KY_PIN_ID_PUK) {
        info->m_u4MaxLen = cfg->maxPukLen;
        info->m_u4MinLen = cfg->minPukLen;
        value = cfg->defaultPuk;
        valueLen = cfg->defaultPukLen;
    } else if (u4PinId == KY_PIN_ID_ADMIN) {
        info->m_u1PinKind = 0;
        info->m_u4MaxLen = cfg->maxSoKeyLen;
        info->m_u4MinLen = cfg->minSoKeyLen;
        value = cfg->defaultSoKey;
        valueLen = cfg->defaultSoKeyLen;
    }
    // One byte of the field stays free. As GetPinInfo has zeroed the structure, the default value
    // is always followed by a zero byte.
    if (valueLen > sizeof info->m_u1DefaultPin - 1) return KY_FAIL(KY_ERR_BAD_DATA);
    memcpy(info->m_u1DefaultPin, value, valueLen);
    info->m_u4DefaultPinLen = valueLen;
    return KY_OK;
}

KyResult CPivToken::GetPinInfo(uint32_t u4PinId, BlkPinInfoTag* info, bool bQueryCard)
{
    static const char kName[] = "ViZevuDorera::CPivToken::GetPinInfo";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4PinId: %u", u4PinId);
        if (!info) return KY_FAIL(KY_ERR_INVALID_ARG);
        // Cleared before the id is checked, so a refused call leaves zeros instead of old
        // contents.
        memset(info, 0, sizeof *info);
        uint8_t ref = 0;
        if (!PinRef(u4PinId, &ref)) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        KyResult r = FillPinInfoFromConfig(u4PinId, info);
        // Without bQueryCard only the configured values are given, and the default flag and both
        // retry counts stay 0.
        if (r != KY_OK || !bQueryCard) return r;
        PivPinMetadata meta{};
        r = piv::GetPinMetadata(m_cos, ref, &meta);
        if (r != KY_OK) return KY_FAIL(r);
        info->m_u1IsDefault = meta.isDefault ? 1 : 0;
        // For the management key both counts are reported as 0xFFFFFFFF in place of the card's
        // figures.
        info->m_u4MaxRetry = ref == PIV_REF_MANAGEMENT_KEY ? 0xFFFFFFFFu : uint32_t(meta.maximum);
        info->m_u4Remaining = ref == PIV_REF_MANAGEMENT_KEY ? 0xFFFFFFFFu : uint32_t(meta.remaining);
        return KY_OK;
    });
}

// Takes no lock. On entry *len is the room in out, on return the length; the log line shows only
// the result and that length, not the PIN.
KyResult CPivToken::GetDefaultPin(uint32_t u4PinId, uint32_t* len, uint8_t* out)
{
    if (!len) return KY_FAIL(KY_ERR_INVALID_ARG);
    KyResult r = m_cos.GetDefaultCredential(uint8_t(u4PinId), out, len);
    if (r != KY_OK) KY_LOG_RESULT(r);
    // Kept in the log rather than on the host program's standard output.
    KY_LOG(KY_LOG_TRACE, "u4Result = %08X, m_defaultPinLen=%d", r, int(*len));
    return r;
}

// The refresh of a container's information: read again only when some
// command may have changed the card since the last one.
void CPivToken::RefreshDefaultPinIfOld()
{
    if (m_cache.DefaultsCurrent()) return;
    RefreshDefaultPin();
}

// The card's default user PIN, cached when it fits (a longer one is not:
// the configured length limits then apply).
void CPivToken::RefreshDefaultPin()
{
    // A local copy that wipes itself, so m_defaultPin is written only after the length has been
    // checked.
    SecretBuf<PIV_DEFAULT_PIN_MAX> pin;
    KyResult r = GetDefaultPin(KY_PIN_ID_USER, &pin.len, pin.data);
    // Marked current as soon as the card has answered, even if the PIN turns out too long to
    // cache. Otherwise each refresh would ask the card again for the same unusable answer.
    if (r == KY_OK) m_cache.SetDefaultsCurrent();
    // The old value is wiped before the new one is judged. After a failure the length is 0, which
    // PinLenAllowed and FormatDev read as no cached default.
    KySecureZero(m_defaultPin, sizeof m_defaultPin);
    m_defaultPinLen = 0;
    if (r != KY_OK || pin.len > PIV_DEFAULT_PIN_MAX) {
        KY_LOG(KY_LOG_FAILED, "default user PIN not cached (u4Result = %08X)", r);
        return;
    }
    memcpy(m_defaultPin, pin.data, pin.len);
    m_defaultPinLen = pin.len;
}

// The data is wiped before it is freed. Pointer and length are reset, so a second call finds
// nothing to do.
void CPivToken::ClearSessionData()
{
    if (m_sessionData) {
        KySecureZero(m_sessionData, m_sessionDataLen);
        delete[] m_sessionData;
    }
    m_sessionData = nullptr;
    m_sessionDataLen = 0;
}

// ---- Format and personalisation ----

KyResult CPivToken::InitCardFiles(const uint8_t* label, uint32_t labelLen, const uint8_t* adminKey,
                                  uint32_t adminKeyLen)
{
    // The management-key login comes first because the writes after it build on it. Each later
    // step runs only if all before it succeeded, and the first error is returned.
    KyResult r = piv::AuthManagementKeyOneStep(m_cos, adminKey, adminKeyLen, m_AuthAlg);
    if (r == KY_OK) r = piv::PutWrappedObject(m_cos, PIV_LABEL_OBJECT, label, labelLen);
    if (r == KY_OK) {
        r = m_cos.VFCreateFile(nullptr, "cardcf", 6, 1);
        // An existing cardcf is not an error: its six bytes are set back to zero.
        if (r == KY_ERR_ALREADY_EXISTS) {
            const uint8_t zeros[6] = {};
            r = m_cos.VFWriteFile(nullptr, "cardcf", zeros, sizeof zeros);
        }
    }
    if (r == KY_OK) {
        // The container map is overwritten with a single all-zero record, so no earlier container
        // remains in it.
        const uint8_t empty[sizeof(ContainerRecord)] = {};
        r = piv::PutWrappedObject(m_cos, PIV_CNT_MAP_OBJECT, empty, sizeof empty);
    }
    if (r == KY_OK) {
        r = m_cos.VFCreateFile(nullptr, "cardapps", sizeof kCardApps, 1);
        // Unlike cardcf, cardapps gets its content written in both cases, whether it was just
        // created or already there.
        if (r == KY_ERR_ALREADY_EXISTS) r = KY_OK;
        if (r == KY_OK) r = m_cos.VFWriteFile(nullptr, "cardapps", kCardApps, sizeof kCardApps);
    }
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult CPivToken::FormatDev(const char* label, const uint8_t* adminPin, uint32_t u4AdminPinLen,
                              const uint8_t* newUserPin, uint32_t u4NewUserPinLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::FormatDev";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4AdminPinLen: %u, u4NewUserPinLen: %u", u4AdminPinLen, u4NewUserPinLen);
        const CustPivConfig* cfg = PivConfig();
        if (!cfg || !GetCustMiniApi()) return KY_FAIL(KY_ERR_INVALID_ARG);
        // Without a given key the configured default is used, and the comparison after the reset
        // then finds no key to change.
        if (!adminPin) {
            adminPin = cfg->defaultSoKey;
            u4AdminPinLen = cfg->defaultSoKeyLen;
        }
        // The default PIN read from the card goes ahead of the configured one, because it is what
        // the card is expected to have after the reset and is needed as the old PIN.
        const uint8_t* defaultPin = m_defaultPinLen ? m_defaultPin : cfg->defaultUserPin;
        uint32_t defaultPinLen = m_defaultPinLen;
        // Without a cached default the configured length is used, cut to 16: a length of 8 stays 8
        // and 20 becomes 16.
        if (!defaultPinLen) defaultPinLen = cfg->defaultUserPinLen < 16 ? cfg->defaultUserPinLen : 16;
        // No PIN change is needed when none was given or when it equals the default the reset
        // brings back.
        bool setPin = newUserPin && KyMemCmp(newUserPin, u4NewUserPinLen, defaultPin, defaultPinLen) != 0;
        // After the reset the card's key is the configured default under the
        // configured algorithm; both keys must be of that algorithm's length.
        uint8_t resetAlg = cfg->defaultAuthAlg;
        // All lengths are checked before the lock and the reset, since a key refused afterwards
        // would leave a card that is erased but not set up.
        if (u4AdminPinLen < cfg->minSoKeyLen || u4AdminPinLen > cfg->maxSoKeyLen ||
            !MgmtKeyLenAllowed(resetAlg, u4AdminPinLen) || !MgmtKeyLenAllowed(resetAlg, cfg->defaultSoKeyLen) ||
            (newUserPin && !PinLenAllowed(KY_PIN_ID_USER, u4NewUserPinLen)))
            return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        uint8_t labelBytes[kLabelMax];
        uint32_t labelLen = sizeof labelBytes;
        // The label is converted before anything is deleted, so a label that cannot be converted
        // leaves the card's contents as they were.
        KyResult r = LabelBytes(label, labelBytes, &labelLen);
        if (r == KY_OK) r = m_cos.VFDeleteDirectory(nullptr);
        if (r == KY_OK) r = piv::ResetApplication(m_cos);
        if (r != KY_OK) return KY_FAIL(r);
        // From here on the old objects are gone, so an event is sent on every path, including
        // those where a later step fails.
        uint32_t events = KY_EVENT_OBJECTS;
        // The container map and the cached files still describe the card before the reset and must
        // be dropped before anything reads them.
        ClearCntMap();
        m_cache.FileCache().Clear();
        // Must be set before the key change and the login below, as both answer their challenge
        // under m_AuthAlg.
        m_AuthAlg = resetAlg;
        // After the reset the card holds the default key, which therefore serves as the old key
        // here. The value 0xFF keeps the algorithm just set.
        if (KyMemCmp(adminPin, u4AdminPinLen, cfg->defaultSoKey, cfg->defaultSoKeyLen) != 0)
            r = ChangeMgmtKey_InLock(cfg->defaultSoKey, cfg->defaultSoKeyLen, adminPin, u4AdminPinLen, 0xFF);
        if (r == KY_OK) {
            events |= KY_EVENT_PIN;
            if (setPin) r = piv::ChangeReference(m_cos, PIV_REF_PIN, defaultPin, defaultPinLen, newUserPin, u4NewUserPinLen);
        }
        // Logs in with the key now in force and notes it for this token. InitCardFiles proves the
        // key once more by its own one-step login.
        if (r == KY_OK) r = AuthPin_InLock(KY_PIN_ID_ADMIN, PIV_REF_MANAGEMENT_KEY, adminPin, u4AdminPinLen);
        if (r == KY_OK) r = InitCardFiles(labelBytes, labelLen, adminPin, u4AdminPinLen);
        // Replaces the collected events instead of adding to them, so a complete format reports
        // just this one. A failure reports only what had changed up to then.
        if (r == KY_OK) events = KY_EVENT_PERSONALIZED;
        SetEvent(events);
        return r;
    });
}

// Sets up the card files again without resetting the application, so the PINs and the management
// key stay. The key given must therefore be the one the card has now, or the default if none is
// given.
KyResult CPivToken::Personalize(const uint8_t* adminPin, uint32_t u4AdminPinLen)
{
    static const char kName[] = "ViZevuDorera::CPivToken::Personalize";
    return TokenOpSteps(kName, [&](CTokenLock& lock) -> KyResult {
        KY_LOG(KY_LOG_TRACE, "u4AdminPinLen: %u", u4AdminPinLen);
        const CustPivConfig* cfg = PivConfig();
        if (!cfg || !GetCustMiniApi()) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (!adminPin) {
            adminPin = cfg->defaultSoKey;
            u4AdminPinLen = cfg->defaultSoKeyLen;
        }
        if (u4AdminPinLen < cfg->minSoKeyLen || u4AdminPinLen > cfg->maxSoKeyLen)
            return KY_FAIL(KY_ERR_INVALID_ARG);
        if (lock.Take() != KY_OK) return KY_FAIL(lock.Result());
        uint8_t labelBytes[kLabelMax];
        uint32_t labelLen = sizeof labelBytes;
        KyResult r = LabelBytes(nullptr, labelBytes, &labelLen);
        if (r == KY_OK) r = m_cos.VFDeleteDirectory(nullptr);
        // If the directory cannot be deleted, the container map and the file cache in memory are
        // left alone.
        if (r != KY_OK) return KY_FAIL(r);
        ClearCntMap();
        m_cache.FileCache().Clear();
        r = InitCardFiles(labelBytes, labelLen, adminPin, u4AdminPinLen);
        // Unlike FormatDev, this announces nothing when the setup stops halfway.
        if (r == KY_OK) SetEvent(KY_EVENT_PERSONALIZED);
        return r;
    });
}

}  // namespace ViZevuDorera
