// The wrapped RSA private key: a PrivateKeyInfo with rsaEncryption, the
// RSAPrivateKey's nine INTEGERs as the attributes hold them (no sign byte
// added or removed), and a NULL after the key octets. Lengths take one to
// four bytes (short form, 0x81, 0x82, 0x83); nothing else is read or written.
#include <string.h>

#include "P11KeyMgmt.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Converts an RSA private key between a template's attributes and PrivateKeyInfo DER. On the way
// out, eight attribute values become INTEGERs behind a version, and each enclosing layer is built
// in its own buffer from the inside out, because a length can be written only once its content is
// complete. On the way in, the layers are opened from the outside, and the parsed items point into
// the caller's bytes until the components become attributes. Both directions share one component
// order and one limit on lengths.
constexpr uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr uint8_t kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kVersion0[] = {0x02, 0x01, 0x00};

// Returns rv unchanged so that a failing branch can log and return in one statement; the code
// number tells which step failed.
CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

// Builds one complete TLV in out, replacing what it held. Since out is cleared before content is
// copied, content must not point into out. A length above 0xFFFFFF fails before out is touched.
CK_RV Encode(uint8_t tag, const uint8_t* content, size_t len, Der& out)
{
    const size_t header = asn1HeaderLength(len);
    if (!header) return CKR_FUNCTION_FAILED;
    out.clear();
    out.reserve(header + len);
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else {
        const size_t n = header - 2;
        out.push_back(uint8_t(0x80 | n));
        // Length octets go out most significant first: for len 300 the header is 4, n is 2, and
        // the octets are 0x82 0x01 0x2C.
        for (size_t i = n; i-- > 0;) out.push_back(uint8_t(len >> (8 * i)));
    }
    if (len) out.insert(out.end(), content, content + len);
    return CKR_OK;
}

// Parses the TLV at p without copying: item.content points into the input, so those bytes must
// outlive the item. Bytes beyond the TLV are left to the caller, which steps over it with tlvLen.
CK_RV Read(uint8_t tag, const uint8_t* p, size_t avail, Asn1Item& item)
{
    if (!p || avail < 2 || p[0] != tag) return CKR_FUNCTION_FAILED;
    size_t len = p[1];
    size_t header = 2;
    if (len >= 0x80) {
        const size_t n = len & 0x7F;
        // Refuses 0x80 (the indefinite form) and more than three length octets. Checking avail
        // here also keeps the subtraction avail - header below from wrapping.
        if (n < 1 || n > 3 || avail < 2 + n) return CKR_FUNCTION_FAILED;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | p[2 + i];
        header += n;
    }
    if (len > avail - header) return CKR_FUNCTION_FAILED;  // never past the given bytes
    item.tlvLen = header + len;
    item.contentLen = len;
    item.content = p + header;
    return CKR_OK;
}

void Append(Der& to, const Der& part)
{
    to.insert(to.end(), part.begin(), part.end());
}

}  // namespace

