// SM3: the compression function with the rounds unrolled, the eight words
// renamed instead of shifted, and the message expanded beside the rounds.
#include "Sm3.h"

#include <array>
#include <string.h>

#include "ByteOrder.h"

namespace tiny {
namespace {

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j rotated left by j mod 32, as the round uses it.
constexpr std::array<uint32_t, 64> MakeT() {
    std::array<uint32_t, 64> t{};
    for (unsigned j = 0; j < 64; ++j) t[j] = Rotl32(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    return t;
}

constexpr std::array<uint32_t, 64> kT = MakeT();

inline uint32_t P0(uint32_t x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }
inline uint32_t Ff0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Majority and choice, in their shortest forms.
inline uint32_t Ff1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t Gg1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// w is a ring of 16 message words holding W[j] .. W[j + 15] at round j.
inline uint32_t ExpandNext(const uint32_t* w, int j) {
    return P1(w[j & 15] ^ w[(j + 7) & 15] ^ Rotl32(w[(j + 13) & 15], 15)) ^ Rotl32(w[(j + 3) & 15], 7) ^
           w[(j + 10) & 15];
}

// One round; the caller passes the words renamed so that no register moves:
// the new A lands in D, the new E in H. W[j + 16] then takes the place of
// W[j] in the ring (the expansion runs beside the rounds, in 32-bit words).
#define SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)                       \
    do {                                                                   \
        const uint32_t a12 = Rotl32(A, 12);                                \
        const uint32_t ss1 = Rotl32(a12 + E + kT[j], 7);                   \
        const uint32_t ss2 = ss1 ^ a12;                                    \
        const uint32_t wj = w[(j) & 15];                                   \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + (wj ^ w[((j) + 4) & 15]); \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + wj;                   \
        B = Rotl32(B, 9);                                                  \
        D = tt1;                                                           \
        F = Rotl32(F, 19);                                                 \
        H = P0(tt2);                                                       \
        if ((j) < 52) w[(j) & 15] = ExpandNext(w, j);                      \
    } while (0)

#define SM3_FOUR_ROUNDS(FF, GG, j)                          \
    SM3_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j));         \
    SM3_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1);     \
    SM3_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2);     \
    SM3_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3)

void Compress(uint32_t v[8], const uint8_t* block) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = Load32Be(block + 4 * j);
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    // Fully unrolled so the round constants and ring slots are constants.
    SM3_FOUR_ROUNDS(Ff0, Ff0, 0);
    SM3_FOUR_ROUNDS(Ff0, Ff0, 4);
    SM3_FOUR_ROUNDS(Ff0, Ff0, 8);
    SM3_FOUR_ROUNDS(Ff0, Ff0, 12);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 16);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 20);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 24);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 28);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 32);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 36);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 40);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 44);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 48);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 52);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 56);
    SM3_FOUR_ROUNDS(Ff1, Gg1, 60);
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

#undef SM3_FOUR_ROUNDS
#undef SM3_ROUND

}  // namespace

void Sm3Init(Sm3Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->v, kIv, sizeof(kIv));
}

void Sm3SetState(Sm3Ctx* ctx, const uint8_t state[32]) {
    for (int i = 0; i < 8; ++i) ctx->v[i] = Load32Be(state + 4 * i);
    ctx->count = 0;
    ctx->waiting = 0;
}

void Sm3Update(Sm3Ctx* ctx, const uint8_t* data, size_t len) {
    ctx->count += len;
    if (ctx->waiting) {
        const size_t room = 64 - ctx->waiting;
        if (len < room) {
            memcpy(ctx->block + ctx->waiting, data, len);
            ctx->waiting += (uint32_t)len;
            return;
        }
        memcpy(ctx->block + ctx->waiting, data, room);
        Compress(ctx->v, ctx->block);
        data += room;
        len -= room;
        ctx->waiting = 0;
    }
    for (; len >= 64; data += 64, len -= 64) Compress(ctx->v, data);
    memcpy(ctx->block, data, len);
    ctx->waiting = (uint32_t)len;
}

void Sm3Final(Sm3Ctx* ctx, uint8_t out[32]) {
    const uint64_t bits = ctx->count * 8;
    uint8_t* block = ctx->block;
    block[ctx->waiting++] = 0x80;
    if (ctx->waiting > 56) {
        memset(block + ctx->waiting, 0, 64 - ctx->waiting);
        Compress(ctx->v, block);
        ctx->waiting = 0;
    }
    memset(block + ctx->waiting, 0, 56 - ctx->waiting);
    Store64Be(block + 56, bits);
    Compress(ctx->v, block);
    for (int i = 0; i < 8; ++i) Store32Be(out + 4 * i, ctx->v[i]);
}

}  // namespace tiny
