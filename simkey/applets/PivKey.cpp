/*
 * Turns algorithm ids, key parts and stored DER into OpenSSL keys and runs the private operations
 * on them. Generated, decoded and imported keys all end as one EVP_PKEY that a Key owns and frees;
 * imports first check that their parts agree, then go through build and fromParams. The private
 * operations share a pattern: make a context, ask OpenSSL for the output size, run, then trim to
 * the length really written. Failures come back as an empty optional or empty bytes, so callers
 * must test each result.
 */
#include "PivKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "Tlv.h"

namespace simkey::piv {

namespace {

// Columns are id, RSA flag, key bits, size in bytes and curve name. Size is bits / 8 (3072 gives
// 384, P-384 gives 48), and the import and command length checks rely on it.
const Algorithm kAlgorithms[] = {
    {0x06, true, 1024, 128, nullptr},   {0x07, true, 2048, 256, nullptr},
    {0x05, true, 3072, 384, nullptr},   {0x16, true, 4096, 512, nullptr},
    {0x11, false, 256, 32, "P-256"},    {0x14, false, 384, 48, "P-384"},
};

// The numbers held here include primes and private exponents, so they are wiped as they are freed.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

// Big-endian bytes, padded on the left with zeros up to width. With width 0 the shortest form
// results: 65537 becomes 01 00 01.
Bytes bnBytes(const BIGNUM* b, size_t width = 0) {
    size_t n = size_t(BN_num_bytes(b));
    Bytes out(std::max(n, width));
    BN_bn2binpad(b, out.data(), int(out.size()));
    return out;
}

// Anything but 256 bits becomes P-384, so this must be called with an EC row of the table only.
int curveNid(const Algorithm& alg) { return alg.bits == 256 ? NID_X9_62_prime256v1 : NID_secp384r1; }

// A key from parameters (a key pair, or a public key only).
EVP_PKEY* fromParams(const char* type, OSSL_PARAM* params, int selection) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
        return nullptr;
    return key;
}

// The builder refers to the pushed numbers and strings until OSSL_PARAM_BLD_to_param copies them,
// so they must outlive this call. The parameter array is freed here; the builder stays with the
// caller, and the returned key belongs to the caller too.
EVP_PKEY* build(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = params ? fromParams(type, params, selection) : nullptr;
    OSSL_PARAM_free(params);
    return key;
}

// The curve point of an EC key (04 || X || Y).
Bytes encodedPoint(EVP_PKEY* k) {
    size_t len = 0;
    // With a null buffer OpenSSL reports only the length: 65 bytes for P-256, 97 for P-384.
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) return {};
    Bytes out(len);
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), len, &len) != 1) return {};
    out.resize(len);
    return out;
}

// OpenSSL answers 1 for a good key and 0 or a negative number otherwise; comparing with 1 keeps an
// error from passing as success.
bool checked(EVP_PKEY* k, bool pair) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    return ctx && (pair ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

}  // namespace

const Algorithm* algorithm(uint8_t id) {
    for (const Algorithm& a : kAlgorithms)
        if (a.id == id) return &a;
    return nullptr;
}

