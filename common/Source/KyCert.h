// X.509 certificates: parsing into pointers and a public key, validity and
// serial, and building a self-issued v3 certificate around a signature made
// elsewhere (by the key).
#pragma once
#include <stdint.h>
#include "KyKeyBlob.h"
#include "KyResult.h"

typedef struct KyCertInfo {
    uint32_t depth;                 // in: 0 basic fields, 1 also extensions, 2 also the signature
    const uint8_t* issuer;          // whole issuer Name TLV
    uint32_t issuerLen;
    const uint8_t* subject;
    uint32_t subjectLen;
    const uint8_t* serial;          // whole serialNumber INTEGER TLV
    uint32_t serialLen;
    const uint8_t* validity;        // whole Validity TLV
    uint32_t validityLen;
    KyKeyBlob publicKey;
    const uint8_t* extensions;      // whole [3] TLV, or NULL (depth >= 1)
    uint32_t extensionsLen;
    uint32_t signatureKeyType;      // depth >= 2
    uint32_t signatureHashAlgId;
    uint8_t signature[512];         // RSA as it stands, ECDSA and SM2 as r || s
    uint32_t signatureLen;
} KyCertInfo;

// The pointers of info point into der, which must outlive it. With an issuer
// key the signature is checked (0xE0600006 on mismatch).
KyResult KyCertParse(const uint8_t* der, uint32_t len, const KyKeyBlob* issuerKey, uint32_t useZ,
                     KyCertInfo* info);
// KY_OK when der is exactly one X.509 certificate that KyCertParse reads,
// with nothing before or after it; else the parser's refusal.
KyResult KyCertCheck(const uint8_t* der, uint32_t len);
// Each time whose length pointer is given as 14 digits YYYYMMDDhhmmss in local
// time and a NUL (size query per value).
KyResult KyCertGetValidityText(const uint8_t* validityDer, uint32_t len, char* notBefore,
                               uint32_t* notBeforeLen, char* notAfter, uint32_t* notAfterLen);
// The content bytes of an INTEGER TLV as stored.
KyResult KyCertGetSerial(const uint8_t* integerDer, uint32_t len, uint8_t* out, uint32_t* outLen);

// Key-usage kinds of the self-issued certificate.
#define KY_CERT_KU_ENCRYPTION 1u   // keyEncipherment, dataEncipherment, keyAgreement
#define KY_CERT_KU_SIGNATURE  2u   // digitalSignature, nonRepudiation
#define KY_CERT_KU_BOTH       3u

// TBSCertificate of a self-issued certificate with subject and issuer nameDer.
KyResult KyCertGenTbs(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen, uint32_t kind,
                      const char* notAfterText, uint8_t* out, uint32_t* outLen);
// The complete certificate: the same TBS, signatureAlgorithm and signature
// (RSA bytes as given; SM2 and ECC r || s, DER-encoded here).
KyResult KyCertGenSelfSigned(const KyKeyBlob* key, const uint8_t* nameDer, uint32_t nameLen,
                             uint32_t kind, const char* notAfterText, const uint8_t* signature,
                             uint32_t sigLen, uint8_t* out, uint32_t* outLen);
