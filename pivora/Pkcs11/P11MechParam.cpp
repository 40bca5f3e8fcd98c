// The lengths a caller states in a mechanism, checked against what the
// mechanism takes before anything reads the bytes they cover, the log
// included: the parameter's length, of the ECDH parameter the public
// data's, and of the OAEP parameter the label's.
#include <string.h>

#include "KyEcc.h"
#include "P11Cipher.h"
#include "P11KeyMgmt.h"
#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

struct ParamRoom {
    CK_MECHANISM_TYPE type;
    CK_ULONG max;  // the most bytes its parameter may hold
};

// A mechanism not named here takes no parameter (the SSL 3.0 derivations
// are listed but derive nothing: no parameter of theirs is read).
const ParamRoom kParamRooms[] = {
    {CKM_RSA_PKCS_OAEP, sizeof(CK_RSA_PKCS_OAEP_PARAMS)},
    {CKM_RSA_PKCS_PSS, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
    {CKM_SHA1_RSA_PKCS_PSS, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
    {CKM_SHA256_RSA_PKCS_PSS, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
    {CKM_SHA384_RSA_PKCS_PSS, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
    {CKM_SHA512_RSA_PKCS_PSS, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
    {CKM_DES_CBC, 8},
    {CKM_DES_CBC_PAD, 8},
    {CKM_DES3_CBC, 8},
    {CKM_DES3_CBC_PAD, 8},
    {CKM_AES_CBC, 16},
    {CKM_AES_CBC_PAD, 16},
    {kCkmVendor16Cbc, 16},
    {kCkmVendor16CbcPad, 16},
    {kCkmVendor16CbcAlt, 16},
    {kCkmVendor32Cbc, 16},
    {kCkmVendor32CbcPad, 16},
    {CKM_SHA_1_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_SHA256_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_SHA384_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_SHA512_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_MD2_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_MD5_HMAC_GENERAL, sizeof(CK_ULONG)},
    {CKM_SSL3_MD5_MAC, sizeof(CK_ULONG)},
    {CKM_SSL3_SHA1_MAC, sizeof(CK_ULONG)},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, sizeof(CK_VERSION)},
    {CKM_ECDH1_DERIVE, sizeof(CK_ECDH1_DERIVE_PARAMS)},
    {CKM_ECDH1_COFACTOR_DERIVE, sizeof(CK_ECDH1_DERIVE_PARAMS)},
};

CK_ULONG ParamMax(CK_MECHANISM_TYPE type)
{
    for (const ParamRoom& room : kParamRooms)
        if (room.type == type) return room.max;
    return 0;
}

// The largest peer point: uncompressed on the largest curve, in the DER
// OCTET STRING some callers wrap it in.
size_t PeerPointMax()
{
    const size_t point = 2 * KY_ECC_MAX_COORD + 1;
    return point + asn1HeaderLength(point);
}

// The largest RSA modulus the provider handles, in bytes.
constexpr CK_ULONG kOaepLabelMax = 512;

bool IsEcdh(CK_MECHANISM_TYPE type)
{
    return type == CKM_ECDH1_DERIVE || type == CKM_ECDH1_COFACTOR_DERIVE;
}

}  // namespace

bool mechParamFits(const CK_MECHANISM& m)
{
    if (!m.pParameter) return true;  // nothing to read
    if (m.ulParameterLen > ParamMax(m.mechanism)) return false;
    if (IsEcdh(m.mechanism) && m.ulParameterLen == sizeof(CK_ECDH1_DERIVE_PARAMS)) {
        CK_ECDH1_DERIVE_PARAMS p;
        memcpy(&p, m.pParameter, sizeof p);
        return !p.pPublicData || p.ulPublicDataLen <= PeerPointMax();
    }
    if (m.mechanism == CKM_RSA_PKCS_OAEP && m.ulParameterLen == sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
        // A label can never be longer than the largest modulus it is padded into.
        CK_RSA_PKCS_OAEP_PARAMS p;
        memcpy(&p, m.pParameter, sizeof p);
        return !p.pSourceData || p.ulSourceDataLen <= kOaepLabelMax;
    }
    return true;
}

}  // namespace p11
}  // namespace ViZevuDorera
