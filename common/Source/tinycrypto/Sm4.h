// Internal: SM4 block cipher (GB/T 32907).
#pragma once
#include <stdint.h>

namespace tiny {

struct Sm4Key {
    uint32_t rk[32];   // in the order they are applied
};

// Decryption uses the round keys in reverse order.
void Sm4SetKey(Sm4Key* key, const uint8_t userKey[16], bool decrypt);
void Sm4CryptBlock(const Sm4Key* key, const uint8_t in[16], uint8_t out[16]);

}  // namespace tiny
