// BER-TLV as the PIV commands carry their data: one-, two- or three-byte
// tags (7C, 7F49, 5FC102) and definite lengths of up to three length bytes.
#pragma once

#include <optional>
#include <vector>

#include "../core/Bytes.h"

namespace simkey {

struct Tlv {
    uint32_t tag = 0;  // the tag bytes as a big-endian number
    Bytes value;
};

// The TLVs that fill data exactly; nullopt when an encoding is broken.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data);

// Appends tag, the definite length (short or 81/82/83 form) and value.
void appendTlv(Bytes& out, uint32_t tag, const Bytes& value);

// The tag's bytes, fewest first byte onwards (7F49 -> 7F 49).
Bytes tagBytes(uint32_t tag);

// The value of the one TLV with this tag; nullptr when absent. *repeated is
// set when the tag occurs more than once.
const Bytes* findTlv(const std::vector<Tlv>& tlvs, uint32_t tag, bool* repeated = nullptr);

}  // namespace simkey
