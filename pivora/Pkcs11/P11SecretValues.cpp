// Values of generated secret keys: random bytes from the token, stored as
// the new key's CKA_VALUE. DES keys are not parity-adjusted.
#include <openssl/crypto.h>

#include "P11Cipher.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Chooses a length for each kind of secret key and hands it to RandomValue, which draws the bytes
// and adds them to the caller's template. Generic and AES keys take their length from
// CKA_VALUE_LEN, while the other generators fix it themselves.
constexpr CK_ULONG kMaxGenericSecret = 256;

CK_RV RandomValue(IMiniToken* token, size_t len, Template& tmpl)
{
    KyWipedBytes value(len);
    // The cast loses nothing, as the callers here ask for at most 256 bytes. If the draw fails, no
    // CKA_VALUE is added.
    CK_RV rv = PKLib_GetRandom(uint32_t(len), token, value.data());
    if (rv == CKR_OK) rv = attrTemplateAdd(tmpl, objNewAttribute(CKA_VALUE, value.data(), len));
    return rv;
}

// CKA_VALUE_LEN of the template: false when absent.
bool ValueLen(const Template& tmpl, CK_ULONG* len, CK_RV* rv)
{
    // The return value tells whether the attribute is present and *rv whether it could be read, so
    // callers must look at both.
    const AttrNode* node = nullptr;
    *rv = CKR_OK;
    if (!attrTemplateFind(tmpl, CKA_VALUE_LEN, &node)) return false;
    if (!ReadUlong(*node, len)) *rv = CKR_ATTRIBUTE_VALUE_INVALID;
    return true;
}

}  // namespace

CK_RV desKeyGen(IMiniToken* token, CK_MECHANISM_TYPE mechanism, Template& tmpl)
{
    // Any mechanism other than the two named gives a single 8-byte key.
    const size_t len = mechanism == CKM_DES2_KEY_GEN ? 16 : mechanism == CKM_DES3_KEY_GEN ? 24 : 8;
    return RandomValue(token, len, tmpl);
}

CK_RV genericSecretKeyGen(IMiniToken* token, Template& tmpl)
{
    CK_ULONG len = 0;
    CK_RV rv;
    // A length of zero counts as missing here, whereas aesKeyGen rejects it as a bad value.
    if (!ValueLen(tmpl, &len, &rv) || (rv == CKR_OK && len == 0))
        return Refuse("CKA_VALUE_LEN missing", CKR_TEMPLATE_INCOMPLETE);
    if (rv != CKR_OK) return rv;
    if (len > kMaxGenericSecret) return Refuse("CKA_VALUE_LEN above 256", CKR_ATTRIBUTE_VALUE_INVALID);
    return RandomValue(token, len, tmpl);
}

CK_RV aesKeyGen(IMiniToken* token, Template& tmpl)
{
    CK_ULONG len = 0;
    CK_RV rv;
    if (!ValueLen(tmpl, &len, &rv)) return Refuse("CKA_VALUE_LEN missing", CKR_TEMPLATE_INCOMPLETE);
    if (rv != CKR_OK) return rv;
    if (len != 16 && len != 24 && len != 32) return Refuse("AES key length", CKR_ATTRIBUTE_VALUE_INVALID);
    return RandomValue(token, len, tmpl);
}

CK_RV randomKey16Gen(IMiniToken* token, Template& tmpl)
{
    return RandomValue(token, 16, tmpl);
}

CK_RV randomKey32Gen(IMiniToken* token, Template& tmpl)
{
    return RandomValue(token, 32, tmpl);
}

}  // namespace p11
}  // namespace ViZevuDorera
