// AES with 32-bit T-tables: each round is 16 table look-ups and XORs. The
// tables are computed at compile time from the field arithmetic of FIPS 197.
#include "Aes.h"

#include <array>

#include "ByteOrder.h"

namespace tiny {
namespace {

// Computes the AES tables at compile time, expands user keys into round keys and runs single
// 16-byte blocks through the cipher. The field helpers feed the S-box, the S-box feeds its inverse
// and the round tables, and the block functions then only look up and XOR. A key must be set
// before a block is processed, by the function that matches the direction, because the decryption
// schedule is reversed and transformed. The block functions take the round count from the key and
// keep no other state between calls.
constexpr uint8_t Xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication: a is doubled for each bit of b and added by XOR where that bit is
// set. GfMul(0x80, 3) gives 0x80 ^ 0x1B = 0x9B.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t GfInverse(uint8_t x) {
    // Zero has no inverse; AES maps it to itself, so S(0) becomes the bare constant 0x63.
    if (x == 0) return 0;
    // x^254 = x^-1 in GF(2^8).
    uint8_t r = 1;
    for (int i = 0; i < 254; ++i) r = GfMul(r, x);
    return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

// Field inverse followed by the affine step. For i = 1 the inverse is 1, the rotations XOR to
// 0x1F, and 0x1F ^ 0x63 = 0x7C.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) {
        uint8_t b = GfInverse((uint8_t)i);
        s[i] = (uint8_t)(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();

constexpr std::array<uint8_t, 256> MakeInvSbox() {
    std::array<uint8_t, 256> s{};
    // The S-box is a permutation, so this fills each of the 256 slots exactly once.
    for (int i = 0; i < 256; ++i) s[kSbox[i]] = (uint8_t)i;
    return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox();

constexpr uint32_t Word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | d;
}

// Te[n][x]: MixColumns column of S(x) in row n; Td the same for the inverse cipher.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTe() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kSbox[i];
        // For i = 0, s is 0x63 and w is 0xC66363A5; row 1 holds the same word turned right by one
        // byte, 0xA5C66363.
        uint32_t w = Word(GfMul(s, 2), s, s, GfMul(s, 3));
        for (int n = 0; n < 4; ++n) t[n][i] = Rotr32(w, 8 * n);
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> MakeTd() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kInvSbox[i];
        // Coefficients 14, 9, 13, 11 are the first column of the InvMixColumns matrix, top row in
        // the high byte.
        uint32_t w = Word(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11));
        for (int n = 0; n < 4; ++n) t[n][i] = Rotr32(w, 8 * n);
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kTe = MakeTe();
constexpr std::array<std::array<uint32_t, 256>, 4> kTd = MakeTd();

constexpr uint8_t B0(uint32_t w) { return (uint8_t)(w >> 24); }
constexpr uint8_t B1(uint32_t w) { return (uint8_t)(w >> 16); }
constexpr uint8_t B2(uint32_t w) { return (uint8_t)(w >> 8); }
constexpr uint8_t B3(uint32_t w) { return (uint8_t)w; }

uint32_t SubWord(uint32_t w) {
    return Word(kSbox[B0(w)], kSbox[B1(w)], kSbox[B2(w)], kSbox[B3(w)]);
}

// InvMixColumns of one round-key word, for the equivalent inverse cipher.
uint32_t InvMixWord(uint32_t w) {
    // The kSbox look-up cancels the inverse S-box built into kTd, leaving just the column
    // multiplication.
    return kTd[0][kSbox[B0(w)]] ^ kTd[1][kSbox[B1(w)]] ^ kTd[2][kSbox[B2(w)]] ^ kTd[3][kSbox[B3(w)]];
}

}  // namespace

// Returns false before writing to key if the length is unsupported. Words beyond the schedule of a
// shorter key are left untouched.
bool AesSetEncryptKey(AesKey* key, const uint8_t* userKey, uint32_t keyLen) {
    if (keyLen != 16 && keyLen != 24 && keyLen != 32) return false;
    const int nk = (int)keyLen / 4;
    key->rounds = nk + 6;
    // One four-word round key per round plus one for the initial XOR: 44, 52 or 60 words, the last
    // filling rk completely.
    const int total = 4 * (key->rounds + 1);
    uint32_t* rk = key->rk;
    for (int i = 0; i < nk; ++i) rk[i] = Load32Be(userKey + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t t = rk[i - 1];
        if (i % nk == 0) {
            t = SubWord(Rotl32(t, 8)) ^ ((uint32_t)rcon << 24);
            rcon = Xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Reached only with 32-byte keys (nk = 8), which need an extra substitution halfway
            // through each group of eight words.
            t = SubWord(t);
        }
        rk[i] = rk[i - nk] ^ t;
    }
    return true;
}

bool AesSetDecryptKey(AesKey* key, const uint8_t* userKey, uint32_t keyLen) {
    // A separate schedule is needed because the copy below reads it from the end while writing key
    // from the start.
    AesKey enc;
    if (!AesSetEncryptKey(&enc, userKey, keyLen)) return false;
    key->rounds = enc.rounds;
    // Round keys in reverse order; the inner ones pass through InvMixColumns.
    for (int r = 0; r <= enc.rounds; ++r) {
        const uint32_t* src = enc.rk + 4 * (enc.rounds - r);
        uint32_t* dst = key->rk + 4 * r;
        for (int c = 0; c < 4; ++c) {
            // The first and last round keys stay plain, since they are not combined with an
            // InvMixColumns step in AesDecryptBlock.
            dst[c] = (r == 0 || r == enc.rounds) ? src[c] : InvMixWord(src[c]);
        }
    }
    return true;
}

// All input is loaded before the first store, so in and out may be the same buffer.
void AesEncryptBlock(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = key->rk;
    const auto& T0 = kTe[0];
    const auto& T1 = kTe[1];
    const auto& T2 = kTe[2];
    const auto& T3 = kTe[3];
    uint32_t s0 = Load32Be(in) ^ rk[0];
    uint32_t s1 = Load32Be(in + 4) ^ rk[1];
    uint32_t s2 = Load32Be(in + 8) ^ rk[2];
    uint32_t s3 = Load32Be(in + 12) ^ rk[3];
    for (int r = 1; r < key->rounds; ++r) {
        rk += 4;
        // Taking the bytes from s0, s1, s2, s3 in turn performs ShiftRows. The results go to
        // temporaries because every new column needs the old state.
        uint32_t t0 = T0[B0(s0)] ^ T1[B1(s1)] ^ T2[B2(s2)] ^ T3[B3(s3)] ^ rk[0];
        uint32_t t1 = T0[B0(s1)] ^ T1[B1(s2)] ^ T2[B2(s3)] ^ T3[B3(s0)] ^ rk[1];
        uint32_t t2 = T0[B0(s2)] ^ T1[B1(s3)] ^ T2[B2(s0)] ^ T3[B3(s1)] ^ rk[2];
        uint32_t t3 = T0[B0(s3)] ^ T1[B1(s0)] ^ T2[B2(s1)] ^ T3[B3(s2)] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const auto& S = kSbox;
    // The last round has no MixColumns, so it uses the plain S-box instead of the T-tables.
    Store32Be(out,      Word(S[B0(s0)], S[B1(s1)], S[B2(s2)], S[B3(s3)]) ^ rk[0]);
    Store32Be(out + 4,  Word(S[B0(s1)], S[B1(s2)], S[B2(s3)], S[B3(s0)]) ^ rk[1]);
    Store32Be(out + 8,  Word(S[B0(s2)], S[B1(s3)], S[B2(s0)], S[B3(s1)]) ^ rk[2]);
    Store32Be(out + 12, Word(S[B0(s3)], S[B1(s0)], S[B2(s1)], S[B3(s2)]) ^ rk[3]);
}

// Expects a key from AesSetDecryptKey, whose reordered round keys let this loop have the same
// shape as encryption.
void AesDecryptBlock(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = key->rk;
    const auto& T0 = kTd[0];
    const auto& T1 = kTd[1];
    const auto& T2 = kTd[2];
    const auto& T3 = kTd[3];
    uint32_t s0 = Load32Be(in) ^ rk[0];
    uint32_t s1 = Load32Be(in + 4) ^ rk[1];
    uint32_t s2 = Load32Be(in + 8) ^ rk[2];
    uint32_t s3 = Load32Be(in + 12) ^ rk[3];
    for (int r = 1; r < key->rounds; ++r) {
        rk += 4;
        // Rows 1 and 3 take their source columns in the opposite direction to encryption (s3 and
        // s1 here), which undoes ShiftRows.
        uint32_t t0 = T0[B0(s0)] ^ T1[B1(s3)] ^ T2[B2(s2)] ^ T3[B3(s1)] ^ rk[0];
        uint32_t t1 = T0[B0(s1)] ^ T1[B1(s0)] ^ T2[B2(s3)] ^ T3[B3(s2)] ^ rk[1];
        uint32_t t2 = T0[B0(s2)] ^ T1[B1(s1)] ^ T2[B2(s0)] ^ T3[B3(s3)] ^ rk[2];
        uint32_t t3 = T0[B0(s3)] ^ T1[B1(s2)] ^ T2[B2(s1)] ^ T3[B3(s0)] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const auto& S = kInvSbox;
    Store32Be(out,      Word(S[B0(s0)], S[B1(s3)], S[B2(s2)], S[B3(s1)]) ^ rk[0]);
    Store32Be(out + 4,  Word(S[B0(s1)], S[B1(s0)], S[B2(s3)], S[B3(s2)]) ^ rk[1]);
    Store32Be(out + 8,  Word(S[B0(s2)], S[B1(s1)], S[B2(s0)], S[B3(s3)]) ^ rk[2]);
    Store32Be(out + 12, Word(S[B0(s3)], S[B1(s2)], S[B2(s1)], S[B3(s0)]) ^ rk[3]);
}

}  // namespace tiny
