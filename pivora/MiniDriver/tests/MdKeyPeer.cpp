// Windows key blobs and OpenSSL keys, both ways, as a crypto provider turns
// them; written from the blob layouts, with OpenSSL doing the cryptography.
#include "MdKeyPeer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>

#include <algorithm>

namespace mdpeer {

namespace {

using namespace kymd;

// Plays the provider's side for the tests, with OpenSSL as the independent judge. PublicBlobToKey
// turns a Windows blob into an OpenSSL key through FromData, and the blob writers go the other
// way, reading numbers out of a key and appending them field by field. The Verify functions share
// VerifyDigest and take data that is already hashed; RsToDer prepares an r || s signature for
// VerifyEcdsa. RSA numbers are little-endian in the blobs, ECC numbers big-endian.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(Bytes* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// Lets Bn own a BIGNUM; BN_free accepts null, so the result of a failed lookup needs no special
// case.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn GetBn(EVP_PKEY* key, const char* name)
{
    // Must start as null so that OpenSSL allocates the number; it stays null when the key lacks
    // the parameter, such as a private part.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    return Bn(b);
}

// A number as n big-endian bytes, then reversed into Windows order.
void PutNumberLe(Bytes* out, const BIGNUM* b, size_t n)
{
    // The padding keeps each field at its fixed width when a number has leading zero bytes: 0x0102
    // with n = 4 is 00 00 01 02, then 02 01 00 00.
    Bytes be(n);
    BN_bn2binpad(b, be.data(), int(n));
    out->insert(out->end(), be.rbegin(), be.rend());
}

const char* CurveOfCoord(size_t c)
{
    // The curve is told by its coordinate length alone; 521 bits round up to 66 bytes.
    return c == 32 ? "prime256v1" : c == 48 ? "secp384r1" : c == 66 ? "secp521r1" : nullptr;
}

// Builds a key from the pushed parameters, or returns null if a step fails. The builder stays the
// caller's to free.
Pkey FromData(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, selection, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(key);
}

Bytes EcPoint(EVP_PKEY* key)
{
    size_t len = 0;
    // The first call asks just for the length, the second fills the buffer.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
    Bytes point(len);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), len, &len);
    return point;  // 04 || X || Y
}

}  // namespace

Bytes Reversed(const uint8_t* p, size_t n)
{
    // Walks from the last byte to the first: 01 02 03 gives 03 02 01.
    return Bytes(std::reverse_iterator<const uint8_t*>(p + n), std::reverse_iterator<const uint8_t*>(p));
}

uint32_t RsaBlobExponent(const uint8_t* blob)
{
    // The exponent follows the 8-byte BLOBHEADER, the magic and the bit length.
    return Le32(blob + 16);
}

Pkey PublicBlobToKey(const uint8_t* blob, size_t len)
{
    // Eight bytes cover the type byte and the ECC header's coordinate length, which are read
    // before the exact length is known.
    if (len < 8) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Pkey key;
    // An ECC blob begins with its magic, whose first byte is the letter 'E' (0x45), so it cannot
    // be mistaken for PUBLICKEYBLOB (6).
    if (blob[0] == PUBLICKEYBLOB) {
        if (len < 20 || Le32(blob + 8) != RSA1_MAGIC) return nullptr;
        const size_t n = Le32(blob + 12) / 8;
        if (len != 20 + n) return nullptr;
        Bytes mod = Reversed(blob + 20, n);
        // The builder keeps pointers to these numbers, not copies, so they must live until
        // FromData has run.
        Bn nb(BN_bin2bn(mod.data(), int(n), nullptr)), eb(BN_new());
        BN_set_word(eb.get(), Le32(blob + 16));
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nb.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, eb.get());
        key = FromData("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    } else {
        const size_t c = Le32(blob + 4);
        const char* curve = CurveOfCoord(c);
        if (!curve || len != 8 + 2 * c) return nullptr;
        // 04 marks an uncompressed point; X and Y follow in the blob's own big-endian order.
        Bytes point = {0x04};
        point.insert(point.end(), blob + 8, blob + 8 + 2 * c);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        key = FromData("EC", bld, EVP_PKEY_PUBLIC_KEY);
    }
    OSSL_PARAM_BLD_free(bld);
    return key;
}

