// The Keccak-f[1600] permutation with the lanes held in locals, and the sponge.
#include "Keccak.h"

#include <stddef.h>
#include <string.h>

#include "ByteOrder.h"

namespace tiny {
namespace {

// Hashes a byte stream with a sponge: input is XORed into the front of a 200-byte state one block
// at a time, the state is permuted after each block, and the digest is read from that same front
// part. KeccakInit derives the block size from the digest length, KeccakUpdate then takes input in
// pieces of differing sizes, and KeccakFinal pads the last block and writes the digest. All state
// between calls lives in KeccakCtx. KeccakFinal does not reset it, so a new message starts with
// KeccakInit again.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Only the first rate / 8 lanes take input. With a 32-byte digest the rate is 136, so 17 lanes are
// XORed and the other 8 change through the permutation alone.
void Absorb(KeccakCtx* ctx, const uint8_t* block) {
    for (uint32_t i = 0; i < ctx->rate / 8; ++i) ctx->lanes[i] ^= Load64Le(block + 8 * i);
    KeccakF1600(ctx->lanes);
}

}  // namespace

void KeccakF1600(uint64_t lanes[25]) {
    uint64_t a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4];
    uint64_t a5 = lanes[5], a6 = lanes[6], a7 = lanes[7], a8 = lanes[8], a9 = lanes[9];
    uint64_t a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14];
    uint64_t a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19];
    uint64_t a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];
    for (int round = 0; round < 24; ++round) {
        // theta
        const uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
        const uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
        const uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
        const uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
        const uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
        // Each d joins the parity of the column before it with the rotated parity of the column
        // after it, wrapping modulo 5, so d0 takes c4 and c1.
        const uint64_t d0 = c4 ^ Rotl64(c1, 1);
        const uint64_t d1 = c0 ^ Rotl64(c2, 1);
        const uint64_t d2 = c1 ^ Rotl64(c3, 1);
        const uint64_t d3 = c2 ^ Rotl64(c4, 1);
        const uint64_t d4 = c3 ^ Rotl64(c0, 1);
        // rho and pi: b[y + 5 * ((2x + 3y) mod 5)] = rot(a[x + 5y] ^ d[x])
        const uint64_t b0 = a0 ^ d0;
        // Lane a6 is x = 1, y = 1, so it lands at 1 + 5 * ((2 + 3) mod 5) = 1.
        const uint64_t b1 = Rotl64(a6 ^ d1, 44);
        const uint64_t b2 = Rotl64(a12 ^ d2, 43);
        const uint64_t b3 = Rotl64(a18 ^ d3, 21);
        const uint64_t b4 = Rotl64(a24 ^ d4, 14);
        const uint64_t b5 = Rotl64(a3 ^ d3, 28);
        const uint64_t b6 = Rotl64(a9 ^ d4, 20);
        const uint64_t b7 = Rotl64(a10 ^ d0, 3);
        const uint64_t b8 = Rotl64(a16 ^ d1, 45);
        const uint64_t b9 = Rotl64(a22 ^ d2, 61);
        const uint64_t b10 = Rotl64(a1 ^ d1, 1);
        const uint64_t b11 = Rotl64(a7 ^ d2, 6);
        const uint64_t b12 = Rotl64(a13 ^ d3, 25);
        const uint64_t b13 = Rotl64(a19 ^ d4, 8);
        const uint64_t b14 = Rotl64(a20 ^ d0, 18);
        const uint64_t b15 = Rotl64(a4 ^ d4, 27);
        const uint64_t b16 = Rotl64(a5 ^ d0, 36);
        const uint64_t b17 = Rotl64(a11 ^ d1, 10);
        const uint64_t b18 = Rotl64(a17 ^ d2, 15);
        const uint64_t b19 = Rotl64(a23 ^ d3, 56);
        const uint64_t b20 = Rotl64(a2 ^ d2, 62);
        const uint64_t b21 = Rotl64(a8 ^ d3, 55);
        const uint64_t b22 = Rotl64(a14 ^ d4, 39);
        const uint64_t b23 = Rotl64(a15 ^ d0, 41);
        const uint64_t b24 = Rotl64(a21 ^ d1, 2);
        // chi and iota
        a0 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
        // Rows of five wrap at their end, so a3 reads b4 and b0. Since only b values are read, the
        // lanes can be overwritten in order.
        a1 = b1 ^ (~b2 & b3);
        a2 = b2 ^ (~b3 & b4);
        a3 = b3 ^ (~b4 & b0);
        a4 = b4 ^ (~b0 & b1);
        a5 = b5 ^ (~b6 & b7);
        a6 = b6 ^ (~b7 & b8);
        a7 = b7 ^ (~b8 & b9);
        a8 = b8 ^ (~b9 & b5);
        a9 = b9 ^ (~b5 & b6);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }
    lanes[0] = a0; lanes[1] = a1; lanes[2] = a2; lanes[3] = a3; lanes[4] = a4;
    lanes[5] = a5; lanes[6] = a6; lanes[7] = a7; lanes[8] = a8; lanes[9] = a9;
    lanes[10] = a10; lanes[11] = a11; lanes[12] = a12; lanes[13] = a13; lanes[14] = a14;
    lanes[15] = a15; lanes[16] = a16; lanes[17] = a17; lanes[18] = a18; lanes[19] = a19;
    lanes[20] = a20; lanes[21] = a21; lanes[22] = a22; lanes[23] = a23; lanes[24] = a24;
}