Key::~Key() { EVP_PKEY_free(pkey_); }
// The source must let go of its pointer, or both destructors would free the same key.
Key::Key(Key&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
Key& Key::operator=(Key&& o) noexcept {
    // After the swap the source holds the old key and frees it in its own destructor; moving a key
    // onto itself does no harm.
    std::swap(pkey_, o.pkey_);
    return *this;
}

std::optional<Key> Key::generate(const Algorithm& alg) {
    // The last argument is variadic and is read as a size_t for RSA, so the cast from unsigned is
    // required. For EC it is the curve name.
    EVP_PKEY* k = alg.rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(alg.bits))
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", alg.curve);
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::fromDer(const Bytes& pkcs8) {
    const unsigned char* p = pkcs8.data();
    // The key type is worked out from the DER itself, so no algorithm is passed in. The call
    // advances p, hence the copy of the data pointer.
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(pkcs8.size()));
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::importRsa(const Algorithm& alg, const RsaParts& parts) {
    // Each CRT part is half a modulus long, 128 bytes for RSA 2048. Shorter values must arrive
    // with their leading zeros.
    const size_t half = alg.size / 2;
    for (const Bytes* b : {&parts.p, &parts.q, &parts.dp, &parts.dq, &parts.qinv})
        if (b->size() != half) return std::nullopt;
    Bn p = bn(parts.p), q = bn(parts.q), dp = bn(parts.dp), dq = bn(parts.dq), qinv = bn(parts.qinv);
    Bn n(BN_new()), e(BN_new()), d(BN_new()), phi(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    BN_CTX* ctx = BN_CTX_new();
    // The host sends neither e nor d: e is fixed at 65537 and d is its inverse modulo (p - 1)(q -
    // 1). The inverse does not exist when e shares a factor with that product, and the import is
    // then refused.
    bool ok = ctx && n && e && d && phi && p1 && q1 && BN_mul(n.get(), p.get(), q.get(), ctx) == 1 &&
              BN_set_word(e.get(), 65537) == 1 && BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
              BN_mul(phi.get(), p1.get(), q1.get(), ctx) == 1 &&
              BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) != nullptr;
    BN_CTX_free(ctx);
    // Factors of the right length can still give a short modulus: two 512-bit primes just above
    // 2^511 multiply to 1023 bits, not 1024.
    if (!ok || unsigned(BN_num_bits(n.get())) != alg.bits) return std::nullopt;
    if (!parts.modulus.empty() && bnBytes(n.get(), alg.size) != parts.modulus) return std::nullopt;

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EVP_PKEY* k = nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        k = build("RSA", bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    if (!k) return std::nullopt;
    // Ownership passes to key before the check, so a refused key is freed on return.
    Key key(k);
    // dp, dq and qinv were taken as sent; the pairwise check is what compares them with the rest
    // of the key.
    if (!checked(k, true)) return std::nullopt;
    return key;
}

std::optional<Key> Key::importEc(const Algorithm& alg, const Bytes& scalar, const Bytes& point) {
    if (scalar.size() != alg.size) return std::nullopt;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(curveNid(alg));
    EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
    Bn d = bn(scalar);
    Bytes encoded(1 + 2 * alg.size);
    // The scalar must lie between 1 and the group order - 1. The public point is then computed as
    // scalar times generator, so it matches the scalar even when the host sent no point.
    bool ok = pub && d && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, pub, d.get(), nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                                 nullptr) == encoded.size();
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    if (!ok || (!point.empty() && point != encoded)) return std::nullopt;

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EVP_PKEY* k = nullptr;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, alg.curve, 0) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()))
        k = build("EC", bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    if (!k) return std::nullopt;
    return Key(k);
}

Bytes Key::der() const {
    // A null pointer makes OpenSSL allocate the buffer, which is wiped below because it holds the
    // private key.
    unsigned char* out = nullptr;
    int n = i2d_PrivateKey(pkey_, &out);
    if (n <= 0) return {};
    Bytes b(out, out + n);
    OPENSSL_clear_free(out, size_t(n));
    return b;
}

Bytes Key::publicTemplate() const {
    Bytes out;
    if (EVP_PKEY_is_a(pkey_, "RSA")) {
        // OpenSSL allocates both numbers when the pointers are null. Freeing a null one is
        // harmless, so a failed read needs no separate path; the template then stays empty.
        BIGNUM *n = nullptr, *e = nullptr;
        if (EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
            appendTlv(out, 0x81, bnBytes(n));
            appendTlv(out, 0x82, bnBytes(e));
        }
        BN_free(n);
        BN_free(e);
    } else {
        appendTlv(out, 0x86, encodedPoint(pkey_));
    }
    return out;
}

std::optional<Bytes> Key::rsaRaw(const Bytes& block) const {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
    size_t len = 0;
    // Without padding, decryption is the bare private exponentiation, so the same call serves
    // signing and decrypting and the host handles the padding. A block that is not below the
    // modulus makes it fail.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, block.data(), block.size()) != 1)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Bytes> Key::ecdsa(const Bytes& digest) const {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return std::nullopt;
    // The size query gives the longest possible DER signature, 72 bytes for P-256. The real one is
    // often shorter, as its integers vary in length, so it is trimmed afterwards.
    Bytes out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Bytes> Key::ecdh(const Bytes& point) const {
    char group[32] = {};
    size_t groupLen = 0;
    // The peer is built on this key's own curve, so a point of another curve's length or shape
    // does not become a usable peer.
    if (EVP_PKEY_get_utf8_string_param(pkey_, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1)
        return std::nullopt;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    Pkey peer(fromParams("EC", params, EVP_PKEY_PUBLIC_KEY));
    // The peer point must pass the public key check before the private key is used with it.
    if (!peer || !checked(peer.get(), false)) return std::nullopt;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace simkey::piv
