// ISO 7816-4 command APDUs (short and extended) and status words.
#pragma once

#include <cstdint>
#include <optional>

#include "../core/Bytes.h"

namespace simkey {

namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kBytesRemaining = 0x6100;  // low byte: how many
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kLastCommandExpected = 0x6883;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kIncorrectP1P2 = 0x6A86;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace sw

struct CommandApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint32_t ne = 0;  // expected length; 256 or 65536 for Le 00 / 0000
    bool extended = false;
};

// Parses the four cases in short and extended form; nullopt when the lengths
// do not add up (the card answers 6700).
std::optional<CommandApdu> parseApdu(const Bytes& raw);

Bytes withSw(Bytes data, uint16_t sw);
inline Bytes swOnly(uint16_t sw) { return withSw({}, sw); }

}  // namespace simkey
