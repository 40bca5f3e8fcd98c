/*
 * Turns bytes into hexadecimal text and back. The loose reader takes a bad character as 0 and
 * carries on, and ParseHex16 builds on it, while the strict reader stops at the first bad pair.
 */
#include "HexText.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t LooseNibble(char c)
{
    int v = HexValue(c);
    return static_cast<uint8_t>(v < 0 ? 0 : v);
}

} // namespace

void BytesToHexText(const uint8_t* data, uint32_t count, char* out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (!out) return;
    for (uint32_t i = 0; data && i < count; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    out[data ? 2 * count : 0] = '\0';
}

uint32_t HexTextToBytesLoose(const char* text, uint8_t* out, uint32_t outCap)
{
    if (!text || !out) return 0;
    uint32_t n = 0;
    for (const char* p = text; *p && n < outCap; p += 2) {
        uint8_t high = LooseNibble(p[0]);
        // A lone last digit ends the loop here, since stepping two characters would jump over the
        // closing zero: "A" gives A0.
        if (!p[1]) {
            out[n++] = static_cast<uint8_t>(high << 4);
            break;
        }
        out[n++] = static_cast<uint8_t>((high << 4) | LooseNibble(p[1]));
    }
    return n;
}

uint16_t ParseHex16(const char* text)
{
    char four[5] = {};
    // Shorter text fills from the left: "5A3" becomes 5A 30 and gives 0x5A30, not 0x05A3.
    for (int i = 0; text && i < 4 && text[i]; ++i) four[i] = text[i];
    uint8_t bytes[2] = {};
    HexTextToBytesLoose(four, bytes, 2);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

int HexTextToBytes(uint8_t* out, const char* text, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        int high = HexValue(text[2 * i]);
        // The second character is read only after a valid first, so reading never passes the
        // closing zero.
        int low = high < 0 ? -1 : HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return 0;
}
