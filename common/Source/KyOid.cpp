// Object identifier text <-> DER. Arcs are unsigned 32-bit numbers; text that
// is not digits and dots is refused rather than read as zeros.
#include "KyOid.h"
#include "KyBer.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Appends v base 128, most significant group first, bit 7 on all but the last.
void PutBase128(std::vector<uint8_t>& out, uint32_t v)
{
    // Seven bits go into a group, so a 32-bit value fills at most five.
    uint8_t groups[5];
    int n = 0;
    // The body runs before the test so that arc 0 still gives one byte, 00. For 840 = 6 * 128 + 72
    // the groups are 0x48 and 0x06, written back to front as 86 48.
    do {
        groups[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

// Splits dotted text into arcs; empty pieces are skipped.
bool ParseArcs(const char* text, size_t len, std::vector<uint32_t>& arcs)
{
    size_t i = 0;
    while (i < len) {
        if (text[i] == '.') {
            ++i;
            continue;
        }
        uint64_t v = 0;
        size_t start = i;
        while (i < len && text[i] != '.') {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + uint64_t(text[i] - '0');
            // Tested after each digit, so v is below 2^32 before the next multiplication and the
            // 64-bit sum cannot wrap, however long the digits run.
            if (v > 0xFFFFFFFFu) return false;
            ++i;
        }
        if (i == start) return false;
        arcs.push_back(static_cast<uint32_t>(v));
    }
    return true;
}

// Reads one base-128 subidentifier; false when it runs off the end or past 32 bits.
bool GetBase128(const uint8_t* p, uint32_t len, uint32_t& pos, uint32_t& value)
{
    // 64 bits leave room for the shift: v is at most 32 bits wide before it and 39 after. pos is
    // the caller's cursor and ends up just behind the last byte read.
    uint64_t v = 0;
    while (pos < len) {
        uint8_t b = p[pos++];
        v = (v << 7) | (b & 0x7F);
        if (v > 0xFFFFFFFFu) return false;
        if (!(b & 0x80)) {
            value = static_cast<uint32_t>(v);
            return true;
        }
    }
    return false;
}

KyResult ContentToText(const uint8_t* content, uint32_t len, char* out, uint32_t outSize)
{
    if (len == 0) return KYR_BAD_DATA;
    // The text is built in full before out is touched, so content that fails half way leaves out
    // unchanged.
    std::string text;
    uint32_t pos = 0, v = 0;
    bool first = true;
    while (pos < len) {
        if (!GetBase128(content, len, pos, v)) return KYR_BAD_DATA;
        char arc[24];
        if (first) {
            // The first subidentifier holds two arcs: 40 * a + b, a at most 2.
            uint32_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
            // 0x2A = 42 gives a = 1 and "1.2"; 0x78 = 120 gives a = 2 and "2.40", since under a =
            // 2 the second arc may exceed 39.
            snprintf(arc, sizeof arc, "%u.%u", a, v - 40 * a);
            first = false;
        } else {
            snprintf(arc, sizeof arc, ".%u", v);
        }
        text += arc;
    }
    if (out && outSize) {
        // Text that does not fit is cut and still answers KY_OK.
        size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return KY_OK;
}

} // namespace

KyResult KyDerEncodeOid(const char* text, uint8_t* out, uint32_t* outLen)
{
    if (!text || !out || !outLen) return KYR_BAD_PARAM;
    size_t len = strnlen(text, KY_OID_TEXT_MAX);
    std::vector<uint32_t> arcs;
    if (!ParseArcs(text, len, arcs) || arcs.size() < 2) return KYR_BAD_DATA;
    // The first two arcs share one number, 40 * a + b. Under 0 and 1 the second arc must stay
    // below 40, or 1.40 would encode like 2.0.
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return KYR_BAD_DATA;
    // Keeps 80 + arcs[1] within 32 bits.
    if (arcs[1] > 0xFFFFFFFFu - 80) return KYR_BAD_DATA;
    std::vector<uint8_t> content;
    PutBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) PutBase128(content, arcs[i]);
    // The single length byte is the short form, which ends at 127.
    if (content.size() > 127 || content.size() + 2 > KY_OID_DER_MAX) return KYR_BAD_DATA;
    out[0] = 0x06;
    out[1] = static_cast<uint8_t>(content.size());
    memcpy(out + 2, content.data(), content.size());
    *outLen = static_cast<uint32_t>(content.size() + 2);
    return KY_OK;
}

KyResult KyDerDecodeOid(const uint8_t* tlv, uint32_t tlvLen, char* out, uint32_t outSize)
{
    if (!tlv || !out) return KYR_BAD_PARAM;
    if (tlvLen < 2 || tlv[0] != 0x06 || (tlv[1] & 0x80)) return KYR_BAD_DATA;
    // tlvLen is at least 2 here, so the subtraction cannot wrap. Bytes after the TLV are ignored.
    if (tlv[1] > tlvLen - 2) return KYR_BAD_DATA;
    return ContentToText(tlv + 2, tlv[1], out, outSize);
}

KyResult KyDerDecodeOidNode(const KyBerNode* node, char* out, uint32_t outSize)
{
    if (!node || !out) return KYR_BAD_PARAM;
    if (node->tag != 0x06 || node->constructed || !node->value) return KYR_BAD_DATA;
    return ContentToText(node->value, node->length, out, outSize);
}

bool KyDerOidIs(const KyBerNode* node, const char* text)
{
    // A missing or undecodable node compares as false, so callers can pass an optional child
    // without testing it first.
    char oid[KY_OID_TEXT_MAX + 1];
    return node && text && KyDerDecodeOidNode(node, oid, sizeof oid) == KY_OK && strcmp(oid, text) == 0;
}
