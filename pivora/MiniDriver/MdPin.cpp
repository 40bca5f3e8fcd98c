// The minidriver's PIN entry points: log a role in or out, change or unblock
// a PIN, the PUK or the management key. The verification itself is the
// token's; no PIN, PUK, answer or session PIN is logged here, only lengths.
#include <string.h>

#include "KyLog.h"
#include "KyString.h"
#include "MdAuth.h"

namespace kymd::pivora {

namespace {

const DWORD kPinMax = 256;     // longer is a wrong PIN, never sent
const DWORD kAnswerLen = 8;    // a management-key answer or a PIV PUK
const DWORD kBioAttempts = 6;  // what a biometric login reports as tries left
// CardAuthenticateEx refuses a call with a bit outside this mask, before it fetches the token.
const DWORD kAuthExFlags = CARD_PIN_SILENT_CONTEXT | CARD_AUTHENTICATE_GENERATE_SESSION_PIN |
                           CARD_AUTHENTICATE_SESSION_PIN;
const uint8_t kNoRetryAlg = 0xFF;  // ChangePin: keep the key's algorithm

// The token's result with the tries it leaves written out.
uint32_t Verified(uint32_t result, PDWORD pcAttemptsRemaining)
{
    // Returning the result unchanged lets callers wrap a token call directly in their return
    // statement, with the tries written on success and failure alike.
    MDAttemptsRemaining(result, pcAttemptsRemaining);
    return result;
}

// GENERATE_SESSION_PIN: the biometric login; the session PIN goes out in a
// buffer of the caller's allocator (the token keeps its own).
uint32_t GenerateSessionPin(CARD_DATA* pCardData, IMiniToken* token, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                            PDWORD pcAttemptsRemaining)
{
    *ppbSessionPin = nullptr;
    *pcbSessionPin = 0;
    const uint8_t* session = nullptr;
    uint32_t len = 0;
    // The session bytes stay the token's and are only read here. The caller's pointer and length
    // were cleared first, so each failure below leaves them null and 0, and leaves the tries
    // unwritten.
    KyResult r = token->AuthBiometrics(KY_PIN_ID_USER, &session, &len);
    if (r != 0) return MD_FAIL(r);
    // A length without data would make the memcpy below read from null.
    if (!session && len) return MD_FAIL(KY_ERR_BAD_DATA);
    // An empty session PIN still asks for one byte, because a zero-byte request may return null
    // and would then be reported as out of memory. The length handed out remains 0.
    PBYTE copy = static_cast<PBYTE>(pCardData->pfnCspAlloc(len ? len : 1));
    if (!copy) return MD_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    if (len) memcpy(copy, session, len);
    *ppbSessionPin = copy;
    *pcbSessionPin = len;
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kBioAttempts;
    KY_LOG(KY_LOG_FAILED, "pcbSessionPin=%d", int(len));
    return 0;
}

}  // namespace

// Maps a user name to a token PIN id, ignoring case. Bit 0x2 of the mask admits "user" and bit 0x4
// admits "admin", the same bits a PIN_SET uses for roles 1 and 2. A name the mask leaves out fails
// like an unknown one, and *pu4PinId is then not written.
bool MDUserIdToTokenPinId(uint32_t allowedMask, LPCWSTR pwszUserId, uint32_t* pu4PinId)
{
    if (!pwszUserId || !pu4PinId) return false;
    if ((allowedMask & 0x2) && KyWcsICmp(pwszUserId, u"user") == 0) {
        *pu4PinId = KY_PIN_ID_USER;
        return true;
    }
    if ((allowedMask & 0x4) && KyWcsICmp(pwszUserId, u"admin") == 0) {
        *pu4PinId = KY_PIN_ID_ADMIN;
        return true;
    }
    return false;
}

// Turns a token result into the tries-left number Windows callers expect. A null pointer is
// accepted because the count is optional in the card entry points.
void MDAttemptsRemaining(uint32_t result, PDWORD pu4AttemptsRemaining)
{
    if (!pu4AttemptsRemaining) return;
    // A card status word is 16 bits wide, so it is looked for in the low half of the result.
    // KY_ERR_PIN_BLOCKED is an error code of its own and is compared with the whole result.
    const uint32_t low = result & 0xFFFF;
    // All ones means the number of tries is unknown; it stays when the result is neither a
    // wrong-PIN status nor a blocked PIN. A result ending in 0x6983, the status for a blocked
    // method, gives 0 instead.
    DWORD left = 0xFFFFFFFFu;
    if (KyIsWrongPinSw(low)) left = KyWrongPinTriesLeft(low);
    else if (low == 0x6983 || result == KY_ERR_PIN_BLOCKED) left = 0;
    *pu4AttemptsRemaining = left;
    KY_LOG(KY_LOG_TRACE, "*pu4AttemptsRemaining: 0x%08X", left);
}

DWORD CardAuthenticatePin(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                          PDWORD pcAttemptsRemaining)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pwszUserId: %s, cbPin: %u", MDWideToUtf8(pwszUserId).c_str(), cbPin);
        uint32_t pinId = 0;
        if (!MDRecord(pCardData) || !pwszUserId || !pbPin) return MD_FAIL(scard::E_INVALID_PARAMETER);
        if (!MDUserIdToTokenPinId(kMdUserOnly, pwszUserId, &pinId)) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Checked before the token is fetched, so a PIN of 257 bytes is answered as wrong without
        // costing a try, and *pcAttemptsRemaining is not written. A length of 256 still goes
        // through.
        if (cbPin > kPinMax) return MD_FAIL(scard::W_WRONG_CHV);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        return Verified(token->AuthPin(pinId, pbPin, cbPin), pcAttemptsRemaining);
    });
}

