#include "Tlv.h"

namespace simkey {

std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data) {
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < 2) return std::nullopt;
        Tlv t;
        t.tag = data[i++];
        size_t len = data[i++];
        if (len > 0x82) return std::nullopt;
        if (len >= 0x81) {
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

void appendTlv(Bytes& out, uint8_t tag, const Bytes& value) {
    out.push_back(tag);
    const size_t n = value.size();
    if (n >= 0x100) {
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

}  // namespace simkey
