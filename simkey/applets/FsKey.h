// An asymmetric key of a file-system container on OpenSSL: RSA 1024 to 4096
// and the curves P-256, P-384, P-521 and secp256k1, with the private
// operations the applet offers (raw RSA, ECDSA over a given digest, ECDH).
#pragma once

#include <optional>

#include "../core/Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace simkey::fskey {

struct Curve {
    uint8_t code;       // the applet's curve number (P2 of the key commands)
    const char* name;   // OpenSSL short name of the group
    size_t size;        // coordinate length
    size_t wire;        // coordinate length on the wire (P-521: two zero bytes first)
    unsigned bits;
};

// nullptr for a number the applet does not know.
const Curve* curveByCode(uint8_t code);

class Key {
public:
    Key() = default;
    ~Key();
    Key(Key&&) noexcept;
    Key& operator=(Key&&) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    static std::optional<Key> generateRsa(unsigned bits);
    static std::optional<Key> generateEc(const Curve& curve);
    static std::optional<Key> fromPrivateDer(const Bytes& pkcs8);
    static std::optional<Key> fromPublicDer(const Bytes& spki);
    // A DER RSAPrivateKey whose parts make one key.
    static std::optional<Key> fromRsaPrivateKey(const Bytes& der);
    // X, Y and d of the curve's length; the point must belong to d.
    static std::optional<Key> fromEcParts(const Curve& curve, const Bytes& x, const Bytes& y, const Bytes& d);

    Bytes privateDer() const;
    Bytes publicDer() const;
    bool isRsa() const;
    unsigned bits() const;
    // The curve of an EC key; nullptr for RSA.
    const Curve* curve() const;
    // RSA: modulus || 4-byte exponent; EC: X || Y at their wire length.
    Bytes publicWire() const;

    // c^d mod n of a modulus-sized block below the modulus.
    std::optional<Bytes> rsaRaw(const Bytes& block) const;
    // The message of a PKCS#1 v1.5 (block type 2) encryption.
    std::optional<Bytes> rsaPkcs1Decrypt(const Bytes& block) const;
    // ECDSA over the digest's value: r || s at the coordinate length.
    std::optional<Bytes> ecdsa(const Bytes& digest) const;
    // The shared point X || Y with the peer point (coordinate length each).
    std::optional<Bytes> ecdhPoint(const Bytes& x, const Bytes& y) const;

private:
    explicit Key(EVP_PKEY* k) : pkey_(k) {}
    EVP_PKEY* pkey_ = nullptr;
};

}  // namespace simkey::fskey
