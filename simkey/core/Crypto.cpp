/*
 * Wraps OpenSSL for the key's random bytes, SHA-256, HMAC, AES-256 and P-256 work. Both CBC
 * directions share one helper; P-256 keys are built from raw 32-byte numbers and exported as such
 * again. Ciphers, key building, agreement and signing report failure as nullopt, while the HMAC
 * and the exported key numbers come back empty, so callers must check for the right one. OpenSSL
 * objects are freed on the error paths too, by small scope guards or by a single clean-up after
 * the last step.
 */
#include "Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace simkey::crypto {

namespace {

// Frees the cipher context on early returns. ctx is null when allocation fails, so users test it
// first; the free accepts null.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Takes over the context passed in, which may be null, and frees it at scope end.
struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY_CTX* c) : ctx(c) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

std::optional<Bytes> aes256Cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    // CBC without padding works on whole blocks: 32 bytes of data pass, 33 are refused.
    if (key.size() != 32 || iv.size() != 16 || data.size() % 16 != 0) return std::nullopt;
    CipherCtx c;
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Must come before the update. With OpenSSL's default padding, encrypting 32 bytes would give
    // 48, and decrypting would fail on data that does not end in valid padding.
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    // One spare block, since an EVP update may need more room than its input; the resize below
    // cuts it off.
    Bytes out(data.size() + 16);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(c.ctx, out.data(), &n, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(c.ctx, out.data() + n, &tail) != 1)
        return std::nullopt;
    out.resize(size_t(n + tail));
    return out;
}

// Left-pads with zeros, so a number with leading zero bytes still fills 32 bytes: 1 becomes 31
// zero bytes and 0x01. The number is wiped when freed because the private scalar also passes
// through here.
Bytes bignumParam(const EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out(32);
    if (EVP_PKEY_get_bn_param(k, name, &bn) != 1 || BN_bn2binpad(bn, out.data(), 32) != 32) out.clear();
    BN_clear_free(bn);
    return out;
}

// Returns a key the caller must free, or null when a coordinate is not 32 bytes or the point is
// refused.
EVP_PKEY* publicKeyFromPoint(const Bytes& x, const Bytes& y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    // Uncompressed point form: 0x04, then x and y, 1 + 32 + 32 = 65 bytes.
    Bytes point{0x04};
    append(point, x);
    append(point, y);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* key = nullptr;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (ctx.ctx == nullptr || EVP_PKEY_fromdata_init(ctx.ctx) != 1 ||
            EVP_PKEY_fromdata(ctx.ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key) {
        // fromdata does not check that the point is on the curve.
        PkeyCtx check(EVP_PKEY_CTX_new(key, nullptr));
        // agree multiplies this point by the private scalar, so a point off P-256 has to be
        // stopped here, before any derivation.
        if (check.ctx == nullptr || EVP_PKEY_public_check(check.ctx) != 1) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
    }
    return key;
}

}  // namespace

std::optional<Bytes> random(size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1) return std::nullopt;
    return out;
}

Bytes sha256(const uint8_t* data, size_t len) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data, len, out.data());
    return out;
}

Bytes sha256(const Bytes& data) { return sha256(data.data(), data.size()); }

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    // An empty vector may hand out a null pointer, which OpenSSL's HMAC set-up can take as no key
    // given. The dummy byte supplies a real address, and the length of 0 keeps it from being read.
    static const uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), int(key.size()), data.data(), data.size(),
              out.data(), &len) ||
        len != 32)
        out.clear();
    return out;
}

std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return aes256Cbc(key, iv, data, true);
}

std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return aes256Cbc(key, iv, data, false);
}

