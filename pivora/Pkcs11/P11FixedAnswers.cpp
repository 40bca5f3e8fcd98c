// The entry points with fixed answers: parallel functions, operation state,
// the dual-function updates and C_SeedRandom.
#include "P11Frame.h"

using namespace ViZevuDorera::p11;

namespace {

CK_RV NotParallel()
{
    return P11QuietCall([]() -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV NoOperationState()
{
    return P11QuietCall([]() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Initialised or not, only the session handle is logged.
CK_RV DualFunction(const char* name, CK_SESSION_HANDLE hSession)
{
    return P11Call(name, {{"hSession", hSession}}, [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return NotParallel();
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return NotParallel();
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NoOperationState();
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return NoOperationState();
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return DualFunction("C_DigestEncryptUpdate", hSession);
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return DualFunction("C_DecryptDigestUpdate", hSession);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return DualFunction("C_SignEncryptUpdate", hSession);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return DualFunction("C_DecryptVerifyUpdate", hSession);
}

// The seed is ignored: the card makes its own random data. The session must
// be open all the same, as for every call on a session.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return P11Call("C_SeedRandom", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
        if (!IsInitialised()) return NotInitialised();
        if (!pSeed && ulSeedLen) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        return InSession(hSession, {false}, [](SlotRecord&, Session&) { return CKR_OK; });
    });
}

}  // extern "C"
