// What the RSA and elliptic-curve handlers share: the key id and parameter of
// a step, the login a private-key operation needs, and the output size rules.
#include <string.h>

#include "MiniResult.h"
#include "P11PkLib.h"

namespace ViZevuDorera {
namespace p11 {

uint32_t PkKeyId(const MechArgs& args)
{
    const CK_OBJECT_HANDLE handle = args.keyHandle ? args.keyHandle : (args.ctx ? args.ctx->key : 0);
    return uint32_t(handle);
}

const uint8_t* PkParam(const MechArgs& args, CK_ULONG* len)
{
    if (args.mechanism) {
        *len = args.mechanism->pParameter ? args.mechanism->ulParameterLen : 0;
        return static_cast<const uint8_t*>(args.mechanism->pParameter);
    }
    *len = args.ctx->param.size();
    return args.ctx->param.empty() ? nullptr : args.ctx->param.data();
}

CK_RV PkCheckUserSession(const MechArgs& args)
{
    if (args.session && !sessIsUserState(*args.session)) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

bool PkSizeAnswered(CK_ULONG len, MechArgs& args, CK_RV* rv)
{
    if (args.out && *args.outLen >= len) return false;
    *rv = args.out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    *args.outLen = len;
    return true;
}

CK_RV PkCopyOut(const uint8_t* data, CK_ULONG len, MechArgs& args)
{
    CK_RV rv = CKR_OK;
    if (PkSizeAnswered(len, args, &rv)) return rv;
    if (len) memcpy(args.out, data, len);
    *args.outLen = len;
    return CKR_OK;
}

CK_RV PkHashUpdate(MechArgs& args, CK_MECHANISM_TYPE hash)
{
    // The hash takes 32-bit lengths: a longer input is refused, never cut.
    if (args.inLen > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    if (!args.ctx->hash) {
        CK_RV rv = PKLib_HashInit(hash, &args.ctx->hash);
        if (rv != CKR_OK) return rv;
    }
    return PKLib_HashUpdate(uint32_t(args.inLen), args.in, args.ctx->hash);
}

CK_RV PkVerifyResult(CK_RV rv)
{
    return rv == KY_ERR_AUTH_FAILED || rv == kRvMalformed ? CKR_SIGNATURE_INVALID : rv;
}

}  // namespace p11
}  // namespace ViZevuDorera
