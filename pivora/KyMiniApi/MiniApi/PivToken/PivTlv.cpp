// BER-TLV reader and builder of the PIV command layer. Every header and value
// is checked against the bytes that remain, so no read goes past an answer.
#include "PivTlv.h"

#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

const uint32_t kMaxTagBytes = 3;
const uint32_t kMaxLengthBytes = 4;

// A tag is held as its bytes packed big-endian, so shifting down to the leading byte reaches the
// constructed bit: 0x7F49 gives 0x7F, which has 0x20 set, while 0x5FC105 gives 0x5F, which does
// not.
bool IsConstructed(uint32_t tag)
{
    uint32_t first = tag;
    while (first > 0xFF) first >>= 8;
    return (first & 0x20) != 0;
}

// Reads the first byte unchecked, so the caller must pass at least one remaining byte;
// PivTlvReadHeader refuses empty input first.
KyResult ReadTag(const uint8_t* data, uint32_t len, uint32_t* pos, uint32_t* tag)
{
    uint32_t t = data[(*pos)++];
    if ((t & 0x1F) != 0x1F) {
        *tag = t;
        return KY_OK;
    }
    // n counts the bytes taken so far. For 5F C1 05, C1 continues and 05 ends the tag as 0x5FC105;
    // a third byte that still has bit 8 set is refused on the next pass.
    for (uint32_t n = 1;; ++n) {  // subsequent bytes carry bit 8 while more follow
        if (n >= kMaxTagBytes || *pos >= len) return KY_ERR_BAD_DATA;
        uint8_t b = data[(*pos)++];
        t = t << 8 | b;
        if (!(b & 0x80)) break;
    }
    *tag = t;
    return KY_OK;
}

KyResult ReadLength(const uint8_t* data, uint32_t len, uint32_t* pos, uint32_t* length)
{
    if (*pos >= len) return KY_ERR_BAD_DATA;
    uint8_t first = data[(*pos)++];
    if (first < 0x80) {
        *length = first;
        return KY_OK;
    }
    uint32_t n = first & 0x7F;  // 0x80 would be the indefinite form
    // *pos is at most len here, so the subtraction cannot wrap. 82 01 00 gives n = 2 and a length
    // of 256.
    if (n == 0 || n > kMaxLengthBytes || n > len - *pos) return KY_ERR_BAD_DATA;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value = value << 8 | data[(*pos)++];
    *length = value;
    return KY_OK;
}

KyResult CheckLevel(const uint8_t* data, uint32_t len, uint32_t depth)
{
    if (depth > PIV_TLV_MAX_DEPTH) return KY_ERR_BAD_DATA;
    while (len) {
        PivTlv tlv;
        KyResult r = PivTlvRead(data, len, &tlv);
        if (r != KY_OK) return r;
        // An empty constructed value has no children to check, so it costs no level of depth.
        if (IsConstructed(tlv.tag) && tlv.length) {
            r = CheckLevel(tlv.value, tlv.length, depth + 1);
            if (r != KY_OK) return r;
        }
        // A TLV that was read spans at least two bytes and at most len, so the loop always
        // advances and len cannot wrap.
        data += tlv.size;
        len -= tlv.size;
    }
    return KY_OK;
}

}  // namespace

KyResult PivTlvReadHeader(const uint8_t* data, uint32_t len, uint32_t* tag, uint32_t* length,
                          uint32_t* headerLen)
{
    if (!data || !len) return KY_ERR_BAD_DATA;
    uint32_t pos = 0;
    KyResult r = ReadTag(data, len, &pos, tag);
    if (r == KY_OK) r = ReadLength(data, len, &pos, length);
    *headerLen = pos;
    return r;
}

KyResult PivTlvRead(const uint8_t* data, uint32_t len, PivTlv* tlv)
{
    if (!tlv) return KY_ERR_BAD_DATA;
    uint32_t pos = 0, tag = 0, length = 0;
    KyResult r = PivTlvReadHeader(data, len, &tag, &length, &pos);
    if (r != KY_OK) return r;
    // Compared by subtraction because pos + length could overflow with a four-byte length.
    if (length > len - pos) return KY_ERR_BAD_DATA;
    tlv->tag = tag;
    // Points into the caller's buffer, so the result is usable only as long as that buffer.
    tlv->value = data + pos;
    tlv->length = length;
    tlv->size = pos + length;
    return KY_OK;
}

KyResult PivTlvCheck(const uint8_t* data, uint32_t len)
{
    // Null with zero length passes as an empty list.
    if (!data && len) return KY_ERR_BAD_DATA;
    return CheckLevel(data, len, 1);
}

// Does not descend into constructed values; found is written only on success.
KyResult PivTlvFind(const uint8_t* data, uint32_t len, uint32_t tag, PivTlv* found)
{
    while (data && len) {
        PivTlv tlv;
        KyResult r = PivTlvRead(data, len, &tlv);
        if (r != KY_OK) return r;
        if (tlv.tag == tag) {
            *found = tlv;
            return KY_OK;
        }
        data += tlv.size;
        len -= tlv.size;
    }
    return KY_ERR_NOT_FOUND;
}

KyResult PivTlvSingle(const uint8_t* data, uint32_t len, uint32_t tag, PivTlv* found)
{
    PivTlv tlv;
    KyResult r = PivTlvRead(data, len, &tlv);
    if (r != KY_OK) return r;
    // Bytes left over after the TLV are refused too.
    if (tlv.size != len || tlv.tag != tag) return KY_ERR_BAD_DATA;
    *found = tlv;
    return KY_OK;
}

uint32_t PivTagBytes(uint32_t tag)
{
    // Zero still takes one byte.
    uint32_t n = 1;
    while (n < 4 && (tag >> (8 * n))) ++n;
    return n;
}

void PivTlvPutTag(KyWipedBytes& out, uint32_t tag)
{
    for (uint32_t i = PivTagBytes(tag); i-- > 0;) out.push_back(uint8_t(tag >> (8 * i)));
}

void PivTlvPutLength(KyWipedBytes& out, uint32_t length)
{
    if (length < 0x80) {
        out.push_back(uint8_t(length));
        return;
    }
    // 256 needs two bytes, so it is written 82 01 00.
    uint32_t n = PivTagBytes(length);
    out.push_back(uint8_t(0x80 | n));
    for (uint32_t i = n; i-- > 0;) out.push_back(uint8_t(length >> (8 * i)));
}

void PivTlvPut(KyWipedBytes& out, uint32_t tag, const uint8_t* value, uint32_t length)
{
    PivTlvPutTag(out, tag);
    PivTlvPutLength(out, length);
    if (length) out.insert(out.end(), value, value + length);
}

void PivTlvPutObjectTag(KyWipedBytes& out, uint32_t objectTag)
{
    uint32_t n = PivTagBytes(objectTag);
    out.push_back(0x5C);
    out.push_back(uint8_t(n));
    for (uint32_t i = n; i-- > 0;) out.push_back(uint8_t(objectTag >> (8 * i)));
}

}  // namespace ViZevuDorera
