// SM2 (GM/T 0003) on the SM2 curve: the user-identity value Z, the key
// derivation function, public-key encryption and signature verification.
// Coordinates, scalars and digests are 32 bytes, big-endian.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// Ciphertext layouts of KySm2Encrypt.
#define KY_SM2_ORDER_C1C2C3  1u
#define KY_SM2_ORDER_C1C3C2  2u

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default user
// identity of GM/T 0009-2012.
KyResult KySm2ComputeZ(const uint8_t* pubX, const uint8_t* pubY, uint8_t z[32]);
// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... cut to klen bytes; the last
// counter used goes to lastCounter when given. Both lengths at most 2^30.
KyResult KySm2Kdf(const uint8_t* z, uint32_t zLen, uint8_t* out, uint32_t klen, uint32_t* lastCounter);
// Output inLen + 96 bytes; out NULL asks the size, a short *outLen gives 0xE0600005.
KyResult KySm2Encrypt(const uint8_t* pubX, const uint8_t* pubY, const uint8_t* in, uint32_t inLen,
                      uint8_t* out, uint32_t* outLen, uint32_t order);
KyResult KySm2Verify(const uint8_t* pubX, const uint8_t* pubY, const uint8_t* digest, const uint8_t* r,
                     const uint8_t* s);
