// The stored form of a token object's attributes: records of type (4 bytes
// little-endian), length (4 bytes little-endian) and value, with nothing
// around them. CK_ULONG attributes are four bytes here and sizeof(CK_ULONG)
// in memory. One walker reads every blob; the helpers of the object store
// work on its records.
#include <string.h>

#include <functional>

#include "KyBer.h"
#include "MiniResult.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

constexpr size_t kHead = 8;

uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

struct Record {
    uint32_t type;
    uint32_t length;
    const uint8_t* value;
    size_t offset;  // of the record's head
};

// Calls visit for each record in order; a head or value past the end makes
// the whole blob invalid. visit returns false to stop early.
CK_RV WalkBlob(const uint8_t* blob, size_t len, const std::function<bool(const Record&)>& visit)
{
    if (len && !blob) return CKR_ATTRIBUTE_VALUE_INVALID;
    size_t at = 0;
    while (at < len) {
        if (len - at < kHead) return CKR_ATTRIBUTE_VALUE_INVALID;
        Record r{GetLe32(blob + at), GetLe32(blob + at + 4), blob + at + kHead, at};
        if (len - at - kHead < r.length) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!visit(r)) return CKR_OK;
        at += kHead + r.length;
    }
    return CKR_OK;
}

void AppendRecord(Blob& blob, uint32_t type, const uint8_t* value, uint32_t length)
{
    uint8_t head[kHead];
    PutLe32(head, type);
    PutLe32(head + 4, length);
    blob.insert(blob.end(), head, head + kHead);
    if (length) blob.insert(blob.end(), value, value + length);
}

}  // namespace

CK_RV objSerializeTemplate(const Template& tmpl, Blob& blob)
{
    blob.clear();
    for (const AttrNode& node : tmpl.nodes) {
        if (node.type > 0xFFFFFFFFu || node.value.size() > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (attrIsUlongType(node.type) && !node.value.empty()) {
            CK_ULONG v = 0;
            if (!ReadUlong(node, &v) || v > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;
            uint8_t narrow[4];
            PutLe32(narrow, uint32_t(v));
            AppendRecord(blob, uint32_t(node.type), narrow, 4);
            continue;
        }
        AppendRecord(blob, uint32_t(node.type), node.value.data(), uint32_t(node.value.size()));
    }
    return CKR_OK;
}

// A later record of a type already read replaces the earlier one.
CK_RV objParseBlob(const uint8_t* blob, size_t len, Template& tmpl)
{
    Template parsed;
    bool widthOk = true;
    CK_RV rv = WalkBlob(blob, len, [&](const Record& r) {
        if (attrIsUlongType(r.type) && r.length) {
            if (r.length != 4) return widthOk = false;
            attrTemplateAdd(parsed, UlongAttribute(r.type, GetLe32(r.value)));
            return true;
        }
        attrTemplateAdd(parsed, AttrNode(r.type, r.value, r.length));
        return true;
    });
    if (rv == CKR_OK && !widthOk) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) return Refuse("attribute data malformed", rv);
    tmpl = std::move(parsed);
    return CKR_OK;
}

CK_RV blobGetAttribute(const uint8_t* blob, size_t len, CK_ATTRIBUTE_TYPE type, uint8_t* value, uint32_t* valueLen)
{
    const Record* found = nullptr;
    Record first{};
    CK_RV rv = WalkBlob(blob, len, [&](const Record& r) {
        if (r.type != type) return true;
        first = r;
        found = &first;
        return false;
    });
    if (rv != CKR_OK) return rv;
    if (!found) return CKR_DATA_INVALID;
    const uint32_t room = *valueLen;
    *valueLen = first.length;
    if (!value) return CKR_OK;
    if (room < first.length) return KY_ERR_BUFFER_TOO_SMALL;
    if (first.length) memcpy(value, first.value, first.length);
    return CKR_OK;
}

// The records of an application's array as they are stored (values as given).
CK_RV blobAppendAttributes(const CK_ATTRIBUTE* array, CK_ULONG count, uint8_t* out, uint32_t* outLen)
{
    Blob blob;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (array[i].ulValueLen > 0xFFFFFFFFu || (array[i].ulValueLen && !array[i].pValue)) return CKR_ARGUMENTS_BAD;
        AppendRecord(blob, uint32_t(array[i].type), static_cast<const uint8_t*>(array[i].pValue),
                     uint32_t(array[i].ulValueLen));
    }
    const uint32_t room = *outLen;
    *outLen = uint32_t(blob.size());
    if (!out) return CKR_OK;
    if (room < blob.size()) return CKR_BUFFER_TOO_SMALL;
    if (!blob.empty()) memcpy(out, blob.data(), blob.size());
    return CKR_OK;
}

