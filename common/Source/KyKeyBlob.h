// The key record passed between layers for asymmetric keys, key generation by
// type, and the dispatchers that encrypt to or check a signature against the
// public half of a record whatever its type.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// KyKeyType: RSA, SM2, or a KyCurveId with bit 0x100 (an ECC key on that curve).
#define KY_KEYTYPE_RSA 1u
#define KY_KEYTYPE_SM2 2u
typedef uint32_t KyKeyType;

// Numbers are big-endian and start at the first byte of their field.
typedef struct KyRsaKeyMaterial {
    uint32_t exponentLen;
    uint8_t e[512];     // exponentLen bytes
    uint8_t n[512];     // keyLen bytes
    uint8_t d[512];     // keyLen bytes
    uint8_t p[256];     // keyLen / 2 bytes each
    uint8_t q[256];
    uint8_t dp[256];
    uint8_t dq[256];
    uint8_t qinv[256];
} KyRsaKeyMaterial;

typedef struct KySm2KeyMaterial {
    uint8_t X[32];
    uint8_t Y[32];
    uint8_t d[32];
} KySm2KeyMaterial;

typedef struct KyEccKeyMaterial {
    uint8_t X[256];     // keyLen bytes each
    uint8_t Y[256];
    uint8_t d[sizeof(KyRsaKeyMaterial) - 512];
} KyEccKeyMaterial;

typedef struct KyKeyBlob {
    uint32_t keyType;
    uint32_t keyLen;    // RSA modulus bytes, or the curve's coordinate bytes
    union {
        KyRsaKeyMaterial rsa;
        KySm2KeyMaterial sm2;
        KyEccKeyMaterial ecc;
    } u;
} KyKeyBlob;

#ifdef __cplusplus
static_assert(sizeof(KyRsaKeyMaterial) == 2820, "RSA key material layout");
static_assert(sizeof(KyEccKeyMaterial) == sizeof(KyRsaKeyMaterial), "ECC key material fills the area");
static_assert(sizeof(KyKeyBlob) == 2828, "KyKeyBlob layout");
#endif

KyResult KyGenKeyPair(KyKeyBlob* key);
// RSA: raw public operation on inLen == keyLen bytes; SM2: C1 || C3 || C2
// (inLen + 96 bytes). out NULL asks the size.
KyResult KyPubKeyEncrypt(const KyKeyBlob* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t* outLen);
KyResult KyPubKeyVerifyData(const KyKeyBlob* key, uint32_t useZ, uint32_t hashAlgId, const uint8_t* data,
                            uint32_t len, const uint8_t* signature, uint32_t signatureLen);
// Digest length as a byte (32), or 0: SM3(Z || data) with useZ, else SM3(data).
uint8_t KySm2DigestWithZ(uint32_t useZ, const KyKeyBlob* key, const uint8_t* data, uint32_t len,
                         uint8_t* out);
KyResult KyPubKeyVerifyDigest(const KyKeyBlob* key, uint32_t hashAlgId, const uint8_t* digest,
                              const uint8_t* signature, uint32_t signatureLen);
