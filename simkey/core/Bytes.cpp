/*
 * Converts bytes to upper-case hex text and back, and erases buffers that held secrets.
 */
#include "Bytes.h"

#include <openssl/crypto.h>

namespace simkey {

std::string toHex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> fromHex(const std::string& text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Blanks are skipped even inside a pair,
    // so "4 F" gives 4F; a digit left over at the end fails the whole text.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int v = hexValue(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

void wipe(Bytes& b) {
    // Erasing has to come before clear(), which sets the size to 0. A plain memset could be
    // dropped by the compiler as a dead store.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace simkey
