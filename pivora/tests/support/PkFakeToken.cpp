// The OpenSSL-backed token of the RSA and EC handlers' tests.
#include "PkFakeToken.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyKeyBlob.h"
#include "MiniResult.h"

namespace pivtest {

namespace {

// Performs a card's key operations in software, on OpenSSL keys held in a map by container index.
// The constructor generates three keys; key generation later hands out further references to the
// keys at those indexes instead of making new ones. Signing, decryption, key generation and
// container deletion are logged in calls before they run, so failed ones are seen too. Public keys
// leave through FillBlob, while attribute objects and container names live in maps of their own,
// apart from the keys.
EVP_PKEY* Generate(const char* type, const char* curve)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    if (curve)
        EVP_PKEY_CTX_set_group_name(ctx, curve);
    else
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

const EVP_MD* Md(uint32_t hashId)
{
    // An id outside this list yields null rather than a default digest.
    switch (hashId) {
    case KY_HASH_MD5: return EVP_md5();
    case KY_HASH_SHA1: return EVP_sha1();
    case KY_HASH_SHA256: return EVP_sha256();
    case KY_HASH_SHA384: return EVP_sha384();
    case KY_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

void FillBlob(EVP_PKEY* key, KyKeyBlob* blob)
{
    memset(blob, 0, sizeof *blob);
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        blob->keyType = KY_KEYTYPE_RSA;
        // For RSA the length is that of the modulus in bytes: 256 for a 2048-bit key.
        blob->keyLen = uint32_t(BN_num_bytes(n));
        BN_bn2bin(n, blob->u.rsa.n);
        blob->u.rsa.exponentLen = uint32_t(BN_num_bytes(e));
        BN_bn2bin(e, blob->u.rsa.e);
        BN_free(n);
        BN_free(e);
        return;
    }
    uint8_t point[200];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // The point is one format byte followed by X and Y of equal length. P-256 gives 65 bytes and
    // so 32 per coordinate; P-521 gives 133 and so 66.
    const uint32_t c = uint32_t((len - 1) / 2);
    blob->keyType = c == 32 ? KY_CURVE_P256 : c == 48 ? KY_CURVE_P384 : KY_CURVE_P521;
    blob->keyLen = c;
    memcpy(blob->u.ecc.X, point + 1, c);
    memcpy(blob->u.ecc.Y, point + 1 + c, c);
}

}  // namespace

PkFakeToken::PkFakeToken()
{
    keys_[0] = Generate("RSA", nullptr);
    keys_[1] = Generate("EC", "P-256");
    keys_[2] = Generate("EC", "P-521");
}

PkFakeToken::~PkFakeToken()
{
    // Each map entry owns one reference, so a key shared by several containers is freed once for
    // each.
    for (auto& k : keys_) EVP_PKEY_free(k.second);
}

KyResult PkFakeToken::Pkcs11ParseObjectId(uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* container)
{
    *type = uint8_t(id >> 24);
    *spec = (id >> 8) & 0xFF;
    *index = uint8_t(id);
    *container = *type >= 3 && *type <= 5;
    // The outputs are filled even for a type that is refused. As an example, 0x04000201 splits
    // into type 4, spec 2 and index 1, and counts as a container object.
    return *type >= 1 && *type <= 7 ? KY_OK : KY_ERR_INVALID_ARG;
}

KyResult PkFakeToken::CntReadPubKey(uint8_t index, uint32_t, KyKeyBlob* pubKey)
{
    auto key = keys_.find(index);
    if (key == keys_.end()) return KY_ERR_NO_CONTAINER;
    FillBlob(key->second, pubKey);
    return KY_OK;
}

KyResult PkFakeToken::CntRsaSign(uint8_t index, uint32_t spec, uint32_t flags, uint32_t saltLen, uint32_t hashId,
                                 const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    calls.push_back({"CntRsaSign", flags, saltLen, hashId, 0, spec, std::vector<uint8_t>(data, data + dataLen)});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys_.at(index), nullptr);
    // *sigLen carries the buffer's size in and the signature's length out; it is changed only on
    // success.
    size_t len = *sigLen;
    int ok = 0;
    if (flags == 1) {
        // Unpadded decryption is the bare private-key operation, which is what signing a
        // ready-made block needs. The caller must have padded the data to the modulus length, 256
        // bytes for RSA-2048.
        ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, sig, &len, data, dataLen) == 1;
    } else {
        // Here data is the digest itself. Naming the hash makes OpenSSL add the DigestInfo for
        // PKCS#1 v1.5, and the salt length is set for PSS alone.
        ok = EVP_PKEY_sign_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, flags == 2 ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, Md(hashId)) == 1 &&
             (flags != 2 || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, int(saltLen)) == 1) &&
             EVP_PKEY_sign(ctx, sig, &len, data, dataLen) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return KY_ERR_INVALID_ARG;
    *sigLen = uint32_t(len);
    return KY_OK;
}

KyResult PkFakeToken::CntEccSign(uint8_t index, uint32_t spec, const uint8_t* hash, uint32_t hashLen, uint8_t* sig,
                                 uint32_t* sigLen)
{
    calls.push_back({"CntEccSign", 0, 0, 0, 0, spec, std::vector<uint8_t>(hash, hash + hashLen)});
    KyKeyBlob blob;
    FillBlob(keys_.at(index), &blob);
    // The coordinate length also serves as the length of r and of s.
    const uint32_t c = blob.keyLen;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys_.at(index), nullptr);
    uint8_t der[200];
    size_t len = sizeof der;
    const int ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &len, hash, hashLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return KY_ERR_INVALID_ARG;
    const uint8_t* p = der;
    // OpenSSL signs into DER, whose integers vary in length, while a card returns r and s at fixed
    // width.
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(len));
    // Padding on the left keeps s at offset c even when r is short. For P-521 the result is 132
    // bytes, which sig must have room for.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), sig, int(c));
    BN_bn2binpad(ECDSA_SIG_get0_s(s), sig + c, int(c));
    ECDSA_SIG_free(s);
    *sigLen = 2 * c;
    return KY_OK;
}