// One entry point for four kinds of login. The flags are looked at first: a session PIN presented,
// then a session PIN to be generated. Only after that does the role choose between user PIN, PUK
// and management-key answer, so the order of the tests below matters.
DWORD CardAuthenticateEx(CARD_DATA* pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                         PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "PinId: %u, dwFlags: 0x%08X, cbPinData: %u, ppbSessionPin: %p", PinId, dwFlags,
               cbPinData, (void*)ppbSessionPin);
        // Roles 1 to 3 only: 4 to 6 are no management-key answer.
        if (!MDRecord(pCardData) || PinId < ROLE_USER || PinId > ROLE_PUK || (dwFlags & ~kAuthExFlags))
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        const bool generate = dwFlags == CARD_AUTHENTICATE_GENERATE_SESSION_PIN;
        // The two output pointers are required only when a session PIN is to be generated, because
        // GenerateSessionPin writes through both at once. The other logins may leave them null.
        if (generate && !ppbSessionPin) {
            KY_LOG(KY_LOG_FAILED, "ppbSessionPin is NULL");
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        if (generate && !pcbSessionPin) {
            KY_LOG(KY_LOG_FAILED, "pcbSessionPin is NULL");
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        const bool sessionBits = dwFlags & (CARD_AUTHENTICATE_GENERATE_SESSION_PIN | CARD_AUTHENTICATE_SESSION_PIN);
        // For the user, both session flags depend on the fingerprint login, so a token without it
        // refuses them here, before any data reaches it.
        if (PinId == ROLE_USER && sessionBits && !token->IsBiometricsEnabled())
            return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
        // The data here is a session PIN, not a typed PIN, so it goes to its own token call and
        // the length rules further down do not apply to it.
        if (dwFlags & CARD_AUTHENTICATE_SESSION_PIN)
            return Verified(token->AuthSessionData(KY_PIN_ID_USER, pbPinData, cbPinData), pcAttemptsRemaining);
        if (generate) return GenerateSessionPin(pCardData, token, ppbSessionPin, pcbSessionPin, pcAttemptsRemaining);
        if (PinId == ROLE_USER) {
            // The same limit as in CardAuthenticatePin, so both ways of logging in the user answer
            // an overlong PIN alike.
            if (cbPinData > kPinMax) return MD_FAIL(scard::W_WRONG_CHV);
            return Verified(token->AuthPin(KY_PIN_ID_USER, pbPinData, cbPinData), pcAttemptsRemaining);
        }
        // From here on the role is PUK or admin, and both take exactly 8 bytes. With 7 or 9 the
        // token is not asked to verify anything, and the tries are not written.
        if (cbPinData != kAnswerLen) return MD_FAIL(scard::W_WRONG_CHV);
        if (PinId == ROLE_PUK)
            return Verified(token->AuthPin(KY_PIN_ID_PUK, pbPinData, kAnswerLen), pcAttemptsRemaining);
        // Only the admin is left. Its 8 bytes are the answer to a challenge, not a secret sent as
        // it is, hence AuthResponse rather than AuthPin.
        return Verified(token->AuthResponse(KY_PIN_ID_ADMIN, pbPinData, kAnswerLen), pcAttemptsRemaining);
    });
}

DWORD CardDeauthenticate(CARD_DATA* pCardData, LPWSTR pwszUserId, DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pwszUserId: %s, dwFlags: 0x%08X", MDWideToUtf8(pwszUserId).c_str(), dwFlags);
        uint32_t pinId = 0;
        if (!MDRecord(pCardData) || !MDUserIdToTokenPinId(kMdUserOrAdmin, pwszUserId, &pinId) || dwFlags != 0)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // Logs out the one named role and returns the token's result as it is. Unlike
        // CardDeauthenticateEx, it does not release the mini device afterwards.
        return token->DeAuth(pinId);
    });
}

