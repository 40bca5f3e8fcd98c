// Internal: byte-order loads and stores and rotations for the cipher and hash cores.
#pragma once
#include <stdint.h>

namespace tiny {

// Converts between integers and byte sequences of fixed order, and rotates words. Working byte by
// byte makes the result independent of host byte order and pointer alignment; the 64-bit forms are
// built from two 32-bit halves.
inline uint32_t Load32Be(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void Store32Be(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}
// Bytes 01 02 03 04 load as 0x04030201 here and as 0x01020304 in Load32Be.
inline uint32_t Load32Le(const uint8_t* p) {
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}
inline void Store32Le(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
inline uint64_t Load64Le(const uint8_t* p) {
    // The half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t)Load32Le(p) | ((uint64_t)Load32Le(p + 4) << 32);
}
inline void Store64Le(uint8_t* p, uint64_t v) {
    Store32Le(p, (uint32_t)v);
    Store32Le(p + 4, (uint32_t)(v >> 32));
}
inline uint64_t Load64Be(const uint8_t* p) {
    return ((uint64_t)Load32Be(p) << 32) | Load32Be(p + 4);
}
inline void Store64Be(uint8_t* p, uint64_t v) {
    Store32Be(p, (uint32_t)(v >> 32));
    Store32Be(p + 4, (uint32_t)v);
}

// Rotations written so that a count of 0 is defined; compilers emit one instruction.
constexpr uint32_t Rotl32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
// Counts wrap modulo 32, so 32 acts like 0.
constexpr uint32_t Rotr32(uint32_t x, unsigned n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }
constexpr uint64_t Rotl64(uint64_t x, unsigned n) { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }

}  // namespace tiny
