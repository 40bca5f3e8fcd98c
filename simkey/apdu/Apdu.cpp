/*
 * Turns raw command bytes into a CommandApdu and appends status words to replies. The total
 * length, checked against the length bytes, decides which fields are present, so a mismatch gives
 * nullopt and not a partly filled command.
 */
#include "Apdu.h"

namespace simkey {

std::optional<CommandApdu> parseApdu(const Bytes& raw) {
    if (raw.size() < 4) return std::nullopt;
    CommandApdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    const size_t n = raw.size();
    if (n == 4) return a;  // case 1
    if (n == 5) {          // case 2 short
        a.hasLe = true;
        a.ne = raw[4] ? raw[4] : 256;
        return a;
    }
    if (raw[4] != 0) {  // short Lc
        size_t lc = raw[4];
        // One byte beyond the data is Le: with Lc 2, a total of 7 is data alone and 8 carries Le
        // as well.
        if (n == 5 + lc || n == 6 + lc) {
            a.data.assign(raw.begin() + 5, raw.begin() + 5 + long(lc));
            if (n == 6 + lc) {
                a.hasLe = true;
                a.ne = raw[n - 1] ? raw[n - 1] : 256;
            }
            return a;
        }
        return std::nullopt;
    }
    // Extended: 00 followed by two length bytes.
    if (n < 7) return std::nullopt;
    a.extended = true;
    // These two bytes are Le when nothing follows them and Lc otherwise; 01 00 gives 256.
    size_t first = size_t(raw[5]) << 8 | raw[6];
    if (n == 7) {  // case 2 extended
        a.hasLe = true;
        a.ne = first ? uint32_t(first) : 65536;
        return a;
    }
    if (first == 0) return std::nullopt;
    if (n == 7 + first || n == 9 + first) {
        a.data.assign(raw.begin() + 7, raw.begin() + 7 + long(first));
        if (n == 9 + first) {
            size_t le = size_t(raw[n - 2]) << 8 | raw[n - 1];
            a.hasLe = true;
            a.ne = le ? uint32_t(le) : 65536;
        }
        return a;
    }
    return std::nullopt;
}

Bytes withSw(Bytes data, uint16_t sw) {
    data.push_back(uint8_t(sw >> 8));
    data.push_back(uint8_t(sw));
    return data;
}

}  // namespace simkey
