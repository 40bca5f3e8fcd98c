// Helpers of the PIV applet tests: a key with the PIV applet selected on its
// own reader, the host's side of the management-key exchange, and the host's
// view of the card's public keys, all on OpenSSL directly.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "AppletTestHelpers.h"

namespace simkey::test {

constexpr char kSelectPiv[] = "00A404000BA00000030800001000010000";
constexpr char kDefaultPin[] = "0020008008313233343536FFFF";

// A response chain read to its end with GET RESPONSE.
inline Bytes readAll(Card& card, const Bytes& apdu, uint16_t* finalSw = nullptr) {
    Bytes all;
    Bytes r = card.send(apdu);
    while ((swOf(r) >> 8) == 0x61) {
        append(all, dataOf(r));
        r = card.send(Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(swOf(r) & 0xFF)});
    }
    append(all, dataOf(r));
    if (finalSw) *finalSw = swOf(r);
    return all;
}

// Data of any length as the host sends it: chained 255-byte pieces (CLA 10).
inline uint16_t sendChained(Card& card, const Bytes& header, const Bytes& data, Bytes* reply = nullptr) {
    size_t at = 0;
    Bytes r;
    do {
        const size_t n = std::min<size_t>(255, data.size() - at);
        const bool last = at + n == data.size();
        Bytes apdu{uint8_t(header[0] | (last ? 0 : 0x10)), header[1], header[2], header[3], uint8_t(n)};
        apdu.insert(apdu.end(), data.begin() + long(at), data.begin() + long(at + n));
        if (last) apdu.push_back(0x00);
        at += n;
        if (!last) {
            r = card.send(apdu);
            if (swOf(r) != 0x9000) return swOf(r);
            continue;
        }
        uint16_t sw = 0;
        Bytes all = readAll(card, apdu, &sw);
        if (reply) *reply = all;
        return sw;
    } while (at < data.size());
    return 0;
}

// A TLV with a one- or two-byte tag and a definite length.
inline Bytes tlv(uint32_t tag, const Bytes& value) {
    Bytes out;
    if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
    out.push_back(uint8_t(tag));
    if (value.size() >= 0x100) out.insert(out.end(), {0x82, uint8_t(value.size() >> 8), uint8_t(value.size())});
    else if (value.size() >= 0x80) out.insert(out.end(), {0x81, uint8_t(value.size())});
    else out.push_back(uint8_t(value.size()));
    append(out, value);
    return out;
}

// The value of the first TLV with this tag (one- or two-byte tags), or nullopt.
inline std::optional<Bytes> findTag(const Bytes& data, uint32_t tag) {
    size_t i = 0;
    while (i < data.size()) {
        uint32_t t = data[i++];
        if ((t & 0x1F) == 0x1F && i < data.size()) t = t << 8 | data[i++];
        if (i >= data.size()) return std::nullopt;
        size_t len = data[i++];
        if (len == 0x81 && i < data.size()) len = data[i++];
        else if (len == 0x82 && i + 1 < data.size()) {
            len = size_t(data[i]) << 8 | data[i + 1];
            i += 2;
        }
        if (i + len > data.size()) return std::nullopt;
        if (t == tag) return Bytes(data.begin() + long(i), data.begin() + long(i + len));
        i += len;
    }
    return std::nullopt;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using HostKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key in a 7F49 content (81/82 or 86), for a curve name or RSA.
inline HostKey hostPublicKey(const Bytes& tmpl, const char* curve) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    Bytes point;
    if (!curve) {
        Bytes mod = findTag(tmpl, 0x81).value_or(Bytes{}), exp = findTag(tmpl, 0x82).value_or(Bytes{});
        n = BN_bin2bn(mod.data(), int(mod.size()), nullptr);
        e = BN_bin2bn(exp.data(), int(exp.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        point = findTag(tmpl, 0x86).value_or(Bytes{});
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, curve ? "EC" : "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return HostKey(key);
}

// RSA public operation without padding: s^e mod n.
inline Bytes rsaPublicRaw(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 0;
    Bytes out;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, in.data(), in.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

inline bool ecdsaVerify(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

inline Bytes hostDerive(EVP_PKEY* mine, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    size_t len = 0;
    Bytes out;
    if (ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
        EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
        out.resize(len);
        if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

inline Bytes encodedPoint(EVP_PKEY* k) {
    Bytes out(133);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1)
        len = 0;
    out.resize(len);
    return out;
}

// A key with the PIV applet selected on the key's own reader.
class PivFixture : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = testConfig();
        key_ = makeKey(cfg_);
        card_ = std::make_unique<Card>(*key_, Interface::KeyCcid);
        ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    }

    // GENERAL AUTHENTICATE 9B with a challenge and its 3DES answer.
    uint16_t authenticate(const Bytes& key) {
        Bytes d = dataOf(card_->send("0087039B047C02810000"));
        if (d.size() != 12) return 0;
        Bytes c(d.begin() + 4, d.end());
        return card_->sw(cat({hex("0087039B0C7C0A8208"), hostCipher(EVP_des_ede3_ecb(), key, c, true)}));
    }
    uint16_t authenticate() { return authenticate(cfg_.pivManagementKey); }
    uint16_t verifyPin() { return card_->sw(kDefaultPin); }

    DeviceConfig cfg_;
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<Card> card_;
};

}  // namespace simkey::test
