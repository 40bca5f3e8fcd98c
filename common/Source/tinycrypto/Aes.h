// Internal: AES block cipher (FIPS 197), 128-, 192- and 256-bit keys.
#pragma once
#include <stdint.h>

namespace tiny {

struct AesKey {
    uint32_t rk[60];   // round keys, 4 words per round
    int rounds;        // 10, 12 or 14
};

// keyLen 16, 24 or 32; false for any other length.
bool AesSetEncryptKey(AesKey* key, const uint8_t* userKey, uint32_t keyLen);
bool AesSetDecryptKey(AesKey* key, const uint8_t* userKey, uint32_t keyLen);
void AesEncryptBlock(const AesKey* key, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(const AesKey* key, const uint8_t in[16], uint8_t out[16]);

}  // namespace tiny
