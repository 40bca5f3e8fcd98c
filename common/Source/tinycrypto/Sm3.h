// Internal: the SM3 hash (GB/T 32905, GM/T 0004-2012).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace tiny {

struct Sm3Ctx {
    uint32_t v[8];      // chaining value
    uint64_t count;     // bytes hashed since the start or resume
    uint8_t block[64];
    uint32_t waiting;   // bytes held in block
};

void Sm3Init(Sm3Ctx* ctx);
// Resumes from a chaining value V0..V7 (32 bytes, big-endian words).
void Sm3SetState(Sm3Ctx* ctx, const uint8_t state[32]);
void Sm3Update(Sm3Ctx* ctx, const uint8_t* data, size_t len);
void Sm3Final(Sm3Ctx* ctx, uint8_t out[32]);

}  // namespace tiny
