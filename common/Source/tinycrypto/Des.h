// Internal: DES (FIPS 46-3) and triple DES in EDE form.
#pragma once
#include <stdint.h>

namespace tiny {

// Round keys in the order they are applied (reversed for decryption), two
// packed words per round.
struct DesKey {
    uint32_t sk[32];
};

// Three schedules in the order they are applied to a block.
struct Des3Key {
    DesKey k[3];
};

void DesSetKey(DesKey* key, const uint8_t userKey[8], bool decrypt);
void DesCryptBlock(const DesKey* key, const uint8_t in[8], uint8_t out[8]);

// Encryption is E(K1) D(K2) E(K3); decryption D(K3) E(K2) D(K1).
void Des3SetKey(Des3Key* key, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8],
                bool decrypt);
void Des3CryptBlock(const Des3Key* key, const uint8_t in[8], uint8_t out[8]);

}  // namespace tiny
