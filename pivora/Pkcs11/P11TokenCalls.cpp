// The token calls of the provider (PKLib_*): each logs its start and end and
// refuses a slot without a token. Results are the token layer's codes; the
// entry point's guard maps them.
#include <openssl/crypto.h>
#include <string.h>

#include "MiniResult.h"
#include "P11Frame.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

uint32_t PinIdOf(CK_USER_TYPE userType)
{
    return userType == CKU_USER ? KY_PIN_ID_USER : KY_PIN_ID_ADMIN;
}

}  // namespace

CK_RV PKLib_VerifyPin(IMiniToken* token, const uint8_t* pin, uint32_t len, CK_USER_TYPE userType)
{
    return PkTokenCall(__func__, token, [&] { return token->AuthPin(PinIdOf(userType), pin, len); });
}

CK_RV PKLib_UnblockPin(IMiniToken* token, const uint8_t* soPin, uint32_t soLen, const uint8_t* pin, uint32_t len)
{
    return PkTokenCall(__func__, token, [&] { return token->UnblockPin(KY_PIN_ID_ADMIN, soPin, soLen, pin, len, 0); });
}

CK_RV PKLib_UpdatePin(IMiniToken* token, bool isUser, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                      uint32_t newLen)
{
    return PkTokenCall(__func__, token, [&] {
        return token->ChangePin(isUser ? KY_PIN_ID_USER : KY_PIN_ID_ADMIN, oldPin, oldLen, newPin, newLen, 0, 0xFF);
    });
}

CK_RV PKLib_Logout(IMiniToken* token, CK_USER_TYPE userType)
{
    return PkTokenCall(__func__, token, [&] { return token->DeAuth(PinIdOf(userType)); });
}

// A fill shorter than asked is a device error, never random data.
CK_RV PKLib_GetRandom(uint32_t len, IMiniToken* token, uint8_t* out)
{
    return PkTokenCall(__func__, token, [&]() -> uint32_t {
        uint32_t got = len;
        KyResult r = token->GetProperty(KY_GETPROP_RANDOM, out, &got, 0);
        if (r == KY_OK && got != len) r = CKR_DEVICE_ERROR;
        return r;
    });
}

void WipeSoPin_InGlobalLock(SlotRecord& slot)
{
    OPENSSL_cleanse(slot.soPin, sizeof slot.soPin);
    slot.soPinLen = 0;
    slot.soPinKept = false;
}

}  // namespace p11
}  // namespace ViZevuDorera
