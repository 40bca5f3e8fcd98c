// Single DER TLVs. Every header, length field and value is checked against
// the bytes that remain, so no read goes past the input.
#include "KyDerTlv.h"
#include "KyLog.h"
#include "KyOid.h"

#include <string.h>

#include <vector>

namespace {

// A tag whose low five bits are all ones (0x1F, 0x7F, 0xBF) continues in a second byte; every
// other tag is complete in one.
bool IsTwoByteTag(uint8_t first) { return (first & 0x1F) == 0x1F; }

} // namespace

// Walks the tag, the length and the bounds in one pass, and sets the out-parameters only after all
// checks hold. For 30 82 01 0A it gives tag 0x30, value length 266 and header length 4, provided
// 266 more bytes follow.
KyResult KyDerReadTlv(const uint8_t* data, uint32_t len, uint32_t* tag, uint32_t* valueLen,
                      uint32_t* headerLen)
{
    if (!data || len == 0) return KYR_BAD_PARAM;
    uint32_t pos = 0;
    uint32_t t = data[pos++];
    if (IsTwoByteTag(static_cast<uint8_t>(t))) {
        if (pos >= len) return KYR_BAD_DATA;
        // The second byte is packed below the first, so 7F 49 becomes 0x7F49, the same form
        // KyDerEncodeTlv takes.
        t = (t << 8) | data[pos++];
    }
    if (pos >= len) return KYR_BAD_DATA;
    uint8_t first = data[pos++];
    uint32_t value = 0;
    if (first < 0x80) {
        value = first;
    } else {
        // 0x80 would be the indefinite form, which DER never uses.
        uint32_t n = first & 0x7Fu;
        if (n == 0 || n > KY_DER_MAX_LENGTH_BYTES) return KYR_BAD_DATA;
        // pos never exceeds len here, so the subtraction cannot wrap, whereas pos + n could.
        if (n > len - pos) return KYR_BAD_DATA;
        uint32_t significant = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t b = data[pos + i];
            // Leading zero bytes of the length are tolerated and not counted, so 84 00 00 01 00
            // reads as 256. More than four significant bytes would not fit the 32-bit value.
            if (significant == 0 && b == 0) continue;
            if (++significant > 4) return KYR_BAD_DATA;
            value = (value << 8) | b;
        }
        pos += n;
    }
    if (value > len - pos) return KYR_BAD_DATA;
    if (tag) *tag = t;
    if (valueLen) *valueLen = value;
    if (headerLen) *headerLen = pos;
    return KY_OK;
}

KyResult KyDerSkipTlv(const uint8_t** data, uint32_t* len, uint32_t expectedTag)
{
    if (!data || !len) return KYR_BAD_PARAM;
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    KyResult r = KyDerReadTlv(*data, *len, &tag, &valueLen, &headerLen);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // The cursor has not moved yet, so after a mismatch the caller can still try another tag at
    // the same place.
    if (tag != expectedTag) return KYR_BAD_DATA;
    *data += headerLen + valueLen;
    *len -= headerLen + valueLen;
    return KY_OK;
}

KyResult KyDerReadInteger(const uint8_t** data, uint32_t* len, uint8_t* out, uint32_t* outLen)
{
    if (!data || !len || !outLen) return KYR_BAD_PARAM;
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    KyResult r = KyDerReadTlv(*data, *len, &tag, &valueLen, &headerLen);
    if (r != KY_OK) return r;
    if (tag != 0x02) return KYR_BAD_DATA;
    const uint8_t* value = *data + headerLen;
    uint32_t skip = 0;
    while (skip < valueLen && value[skip] == 0) ++skip;
    // Zero comes out as no bytes at all: 02 01 00 gives n = 0.
    uint32_t n = valueLen - skip;
    // The needed size is reported and the cursor stays on the INTEGER, so the call can be repeated
    // with a larger buffer.
    if (!out || *outLen < n) {
        *outLen = n;
        return KYR_BUFFER_TOO_SMALL;
    }
    if (n) memcpy(out, value + skip, n);
    *outLen = n;
    *data += headerLen + valueLen;
    *len -= headerLen + valueLen;
    return KY_OK;
}

uint32_t KyDerEncodeTlv(uint32_t tag, const uint8_t* value, uint32_t valueLen, uint8_t* out,
                        uint32_t outSize)
{
    if (!out || (!value && valueLen)) return 0;
    // The value is copied first, so value and out may overlap.
    std::vector<uint8_t> content;
    if (tag == 0x06) {
        if (!value) return 0;
        uint8_t oid[KY_OID_DER_MAX];
        uint32_t oidLen = 0;
        // The text must end in a NUL, as no length is passed on. The two header bytes in front of
        // the encoded OID are dropped because the header is built again below.
        if (KyDerEncodeOid(reinterpret_cast<const char*>(value), oid, &oidLen) != KY_OK) return 0;
        content.assign(oid + 2, oid + oidLen);
    } else if (tag == 0x02) {
        uint32_t skip = 0;
        while (valueLen > 1 && skip < valueLen - 1 && value[skip] == 0) ++skip;
        // A set top bit would make the number negative, so 00 00 80 is first stripped to 80 and
        // then written as 00 80. An empty value becomes a single zero byte.
        if (valueLen && (value[skip] & 0x80)) content.push_back(0);
        if (valueLen) content.insert(content.end(), value + skip, value + valueLen);
        if (content.empty()) content.push_back(0);
    } else {
        if (tag == 0x03) content.push_back(0);
        if (valueLen) content.insert(content.end(), value, value + valueLen);
    }
    // This limit keeps the length within two bytes, so header needs at most two tag bytes and
    // three length bytes.
    if (content.size() > 0xFFFF) return 0;
    uint8_t header[5];
    uint32_t h = 0;
    if (tag < 0x100) {
        header[h++] = static_cast<uint8_t>(tag);
    } else if (tag <= 0xFFFF && IsTwoByteTag(static_cast<uint8_t>(tag >> 8))) {
        header[h++] = static_cast<uint8_t>(tag >> 8);
        header[h++] = static_cast<uint8_t>(tag);
    } else {
        return 0;
    }
    uint32_t n = static_cast<uint32_t>(content.size());
    // DER wants the shortest length form: 127 is 7F, 200 is 81 C8 and 300 is 82 01 2C.
    if (n < 0x80) {
        header[h++] = static_cast<uint8_t>(n);
    } else if (n < 0x100) {
        header[h++] = 0x81;
        header[h++] = static_cast<uint8_t>(n);
    } else {
        header[h++] = 0x82;
        header[h++] = static_cast<uint8_t>(n >> 8);
        header[h++] = static_cast<uint8_t>(n);
    }
    // Room is checked before the first write, so a return of 0 leaves out untouched.
    if (uint64_t(h) + n > outSize) return 0;
    memcpy(out, header, h);
    if (n) memcpy(out + h, content.data(), n);
    return h + n;
}