Bytes RsaPrivateBlob(EVP_PKEY* key, uint32_t aiKeyAlg)
{
    // The layout needs a key size that is a multiple of 16 bits: 2048 gives n = 256 and h = 128.
    const size_t bits = size_t(EVP_PKEY_get_bits(key)), n = bits / 8, h = n / 2;
    Bn e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
    Bytes out = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
    PutLe32(&out, aiKeyAlg);
    PutLe32(&out, RSA2_MAGIC);
    PutLe32(&out, uint32_t(bits));
    PutLe32(&out, uint32_t(BN_get_word(e.get())));
    const struct {
        const char* name;
        size_t len;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, n},           {OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, h},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, h},   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h},
                 {OSSL_PKEY_PARAM_RSA_D, n}};
    // The order of parts is the order MDWinPrivateBlobToKey reads them back in. The temporary Bn
    // lives until PutNumberLe returns, so the raw pointer stays valid.
    for (const auto& p : parts) PutNumberLe(&out, GetBn(key, p.name).get(), p.len);
    return out;
}

Bytes EccPublicBlob(EVP_PKEY* key, uint32_t magic)
{
    Bytes point = EcPoint(key);
    // Without the leading 04, a 65-byte point holds two 32-byte coordinates.
    const size_t c = (point.size() - 1) / 2;
    Bytes out;
    PutLe32(&out, magic);
    PutLe32(&out, uint32_t(c));
    out.insert(out.end(), point.begin() + 1, point.end());
    return out;
}

Bytes EccPrivateBlob(EVP_PKEY* key, uint32_t magic)
{
    // The magic is written as given, so the caller must pass the private one; the private blob is
    // the public layout with d appended.
    Bytes out = EccPublicBlob(key, magic);
    const size_t c = Le32(out.data() + 4);
    Bn d = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
    // d is padded to the full coordinate length and, unlike the RSA numbers, not reversed.
    Bytes db(c);
    BN_bn2binpad(d.get(), db.data(), int(c));
    out.insert(out.end(), db.begin(), db.end());
    return out;
}

Pkey NewRsaKey(int bits, unsigned exponent)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Bn e(BN_new());
    BN_set_word(e.get(), exponent);
    // Each step runs only if the one before succeeded; otherwise key stays null and so does the
    // result.
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) == 1)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

Pkey NewEcKey(const char* curve)
{
    return Pkey(EVP_EC_gen(curve));
}

// OpenSSL verifies ECDSA signatures in DER form, so r || s is split in the middle: 64 bytes are 32
// of r and 32 of s.
Bytes RsToDer(const Bytes& rs)
{
    const size_t c = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // sig takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(c), nullptr), BN_bin2bn(rs.data() + c, int(c), nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    // An encoding failure gives a length of zero or less and ends as an empty result.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

std::string PublicPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text has to be copied before BIO_free.
    std::string pem(data, size_t(len));
    BIO_free(bio);
    return pem;
}

namespace {

// Zero padding or a null md skips that setting, which is how ECDSA shares this path with RSA.
bool VerifyDigest(EVP_PKEY* key, const EVP_MD* md, int padding, int saltLen, const Bytes& digest, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && padding) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // The salt length can be set just after PSS padding has been chosen, so these steps keep their
    // order.
    if (ok && padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLen) == 1;
    if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    // A bad signature gives 0 and an error can give a negative value, so the result is compared
    // with 1.
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

bool VerifyRsaPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& sig)
{
    // A null md checks a signature whose data has no DigestInfo in front.
    return VerifyDigest(key, md, RSA_PKCS1_PADDING, 0, digest, sig);
}

bool VerifyRsaPss(EVP_PKEY* key, const EVP_MD* md, int saltLen, const Bytes& digest, const Bytes& sig)
{
    return VerifyDigest(key, md, RSA_PKCS1_PSS_PADDING, saltLen, digest, sig);
}

bool VerifyEcdsa(EVP_PKEY* key, const Bytes& digest, const Bytes& derSig)
{
    return VerifyDigest(key, nullptr, 0, 0, digest, derSig);
}

Bytes Ecdh(EVP_PKEY* priv, EVP_PKEY* peerPub)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    size_t len = 0;
    Bytes out;
    // The first derive reports the secret's length and the second writes it; a failure at either
    // gives an empty result.
    if (ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peerPub) == 1 &&
        EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
        out.resize(len);
        if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    // Sized for the longest digest OpenSSL has, then cut to the length actually written.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

Bytes Hmac(const EVP_MD* md, const Bytes& key, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    // Writes at most EVP_MAX_MD_SIZE bytes and sets len, which trims the buffer as in Digest.
    HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

}  // namespace mdpeer
