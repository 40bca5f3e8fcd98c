// The key's cryptography, straight on OpenSSL.
#pragma once

#include <memory>
#include <optional>

#include "Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace simkey::crypto {

// Random bytes; nullopt when the generator fails.
std::optional<Bytes> random(size_t n);

Bytes sha256(const Bytes& data);
Bytes sha256(const uint8_t* data, size_t len);
Bytes hmacSha256(const Bytes& key, const Bytes& data);

// AES-256-CBC without padding (data a multiple of 16 bytes); nullopt on a bad length.
std::optional<Bytes> aes256CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
std::optional<Bytes> aes256CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);

// AES-256-GCM; seal returns ciphertext || 16-byte tag, open checks the tag.
std::optional<Bytes> aes256GcmSeal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain);
std::optional<Bytes> aes256GcmOpen(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed);

// Constant-time comparison of equal-length strings (false when lengths differ).
bool equal(const Bytes& a, const Bytes& b);

// A P-256 key pair.
class EcKey {
public:
    EcKey();
    ~EcKey();
    EcKey(EcKey&&) noexcept;
    EcKey& operator=(EcKey&&) noexcept;
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;

    static std::optional<EcKey> generate();
    static std::optional<EcKey> fromPrivate(const Bytes& scalar32);

    bool valid() const { return pkey_ != nullptr; }
    Bytes privateScalar() const;  // 32 bytes
    Bytes publicX() const;
    Bytes publicY() const;
    // ECDH with the peer point (x, y): the 32-byte x coordinate of the shared point.
    std::optional<Bytes> agree(const Bytes& peerX, const Bytes& peerY) const;
    // ECDSA with SHA-256, DER signature.
    std::optional<Bytes> signSha256(const Bytes& message) const;

private:
    explicit EcKey(EVP_PKEY* k) : pkey_(k) {}
    EVP_PKEY* pkey_ = nullptr;
};

}  // namespace simkey::crypto
