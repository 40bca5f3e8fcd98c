// The text of ASN.1 string values as UTF-8, UTF-16 or UTF-32.
#include "KyBer.h"
#include "KyLog.h"

#include <string.h>

#include <vector>

namespace {

// Decodes UTF-8 including the old five- and six-byte forms; refuses overlong
// forms, bad continuation bytes and truncated sequences.
bool DecodeUtf8(const uint8_t* p, uint32_t len, std::vector<uint32_t>& out)
{
    // Smallest code point that needs n bytes, indexed by n; entries 0 and 1 are placeholders
    // because the check below runs for n > 1 only. The bytes C0 80 give c = 0 with n = 2, which is
    // under 0x80 and so refused as overlong.
    static const uint32_t kMinValue[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    uint32_t i = 0;
    while (i < len) {
        uint8_t b = p[i];
        uint32_t n = 0, c = 0;
        if (b < 0x80) { n = 1; c = b; }
        else if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; }
        else if ((b & 0xFC) == 0xF8) { n = 5; c = b & 0x03; }
        else if ((b & 0xFE) == 0xFC) { n = 6; c = b & 0x01; }
        else return false;
        // Compares against the bytes left instead of testing i + n, which could wrap. i < len
        // holds here, so the subtraction cannot wrap, and the p[i + k] reads below stay inside the
        // value.
        if (n > len - i) return false;
        for (uint32_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with c = 2, becomes 0x82 and
            // ends as 0x20AC.
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (n > 1 && c < kMinValue[n]) return false;
        out.push_back(c);
        i += n;
    }
    return true;
}

void EncodeUtf8(uint32_t c, std::vector<uint8_t>& out)
{
    if (c < 0x80) {
        out.push_back(static_cast<uint8_t>(c));
        return;
    }
    // Sequence length for c, including the five- and six-byte forms.
    int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
    static const uint8_t kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // The lead byte carries the length mark and the top bits, and the loop then emits six bits at
    // a time from high to low. 0x20AC has n = 3, so the shift by 12 gives E2, followed by 82 and
    // AC.
    out.push_back(static_cast<uint8_t>(kLead[n] | (c >> (6 * (n - 1)))));
    for (int k = n - 2; k >= 0; --k) out.push_back(static_cast<uint8_t>(0x80 | ((c >> (6 * k)) & 0x3F)));
}

// Reads big-endian units of width bytes, so 20 AC with width 2 becomes 0x20AC. A value that ends
// in the middle of a unit is refused before anything is appended.
bool ReadWide(const uint8_t* p, uint32_t len, uint32_t width, std::vector<uint32_t>& out)
{
    if (len % width) return false;
    for (uint32_t i = 0; i < len; i += width) {
        uint32_t c = 0;
        for (uint32_t k = 0; k < width; ++k) c = (c << 8) | p[i + k];
        out.push_back(c);
    }
    return true;
}

// The numbers are universal ASN.1 tags: UTF8String, the one-byte string types, UTCTime (23),
// GeneralizedTime (24), UniversalString (28) and BMPString (30). Keep this list in step with the
// switch in ReadCharacters, which decides how each is decoded. Constructed nodes are refused
// because they carry no content bytes of their own.
bool IsStringTag(const KyBerNode* node)
{
    if (node->constructed) return false;
    switch (node->tag) {
    case 12: case 18: case 19: case 20: case 22: case 23: case 24: case 26: case 28: case 30:
        return true;
    default:
        return false;
    }
}

// Characters of the value by the node's string type.
KyResult ReadCharacters(const KyBerNode* node, std::vector<uint32_t>& chars)
{
    const uint8_t* p = node->value;
    uint32_t len = node->length;
    bool ok = false;
    switch (node->tag) {
    case 12:
        ok = DecodeUtf8(p, len, chars);
        break;
    case 18: case 19: case 20: case 22: case 23: case 24: case 26:
        // Each byte is taken as the code point of the same number, so 0xE9 becomes U+00E9 and this
        // branch cannot fail.
        for (uint32_t i = 0; i < len; ++i) chars.push_back(p[i]);
        ok = true;
        break;
    case 28:
        ok = ReadWide(p, len, 4, chars);
        break;
    case 30:
        ok = ReadWide(p, len, 2, chars);
        break;
    default:
        return KYR_BAD_DATA;
    }
    if (!ok) {
        KyLog(KY_LOG_REFUSAL, __FILE__, __LINE__, "u4Result = %08X", KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    return KY_OK;
}

// Writes little-endian units for the UTF-16 and UTF-32 outputs; UTF-8 is handled by the caller.
// There is no bounds check here: out must hold (chars.size() + 1) * outType bytes, since the
// outType constants double as the unit width in bytes.
void WriteUnits(const std::vector<uint32_t>& chars, uint32_t outType, void* out)
{
    uint8_t* o = static_cast<uint8_t*>(out);
    size_t i = 0;
    for (uint32_t c : chars) {
        if (outType == KY_BER_TEXT_UTF16) {
            uint16_t u = static_cast<uint16_t>(c);
            o[i++] = static_cast<uint8_t>(u);
            o[i++] = static_cast<uint8_t>(u >> 8);
        } else {
            for (int k = 0; k < 4; ++k) o[i++] = static_cast<uint8_t>(c >> (8 * k));
        }
    }
    memset(o + i, 0, outType);
}

} // namespace

KyResult KyBerGetString(const KyBerNode* node, uint32_t outType, void* out, uint32_t* outLen)
{
    if (!node || !outLen) return KYR_BAD_PARAM;
    if (outType != KY_BER_TEXT_UTF8 && outType != KY_BER_TEXT_UTF16 && outType != KY_BER_TEXT_UTF32)
        return KYR_BAD_PARAM;
    if (!IsStringTag(node)) return KYR_BAD_DATA;
    if (!node->value || node->length == 0) {
        // An empty value is one zero unit; its size is given in bytes.
        if (out && *outLen >= outType) memset(out, 0, outType);
        // Must be worked out before *outLen is overwritten with the needed size on the next line.
        bool shortBuffer = out && *outLen < outType;
        *outLen = outType;
        return shortBuffer ? KYR_BUFFER_TOO_SMALL : KY_OK;
    }
    std::vector<uint32_t> chars;
    KyResult r = ReadCharacters(node, chars);
    if (r != KY_OK) return r;
    std::vector<uint8_t> utf8;
    // UTF-8 is encoded before the size is known, because one character may take several units; the
    // other outputs use one unit per character.
    if (outType == KY_BER_TEXT_UTF8) {
        for (uint32_t c : chars) EncodeUtf8(c, utf8);
    }
    // Counts units and includes the terminator: the single character 0x20AC needs 4 in UTF-8 but 2
    // in UTF-16.
    uint64_t size = (outType == KY_BER_TEXT_UTF8 ? utf8.size() : chars.size()) + 1;
    // Keeps the size in bytes within 32 bits, which also makes the narrowing casts below lossless.
    if (size > 0xFFFFFFFFu / outType) return KYR_DATA_TOO_LONG;
    if (!out) {
        *outLen = static_cast<uint32_t>(size);
        return KY_OK;
    }
    if (*outLen < size) {
        *outLen = static_cast<uint32_t>(size);
        return KYR_BUFFER_TOO_SMALL;
    }
    if (outType == KY_BER_TEXT_UTF8) {
        memcpy(out, utf8.data(), utf8.size());
        static_cast<uint8_t*>(out)[utf8.size()] = 0;
    } else {
        WriteUnits(chars, outType, out);
    }
    *outLen = static_cast<uint32_t>(size);
    return KY_OK;
}
