// OpenSSL as the independent peer of the public-key tests: it makes keys,
// signs, and reads back what our code builds.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string.h>

#include <memory>

#include "alg_test_util.h"

namespace algtest {

// Lets a Pkey own its key, so a test that leaves early through a failed ASSERT still frees it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Pads with leading zeros to exactly len bytes: a 31-byte value with len 32 gets one 00 in front.
// Without this, joined pairs such as r || s would split at the wrong place. A number too large for
// len fails the check.
inline Bytes BnBytes(const BIGNUM* bn, size_t len) {
    Bytes out(len);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), (int)len), (int)len);
    return out;
}

// OpenSSL allocates the number because bn starts as null, so it is freed here, with clearing since
// it may be a private key. If the parameter is absent, a failure is recorded and len zero bytes
// are returned.
inline Bytes KeyBn(const EVP_PKEY* key, const char* name, size_t len) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out = bn ? BnBytes(bn, len) : Bytes(len);
    BN_clear_free(bn);
    return out;
}

// ---- elliptic curves ----

// group: an OpenSSL group name ("P-256", "secp256k1", "SM2", ...).
inline Pkey NewEcKey(const char* group) {
    // OpenSSL treats SM2 as a key type of its own that implies its curve, so no group name is
    // passed.
    if (strcmp(group, "SM2") == 0) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

// X || Y of an EC key, each coordLen bytes.
inline Bytes EcPublicXY(const EVP_PKEY* key, size_t coordLen) {
    // Room for the format byte and two 66-byte coordinates, the size P-521 needs. A P-256 key
    // fills 65 bytes of it.
    uint8_t buf[1 + 2 * 66];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len), 1);
    EXPECT_EQ(len, 1 + 2 * coordLen);
    // 0x04 marks an uncompressed point. It is dropped from the result, and EcKeyFrom puts it back.
    EXPECT_EQ(buf[0], 0x04);
    return Bytes(buf + 1, buf + len);
}

inline Bytes EcPrivate(const EVP_PKEY* key, size_t coordLen) {
    return KeyBn(key, OSSL_PKEY_PARAM_PRIV_KEY, coordLen);
}

// An EC key from X || Y and optionally the private scalar.
inline Pkey EcKeyFrom(const char* group, const Bytes& xy, const Bytes& priv = {}) {
    // The builder keeps references to pub and d until OSSL_PARAM_BLD_to_param copies them, so both
    // must live at least that long. If the import fails, the result is an empty Pkey.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const Bytes pub = Cat({0x04}, xy);
    BIGNUM* d = priv.empty() ? nullptr : BN_bin2bn(priv.data(), (int)priv.size(), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, strcmp(group, "SM2") == 0 ? "SM2" : "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // The selection must match what was pushed: a key pair when a private scalar was given,
    // otherwise the public key alone.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return Pkey(key);
}

// scalar * (X || Y) on the curve nid by OpenSSL's point arithmetic, as X || Y.
inline Bytes EcMultiply(int nid, const Bytes& scalar, const Bytes& xy) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    const size_t c = xy.size() / 2;
    const Bytes encoded = Cat({0x04}, xy);
    EC_POINT* in = EC_POINT_new(group);
    EC_POINT* out = EC_POINT_new(group);
    BIGNUM* k = BN_bin2bn(scalar.data(), (int)scalar.size(), nullptr);
    EXPECT_EQ(EC_POINT_oct2point(group, in, encoded.data(), encoded.size(), nullptr), 1);
    // The null third argument leaves out the generator term, so the result is just k times the
    // given point.
    EXPECT_EQ(EC_POINT_mul(group, out, nullptr, in, k, nullptr), 1);
    Bytes result(1 + 2 * c);
    EXPECT_EQ(EC_POINT_point2oct(group, out, POINT_CONVERSION_UNCOMPRESSED, result.data(), result.size(), nullptr),
              result.size());
    BN_clear_free(k);
    EC_POINT_free(in);
    EC_POINT_free(out);
    EC_GROUP_free(group);
    return Bytes(result.begin() + 1, result.end());
}

// r || s of a DER ECDSA/SM2 signature.
inline Bytes DerSigToRS(const Bytes& der, size_t coordLen) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy.
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    EXPECT_NE(sig, nullptr);
    if (!sig) return {};
    // DER integers drop leading zeros and may gain a sign byte, so each half is brought back to
    // coordLen bytes.
    Bytes rs = Cat(BnBytes(ECDSA_SIG_get0_r(sig), coordLen), BnBytes(ECDSA_SIG_get0_s(sig), coordLen));
    ECDSA_SIG_free(sig);
    return rs;
}

inline Bytes RSToDerSig(const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const int half = (int)rs.size() / 2;
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too. rs must have
    // an even length with both halves equally wide.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
    // The first call only measures. The second writes through p and moves it, which is why
    // der.data() isn't passed directly.
    const int len = i2d_ECDSA_SIG(sig, nullptr);
    Bytes der(len);
    uint8_t* p = der.data();
    i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return der;
}

inline const char kSm2DefaultId[] = "1234567812345678";

// Signs a message (hash and, for SM2, Z with the default user id) and returns r || s.
inline Bytes SignMessage(EVP_PKEY* key, const char* md, const Bytes& msg, size_t coordLen) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (sm2) {
        pctx = EVP_PKEY_CTX_new(key, nullptr);
        // The id enters Z, which is hashed before the message, so it has to be set before the
        // digest is started. The length 16 leaves out the string's terminator.
        EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16), 1);
        // A context attached this way still belongs to the caller, so pctx is freed separately
        // below. For other keys it is null and that free does nothing.
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    EXPECT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_get_digestbyname(md), nullptr, key), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_DigestSign(mctx, der.data(), &len, msg.data(), msg.size()), 1);
    // The first call gives an upper limit. The DER length varies with r and s, so the buffer is
    // cut to what was written.
    der.resize(len);
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return DerSigToRS(der, coordLen);
}

// Signs a prepared digest as it stands and returns r || s.
inline Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, size_t coordLen) {
    // Nothing is hashed here. For SM2 the caller's digest must therefore already include Z.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()), 1);
    der.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return DerSigToRS(der, coordLen);
}

// ---- RSA ----

inline Pkey NewRsaKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

inline Bytes RsaModulus(const EVP_PKEY* key) {
    // For RSA the key size is the modulus length in bytes, 256 for a 2048-bit key.
    return KeyBn(key, OSSL_PKEY_PARAM_RSA_N, (size_t)EVP_PKEY_get_size(key));
}

// The raw private operation (no padding): signs a block we built ourselves.
inline Bytes RsaPrivateRaw(EVP_PKEY* key, const Bytes& block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Decryption without padding is the bare private-key exponentiation, the same operation as
    // signing. The block must be as long as the modulus and, as a number, smaller than it.
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes out(block.size());
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, block.data(), block.size()), 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A PKCS#1 v1.5 signature of msg.
inline Bytes RsaSign(EVP_PKEY* key, const char* md, const Bytes& msg) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_get_digestbyname(md), nullptr, key), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(mctx);
    return sig;
}

}  // namespace algtest
