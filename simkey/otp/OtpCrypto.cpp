/*
 * Wraps OpenSSL for the applet's signing, MAC, key derivation and padding needs, keeping no state
 * between calls. For a signature, the raw scalar becomes a temporary key pair, the message is
 * signed, and the DER result is rewritten as fixed-width integers. The other functions stand
 * alone.
 */
#include "OtpCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include "../core/Crypto.h"

namespace simkey::otp {

namespace {
constexpr size_t kP521Len = 66;
constexpr size_t kBlock = 16;

// Needs only the private scalar: the public point is computed as scalar times the curve's
// generator. The caller owns the returned key and must free it. Null means a wrong length, a
// scalar that is zero or not below the group order, or an OpenSSL failure.
EVP_PKEY* p521FromScalar(const Bytes& scalar) {
    if (scalar.size() != kP521Len) return nullptr;
    BIGNUM* priv = BN_bin2bn(scalar.data(), int(scalar.size()), nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp521r1);
    EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
    Bytes point(1 + 2 * kP521Len);
    // The order of this chain matters: each null check comes before the first use of that pointer.
    bool ok = priv && pub && !BN_is_zero(priv) && BN_cmp(priv, EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr) ==
                  point.size();
    EVP_PKEY* key = nullptr;
    OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
    OSSL_PARAM* params = nullptr;
    // The builder refers to priv and point until OSSL_PARAM_BLD_to_param copies them, so both must
    // stay alive up to that call.
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp521r1", 0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
    }
    // These calls accept null, so success and failure share one cleanup. BN_clear_free also zeroes
    // the private scalar.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    BN_clear_free(priv);
    return key;
}

// DER ECDSA-Sig-Value to r || s, each left-padded to the coordinate length.
std::optional<Bytes> derToRaw(const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    if (!sig) return std::nullopt;
    Bytes raw(2 * kP521Len);
    // DER drops leading zeros, so a 65-byte r is written here as one zero byte and its 65 bytes. A
    // value too large for 66 bytes makes the call fail.
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), int(kP521Len)) == int(kP521Len) &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + kP521Len, int(kP521Len)) == int(kP521Len);
    ECDSA_SIG_free(sig);
    if (!ok) return std::nullopt;
    return raw;
}
}  // namespace

Bytes hmac(HashAlg alg, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // An empty vector may have a null data pointer, so an empty key is passed as a real address
    // with length 0.
    static const uint8_t empty = 0;
    const EVP_MD* md = alg == HashAlg::Sha1 ? EVP_sha1() : EVP_sha256();
    if (!HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), data.data(), data.size(), out.data(), &len))
        return {};
    out.resize(len);
    return out;
}

std::optional<Bytes> signP521(const Bytes& scalar, const Bytes& message) {
    EVP_PKEY* key = p521FromScalar(scalar);
    if (!key) return std::nullopt;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The longest signature is 139 bytes: two integers of 2 + 66 bytes and a 3-byte sequence
    // header.
    Bytes der(160);
    size_t len = der.size();
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha512(), nullptr, key) == 1 &&
              EVP_DigestSign(md, der.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!ok) return std::nullopt;
    der.resize(len);
    return derToRaw(der);
}

Bytes hkdfSha256Block(const Bytes& ikm, const Bytes& info) {
    Bytes prk = crypto::hmacSha256(Bytes(32, 0), ikm);
    Bytes block = info;
    // The counter byte of the first expand round; one round yields the 32 bytes wanted, so no
    // earlier block is chained in.
    block.push_back(0x01);
    Bytes okm = crypto::hmacSha256(prk, block);
    wipe(prk);
    return okm;
}

Bytes pkcs7Pad(const Bytes& data) {
    Bytes out = data;
    // n runs from 1 to 16: 5 bytes of data gain 11 bytes of value 11, and 16 bytes gain a whole
    // extra block.
    size_t n = kBlock - data.size() % kBlock;
    out.insert(out.end(), n, uint8_t(n));
    return out;
}

std::optional<Bytes> pkcs7Unpad(const Bytes& data) {
    if (data.empty() || data.size() % kBlock != 0) return std::nullopt;
    uint8_t n = data.back();
    if (n == 0 || n > kBlock) return std::nullopt;
    for (size_t i = data.size() - n; i < data.size(); ++i)
        if (data[i] != n) return std::nullopt;
    return Bytes(data.begin(), data.end() - n);
}

}  // namespace simkey::otp