// The order in which RSAPrivateKey lists its INTEGERs after the version. Encoder and decoder both
// match components to this table by index, so reordering it would change both the DER and the
// attribute types.
const CK_ATTRIBUTE_TYPE kRsaComponents[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                             CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// Tag and length octets needed for len content octets, for example 2 for 127, 3 for 128 and 4 for
// 256. Zero means the length is too large to encode.
size_t asn1HeaderLength(size_t len)
{
    return len < 0x80 ? 2 : len < 0x100 ? 3 : len <= 0xFFFF ? 4 : len <= 0xFFFFFF ? 5 : 0;
}

CK_RV asn1EncodeInteger(const uint8_t* content, size_t len, Der& out) { return Encode(0x02, content, len, out); }
CK_RV asn1EncodeOctetString(const uint8_t* content, size_t len, Der& out) { return Encode(0x04, content, len, out); }
CK_RV asn1EncodeSequence(const uint8_t* content, size_t len, Der& out) { return Encode(0x30, content, len, out); }

CK_RV asn1ReadInteger(const uint8_t* p, size_t avail, Asn1Item& item) { return Read(0x02, p, avail, item); }
CK_RV asn1ReadOctetString(const uint8_t* p, size_t avail, Asn1Item& item) { return Read(0x04, p, avail, item); }
CK_RV asn1ReadSequence(const uint8_t* p, size_t avail, Asn1Item& item) { return Read(0x30, p, avail, item); }

// For a 1190-byte rsaKey the OCTET STRING takes 1194 bytes, the body 3 + 15 + 1194 + 2 = 1214, and
// the result 1218.
CK_RV asn1EncodePrivateKeyInfo(const uint8_t* rsaKey, size_t len, Der& out)
{
    Der octets, body;
    CK_RV rv = asn1EncodeOctetString(rsaKey, len, octets);
    if (rv != CKR_OK) return rv;
    body.assign(kVersion0, kVersion0 + sizeof kVersion0);
    body.insert(body.end(), kRsaAlgorithm, kRsaAlgorithm + sizeof kRsaAlgorithm);
    Append(body, octets);
    body.push_back(0x05);  // the trailing NULL, inside the outer SEQUENCE
    body.push_back(0x00);
    rv = asn1EncodeSequence(body.data(), body.size(), out);
    octets.clear();
    body.clear();
    return rv;
}

// Reads version, algorithm and key octets in order, each bounded by the end of the outer SEQUENCE.
// Reading stops after the OCTET STRING, so the NULL that the encoder appends does not matter here.
CK_RV asn1DecodePrivateKeyInfo(const uint8_t* bytes, size_t len, Asn1Item& algorithm, Asn1Item& privateKey)
{
    if (!bytes || !len) return LogCode(81, CKR_FUNCTION_FAILED);
    Asn1Item outer, version;
    if (asn1ReadSequence(bytes, len, outer) != CKR_OK) return LogCode(81, CKR_FUNCTION_FAILED);
    const uint8_t* p = outer.content;
    const uint8_t* end = outer.content + outer.contentLen;
    if (asn1ReadInteger(p, size_t(end - p), version) != CKR_OK) return LogCode(79, CKR_FUNCTION_FAILED);
    p += version.tlvLen;
    if (asn1ReadSequence(p, size_t(end - p), algorithm) != CKR_OK) return LogCode(81, CKR_FUNCTION_FAILED);
    p += algorithm.tlvLen;
    if (asn1ReadOctetString(p, size_t(end - p), privateKey) != CKR_OK) return LogCode(81, CKR_FUNCTION_FAILED);
    return CKR_OK;
}

CK_RV asn1EncodeKey(const AttrNode* const components[8], Der& out)
{
    // The same three version octets open both structures: here the RSAPrivateKey, later the
    // PrivateKeyInfo around it.
    Der body(kVersion0, kVersion0 + sizeof kVersion0), integer, rsaKey;
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 8 && rv == CKR_OK; ++i) {
        if (!components[i]) return LogCode(76, CKR_FUNCTION_FAILED);
        rv = asn1EncodeInteger(components[i]->value.data(), components[i]->value.size(), integer);
        Append(body, integer);
        integer.clear();
    }
    if (rv != CKR_OK) {
        body.clear();
        return LogCode(76, rv);
    }
    rv = asn1EncodeSequence(body.data(), body.size(), rsaKey);
    body.clear();
    if (rv != CKR_OK) return LogCode(78, rv);
    rv = asn1EncodePrivateKeyInfo(rsaKey.data(), rsaKey.size(), out);
    rsaKey.clear();
    return rv == CKR_OK ? rv : LogCode(82, rv);
}

CK_RV asn1DecodeRsaPrivateKey(const uint8_t* bytes, size_t len, std::vector<AttrNode>& components)
{
    components.clear();
    Asn1Item algorithm, privateKey, rsaKey;
    if (asn1DecodePrivateKeyInfo(bytes, len, algorithm, privateKey) != CKR_OK) return LogCode(83, CKR_FUNCTION_FAILED);
    // Compares only the OID at the start of the algorithm's content, so the parameters after it
    // play no part in the match.
    if (algorithm.contentLen < sizeof kRsaOid || memcmp(algorithm.content, kRsaOid, sizeof kRsaOid) != 0)
        return LogCode(83, CKR_FUNCTION_FAILED);
    if (asn1ReadSequence(privateKey.content, privateKey.contentLen, rsaKey) != CKR_OK)
        return LogCode(79, CKR_FUNCTION_FAILED);
    // The nine INTEGERs, walked once: together they must fit the SEQUENCE.
    Asn1Item integers[9];
    const uint8_t* p = rsaKey.content;
    size_t left = rsaKey.contentLen;
    for (Asn1Item& item : integers) {
        if (asn1ReadInteger(p, left, item) != CKR_OK) return LogCode(79, CKR_FUNCTION_FAILED);
        p += item.tlvLen;
        left -= item.tlvLen;
    }
    // Item 0 is the version, hence i + 1. Attributes are made only after all nine INTEGERs have
    // parsed, so a parse error leaves components empty.
    for (int i = 0; i < 8; ++i)
        components.push_back(objNewAttribute(kRsaComponents[i], integers[i + 1].content, integers[i + 1].contentLen));
    return CKR_OK;
}

CK_RV objRsaPrivateKeyToDer(const Template& tmpl, Der& out)
{
    // The pointers refer to nodes found through tmpl, so tmpl must stay unchanged until the
    // encoding is done.
    const AttrNode* components[8] = {};
    for (int i = 0; i < 8; ++i)
        if (!attrTemplateFind(tmpl, kRsaComponents[i], &components[i])) return LogCode(76, CKR_FUNCTION_FAILED);
    return asn1EncodeKey(components, out);
}

CK_RV objRsaPrivateKeyFromDer(const uint8_t* bytes, size_t len, Template& tmpl)
{
    std::vector<AttrNode> components;
    CK_RV rv = asn1DecodeRsaPrivateKey(bytes, len, components);
    if (rv != CKR_OK) return rv;
    for (AttrNode& node : components) {
        // The decoder passes content octets on as they stand, so an INTEGER with a leading 00 sign
        // octet still has it at this point.
        objStripLeadingZeros(node);
        // Components are added one at a time, so after an error tmpl can already hold the earlier
        // ones.
        rv = attrTemplateAdd(tmpl, std::move(node));
        if (rv != CKR_OK) return LogCode(84, rv);
    }
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
