/*
 * Reads and writes tag-length-value data. parseTlvs splits a buffer into a flat list without
 * descending into nested values, findTlv searches such a list, and appendTlv writes one element
 * with the shortest length form, taking its tag from tagBytes.
 */
#include "Tlv.h"

namespace simkey {

namespace {
constexpr size_t kMaxTagBytes = 3;
constexpr size_t kMaxLengthBytes = 3;
}  // namespace

std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data) {
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < data.size()) {
        Tlv t;
        // A low five bits of 1F say that more tag bytes follow, each with bit 8
        // set except the last.
        uint8_t b = data[i++];
        t.tag = b;
        size_t tagLength = 1;
        if ((b & 0x1F) == 0x1F) {
            do {
                // The limit counts the first byte too. For 7F 49 the loop runs once, 49 has bit 8
                // clear, and the tag becomes 0x7F49.
                if (i >= data.size() || ++tagLength > kMaxTagBytes) return std::nullopt;
                b = data[i++];
                t.tag = t.tag << 8 | b;
            } while (b & 0x80);
        }
        if (i >= data.size()) return std::nullopt;
        size_t len = data[i++];
        // 0x80 alone is the indefinite form, and 0x84 upwards announces more length bytes than are
        // taken. 82 01 00 is read below as length 256.
        if (len == 0x80 || len > 0x80 + kMaxLengthBytes) return std::nullopt;
        if (len > 0x80) {
            size_t n = len - 0x80;
            if (data.size() - i < n) return std::nullopt;
            len = 0;
            for (size_t k = 0; k < n; ++k) len = len << 8 | data[i++];
        }
        if (data.size() - i < len) return std::nullopt;
        t.value.assign(data.begin() + long(i), data.begin() + long(i + len));
        i += len;
        out.push_back(std::move(t));
    }
    return out;
}

Bytes tagBytes(uint32_t tag) {
    Bytes out;
    // Leading zero bytes are left out: 0x5FC102 gives 5F C1 02, while 0x7C gives just 7C.
    for (int shift = 16; shift > 0; shift -= 8)
        if (tag >> shift) out.push_back(uint8_t(tag >> shift));
    out.push_back(uint8_t(tag));
    return out;
}

void appendTlv(Bytes& out, uint32_t tag, const Bytes& value) {
    append(out, tagBytes(tag));
    const size_t n = value.size();
    if (n >= 0x10000) {
        out.push_back(0x83);
        out.push_back(uint8_t(n >> 16));
        appendU16(out, uint16_t(n));
    } else if (n >= 0x100) {
        out.push_back(0x82);
        appendU16(out, uint16_t(n));
    } else if (n >= 0x80) {
        out.push_back(0x81);
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(n));
    }
    append(out, value);
}

// With several matches the last one wins. The result points into tlvs, so it must not outlive that
// list, and *repeated is never cleared here, so the caller has to start it at false.
const Bytes* findTlv(const std::vector<Tlv>& tlvs, uint32_t tag, bool* repeated) {
    const Bytes* found = nullptr;
    for (const Tlv& t : tlvs) {
        if (t.tag != tag) continue;
        if (found && repeated) *repeated = true;
        found = &t.value;
    }
    return found;
}

}  // namespace simkey
