// PKCS#10: the CertificationRequestInfo to be signed by the key, and the
// signed request around the signature the key made.
#pragma once
#include <stdint.h>
#include "KyKeyBlob.h"
#include "KyResult.h"

#define KY_P10_CHALLENGE_DEFAULT "730592"
#define KY_P10_CHALLENGE_MAX     255u

// CertificationRequestInfo for key and the subject text; with a second key the
// attributes carry the challengePassword setting and the second key's data.
KyResult KyP10GenRequestInfo(const KyKeyBlob* key, const KyKeyBlob* secondKey, const char* subjectText,
                             uint8_t* out, uint32_t* outLen);
// The signed request. signature holds the key's modulus length (RSA) or
// 2 x coordinate length (SM2, ECC: r || s) bytes.
KyResult KyP10GenRequest(const uint8_t* requestInfo, uint32_t len, const uint8_t* signature,
                         uint32_t hashAlgId, uint8_t* out, uint32_t* outLen);

// The challengePassword of second-key requests: 1 to 255 PrintableString
// characters; NULL restores the default.
KyResult KyP10SetChallengePassword(const char* text);
// The setting in force, with the size-query rule (NUL included).
KyResult KyP10GetChallengePassword(char* out, uint32_t* outLen);