// Here PinId is a set of roles, one bit per role number: user 0x02, admin 0x04, PUK 0x08. A value
// of 0x06 logs out the user and then the admin.
DWORD CardDeauthenticateEx(CARD_DATA* pCardData, PIN_SET PinId, DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "PinSet: 0x%08X, dwFlags: 0x%08X", PinId, dwFlags);
        MDVenderSpec* record = MDRecord(pCardData);
        // An empty set and bits above the low eight are refused. Bits in range that have no branch
        // below, such as 0x01, are accepted and log nobody out by themselves.
        if (!record || PinId < 1 || PinId > 0xFF || dwFlags != 0) return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // The roles go in the order user, PUK, admin. Each later step runs only while r is 0, so
        // the first failure is the one reported and the remaining roles stay untouched.
        if (PinId & CreatePinSet(ROLE_USER)) r = token->DeAuth(KY_PIN_ID_USER);
        if (r == 0 && (PinId & CreatePinSet(ROLE_PUK))) {
            // A token without a PUK has nothing to log out.
            BlkPinInfoTag info;
            // A failing GetPinInfo is deliberately not stored in r: it only skips the PUK, and the
            // admin's logout below still runs.
            if (token->GetPinInfo(KY_PIN_ID_PUK, &info, false) == 0) r = token->DeAuth(KY_PIN_ID_PUK);
        }
        if (r == 0 && (PinId & CreatePinSet(ROLE_ADMIN))) r = token->DeAuth(KY_PIN_ID_ADMIN);
        // A failure returns before the release below, so the mini device is dropped only when each
        // requested logout succeeded.
        if (r != 0) return MD_FAIL(r);
        // The next call starts with a fresh token.
        MDReleaseMiniDevice(record);
        return 0;
    });
}

DWORD CardUnblockPin(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                     DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                     DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pwszUserId: %s, cbAuthenticationData: %u, cbNewPinData: %u, cRetryCount: %u, "
                             "dwFlags: 0x%08X",
               MDWideToUtf8(pwszUserId).c_str(), cbAuthenticationData, cbNewPinData, cRetryCount, dwFlags);
        uint32_t pinId = 0;
        if (!MDRecord(pCardData) || !MDUserIdToTokenPinId(kMdUserOnly, pwszUserId, &pinId) ||
            !pbAuthenticationData || !cbAuthenticationData || !pbNewPinData || !cbNewPinData)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // Tested after the token is fetched, so a call with both a missing token and wrong flags
        // reports the token's error. Only the challenge-response form is accepted.
        if (dwFlags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE) return MD_FAIL(scard::E_INVALID_PARAMETER);
        if (cbAuthenticationData != kAnswerLen) return MD_FAIL(scard::W_WRONG_CHV);
        // One token call does both steps: the admin's 8-byte answer authorises it, and the user
        // PIN is the target that receives the new value and the retry count. No earlier admin
        // login is made here.
        return token->ChangePinResponse(KY_PIN_ID_ADMIN, pbAuthenticationData, kAnswerLen, KY_PIN_ID_USER,
                                        pbNewPinData, cbNewPinData, cRetryCount);
    });
}

DWORD CardChangeAuthenticator(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                              DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "pwszUserId: %s, cbCurrentAuthenticator: %u, cbNewAuthenticator: %u, dwFlags: 0x%08X",
               MDWideToUtf8(pwszUserId).c_str(), cbCurrentAuthenticator, cbNewAuthenticator, dwFlags);
        KY_LOG(KY_LOG_TRACE, "cRetryCount: 0x%08X", cRetryCount);
        uint32_t pinId = 0;
        // The current authenticator must be non-null, but its length may be 0 at this point: the
        // user branch passes it on to the token, while the admin branch insists on 8. The new one
        // must not be empty for either.
        if (!MDRecord(pCardData) || !MDUserIdToTokenPinId(kMdUserOrAdmin, pwszUserId, &pinId) ||
            !pbCurrentAuthenticator || !pbNewAuthenticator || !cbNewAuthenticator)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        // The name decides which flag is valid: the user proves the old PIN (PIN_PIN), the admin
        // answers a challenge. Crossing the two is an invalid parameter.
        if (pinId == KY_PIN_ID_USER) {
            if (dwFlags != CARD_AUTHENTICATE_PIN_PIN) return MD_FAIL(scard::E_INVALID_PARAMETER);
            return Verified(token->ChangePin(KY_PIN_ID_USER, pbCurrentAuthenticator, cbCurrentAuthenticator,
                                             pbNewAuthenticator, cbNewAuthenticator, cRetryCount, kNoRetryAlg),
                            pcAttemptsRemaining);
        }
        if (dwFlags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Sent only at full length, as in CardAuthenticateEx; another length counts as a wrong
        // answer and leaves *pcAttemptsRemaining unwritten.
        if (cbCurrentAuthenticator != kAnswerLen) return MD_FAIL(scard::W_WRONG_CHV);
        // The answer to the challenge authorises the new management key.
        return Verified(token->ChangePinResponse(KY_PIN_ID_ADMIN, pbCurrentAuthenticator, kAnswerLen, KY_PIN_ID_ADMIN,
                                                 pbNewAuthenticator, cbNewAuthenticator, cRetryCount),
                        pcAttemptsRemaining);
    });
}

