/*
 * Scans hardware-id text for the FIDO usage page and a vendor id. The list walk hands its strings
 * to the two single-string scanners and combines what they find, so page and id may come from
 * different strings. The usage page matches in either letter case, while "VID_" must be in
 * capitals and only its digits may vary.
 */
#include "HardwareIds.h"

#include <ctype.h>
#include <string.h>

namespace fidoprobe {

namespace {

const char kUsagePageText[] = "UP:F1D0";
const char kVendorText[] = "VID_";
constexpr size_t kVendorDigits = 4;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool startsWithIgnoringCase(const char* text, const char* prefix)
{
    // A text shorter than the prefix fails at its own NUL, so nothing past its end is read.
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (toupper(static_cast<unsigned char>(*text)) != toupper(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}

} // namespace

bool hardwareIdHasFidoUsagePage(const char* text)
{
    if (text == nullptr) return false;
    for (; *text != '\0'; ++text) {
        if (startsWithIgnoringCase(text, kUsagePageText)) return true;
    }
    return false;
}

bool parseVendorIdFromHardwareId(const char* text, uint16_t* vendorId)
{
    if (text == nullptr || vendorId == nullptr) return false;
    // The search resumes one character on: in "VID_VID_7A6B" the first hit fails at its 'V' and
    // the second gives 0x7A6B.
    for (const char* at = strstr(text, kVendorText); at != nullptr; at = strstr(at + 1, kVendorText)) {
        const char* digits = at + strlen(kVendorText);
        uint16_t value = 0;
        size_t count = 0;
        for (; count < kVendorDigits; ++count) {
            // The NUL is no hexadecimal digit either, so a short text ends the loop here.
            int digit = hexValue(digits[count]);
            if (digit < 0) break;
            value = static_cast<uint16_t>(value << 4 | digit);
        }
        // Exactly four: a fifth hexadecimal digit makes it some other number.
        if (count == kVendorDigits && hexValue(digits[count]) < 0) {
            *vendorId = value;
            return true;
        }
    }
    return false;
}

bool matchFidoByHardwareId(const char* list, size_t len, uint16_t* vendorId)
{
    if (list == nullptr || vendorId == nullptr) return false;
    bool fido = false;
    size_t at = 0;
    while (at < len && list[at] != '\0') {
        const char* text = list + at;
        size_t textLen = strnlen(text, len - at);
        if (textLen == len - at) break; // a string without its NUL ends the walk
        if (!fido) fido = hardwareIdHasFidoUsagePage(text);
        if (*vendorId == 0) parseVendorIdFromHardwareId(text, vendorId);
        at += textLen + 1;
    }
    return fido;
}

} // namespace fidoprobe
