// An asymmetric key of a PIV slot on OpenSSL: RSA 1024 to 4096, P-256 and
// P-384, named by their PIV algorithm ids, with the private operations that
// GENERAL AUTHENTICATE asks of a card.
#pragma once

#include <optional>

#include "../core/Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace simkey::piv {

struct Algorithm {
    uint8_t id;
    bool rsa;
    unsigned bits;
    size_t size;  // modulus or coordinate length in bytes
    const char* curve;
};

// nullptr for an id the card does not know.
const Algorithm* algorithm(uint8_t id);

struct RsaParts {
    Bytes p, q, dp, dq, qinv, modulus;  // modulus may be empty
};

class Key {
public:
    Key() = default;
    ~Key();
    Key(Key&&) noexcept;
    Key& operator=(Key&&) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    static std::optional<Key> generate(const Algorithm& alg);
    static std::optional<Key> fromDer(const Bytes& pkcs8);
    // Refused (nullopt) when a part has the wrong length or the parts do not
    // make one key of the algorithm.
    static std::optional<Key> importRsa(const Algorithm& alg, const RsaParts& parts);
    // point: 04 || X || Y when the host sent one; it must belong to the scalar.
    static std::optional<Key> importEc(const Algorithm& alg, const Bytes& scalar, const Bytes& point);

    Bytes der() const;
    // The content of the 7F49 template: 81 modulus 82 exponent, or 86 04||X||Y.
    Bytes publicTemplate() const;

    // m^d mod n of a modulus-sized block below the modulus.
    std::optional<Bytes> rsaRaw(const Bytes& block) const;
    // ECDSA over a digest; the signature in DER.
    std::optional<Bytes> ecdsa(const Bytes& digest) const;
    // ECDH with 04 || X || Y on the key's curve: the shared X coordinate.
    std::optional<Bytes> ecdh(const Bytes& point) const;

private:
    explicit Key(EVP_PKEY* k) : pkey_(k) {}
    EVP_PKEY* pkey_ = nullptr;
};

}  // namespace simkey::piv
