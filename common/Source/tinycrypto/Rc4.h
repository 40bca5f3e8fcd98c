// Internal: the RC4 stream cipher.
#pragma once
#include <stdint.h>

namespace tiny {

struct Rc4State {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// keyLen 1..256.
void Rc4SetKey(Rc4State* state, const uint8_t* key, uint32_t keyLen);
// XORs the next len key-stream bytes into buf.
void Rc4Crypt(Rc4State* state, uint8_t* buf, uint32_t len);

}  // namespace tiny
