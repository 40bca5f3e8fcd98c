// DER forms of the keys of a KyKeyBlob: RSAPublicKey / 04 || X || Y,
// RSAPrivateKey, ECPrivateKey and the bare SM2 private INTEGER.
#pragma once
#include <stdint.h>
#include "KyKeyBlob.h"
#include "KyResult.h"

// RSA: RSAPublicKey; SM2 and curves: 04 || X || Y. Other key types: 0xE0600007, *outLen 0.
KyResult KyDerEncodePublicKey(const KyKeyBlob* key, uint8_t* out, uint32_t* outLen);
// The reverse for keyType; the blob is zeroed first.
KyResult KyDerDecodePublicKey(const uint8_t* data, uint32_t len, uint32_t keyType, KyKeyBlob* key);
// RSA: RSAPrivateKey; SM2: INTEGER d. Other key types: 0xE0600007, *outLen 0.
KyResult KyDerEncodePrivateKey(const KyKeyBlob* key, uint8_t* out, uint32_t* outLen);
// RSAPrivateKey (content of 256 bytes or more), ECPrivateKey on a named curve
// of the table (shorter content) or an SM2 INTEGER.
KyResult KyDerDecodePrivateKey(const uint8_t* der, uint32_t len, KyKeyBlob* key);

// The coordinate length of an SM2 or curve key type, 0 for others.
uint32_t KyDerKeyCoordLen(uint32_t keyType);
