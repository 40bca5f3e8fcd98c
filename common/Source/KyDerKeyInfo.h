// Algorithm identifiers and SubjectPublicKeyInfo of a KyKeyBlob.
#pragma once
#include <stdint.h>
#include "KyKeyBlob.h"
#include "KyResult.h"

struct KyBerNode;

#define KY_OID_EC_PUBLIC_KEY "1.2.840.10045.2.1"
#define KY_OID_SM2_CURVE     "1.2.156.10197.1.301"
#define KY_OID_RSA           "1.2.840.113549.1.1.1"

// Key type and hash of an AlgorithmIdentifier; an EC identifier takes the
// curve of its OID parameter (2 for SM2), else stays 3.
KyResult KyDerParseAlgId(const KyBerNode* algId, uint32_t* keyType, uint32_t* hashAlgId);
// The same for a SubjectPublicKeyInfo algorithm: an EC identifier must name its curve.
KyResult KyDerParseKeyAlgId(const KyBerNode* algId, uint32_t* keyType);
// RSA: KyAlgGetOid (1, hash) with NULL; SM2 and curves: id-ecPublicKey with the curve OID.
KyResult KyDerBuildKeyAlgId(uint32_t keyType, uint32_t hashAlgId, KyBerNode** node);
// RSA: RSAPublicKey SEQUENCE; SM2 and curves: BIT STRING of 04 || X || Y.
KyResult KyDerBuildPublicKey(const KyKeyBlob* key, KyBerNode** node);
// SubjectPublicKeyInfo; curves (SM2 included) are labelled with their own OID.
KyResult KyDerBuildPublicKeyInfo(const KyKeyBlob* key, KyBerNode** node);
KyResult KyDerParsePublicKeyInfo(const uint8_t* der, uint32_t len, KyKeyBlob* key);
// On a node; the key type decoded must be the one the algorithm names.
KyResult KyDerParseCertKey(const KyBerNode* spki, KyKeyBlob* key);
