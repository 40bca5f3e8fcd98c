// Base64: three bytes give four characters, six bits each, high bits first.
#include "KyBase64.h"

#include <string.h>

namespace {
const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

uint32_t KyBase64EncodeEx(const uint8_t* data, uint32_t len, const char* alphabet, int pad,
                          char* outText, uint32_t outSize)
{
    if (!data || !outText || !alphabet || len == 0) return 0;
    // strnlen stops at 64, so the alphabet needs no terminating NUL.
    if (strnlen(alphabet, 64) < 64) return 0;
    // The padded size is required even when pad is 0: one byte needs room for 5 characters
    // although only 2 and the NUL are then written.
    uint64_t needed = (uint64_t(len) + 2) / 3 * 4 + 1;
    if (outSize < needed) return 0;
    uint32_t o = 0;
    for (uint32_t i = 0; i < len; i += 3) {
        uint32_t rest = len - i;
        // Missing bytes count as zero bits. For example, 4D 61 gives the group 0x4D6100, whose
        // six-bit values 19, 22 and 4 print as "TWE" in the standard alphabet, followed by "="
        // when pad is set.
        uint32_t group = uint32_t(data[i]) << 16;
        if (rest > 1) group |= uint32_t(data[i + 1]) << 8;
        if (rest > 2) group |= data[i + 2];
        outText[o++] = alphabet[(group >> 18) & 0x3F];
        outText[o++] = alphabet[(group >> 12) & 0x3F];
        if (rest > 1) outText[o++] = alphabet[(group >> 6) & 0x3F];
        else if (pad) outText[o++] = '=';
        if (rest > 2) outText[o++] = alphabet[group & 0x3F];
        else if (pad) outText[o++] = '=';
    }
    outText[o] = '\0';
    return o;
}

uint32_t KyBase64Encode(const uint8_t* data, uint32_t len, char* outText, uint32_t outSize)
{
    return KyBase64EncodeEx(data, len, kStandard, 1, outText, outSize);
}
