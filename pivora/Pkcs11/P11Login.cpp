// Login and PINs: C_Login, C_Logout, C_InitPIN and C_SetPIN, the login
// state machine of a slot's sessions and the kept SO PIN.
#include <string.h>

#include "MiniResult.h"
#include "P11Objects.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace {

// A wrong PIN (card status 63Cx, or the token's own refusal) is kept as the
// session's device error and leaves as CKR_PIN_INCORRECT.
CK_RV PinResult(Session& session, CK_RV rv)
{
    if (KyIsWrongPinSw(uint32_t(rv)) || rv == KY_ERR_AUTH_FAILED) {
        session.deviceError = uint32_t(rv);
        return CKR_PIN_INCORRECT;
    }
    return rv;
}

bool AnySessionInState(const SlotRecord& slot, std::initializer_list<uint32_t> states)
{
    for (const auto& entry : slot.sessions)
        for (uint32_t state : states)
            if (entry.second->state == state) return true;
    return false;
}

// Who may log in now, per the states of the slot's sessions.
CK_RV CheckLoginAllowed(const SlotRecord& slot, CK_USER_TYPE userType)
{
    const bool userIn = AnySessionInState(slot, {CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS});
    const bool soIn = AnySessionInState(slot, {CKS_RW_SO_FUNCTIONS});
    if (userType == CKU_USER) {
        if (userIn) return CKR_USER_ALREADY_LOGGED_IN;
        if (soIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    }
    if (userIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (soIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (AnySessionInState(slot, {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS})) return CKR_SESSION_READ_ONLY_EXISTS;
    return CKR_OK;
}

void KeepSoPin_InGlobalLock(SlotRecord& slot, const uint8_t* pin, uint32_t len)
{
    WipeSoPin_InGlobalLock(slot);
    if (len) memcpy(slot.soPin, pin, len);
    slot.soPinLen = uint8_t(len);
    slot.soPinKept = true;
}

CK_RV Login_InGlobalLock(SlotRecord& slot, Session& session, CK_USER_TYPE userType, const uint8_t* pin,
                         uint32_t pinLen)
{
    CK_RV rv = CKR_OK;
    // A context-specific login authorises the operation under way with the
    // user PIN and counts as a user login.
    const CK_USER_TYPE pinUser = userType == CKU_CONTEXT_SPECIFIC ? CKU_USER : userType;
    if (userType == CKU_CONTEXT_SPECIFIC) {
        const bool needsPin = session.operationActive[kOpDecrypt] || session.operationActive[kOpSign] ||
                              session.operationActive[kOpSignRecover];
        if (!needsPin) return Refuse("User type error", CKR_USER_TYPE_INVALID);
    } else {
        if (sessAnyActiveOperation(session)) return CKR_FUNCTION_FAILED;
        rv = CheckLoginAllowed(slot, userType);
        if (rv != CKR_OK) return rv;
    }
    rv = PinResult(session, PKLib_VerifyPin(slot.token, pin, pinLen, pinUser));
    // A PIN of a length the token never takes is a wrong PIN: C_Login has no
    // length code.
    if (rv == KY_ERR_PIN_LEN) return CKR_PIN_INCORRECT;
    // A card whose user PIN was never set up has no PIN file to verify against.
    if (rv == KY_ERR_FILE_NOT_FOUND && pinUser == CKU_USER) return CKR_USER_PIN_NOT_INITIALIZED;
    if (rv != CKR_OK) return rv;
    slot.loginUserType = uint32_t(pinUser);
    WipeSoPin_InGlobalLock(slot);
    if (pinUser == CKU_SO) KeepSoPin_InGlobalLock(slot, pin, pinLen);
    sessSetLoginState_InGlobalLock(slot, uint32_t(pinUser), true);
    return CKR_OK;
}

CK_RV Logout_InGlobalLock(SlotRecord& slot, const Session& session)
{
    if (sessAnyActiveOperation(session)) return CKR_FUNCTION_FAILED;
    if (AnySessionInState(slot, {CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION})) return CKR_USER_NOT_LOGGED_IN;
    PKLib_Logout(slot.token, slot.loginUserType);
    sessSetLoginState_InGlobalLock(slot, slot.loginUserType, false);
    WipeSoPin_InGlobalLock(slot);
    sessDestroyPrivateObjects_InGlobalLock(slot);
    return CKR_OK;
}

// The kept SO PIN serves one C_InitPIN and is wiped whatever the outcome.
CK_RV InitPin_InGlobalLock(SlotRecord& slot, Session& session, const uint8_t* pin, uint32_t pinLen)
{
    if (session.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (slot.loginUserType != CKU_SO) return CKR_USER_TYPE_INVALID;
    if (!slot.soPinKept) return CKR_USER_NOT_LOGGED_IN;
    const CK_RV rv = PKLib_UnblockPin(slot.token, slot.soPin, slot.soPinLen, pin, pinLen);
    WipeSoPin_InGlobalLock(slot);
    return PinResult(session, rv);
}

CK_RV SetPin_InGlobalLock(SlotRecord& slot, Session& session, const uint8_t* oldPin, CK_ULONG oldLen,
                          const uint8_t* newPin, CK_ULONG newLen)
{
    if (session.state == CKS_RO_PUBLIC_SESSION || session.state == CKS_RO_USER_FUNCTIONS)
        return Refuse("Session read only", CKR_SESSION_READ_ONLY);
    const bool isUser = session.state != CKS_RW_SO_FUNCTIONS;
    if (!oldPin) return Refuse("Old Pin related Params error", CKR_ARGUMENTS_BAD);
    if (!newPin) return Refuse("New Pin related Params error", CKR_ARGUMENTS_BAD);
    // Longer than any token takes: a length the token would refuse as well.
    if (oldLen > kMaxPinLen || newLen > kMaxPinLen) return Refuse("Pin len error", CKR_PIN_LEN_RANGE);
    const CK_RV rv = PKLib_UpdatePin(slot.token, isUser, oldPin, uint32_t(oldLen), newPin, uint32_t(newLen));
    if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, "Error: %s", "Update pin error");
    return PinResult(session, rv);
}

}  // namespace

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return P11Call("C_Login", {{"hSession", hSession}, {"userType", userType}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
            return Refuse("User type error", CKR_USER_TYPE_INVALID);
        // Longer than any token takes: a wrong PIN, as the token answers every
        // length it never takes (C_Login has no length code).
        if (ulPinLen > kMaxPinLen) return Refuse("Pin len error", CKR_PIN_INCORRECT);
        if (!pPin && ulPinLen) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) {
            return Login_InGlobalLock(slot, session, userType, pPin, uint32_t(ulPinLen));
        });
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return P11Call("C_Logout", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, Logout_InGlobalLock);
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return P11Call("C_InitPIN", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (ulPinLen == 0 || ulPinLen > kMaxPinLen || !pPin) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, [&](SlotRecord& slot, Session& session) {
            return InitPin_InGlobalLock(slot, session, pPin, uint32_t(ulPinLen));
        });
    });
}

// A session that cannot be locked or found is refused as a session error.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    return P11Call("C_SetPIN", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        return InSession(hSession, {true, "Sesssion error"}, [&](SlotRecord& slot, Session& session) {
            return SetPin_InGlobalLock(slot, session, pOldPin, ulOldLen, pNewPin, ulNewLen);
        });
    });
}

}  // extern "C"