// The caller picks the iv and must not use one twice with the same key, as GCM loses its
// protection then.
std::optional<Bytes> aes256GcmSeal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
    if (key.size() != 32 || iv.size() != 12) return std::nullopt;
    CipherCtx c;
    int n = 0;
    // GCM output is as long as its input, so 20 plain bytes give 36: ciphertext at 0 to 19, tag at
    // 20 to 35.
    Bytes out(plain.size() + 16);
    // The order is fixed: associated data first (a null output marks it as such), then the text,
    // then the final step, after which the tag can be read.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(c.ctx, out.data(), &n, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<Bytes> aes256GcmOpen(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed) {
    if (key.size() != 32 || iv.size() != 12 || sealed.size() < 16) return std::nullopt;
    // The length check above keeps this from wrapping; 40 sealed bytes leave 24 of text.
    size_t plainLen = sealed.size() - 16;
    Bytes tag(sealed.end() - 16, sealed.end());
    CipherCtx c;
    int n = 0;
    Bytes out(plainLen + 16);
    // The update decrypts before anything is verified. The final call compares the tag, so on a
    // mismatch the text is dropped and nullopt returned.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), int(aad.size())) != 1) ||
        EVP_DecryptUpdate(c.ctx, out.data(), &n, sealed.data(), int(plainLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out.data() + n, &n) != 1)
        return std::nullopt;
    out.resize(plainLen);
    return out;
}

// Two empty strings are equal, so an empty result that marks a failure must be caught before
// comparing.
bool equal(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

EcKey::EcKey() = default;
EcKey::~EcKey() { EVP_PKEY_free(pkey_); }
EcKey::EcKey(EcKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
EcKey& EcKey::operator=(EcKey&& o) noexcept {
    // Without this test a self-move would free the key and leave the object empty.
    if (this != &o) {
        EVP_PKEY_free(pkey_);
        pkey_ = o.pkey_;
        o.pkey_ = nullptr;
    }
    return *this;
}

std::optional<EcKey> EcKey::generate() {
    EVP_PKEY* k = EVP_EC_gen("prime256v1");
    if (!k) return std::nullopt;
    return EcKey(k);
}

// Takes a big-endian scalar and computes the public point as scalar times the curve's generator,
// as the key is imported with both halves.
std::optional<EcKey> EcKey::fromPrivate(const Bytes& scalar) {
    if (scalar.size() != 32) return std::nullopt;
    BIGNUM* priv = BN_bin2bn(scalar.data(), 32, nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
    Bytes point(65);
    // A valid scalar lies between 1 and the group order minus 1; zero and anything from the order
    // up are refused.
    bool ok = priv && pub && !BN_is_zero(priv) && BN_cmp(priv, EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                                 nullptr) == 65;
    EVP_PKEY* key = nullptr;
    if (ok) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
            PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
            if (ctx.ctx == nullptr || EVP_PKEY_fromdata_init(ctx.ctx) != 1 ||
                EVP_PKEY_fromdata(ctx.ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
                key = nullptr;
        }
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
    // Reached on success and failure alike; these frees accept null, and the scalar is wiped.
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    BN_clear_free(priv);
    if (!key) return std::nullopt;
    return EcKey(key);
}

Bytes EcKey::privateScalar() const { return bignumParam(pkey_, OSSL_PKEY_PARAM_PRIV_KEY); }
Bytes EcKey::publicX() const { return bignumParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes EcKey::publicY() const { return bignumParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_Y); }

std::optional<Bytes> EcKey::agree(const Bytes& peerX, const Bytes& peerY) const {
    EVP_PKEY* peer = publicKeyFromPoint(peerX, peerY);
    if (!peer) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey_, nullptr));
    Bytes secret(32);
    size_t len = secret.size();
    // The result is the raw x coordinate, not hashed; any key derivation is up to the caller.
    bool ok = ctx.ctx && EVP_PKEY_derive_init(ctx.ctx) == 1 && EVP_PKEY_derive_set_peer(ctx.ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx.ctx, secret.data(), &len) == 1 && len == 32;
    EVP_PKEY_free(peer);
    if (!ok) return std::nullopt;
    return secret;
}

std::optional<Bytes> EcKey::signSha256(const Bytes& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A P-256 signature in DER takes at most 72 bytes: 2 of header plus two integers of up to 35.
    // The resize trims to the real length.
    Bytes sig(80);
    size_t len = sig.size();
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_) == 1 &&
              EVP_DigestSign(md, sig.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return std::nullopt;
    sig.resize(len);
    return sig;
}

}  // namespace simkey::crypto
