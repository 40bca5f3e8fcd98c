// BER-TLV with one-byte tags, as the PIV commands carry their data.
#pragma once

#include <optional>
#include <vector>

#include "../core/Bytes.h"

namespace simkey {

struct Tlv {
    uint8_t tag = 0;
    Bytes value;
};

// The TLVs that fill data exactly; nullopt when an encoding is broken.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data);

// Appends tag, the definite length (short or 81/82 form) and value.
void appendTlv(Bytes& out, uint8_t tag, const Bytes& value);

}  // namespace simkey
