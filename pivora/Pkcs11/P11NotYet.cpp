// Entry points that mechanisms, objects and keys will fill in; until then
// each answers CKR_FUNCTION_NOT_SUPPORTED through its guard.
#include "P11Frame.h"

using namespace ViZevuDorera::p11;

#define P11_NOT_YET(name, params) \
    CK_RV name params { return P11Call(#name, []() -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; }); }

extern "C" {

P11_NOT_YET(C_GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
P11_NOT_YET(C_WrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                        CK_ULONG_PTR))
P11_NOT_YET(C_UnwrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                          CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
P11_NOT_YET(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR))

}  // extern "C"
