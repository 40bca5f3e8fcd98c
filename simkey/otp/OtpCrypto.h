// Cryptography of the OTP applet that the rest of the key does not use:
// HMAC-SHA-1 for the codes, the P-521 signature of the session exchange,
// HKDF-SHA-256 and PKCS#7 padding.
#pragma once

#include <optional>

#include "../core/Bytes.h"

namespace simkey::otp {

enum class HashAlg { Sha1, Sha256 };

// HMAC over data with the named hash; empty on failure.
Bytes hmac(HashAlg alg, const Bytes& key, const Bytes& data);

// ECDSA on P-521 with SHA-512 over message, as r || s (66 bytes each).
// nullopt when the scalar is not a valid P-521 private key.
std::optional<Bytes> signP521(const Bytes& scalar66, const Bytes& message);

// HKDF-SHA-256 (RFC 5869) with an all-zero 32-byte salt, one output block.
Bytes hkdfSha256Block(const Bytes& ikm, const Bytes& info);

Bytes pkcs7Pad(const Bytes& data);
// nullopt when the padding is malformed.
std::optional<Bytes> pkcs7Unpad(const Bytes& data);

}  // namespace simkey::otp
