#include "FsKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace simkey::fskey {

namespace {

const Curve kCurves[] = {
    {1, "prime256v1", 32, 32, 256},
    {2, "secp384r1", 48, 48, 384},
    {3, "secp521r1", 66, 68, 521},
    {4, "secp256k1", 32, 32, 256},
};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bytes padLeft(const Bytes& b, size_t width) {
    if (b.size() >= width) return b;
    Bytes out(width - b.size(), 0);
    append(out, b);
    return out;
}

Bytes bnBytes(const BIGNUM* b, size_t width) {
    Bytes out(width);
    if (BN_bn2binpad(b, out.data(), int(width)) != int(width)) return {};
    return out;
}

Bytes bnParam(EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return {};
    Bn bn(raw);
    return bnBytes(bn.get(), width ? width : size_t(BN_num_bytes(bn.get())));
}

bool pairwiseOk(EVP_PKEY* k) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

std::optional<Bytes> privateOp(EVP_PKEY* k, const Bytes& in) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(len);
    return padLeft(out, in.size());
}

}  // namespace

const Curve* curveByCode(uint8_t code) {
    for (const Curve& c : kCurves)
        if (c.code == code) return &c;
    return nullptr;
}

Key::~Key() { EVP_PKEY_free(pkey_); }
Key::Key(Key&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
Key& Key::operator=(Key&& o) noexcept {
    if (this != &o) {
        EVP_PKEY_free(pkey_);
        pkey_ = o.pkey_;
        o.pkey_ = nullptr;
    }
    return *this;
}

std::optional<Key> Key::generateRsa(unsigned bits) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::generateEc(const Curve& curve) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name);
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::fromPrivateDer(const Bytes& der) {
    const uint8_t* p = der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::fromPublicDer(const Bytes& der) {
    const uint8_t* p = der.data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(der.size()));
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> Key::fromRsaPrivateKey(const Bytes& der) {
    const uint8_t* p = der.data();
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    if (!k) return std::nullopt;
    Key key(k);
    if (p != der.data() + der.size() || !pairwiseOk(k)) return std::nullopt;
    return key;
}

std::optional<Key> Key::fromEcParts(const Curve& curve, const Bytes& x, const Bytes& y, const Bytes& d) {
    if (x.size() != curve.size || y.size() != curve.size || d.size() != curve.size) return std::nullopt;
    Bytes point{0x04};
    append(point, x);
    append(point, y);
    Bn priv(BN_bin2bn(d.data(), int(d.size()), nullptr));
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* k = nullptr;
    if (priv && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
        Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params) != 1)
            k = nullptr;
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!k) return std::nullopt;
    Key key(k);
    if (!pairwiseOk(k)) return std::nullopt;
    return key;
}

Bytes Key::privateDer() const {
    uint8_t* der = nullptr;
    int len = i2d_PrivateKey(pkey_, &der);
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_clear_free(der, size_t(len));
    return out;
}

Bytes Key::publicDer() const {
    uint8_t* der = nullptr;
    int len = i2d_PUBKEY(pkey_, &der);
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool Key::isRsa() const { return pkey_ && EVP_PKEY_is_a(pkey_, "RSA"); }

unsigned Key::bits() const { return pkey_ ? unsigned(EVP_PKEY_get_bits(pkey_)) : 0; }

const Curve* Key::curve() const {
    char name[64] = {};
    if (!pkey_ || isRsa() ||
        EVP_PKEY_get_utf8_string_param(pkey_, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1)
        return nullptr;
    for (const Curve& c : kCurves)
        if (std::strcmp(name, c.name) == 0) return &c;
    return nullptr;
}

Bytes Key::publicWire() const {
    if (isRsa()) {
        Bytes out = bnParam(pkey_, OSSL_PKEY_PARAM_RSA_N, (bits() + 7) / 8);
        append(out, bnParam(pkey_, OSSL_PKEY_PARAM_RSA_E, 4));
        return out;
    }
    const Curve* c = curve();
    if (!c) return {};
    Bytes out = bnParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_X, c->wire);
    append(out, bnParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_Y, c->wire));
    return out;
}

std::optional<Bytes> Key::rsaRaw(const Bytes& block) const {
    if (!isRsa() || block.size() != (bits() + 7) / 8) return std::nullopt;
    return privateOp(pkey_, block);
}

std::optional<Bytes> Key::rsaPkcs1Decrypt(const Bytes& block) const {
    auto em = rsaRaw(block);
    if (!em) return std::nullopt;
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    constexpr size_t kMinPadding = 8;
    if (em->size() < 11 || (*em)[0] != 0x00 || (*em)[1] != 0x02) return std::nullopt;
    size_t zero = 2;
    while (zero < em->size() && (*em)[zero] != 0) ++zero;
    if (zero == em->size() || zero - 2 < kMinPadding) return std::nullopt;
    Bytes message(em->begin() + long(zero + 1), em->end());
    wipe(*em);
    return message;
}

std::optional<Bytes> Key::ecdsa(const Bytes& digest) const {
    const Curve* c = curve();
    if (!c || digest.empty()) return std::nullopt;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return std::nullopt;
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) return std::nullopt;
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    if (!sig) return std::nullopt;
    Bytes out = bnBytes(ECDSA_SIG_get0_r(sig), c->size);
    append(out, bnBytes(ECDSA_SIG_get0_s(sig), c->size));
    ECDSA_SIG_free(sig);
    if (out.size() != 2 * c->size) return std::nullopt;
    return out;
}

std::optional<Bytes> Key::ecdhPoint(const Bytes& x, const Bytes& y) const {
    const Curve* c = curve();
    if (!c || x.size() != c->size || y.size() != c->size) return std::nullopt;
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(c->name)));
    std::unique_ptr<BN_CTX, BnCtxFree> bnCtx(BN_CTX_new());
    if (!group || !bnCtx) return std::nullopt;
    std::unique_ptr<EC_POINT, PointFree> peer(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
    Bn px(BN_bin2bn(x.data(), int(x.size()), nullptr)), py(BN_bin2bn(y.data(), int(y.size()), nullptr));
    Bn sx(BN_new()), sy(BN_new());
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) return std::nullopt;
    Bn d(rawD);
    // The peer point must lie on the curve; the product must not be infinity.
    if (!peer || !shared || !px || !py || !sx || !sy ||
        EC_POINT_set_affine_coordinates(group.get(), peer.get(), px.get(), py.get(), bnCtx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), peer.get(), bnCtx.get()) != 1 ||
        EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), d.get(), bnCtx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), shared.get()) == 1 ||
        EC_POINT_get_affine_coordinates(group.get(), shared.get(), sx.get(), sy.get(), bnCtx.get()) != 1)
        return std::nullopt;
    Bytes out = bnBytes(sx.get(), c->size);
    append(out, bnBytes(sy.get(), c->size));
    return out;
}

}  // namespace simkey::fskey