// Replaces the CKA_EC_PARAMS value in place; the blob may grow up to capacity.
CK_RV blobSetEcParams(Blob& blob, size_t capacity, const uint8_t* params, uint32_t len)
{
    Record at{};
    bool found = false;
    CK_RV rv = WalkBlob(blob.data(), blob.size(), [&](const Record& r) {
        if (r.type != CKA_EC_PARAMS) return true;
        at = r;
        found = true;
        return false;
    });
    if (rv != CKR_OK) return rv;
    if (!found) return CKR_DATA_INVALID;
    if (blob.size() - at.length + len > capacity) return CKR_BUFFER_TOO_SMALL;
    const size_t valueAt = at.offset + kHead;
    blob.erase(blob.begin() + valueAt, blob.begin() + valueAt + at.length);
    blob.insert(blob.begin() + valueAt, params, params + len);
    PutLe32(blob.data() + at.offset + 4, len);
    return CKR_OK;
}

// What a container holds itself stays out of the object's attribute file.
void blobFilterAttributes(uint8_t objectType, Template& tmpl)
{
    static const CK_ATTRIBUTE_TYPE kCert[] = {CKA_VALUE};
    static const CK_ATTRIBUTE_TYPE kPublic[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_POINT, kCkaSm2X, kCkaSm2Y};
    static const CK_ATTRIBUTE_TYPE kPrivate[] = {CKA_VALUE,    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                                 CKA_EXPONENT_1, CKA_EXPONENT_2,     CKA_COEFFICIENT, kCkaSm2D};
    auto drop = [&](const CK_ATTRIBUTE_TYPE* first, const CK_ATTRIBUTE_TYPE* last) {
        for (; first != last; ++first) attrTemplateRemove(tmpl, *first);
    };
    if (objectType == 3) drop(std::begin(kCert), std::end(kCert));
    if (objectType == 4) drop(std::begin(kPublic), std::end(kPublic));
    if (objectType == 5) drop(std::begin(kPrivate), std::end(kPrivate));
}

bool blobIsPrivate(const uint8_t* blob, size_t len)
{
    uint8_t value = 0;
    uint32_t valueLen = 1;
    return blobGetAttribute(blob, len, CKA_PRIVATE, &value, &valueLen) == CKR_OK && valueLen >= 1 && value != 0;
}

// A DER OCTET STRING of the uncompressed point, as PKCS#11 hosts parse it.
CK_RV objEncodeEcPoint(uint8_t* out, const KyKeyBlob* key, uint32_t* len)
{
    if (!key || !len) return CKR_ARGUMENTS_BAD;
    if (!(key->keyType & 0x100u) && key->keyType != KY_KEYTYPE_SM2) return CKR_ARGUMENTS_BAD;
    const uint32_t l = key->keyType == KY_KEYTYPE_SM2 ? 32 : key->keyLen;
    if (l == 0 || l > sizeof key->u.ecc.X) return CKR_ARGUMENTS_BAD;
    const uint32_t content = 2 * l + 1;
    uint8_t lengthField[8];
    const uint32_t lengthLen = KyBerEncodeLength(content, 1, lengthField);
    const uint32_t need = 1 + lengthLen + content;
    const uint32_t room = *len;
    *len = need;
    if (!out) return CKR_OK;
    if (room < need) return CKR_BUFFER_TOO_SMALL;
    const uint8_t* x = key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.X : key->u.ecc.X;
    const uint8_t* y = key->keyType == KY_KEYTYPE_SM2 ? key->u.sm2.Y : key->u.ecc.Y;
    uint8_t* p = out;
    *p++ = 0x04;
    memcpy(p, lengthField, lengthLen);
    p += lengthLen;
    *p++ = 0x04;
    memcpy(p, x, l);
    memcpy(p + l, y, l);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
