// DES with combined S-box/P tables: the E expansion is two rotations of the
// right half, each round is eight table look-ups. The initial and final
// permutations use nibble tables; triple DES applies them once per block.
// All tables are computed at compile time from the FIPS 46-3 tables.
#include "Des.h"

#include <array>

#include "ByteOrder.h"

namespace tiny {
namespace {

constexpr uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit positions count from 1 at the most significant bit, as the standard does.
constexpr uint64_t Bit(uint64_t v, int width, int pos) { return (v >> (width - pos)) & 1; }

// out bit i = in bit table[i] (both numbered from 1 at the top).
constexpr uint64_t Permute(uint64_t in, int inWidth, const uint8_t* table, int outWidth) {
    uint64_t out = 0;
    for (int i = 0; i < outWidth; ++i) out = (out << 1) | Bit(in, inWidth, table[i]);
    return out;
}

constexpr std::array<uint8_t, 64> MakeFp() {
    std::array<uint8_t, 64> fp{};
    for (int i = 0; i < 64; ++i) fp[kIp[i] - 1] = (uint8_t)(i + 1);
    return fp;
}

constexpr std::array<uint8_t, 64> kFp = MakeFp();

using NibbleTable = std::array<std::array<uint64_t, 16>, 16>;

// t[k][v]: the permuted image of nibble value v standing at nibble k (k 0 at the top).
constexpr NibbleTable MakeNibbleTable(const uint8_t* table) {
    NibbleTable t{};
    for (int k = 0; k < 16; ++k) {
        for (int v = 0; v < 16; ++v) t[k][v] = Permute((uint64_t)v << (60 - 4 * k), 64, table, 64);
    }
    return t;
}

constexpr NibbleTable kIpTable = MakeNibbleTable(kIp);
constexpr NibbleTable kFpTable = MakeNibbleTable(kFp.data());

// kSp[i][x]: P applied to the output of S-box i+1 for the 6-bit input x.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int i = 0; i < 8; ++i) {
        for (int x = 0; x < 64; ++x) {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 0xF;
            uint64_t s = (uint64_t)kSbox[i][16 * row + col] << (28 - 4 * i);
            sp[i][x] = (uint32_t)Permute(s, 32, kP, 32);
        }
    }
    return sp;
}

constexpr std::array<std::array<uint32_t, 64>, 8> kSp = MakeSp();

uint64_t ApplyNibbles(const NibbleTable& t, uint64_t v) {
    uint64_t out = 0;
    for (int k = 0; k < 16; ++k) out |= t[k][(v >> (60 - 4 * k)) & 0xF];
    return out;
}

// The E expansion groups i = 0..7 are rotl(R, 4i + 5) & 0x3F: the even groups
// sit in rotl(R, 5) at bits 0, 24, 16, 8 and the odd ones in rotl(R, 9) likewise.
inline uint32_t Feistel(uint32_t r, uint32_t kEven, uint32_t kOdd) {
    const uint32_t t = Rotl32(r, 5) ^ kEven;
    const uint32_t v = Rotl32(r, 9) ^ kOdd;
    return kSp[0][t & 0x3F] | kSp[2][(t >> 24) & 0x3F] | kSp[4][(t >> 16) & 0x3F] |
           kSp[6][(t >> 8) & 0x3F] | kSp[1][v & 0x3F] | kSp[3][(v >> 24) & 0x3F] |
           kSp[5][(v >> 16) & 0x3F] | kSp[7][(v >> 8) & 0x3F];
}

// Sixteen rounds; the halves come back swapped, as the final permutation expects.
inline void Rounds(const DesKey* key, uint32_t& l, uint32_t& r) {
    const uint32_t* sk = key->sk;
    for (int i = 0; i < 16; i += 2, sk += 4) {
        l ^= Feistel(r, sk[0], sk[1]);
        r ^= Feistel(l, sk[2], sk[3]);
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

uint32_t Rotl28(uint32_t v, int n) { return ((v << n) | (v >> (28 - n))) & 0x0FFFFFFF; }

// Packs the eight 6-bit chunks of a 48-bit round key where Feistel reads them.
void PackRoundKey(uint64_t k48, uint32_t* even, uint32_t* odd) {
    uint32_t chunk[8];
    for (int i = 0; i < 8; ++i) chunk[i] = (uint32_t)(k48 >> (42 - 6 * i)) & 0x3F;
    *even = chunk[0] | (chunk[2] << 24) | (chunk[4] << 16) | (chunk[6] << 8);
    *odd = chunk[1] | (chunk[3] << 24) | (chunk[5] << 16) | (chunk[7] << 8);
}

}  // namespace

void DesSetKey(DesKey* key, const uint8_t userKey[8], bool decrypt) {
    const uint64_t cd = Permute(Load64Be(userKey), 64, kPc1, 56);
    uint32_t c = (uint32_t)(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = (uint32_t)cd & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        c = Rotl28(c, kShifts[round]);
        d = Rotl28(d, kShifts[round]);
        const uint64_t k48 = Permute(((uint64_t)c << 28) | d, 56, kPc2, 48);
        const int slot = decrypt ? 15 - round : round;
        PackRoundKey(k48, &key->sk[2 * slot], &key->sk[2 * slot + 1]);
    }
}

void DesCryptBlock(const DesKey* key, const uint8_t in[8], uint8_t out[8]) {
    const uint64_t v = ApplyNibbles(kIpTable, Load64Be(in));
    uint32_t l = (uint32_t)(v >> 32);
    uint32_t r = (uint32_t)v;
    Rounds(key, l, r);
    Store64Be(out, ApplyNibbles(kFpTable, ((uint64_t)l << 32) | r));
}

void Des3SetKey(Des3Key* key, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8],
                bool decrypt) {
    if (decrypt) {
        DesSetKey(&key->k[0], k3, true);
        DesSetKey(&key->k[1], k2, false);
        DesSetKey(&key->k[2], k1, true);
    } else {
        DesSetKey(&key->k[0], k1, false);
        DesSetKey(&key->k[1], k2, true);
        DesSetKey(&key->k[2], k3, false);
    }
}

void Des3CryptBlock(const Des3Key* key, const uint8_t in[8], uint8_t out[8]) {
    // The final permutation of one stage and the initial one of the next cancel.
    const uint64_t v = ApplyNibbles(kIpTable, Load64Be(in));
    uint32_t l = (uint32_t)(v >> 32);
    uint32_t r = (uint32_t)v;
    Rounds(&key->k[0], l, r);
    Rounds(&key->k[1], l, r);
    Rounds(&key->k[2], l, r);
    Store64Be(out, ApplyNibbles(kFpTable, ((uint64_t)l << 32) | r));
}

}  // namespace tiny