bool KeccakInit(KeccakCtx* ctx, uint32_t digestSize, uint8_t suffix) {
    if (digestSize == 0 || digestSize > 100) return false;
    memset(ctx, 0, sizeof(*ctx));
    // A 32-byte digest gives 136 and a 16-byte one 168, which just fits block; a 15-byte one would
    // give 170 and is refused below.
    ctx->rate = 200 - 2 * digestSize;
    if (ctx->rate > sizeof(ctx->block)) return false;
    ctx->digestSize = digestSize;
    ctx->suffix = suffix;
    return true;
}

// Replaces the lanes but keeps rate, digestSize and suffix, so KeccakInit has to run first; run
// afterwards, it would wipe the loaded state.
void KeccakSetState(KeccakCtx* ctx, const uint8_t state[200]) {
    for (int i = 0; i < 25; ++i) ctx->lanes[i] = Load64Le(state + 8 * i);
    ctx->waiting = 0;
}

void KeccakUpdate(KeccakCtx* ctx, const uint8_t* data, size_t len) {
    const uint32_t rate = ctx->rate;
    if (ctx->waiting) {
        const size_t room = rate - ctx->waiting;
        // A piece that exactly fills the room is absorbed at once, so waiting stays below rate
        // between calls and KeccakFinal has a free byte for the suffix. With rate 136, 100 bytes
        // waiting and 50 new ones, 36 complete the block and 14 are buffered.
        if (len < room) {
            memcpy(ctx->block + ctx->waiting, data, len);
            ctx->waiting += (uint32_t)len;
            return;
        }
        memcpy(ctx->block + ctx->waiting, data, room);
        Absorb(ctx, ctx->block);
        data += room;
        len -= room;
        ctx->waiting = 0;
    }
    for (; len >= rate; data += rate, len -= rate) Absorb(ctx, data);
    memcpy(ctx->block, data, len);
    ctx->waiting = (uint32_t)len;
}

void KeccakFinal(KeccakCtx* ctx, uint8_t* out) {
    const uint32_t rate = ctx->rate;
    memset(ctx->block + ctx->waiting, 0, rate - ctx->waiting);
    ctx->block[ctx->waiting] = ctx->suffix;
    // OR rather than assignment, because with waiting at rate - 1 the suffix sits in this same
    // byte: 0x06 becomes 0x86.
    ctx->block[rate - 1] |= 0x80;
    Absorb(ctx, ctx->block);
    uint32_t written = 0;
    while (written < ctx->digestSize) {
        for (uint32_t i = 0; i < rate / 8 && written < ctx->digestSize; ++i) {
            uint8_t lane[8];
            Store64Le(lane, ctx->lanes[i]);
            // The last lane may be cut: a 28-byte digest takes three whole lanes and 4 bytes of
            // the fourth.
            const uint32_t n = ctx->digestSize - written < 8 ? ctx->digestSize - written : 8;
            memcpy(out + written, lane, n);
            written += n;
        }
        // Reached with output still due only when the digest is longer than the rate: 72 bytes at
        // rate 56 come out as 56, a permutation, then 16.
        if (written < ctx->digestSize) KeccakF1600(ctx->lanes);
    }
}

}  // namespace tiny
