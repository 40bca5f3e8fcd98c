// ECDH with a private key on the card: the peer's point in the form the
// token takes, the token call, and the SHA-1 derivation of the secret.
#include <string.h>

#include "KyHash.h"
#include "MiniResult.h"
#include "P11KeyMgmt.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

constexpr uint8_t kPrivateKeyObject = 5;

}  // namespace

CK_RV PKLib_PriKeyEcdhDerive(uint32_t* secretLen, IMiniToken* token, uint32_t keyId, const uint8_t* peer,
                             uint32_t peerLen, uint8_t* out)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "++++++%s : start(hard)", __func__);
    CK_RV rv = CKR_ARGUMENTS_BAD;
    if (token && secretLen) {
        uint8_t index = 0, type = 0;
        uint32_t spec = 0;
        bool container = false;
        rv = token->Pkcs11ParseObjectId(keyId, &index, &spec, &type, &container);
        if (rv == CKR_OK && type != kPrivateKeyObject) rv = CKR_OBJECT_HANDLE_INVALID;
        if (rv == CKR_OK) rv = token->ECDH(index, peer, peerLen, out, secretLen);
    }
    if (rv == CKR_OK)
        KyLog(kLogTrace, __FILE__, __LINE__, "------%s : end (OK)", __func__);
    else
        KyLog(kLogError, __FILE__, __LINE__, "------%s : end (err=0x%08X)", __func__, unsigned(rv));
    return rv;
}

CK_RV ecdhSha1Kdf(const uint8_t* shared, size_t sharedLen, const uint8_t* z, size_t zLen, uint8_t out[20])
{
    KyHashCtx* h = nullptr;
    KyResult r = KyHashInit(&h, nullptr, KY_HASH_SHA1);
    if (r == KY_OK && shared && sharedLen) r = KyHashUpdate(h, shared, uint32_t(sharedLen));
    if (r == KY_OK) r = KyHashUpdate(h, z, uint32_t(zLen));
    if (r == KY_OK) r = KyHashFinal(h, out);
    if (h) KyHashFree(h);
    return r;
}

CK_RV ecdhPeerPoint(const uint8_t* data, size_t len, size_t coordLen, std::vector<uint8_t>& xy)
{
    const size_t pointLen = 2 * coordLen + 1;
    if (!data) return CKR_MECHANISM_PARAM_INVALID;
    // The DER OCTET STRING around the point, as --derive-pass-der sends it.
    if (len == pointLen + asn1HeaderLength(pointLen) && data[0] == 0x04 && len > pointLen) {
        Asn1Item item;
        if (asn1ReadOctetString(data, len, item) != CKR_OK || item.tlvLen != len)
            return CKR_MECHANISM_PARAM_INVALID;
        data = item.content;
        len = item.contentLen;
    }
    if (len != pointLen || data[0] != 0x04) return CKR_MECHANISM_PARAM_INVALID;
    xy.assign(data + 1, data + len);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
