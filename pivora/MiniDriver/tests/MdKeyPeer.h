// What a crypto provider does around the minidriver's key calls, done with
// OpenSSL: Windows key blobs to and from OpenSSL keys, the little-endian
// order of Windows RSA numbers, and r || s to DER.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kyplat_minidriver.h"

namespace mdpeer {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Reversed(const uint8_t* p, size_t n);
inline Bytes Reversed(const Bytes& b) { return Reversed(b.data(), b.size()); }

// A Windows public-key blob (RSA PUBLICKEYBLOB or BCRYPT ECC public blob)
// as an OpenSSL key; null when the blob is malformed.
Pkey PublicBlobToKey(const uint8_t* blob, size_t len);
// The RSA exponent a PUBLICKEYBLOB carries.
uint32_t RsaBlobExponent(const uint8_t* blob);

// An OpenSSL RSA key as a Windows PRIVATEKEYBLOB (aiKeyAlg CALG_RSA_KEYX or
// CALG_RSA_SIGN), and an OpenSSL EC key as a BCRYPT ECC private blob with
// the given magic; an EC public key as a BCRYPT ECC public blob.
Bytes RsaPrivateBlob(EVP_PKEY* key, uint32_t aiKeyAlg);
Bytes EccPrivateBlob(EVP_PKEY* key, uint32_t magic);
Bytes EccPublicBlob(EVP_PKEY* key, uint32_t magic);

// Fresh OpenSSL keys: RSA of the given size and exponent, EC on a named curve.
Pkey NewRsaKey(int bits, unsigned exponent = 65537);
Pkey NewEcKey(const char* curve);

// r || s (two halves) as a DER ECDSA-Sig-Value.
Bytes RsToDer(const Bytes& rs);
// The key as PEM (SubjectPublicKeyInfo).
std::string PublicPem(EVP_PKEY* key);

// Verifies a signature over data (hashed with md, or a digest given as is when
// prehashed) with PKCS#1 v1.5, PSS (salt length) or ECDSA (DER).
bool VerifyRsaPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& sig);
bool VerifyRsaPss(EVP_PKEY* key, const EVP_MD* md, int saltLen, const Bytes& digest, const Bytes& sig);
bool VerifyEcdsa(EVP_PKEY* key, const Bytes& digest, const Bytes& derSig);

// ECDH between an OpenSSL private key and a peer public key: the X coordinate.
Bytes Ecdh(EVP_PKEY* priv, EVP_PKEY* peerPub);
Bytes Digest(const EVP_MD* md, const Bytes& data);
Bytes Hmac(const EVP_MD* md, const Bytes& key, const Bytes& data);

}  // namespace mdpeer
