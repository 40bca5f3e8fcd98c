// The PFX MAC check, the MacData accessors and the BMP form of passwords.
#include "KyBer.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "KyHmac.h"
#include "KyOid.h"
#include "KyP12.h"
#include "KyP7.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace {

// MacData -> DigestInfo -> (AlgorithmIdentifier, digest)
const KyBerNode* DigestInfo(const KyBerNode* macData)
{
    const KyBerNode* d = KyBerChildAt(macData, 0);
    // Anything but a SEQUENCE is treated as no DigestInfo.
    return d && d->tag == 0x30 ? d : nullptr;
}

} // namespace

const uint8_t* KyP12GetMacSalt(const KyBerNode* macData, uint32_t* len)
{
    const KyBerNode* salt = KyBerChildAt(macData, 1);
    if (!salt || salt->constructed) return nullptr;
    if (len) *len = salt->length;
    return salt->value;
}

const uint8_t* KyP12GetMacDigest(const KyBerNode* macData, uint32_t* len)
{
    const KyBerNode* digest = KyBerChildAt(DigestInfo(macData), 1);
    if (!digest || digest->tag != 0x04) return nullptr;
    if (len) *len = digest->length;
    return digest->value;
}

uint32_t KyP12GetMacHashAlg(const KyBerNode* macData)
{
    const KyBerNode* alg = KyBerChildAt(DigestInfo(macData), 0);
    const KyBerNode* oid = KyBerChildAt(alg, 0);
    uint32_t hash = 0;
    if (!alg || alg->tag != 0x30 || !oid || oid->tag != 0x06) return 0xFFFFFFFFu;
    // A hash of 0 means the OID names no hash, so it is reported like an unknown one.
    if (KyDerOidToAlg(oid, nullptr, &hash) != KY_OK || hash == 0) return 0xFFFFFFFFu;
    return hash;
}

uint8_t* KyP12PasswordToBmp(int32_t len, const char* text, uint8_t** buffer, uint32_t* size)
{
    if (!text || !buffer || !size) return nullptr;
    size_t n = len < 0 ? strlen(text) : size_t(len);
    // Keeps 2 * n + 2 within 32 bits: the largest n allowed gives 0xFFFFFFE2.
    if (n > 0x7FFFFFF0u) return nullptr;
    uint32_t total = uint32_t(2 * n + 2);
    uint8_t* bmp = static_cast<uint8_t*>(calloc(total, 1));
    if (!bmp) return nullptr;
    // calloc already set the high bytes and the two closing zeros, so only the low bytes are
    // written. "ab" becomes 00 61 00 62 00 00, and empty text becomes 00 00.
    for (size_t i = 0; i < n; ++i) bmp[2 * i + 1] = uint8_t(text[i]);
    *buffer = bmp;
    *size = total;
    return bmp;
}

KyResult KyBufEnsure(uint8_t** buf, uint32_t* capacity, uint32_t needed)
{
    if (!buf || !capacity || needed == 0) return KYR_BAD_PARAM;
    // A buffer that is kept still holds its old bytes; only a new or grown one is zeroed.
    if (*buf && *capacity >= needed) return KY_OK;
    // The result goes to a separate pointer, so when realloc fails *buf and *capacity still
    // describe the old block.
    uint8_t* grown = static_cast<uint8_t*>(realloc(*buf, needed));
    if (!grown) return KYR_NO_MEMORY;
    // Clears the old contents too, so growing a buffer does not preserve its data.
    memset(grown, 0, needed);
    *buf = grown;
    *capacity = needed;
    return KY_OK;
}

KyResult KyP12CheckMac(const KyBerNode* authSafe, const KyBerNode* macData, const char* password,
                       uint32_t passwordLen)
{
    if (!authSafe || !macData) return KYR_BAD_PARAM;
    uint8_t* octets = nullptr;
    uint32_t octetsLen = 0;
    KyResult r = KyP7GetData(authSafe, &octets, &octetsLen);
    // The arguments were already checked above, so a parameter error at this point is reported as
    // bad data in the authSafe.
    if (r != KY_OK) return r == KYR_BAD_PARAM ? KYR_BAD_DATA : r;
    uint32_t saltLen = 0, digestLen = 0, hash = KyP12GetMacHashAlg(macData);
    const uint8_t* salt = KyP12GetMacSalt(macData, &saltLen);
    const uint8_t* digest = KyP12GetMacDigest(macData, &digestLen);
    int32_t iterations = 1;
    // The count is optional and stays 1 when absent, but one that is present and unreadable fails
    // the check.
    const KyBerNode* count = KyBerChildAt(macData, 2);
    if (macData->tag != 0x30 || !salt || !digest || hash == 0xFFFFFFFFu) r = KYR_BAD_DATA;
    else if (count && (KyBerGetInt(count, &iterations) != KY_OK)) r = KYR_BAD_DATA;
    uint32_t u = 0;
    // From here each step runs only while r is KY_OK. A failure falls through to the end, where
    // the key is wiped and octets freed.
    if (r == KY_OK) r = KyHashGetAlgInfo(hash, nullptr, nullptr, &u);
    uint8_t key[KY_HASH_MAX_DIGEST], mac[KY_HASH_MAX_DIGEST];
    uint32_t macLen = sizeof mac;
    if (r == KY_OK && (u == 0 || u > sizeof key)) r = KYR_BAD_DATA;
    // The MAC key is as long as the digest, u bytes, and has its own id, so it differs from a
    // cipher key made from the same password and salt.
    if (r == KY_OK)
        r = KyP12Kdf(password, passwordLen, salt, saltLen, KY_P12_ID_MAC, uint32_t(iterations < 1 ? 1 : iterations),
                     hash, key, u);
    if (r == KY_OK) r = KyHmac(hash, key, u, octets, octetsLen, mac, &macLen);
    // Lengths are compared first, so the comparison never reads past the stored digest.
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A wrong password and altered
    // data both end here with the same code.
    if (r == KY_OK && (macLen != digestLen || CRYPTO_memcmp(mac, digest, macLen) != 0)) r = KYR_BAD_DATA;
    KySecureZero(key, sizeof key);
    KyBufFree(&octets);
    return r;
}
