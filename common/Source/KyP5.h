// PKCS#5 v2 (RFC 8018): PBKDF2 with HMAC, and the key and IV of a PBES2
// AlgorithmIdentifier.
#pragma once
#include <stdint.h>
#include "KyResult.h"

struct KyBerNode;

#define KY_OID_PBES2  "1.2.840.113549.1.5.13"
#define KY_OID_PBKDF2 "1.2.840.113549.1.5.12"
#define KY_PBE_IV_MAX 256u

// The most iterations a password-based derivation runs (PBKDF2 and the
// PKCS#12 KDF alike): the count comes from the file, and each iteration is a
// hash. A count above it is refused with 0xE0600004 before anything is
// derived. A setting; its default lies well above what PFX and PBES2 files
// use in practice.
#define KY_PBE_MAX_ITERATIONS_DEFAULT 1000000u
// 0 restores the default.
void KyPbeSetMaxIterations(uint32_t maxIterations);
uint32_t KyPbeMaxIterations(void);
// KY_OK, or 0xE0600004 (logged) when iterations is above the limit.
KyResult KyPbeCheckIterations(uint32_t iterations);

// T_1 || T_2 || ... cut to dkLen bytes; the password is its bytes without the
// NUL (NULL: the empty key).
KyResult KyPbkdf2(uint32_t dkLen, const char* password, const uint8_t* salt, uint32_t saltLen,
                  uint32_t iterations, uint32_t hashAlgId, uint8_t* out);
// Cipher, mode, key (as long as the cipher needs) and IV of a PBES2
// identifier; key and IV follow the size-query rule.
KyResult KyPbes2DeriveKey(const KyBerNode* algId, const char* password, uint32_t* symmAlgId,
                          uint32_t* mode, uint8_t* key, uint32_t* keyLen, uint8_t* iv, uint32_t* ivLen);
