// The host's side of the file-system card for the applet tests, straight on
// OpenSSL (not the card's code): the P-256 key exchange, wrapping commands
// and unwrapping answers, and the PIN cryptogram.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>
#include <optional>

#include "AppletTestHelpers.h"

namespace simkey::test {

inline Bytes sha256Of(const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

inline Bytes isoPadded(Bytes b) {
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0);
    return b;
}

// The 4-byte AES-256 CBC-MAC with a zero IV over ISO-padded data.
inline Bytes hostMac(const Bytes& key, const Bytes& data) {
    Bytes chain = hostCipher(EVP_aes_256_cbc(), key, isoPadded(data), true, Bytes(16, 0));
    return Bytes(chain.end() - 16, chain.end() - 12);
}

// First 24 bytes of SHA-256 of the PIN: the card's PIN value and 3DES key.
inline Bytes pinValue(const std::string& pin) {
    Bytes d = sha256Of(Bytes(pin.begin(), pin.end()));
    d.resize(24);
    return d;
}

inline Bytes pinCryptogram(const std::string& pin, const Bytes& challenge) {
    return hostCipher(EVP_des_ede3_ecb(), pinValue(pin), challenge, true);
}

inline Bytes bnOf(const EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    Bytes out(width);
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
    BN_bn2binpad(bn, out.data(), int(width));
    BN_free(bn);
    return out;
}

// A public EC key from X || Y on the named group.
inline EVP_PKEY* ecPublic(const char* group, const Bytes& xy) {
    Bytes point{0x04};
    append(point, xy);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

inline Bytes ecdhX(EVP_PKEY* mine, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t len = 0;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, nullptr, &len);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// One secure-messaging session with the card, over any way to send it an APDU.
class SmHost {
public:
    using Transmit = std::function<Bytes(const Bytes&)>;
    SmHost(Transmit transmit, Bytes openField, Bytes derivationField)
        : card_(std::move(transmit)), open_(std::move(openField)), derivation_(std::move(derivationField)) {}

    // 80 31 00 00 with the host's ephemeral key; true when keys were made.
    bool exchange() {
        EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        Bytes hostPublic = cat({bnOf(mine, OSSL_PKEY_PARAM_EC_PUB_X, 32), bnOf(mine, OSSL_PKEY_PARAM_EC_PUB_Y, 32)});
        Bytes cmd = cat({hex("80310000000047"), open_, hex("0111"), hostPublic});
        Bytes r = card_(cmd);
        bool ok = swOf(r) == 0x9000;
        Bytes a = dataOf(r);
        ok = ok && a.size() >= 67 && a[0] <= 32 && a.size() == size_t(a[0]) + 66;
        if (ok) {
            const size_t n = a[0];
            Bytes cardData(a.begin() + 1, a.begin() + 1 + long(n));
            Bytes cardPublic(a.begin() + 1 + long(n), a.begin() + 65 + long(n));
            EVP_PKEY* peer = ecPublic("P-256", cardPublic);
            Bytes z = ecdhX(mine, peer);
            EVP_PKEY_free(peer);
            auto derive = [&](uint8_t counter) {
                return sha256Of(cat({Bytes{0, 0, 0, counter}, z, derivation_, hostPublic, cardData, cardPublic}));
            };
            enc_ = derive(1);
            mac_ = derive(2);
            index_ = a.back();
        }
        EVP_PKEY_free(mine);
        return ok;
    }

    Bytes wrap(const Bytes& apdu) const {
        Bytes padded = isoPadded(apdu);
        const uint8_t pad = uint8_t(padded.size() - apdu.size());
        Bytes c = hostCipher(EVP_aes_256_ecb(), enc_, padded, true);
        Bytes covered = cat({Bytes{0, 0, index_, pad}, c});
        Bytes out = cat({hex("80310100"), Bytes{0, uint8_t((c.size() + 8) >> 8), uint8_t(c.size() + 8)}, covered,
                         hostMac(mac_, covered)});
        return out;
    }

    // The inner answer (data and status word); nullopt when the outer status
    // is not 9000 (outerSw tells it) or the answer does not check out.
    std::optional<Bytes> unwrap(const Bytes& reply, uint16_t* outerSw = nullptr) const {
        if (outerSw) *outerSw = swOf(reply);
        if (swOf(reply) != 0x9000) return std::nullopt;
        Bytes a = dataOf(reply);
        if (a.size() < 20 || (a.size() - 4) % 16) return std::nullopt;
        Bytes c(a.begin(), a.end() - 4);
        if (hostMac(mac_, c) != Bytes(a.end() - 4, a.end())) return std::nullopt;
        Bytes p = hostCipher(EVP_aes_256_ecb(), enc_, c, false);
        const size_t pad = p[0];
        if (pad < 1 || pad > 16 || p.size() < 3 + pad) return std::nullopt;
        return Bytes(p.begin() + 1, p.end() - long(pad));
    }

    // Wrapped exchange; the inner answer, or just the outer status word.
    Bytes send(const Bytes& apdu) {
        uint16_t outer = 0;
        auto inner = unwrap(card_(wrap(apdu)), &outer);
        return inner ? *inner : Bytes{uint8_t(outer >> 8), uint8_t(outer)};
    }
    Bytes send(const std::string& apduHex) { return send(hex(apduHex)); }
    uint16_t sw(const Bytes& apdu) { return swOf(send(apdu)); }
    uint16_t sw(const std::string& apduHex) { return swOf(send(hex(apduHex))); }

    const Bytes& encKey() const { return enc_; }
    const Bytes& macKey() const { return mac_; }
    uint8_t index() const { return index_; }

private:
    Transmit card_;
    Bytes open_, derivation_;
    Bytes enc_, mac_;
    uint8_t index_ = 0;
};

}  // namespace simkey::test
