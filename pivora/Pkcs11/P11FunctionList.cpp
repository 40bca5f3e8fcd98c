// The static function list (version 2.20, the 68 entry points in the
// standard's order) and C_GetFunctionList.
#include <stddef.h>

#include "P11Frame.h"

using namespace ViZevuDorera::p11;

namespace {

// The initialisers are positional, so each must sit where the standard's struct has its field.
// Entries with the same signature, such as C_DigestEncryptUpdate and C_DecryptDigestUpdate, would
// still compile when swapped and send callers to the wrong function.
CK_FUNCTION_LIST g_functionList = {
    {2, 20},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
    C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
    C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
    C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
    C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

// Checks the struct's size, not the initialisers above. With 8-byte pointers the version pads to
// offset 8, so the size must be 8 + 68 * 8 = 552.
static_assert(sizeof(CK_FUNCTION_LIST) == offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(void*),
              "68 entry points");

}  // namespace

// There is no initialisation test, since an application may fetch the list before C_Initialize.
// The pointer handed out is to static storage, which the caller must not free.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    return P11Call("C_GetFunctionList", [&]() -> CK_RV {
        if (ppFunctionList == nullptr) return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        *ppFunctionList = &g_functionList;
        return CKR_OK;
    });
}
