// Internal: the Keccak sponge behind SHA-3 (FIPS 202) and the original Keccak
// submission; they differ only in the domain suffix.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace tiny {

constexpr uint8_t kKeccakSuffixSha3 = 0x06;
constexpr uint8_t kKeccakSuffixKeccak = 0x01;

struct KeccakCtx {
    uint64_t lanes[25];     // lane (x, y) at x + 5y
    uint32_t rate;          // bytes, 200 - 2 * digest size
    uint32_t digestSize;
    uint32_t waiting;       // bytes held in block
    uint8_t block[168];
    uint8_t suffix;
};

// False when digestSize is 0, exceeds 100 (no rate left) or leaves a rate
// larger than the block buffer.
bool KeccakInit(KeccakCtx* ctx, uint32_t digestSize, uint8_t suffix);
void KeccakUpdate(KeccakCtx* ctx, const uint8_t* data, size_t len);
void KeccakFinal(KeccakCtx* ctx, uint8_t* out);
// Loads the 200-byte state (lanes little-endian in index order) and empties the buffer.
void KeccakSetState(KeccakCtx* ctx, const uint8_t state[200]);

void KeccakF1600(uint64_t lanes[25]);

}  // namespace tiny