// Changes or unblocks a secret by role number instead of by name. The checks first narrow down
// flags and role pairs; the switch then goes by the authenticating role and refuses the pairs that
// are still not possible.
DWORD CardChangeAuthenticatorEx(CARD_DATA* pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                PDWORD pcAttemptsRemaining)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "dwFlags: 0x%08X, dwAuthenticatingPinId: %u, dwTargetPinId: %u, "
                             "cbAuthenticatingPinData: %u",
               dwFlags, dwAuthenticatingPinId, dwTargetPinId, cbAuthenticatingPinData);
        // Unblocking needs two different roles: PUK (3) for user (1) passes, user for user does
        // not.
        const bool unblock = dwFlags == PIN_CHANGE_FLAG_UNBLOCK && dwAuthenticatingPinId != dwTargetPinId;
        const bool change = dwFlags == PIN_CHANGE_FLAG_CHANGEPIN;
        const bool authOk = dwAuthenticatingPinId >= ROLE_USER && dwAuthenticatingPinId <= ROLE_PUK;
        // With the PUK authenticating, each target passes this test, and the PUK case below
        // narrows it to user or PUK. For the other two roles the target must be user or admin, so
        // the PUK can be replaced only by someone who presents it.
        const bool targetOk =
            dwAuthenticatingPinId == ROLE_PUK || dwTargetPinId == ROLE_USER || dwTargetPinId == ROLE_ADMIN;
        if (!MDRecord(pCardData) || !(unblock || change) || !authOk || !targetOk || !pbAuthenticatingPinData ||
            !pbTargetData)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        const uint32_t authPin = MDRoleToTokenPinId(dwAuthenticatingPinId);
        const uint32_t targetPin = MDRoleToTokenPinId(dwTargetPinId);
        // The flag plays no further part from here on; the pair of token PIN ids alone selects the
        // operation.
        switch (authPin) {
        case KY_PIN_ID_USER:
            // A user PIN authorises only its own change, not a new management key.
            if (targetPin != KY_PIN_ID_USER) return MD_FAIL(scard::E_INVALID_PARAMETER);
            r = token->ChangePin(KY_PIN_ID_USER, pbAuthenticatingPinData, cbAuthenticatingPinData, pbTargetData,
                                 cbTargetData, cRetryCount, kNoRetryAlg);
            break;
        case KY_PIN_ID_PUK:
            // The PUK has two uses: for the user it resets the PIN through UnblockPin, for itself
            // it is changed like a PIN.
            if (targetPin == KY_PIN_ID_USER)
                r = token->UnblockPin(KY_PIN_ID_PUK, pbAuthenticatingPinData, cbAuthenticatingPinData, pbTargetData,
                                      cbTargetData, cRetryCount);
            else if (targetPin == KY_PIN_ID_PUK)
                r = token->ChangePin(KY_PIN_ID_PUK, pbAuthenticatingPinData, cbAuthenticatingPinData, pbTargetData,
                                     cbTargetData, cRetryCount, kNoRetryAlg);
            else
                return MD_FAIL(scard::E_INVALID_PARAMETER);
            break;
        default:  // the admin: the management-key answer unblocks the user PIN or sets a new key
            // targetOk has already limited the admin's target to user or admin, so targetPin can
            // be passed on without another test.
            if (cbAuthenticatingPinData != kAnswerLen) return MD_FAIL(scard::W_WRONG_CHV);
            r = token->ChangePinResponse(KY_PIN_ID_ADMIN, pbAuthenticatingPinData, kAnswerLen, targetPin,
                                         pbTargetData, cbTargetData, cRetryCount);
            break;
        }
        // Each branch that made its token call ends here, so the tries are written in one place.
        // The early returns above leave them unwritten.
        return Verified(r, pcAttemptsRemaining);
    });
}

}  // namespace kymd::pivora
