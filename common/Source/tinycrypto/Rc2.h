// Internal: RC2 block cipher (RFC 2268).
#pragma once
#include <stdint.h>

namespace tiny {

struct Rc2Key {
    uint16_t k[64];
};

// keyLen 1..128 bytes (longer keys are cut to 128); effectiveBits 1..1024.
void Rc2SetKey(Rc2Key* key, const uint8_t* userKey, uint32_t keyLen, uint32_t effectiveBits);
void Rc2EncryptBlock(const Rc2Key* key, const uint8_t in[8], uint8_t out[8]);
void Rc2DecryptBlock(const Rc2Key* key, const uint8_t in[8], uint8_t out[8]);

}  // namespace tiny
