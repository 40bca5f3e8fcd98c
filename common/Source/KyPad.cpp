// Block padding: zero fill on the left, PKCS#1 block types 1, 2 (and 9),
// PKCS#5/PKCS#7, and ISO/IEC 7816-4.
#include "KyCommon.h"

#include <string.h>

namespace {

// Adds or removes block padding of six types. KyPadData and KyUnpadData check what the schemes
// share, a known type, a non-zero block length and a present input, then pass control to one
// helper per scheme; the helpers rely on this when they divide by blockLen or read the last byte.
// When padding, a null out only computes the length, and a given out must have room for the whole
// padded result, since no capacity is checked.
bool KnownType(KyPadType t)
{
    return t == KY_PAD_ZERO_LEFT || t == KY_PAD_PKCS1_BT1 || t == KY_PAD_PKCS1_BT2 ||
           t == KY_PAD_PKCS5 || t == KY_PAD_BT9 || t == KY_PAD_ISO7816;
}

bool IsPkcs1Type(KyPadType t)
{
    return t == KY_PAD_PKCS1_BT1 || t == KY_PAD_PKCS1_BT2 || t == KY_PAD_BT9;
}

void SetLen(uint32_t* outLen, uint32_t n)
{
    if (outLen) *outLen = n;
}

// Data is moved before anything is written in front of it, so in == out works.
void PlaceData(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t at)
{
    // An empty input may come with a null pointer, which memmove must not be given even for zero
    // bytes.
    if (inLen) memmove(out + at, in, inLen);
}

KyResult PadZeroLeft(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    if (inLen > blockLen) return KYR_BAD_PARAM;
    if (out) {
        // Three bytes in a block of 8 move to offset 5, then offsets 0 to 4 are zeroed. Zeroing
        // first would destroy the input when in == out.
        PlaceData(in, inLen, out, blockLen - inLen);
        memset(out, 0, blockLen - inLen);
    }
    SetLen(outLen, blockLen);
    return KY_OK;
}

// PKCS#1 block types 1 and 2 carry at least eight padding bytes; shorter
// padding weakens signatures and encryption. Block type 9 has no such rule.
uint32_t MinPadding(KyPadType type)
{
    return (type == KY_PAD_PKCS1_BT1 || type == KY_PAD_PKCS1_BT2) ? 8u : 0u;
}

// 00 || type || padding string || 00 || data, blockLen bytes in all.
KyResult PadPkcs1(const uint8_t* in, uint32_t inLen, KyPadType type, uint32_t blockLen,
                  uint8_t* out, uint32_t* outLen)
{
    // blockLen is tested before the subtraction, which would wrap for blocks under 3 bytes. At
    // least one data byte is required.
    if (inLen < 1 || blockLen < 4 || inLen > blockLen - 3) return KYR_BAD_PARAM;
    // For types 1 and 2 this caps the data at blockLen - 11, for example 117 bytes in a 128-byte
    // block.
    if (blockLen - 3 - inLen < MinPadding(type)) return KYR_BAD_PARAM;
    uint32_t psLen = blockLen - inLen - 3;
    if (out) {
        PlaceData(in, inLen, out, blockLen - inLen);
        out[0] = 0x00;
        out[1] = static_cast<uint8_t>(type);
        // Type 2 padding must hold no zero byte, because unpadding takes the first zero as the end
        // of the padding.
        if (type == KY_PAD_PKCS1_BT2) {
            KyResult r = KyGenRandomNonZeroChecked(out + 2, psLen);
            if (r != KY_OK) {
                // The data has already been placed in out, so the whole block is wiped. A caller
                // padding in place loses its input here.
                KySecureZero(out, blockLen);
                return r;
            }
        } else {
            memset(out + 2, 0xFF, psLen);
        }
        out[2 + psLen] = 0x00;
    }
    SetLen(outLen, blockLen);
    return KY_OK;
}

KyResult PadPkcs5(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    if (blockLen > 256) return KYR_BAD_PARAM;
    // Always between 1 and blockLen: with 16-byte blocks, 13 bytes get 3 more, and 16 bytes get a
    // full extra block, so there is always a count to read back.
    uint32_t n = blockLen - inLen % blockLen;
    if (uint64_t(inLen) + n > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    if (out) {
        if (out != in) PlaceData(in, inLen, out, 0);
        memset(out + inLen, static_cast<uint8_t>(n), n);
    }
    SetLen(outLen, inLen + n);
    return KY_OK;
}

KyResult PadIso7816(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    uint32_t rem = inLen % blockLen;
    // Whole blocks get no padding, except that empty data gets one full block. With 16-byte
    // blocks, 5 bytes get 80 and ten zeros, and 16 bytes stay as they are.
    uint32_t n = inLen == 0 ? blockLen : (rem ? blockLen - rem : 0);
    if (uint64_t(inLen) + n > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    if (out) {
        if (out != in) PlaceData(in, inLen, out, 0);
        if (n) {
            out[inLen] = 0x80;
            memset(out + inLen + 1, 0, n - 1);
        }
    }
    SetLen(outLen, inLen + n);
    return KY_OK;
}

// Hands out in[start, start + len) for the types that do not check the output size.
KyResult GiveData(const uint8_t* in, uint32_t start, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (out && len) memmove(out, in + start, len);
    SetLen(outLen, len);
    return KY_OK;
}

KyResult UnpadZeroLeft(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    if (inLen != blockLen) return KYR_BAD_PARAM;
    // Zeros that belonged to the data cannot be told from the fill and are dropped too; an
    // all-zero block gives length 0.
    uint32_t i = 0;
    while (i < inLen && in[i] == 0) ++i;
    return GiveData(in, i, inLen - i, out, outLen);
}

KyResult UnpadPkcs1(const uint8_t* in, uint32_t inLen, KyPadType type, uint32_t blockLen,
                    uint8_t* out, uint32_t* outLen)
{
    if (inLen != blockLen || inLen < 4) return KYR_BAD_PARAM;
    if (in[0] != 0x00 || in[1] != type) return KYR_BAD_DATA;
    uint32_t i = 2;
    if (type == KY_PAD_PKCS1_BT2) {
        while (i < inLen - 1 && in[i] != 0x00) ++i;
        // The scan stopped at the last byte, so there is no separator with data behind it.
        if (i == inLen - 1) return KYR_BAD_DATA;
    } else {
        while (i < inLen - 2 && in[i] == 0xFF) ++i;
        if (in[i] != 0x00) return KYR_BAD_DATA;
    }
    // i is the separator's offset and i - 2 the padding length. In a 128-byte block with 51 data
    // bytes, i is 76, the padding 74 bytes, and the data starts at 77.
    if (i - 2 < MinPadding(type)) return KYR_BAD_DATA;
    return GiveData(in, i + 1, inLen - i - 1, out, outLen);
}

KyResult UnpadPkcs5(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    if (inLen % blockLen) return KYR_BAD_PARAM;
    uint32_t n = in[inLen - 1];
    // With 256-byte blocks a full block of padding is written as 256 bytes of 0x00
    // (the low 8 bits of 256); read it back as such so the padding stays invertible.
    if (n == 0 && blockLen == 256) n = 256;
    // Bounds n before inLen - n is used as an index below.
    if (n < 1 || n > inLen || n > blockLen) return KYR_BAD_DATA;
    for (uint32_t i = inLen - n; i < inLen; ++i)
        if (in[i] != static_cast<uint8_t>(n)) return KYR_BAD_DATA;
    return GiveData(in, 0, inLen - n, out, outLen);
}

KyResult UnpadIso7816(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* out, uint32_t* outLen)
{
    if (inLen % blockLen) return KYR_BAD_PARAM;
    if (!outLen) return KYR_BAD_PARAM;
    uint32_t zeros = 0;
    while (zeros < inLen && in[inLen - 1 - zeros] == 0) ++zeros;
    // Without a non-zero byte there is no marker to look at, and the index on the next line would
    // wrap below zero.
    if (zeros > blockLen || zeros == inLen) return KYR_BAD_DATA;
    // Five data bytes, 80 and ten zeros give zeros = 10 and len = 16 - 10 - 1 = 5.
    uint32_t len = in[inLen - 1 - zeros] == 0x80 ? inLen - zeros - 1 : inLen;  // no padding: all data
    return KyCopyBytesOut(in, len, out, outLen);
}

} // namespace

KyResult KyPadData(const uint8_t* in, uint32_t inLen, KyPadType padType, uint32_t blockLen,
                   uint8_t* out, uint32_t* outLen)
{
    if ((!in && inLen > 0) || blockLen == 0 || !KnownType(padType)) return KYR_BAD_PARAM;
    if (padType == KY_PAD_ZERO_LEFT) return PadZeroLeft(in, inLen, blockLen, out, outLen);
    if (IsPkcs1Type(padType)) return PadPkcs1(in, inLen, padType, blockLen, out, outLen);
    if (padType == KY_PAD_PKCS5) return PadPkcs5(in, inLen, blockLen, out, outLen);
    return PadIso7816(in, inLen, blockLen, out, outLen);
}

KyResult KyUnpadData(const uint8_t* in, uint32_t inLen, KyPadType padType, uint32_t blockLen,
                     uint8_t* out, uint32_t* outLen)
{
    if (!in || inLen == 0 || blockLen == 0 || !KnownType(padType)) return KYR_BAD_PARAM;
    if (padType == KY_PAD_ZERO_LEFT) return UnpadZeroLeft(in, inLen, blockLen, out, outLen);
    if (IsPkcs1Type(padType)) return UnpadPkcs1(in, inLen, padType, blockLen, out, outLen);
    if (padType == KY_PAD_PKCS5) return UnpadPkcs5(in, inLen, blockLen, out, outLen);
    return UnpadIso7816(in, inLen, blockLen, out, outLen);
}