KyResult PkFakeToken::CntRsaDec(uint8_t index, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    calls.push_back({"CntRsaDec", 0, 0, 0, 0, 1, std::vector<uint8_t>(in, in + inLen)});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys_.at(index), nullptr);
    size_t len = *outLen;
    // No padding is removed, so the caller gets the whole block and has to unpad it.
    const int ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                   EVP_PKEY_decrypt(ctx, out, &len, in, inLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return KY_ERR_INVALID_ARG;
    *outLen = uint32_t(len);
    return KY_OK;
}

KyResult PkFakeToken::CntGenKeyPair(uint8_t index, uint32_t spec, uint32_t algSpec, KyKeyBlob* pubKey)
{
    calls.push_back({"CntGenKeyPair", 0, 0, 0, algSpec, spec, {}});
    // The low 16 bits choose the key type; the upper bits do not affect the choice.
    const uint32_t type = algSpec & 0xFFFF;
    // Refused before the map is touched, so the container keeps its old key.
    if (refuseP521 && type == KY_CURVE_P521) return KY_ERR_INVALID_ARG;
    EVP_PKEY* key = type == KY_KEYTYPE_RSA ? keys_.at(0) : type == KY_CURVE_P256 ? keys_.at(1) : keys_.at(2);
    // The new reference is taken before the old one is dropped. If the container already holds
    // this same key, the other order could free it while it is still needed.
    EVP_PKEY_up_ref(key);
    auto old = keys_.find(index);
    if (old != keys_.end()) EVP_PKEY_free(old->second);
    keys_[index] = key;
    FillBlob(key, pubKey);
    return KY_OK;
}

KyResult PkFakeToken::CntFind(const char* name, bool* found, uint8_t* index)
{
    auto at = containers.find(name);
    *found = at != containers.end();
    // A missing name is no error: found is false and *index is left alone.
    if (*found) *index = at->second;
    return KY_OK;
}

KyResult PkFakeToken::CntCreate(const char* name, uint8_t* index, uint8_t)
{
    *index = uint8_t(10 + containers.size());
    containers[name] = *index;
    return KY_OK;
}

KyResult PkFakeToken::CntDelete(uint8_t index, uint32_t flags)
{
    // The container index is logged in the spec field.
    calls.push_back({"CntDelete", flags, 0, 0, 0, index, {}});
    // Only the name is removed; the key at that index stays readable. An unknown index still
    // succeeds.
    for (auto at = containers.begin(); at != containers.end(); ++at)
        if (at->second == index) {
            containers.erase(at);
            break;
        }
    return KY_OK;
}

KyResult PkFakeToken::Pkcs11CreateObject(uint8_t index, uint32_t spec, uint8_t type, uint32_t len, uint32_t* id)
{
    *id = Id(type, spec, index);
    // The object starts as len zero bytes and replaces one with the same id.
    objects[*id] = std::vector<uint8_t>(len);
    return KY_OK;
}

KyResult PkFakeToken::Pkcs11WriteObject(uint32_t id, const uint8_t* attr, uint32_t len)
{
    // Writing to an id that does not exist creates the object.
    objects[id].assign(attr, attr + len);
    return KY_OK;
}

KyResult PkFakeToken::Pkcs11DeleteObject(uint32_t id)
{
    objects.erase(id);
    return KY_OK;
}

KyResult PkFakeToken::Pkcs11CheckCntObject(uint8_t index, uint32_t spec, uint8_t type, bool* keyPresent,
                                           bool* objectPresent)
{
    *keyPresent = keys_.count(index) != 0;
    *objectPresent = objects.count(Id(type, spec, index)) != 0;
    return KY_OK;
}

KyResult PkFakeToken::Pkcs11ReadObject(uint32_t id, uint8_t* attr, uint32_t* len)
{
    auto at = objects.find(id);
    if (at == objects.end()) return KY_ERR_FILE_NOT_FOUND;
    return KyCopyBytesOut(at->second.data(), uint32_t(at->second.size()), attr, len);
}

// Each half holds the container's key.
KyResult PkFakeToken::CntGetInfo(uint8_t index, BlkCntInfoTag* info)
{
    auto key = keys_.find(index);
    if (key == keys_.end()) return KY_ERR_NO_CONTAINER;
    *info = BlkCntInfoTag{};
    // The name is made from the index, such as "container-1", and not looked up among the created
    // names.
    snprintf(info->m_szName, sizeof info->m_szName, "container-%u", unsigned(index));
    KyKeyBlob blob{};
    FillBlob(key->second, &blob);
    // Both halves get the same type and length, so a caller sees a key whichever half it asks for.
    for (BlkCntKeyInfoTag* half : {&info->m_sigKey, &info->m_exKey}) {
        half->m_u4Flags = 3;
        half->m_u4KeyType = blob.keyType;
        half->m_u4KeyLen = blob.keyLen;
    }
    return KY_OK;
}

}  // namespace pivtest
