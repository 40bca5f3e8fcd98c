// Byte strings and hex text used across the simulated key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simkey {

using Bytes = std::vector<uint8_t>;

std::string toHex(const uint8_t* data, size_t len);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Strict: an even number of hex digits, nothing else (blanks are skipped).
std::optional<Bytes> fromHex(const std::string& text);

inline void appendU16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void appendU32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
inline uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Overwrites secret material before it is released.
void wipe(Bytes& b);

}  // namespace simkey
