// ECDSA/SM2 signature values between DER and r || s, and BIT STRING reading.
#include "KyDerSignature.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerTlv.h"
#include "KyEcc.h"

#include <string.h>

#include <vector>

namespace {

// Converts ECDSA and SM2 signatures between a DER SEQUENCE of two INTEGERs and the fixed-width r
// || s form, and unpacks BIT STRINGs. Decoding parses a tree, takes pointers to both numbers
// inside it, and joins them right-aligned into a new buffer, so the tree must outlive the join.
// KyDerReadSignatureValue ties the parts together: it unpacks the BIT STRING, then picks the
// conversion by key type. The BIT STRING readers for a TLV and for a node both end in
// KyDerReadBitString.
#define KY_SIG_INTEGER_MAX 257u
#define KY_SIG_VALUE_MAX   1024u

// Points into the value bytes of a decoded tree and owns nothing, so it is valid only while that
// tree lives.
struct Halves {
    const uint8_t* r;
    uint32_t rLen;
    const uint8_t* s;
    uint32_t sLen;
};

void DropOneZero(const uint8_t*& p, uint32_t& n)
{
    // Removes the sign byte DER adds before a set top bit. The value zero, a lone 00, keeps its
    // byte.
    if (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
}

// r and s of SEQUENCE { INTEGER, INTEGER }, each without one leading zero.
KyResult ReadHalves(const KyBerNode* seq, Halves& h)
{
    const KyBerNode* r = KyBerChildAt(seq, 0);
    const KyBerNode* s = KyBerChildAt(seq, 1);
    // Exactly two children are accepted; anything after s makes the signature bad data.
    if (seq->tag != 0x30 || !r || !s || s->next) return KYR_BAD_DATA;
    for (const KyBerNode* n : {r, s}) {
        // The limit is applied before the leading zero is dropped, so it counts that byte too.
        if (n->tag != 0x02 || n->length < 1 || n->length > KY_SIG_INTEGER_MAX) return KYR_BAD_DATA;
    }
    h = {r->value, r->length, s->value, s->length};
    DropOneZero(h.r, h.rLen);
    DropOneZero(h.s, h.sLen);
    return KY_OK;
}

KyResult DecodeHalves(const uint8_t* der, uint32_t len, KyBerNodePtr& tree, Halves& h)
{
    if (!der || len == 0) return KYR_BAD_PARAM;
    // The tree belongs to the caller because the halves point into it.
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return KYR_BAD_DATA;
    return ReadHalves(tree.get(), h);
}

// Both halves right-aligned in width bytes each.
std::vector<uint8_t> JoinHalves(const Halves& h, uint32_t width)
{
    // width must be at least as large as both lengths, or the offsets below wrap. With width 32
    // and a 31-byte r, r starts at offset 1 and s at offset 32 when it is full length; the gap
    // stays zero.
    std::vector<uint8_t> rs(2 * size_t(width), 0);
    memcpy(rs.data() + width - h.rLen, h.r, h.rLen);
    memcpy(rs.data() + 2 * size_t(width) - h.sLen, h.s, h.sLen);
    return rs;
}

uint32_t CoordinateLength(uint32_t keyType)
{
    if (keyType == KY_CURVE_SM2) return 32;
    return (keyType & KY_CURVE_ECC_BIT) ? KyEccGetKeyLen(keyType) : 0;
}

} // namespace

KyResult KyDerEncodeEccSignature(const uint8_t* rs, uint32_t rsLen, uint8_t* out, uint32_t* outLen)
{
    if (!rs || !outLen) return KYR_BAD_PARAM;
    // r and s are equal halves, so an odd length cannot be split.
    if (rsLen == 0 || rsLen % 2) return KYR_BAD_DATA;
    uint32_t half = rsLen / 2;
    KyBerNode* seq = nullptr;
    KyBerNode* r = nullptr;
    KyBerNode* s = nullptr;
    // The INTEGER is minimal and gains a 00 when its top bit is set, so the DER length varies
    // between signatures of the same curve.
    KyResult res = KyDerNewInteger(rs, half, &r);
    if (res == KY_OK) res = KyDerNewInteger(rs + half, half, &s);
    if (res == KY_OK) res = KyBerNewPair(0x30, r, s, &seq);
    // The pair owns r and s only once it has been made; until then they are freed here.
    if (res != KY_OK) {
        KyBerDeleteTree(r);
        KyBerDeleteTree(s);
        return res;
    }
    KyBerNodePtr owner(seq);
    std::vector<uint8_t> der;
    res = KyDerEncodeToVector(seq, der);
    if (res != KY_OK) return res;
    return KyCopyBytesOut(der.data(), uint32_t(der.size()), out, outLen);
}

KyResult KyDerDecodeEccSignatureRaw(const uint8_t* der, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    Halves h{};
    KyResult r = DecodeHalves(der, len, tree, h);
    if (r != KY_OK) return r;
    // No curve length is known, so the longer half sets the width: 31 and 32 bytes give 64, but
    // two 31-byte halves give 62.
    std::vector<uint8_t> rs = JoinHalves(h, h.rLen > h.sLen ? h.rLen : h.sLen);
    return KyCopyBytesOut(rs.data(), uint32_t(rs.size()), out, outLen);
}

KyResult KyDerDecodeEccSignature(const uint8_t* der, uint32_t len, uint32_t keyLen, uint8_t* out,
                                 uint32_t* outLen)
{
    if (!outLen || keyLen == 0 || keyLen > KY_SIG_INTEGER_MAX) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    Halves h{};
    KyResult r = DecodeHalves(der, len, tree, h);
    if (r != KY_OK) return r;
    // A number longer than the coordinate cannot belong to this curve, and JoinHalves needs both
    // to fit.
    if (h.rLen > keyLen || h.sLen > keyLen) return KYR_BAD_DATA;
    std::vector<uint8_t> rs = JoinHalves(h, keyLen);
    return KyCopyBytesOut(rs.data(), uint32_t(rs.size()), out, outLen);
}

KyResult KyDerReadSignatureValue(const KyBerNode* bitString, uint32_t keyType, uint8_t* out,
                                 uint32_t* outLen)
{
    if (!bitString || !outLen) return KYR_BAD_PARAM;
    uint8_t bytes[KY_SIG_VALUE_MAX];
    uint32_t n = sizeof bytes;
    KyResult r = KyDerReadBitStringNode(bitString, bytes, &n);
    if (r == KYR_BUFFER_TOO_SMALL) return KYR_BAD_DATA;
    if (r != KY_OK) return r;
    // An RSA signature is the plain bytes of the BIT STRING, with no inner DER to convert.
    if (keyType == 1) return KyCopyBytesOut(bytes, n, out, outLen);
    uint32_t coord = CoordinateLength(keyType);
    if (coord) return KyDerDecodeEccSignature(bytes, n, coord, out, outLen);
    // Reached when the key type gives no coordinate length; the width then comes from the numbers
    // themselves.
    return KyDerDecodeEccSignatureRaw(bytes, n, out, outLen);
}

KyResult KyDerReadBitString(const uint8_t* bytes, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KYR_BAD_PARAM;
    if (!bytes || len == 0) return KYR_BAD_DATA;
    uint8_t unused = bytes[0];
    // The first byte tells how many low bits of the last byte are unused, so 0 to 7. With no data
    // bytes it must be 0.
    if (unused > 7 || (len == 1 && unused != 0)) return KYR_BAD_DATA;
    uint32_t n = len - 1;
    // A null out is a size query: the length is reported without copying.
    if (!out) {
        *outLen = n;
        return KY_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return KYR_BUFFER_TOO_SMALL;
    }
    // With no data bytes, out[n - 1] would lie before the buffer.
    if (n) {
        // memmove lets the caller unpack in place, with out overlapping bytes.
        memmove(out, bytes + 1, n);
        // Clears the unused low bits: a count of 3 gives the mask F8.
        out[n - 1] &= static_cast<uint8_t>(0xFF << unused);
    }
    *outLen = n;
    return KY_OK;
}

KyResult KyDerReadBitStringTlv(const uint8_t* tlv, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    KyResult r = KyDerReadTlv(tlv, len, &tag, &valueLen, &headerLen);
    if (r != KY_OK) return r;
    // The constructed form has a different tag, 23, and is refused here as it is for nodes.
    if (tag != 0x03) return KYR_BAD_DATA;
    return KyDerReadBitString(tlv + headerLen, valueLen, out, outLen);
}

KyResult KyDerReadBitStringNode(const KyBerNode* node, uint8_t* out, uint32_t* outLen)
{
    if (!node) return KYR_BAD_PARAM;
    // A constructed BIT STRING keeps its content in child pieces, so its value cannot be read as
    // one count byte followed by data.
    if (node->tag != 0x03 || node->constructed) return KYR_BAD_DATA;
    return KyDerReadBitString(node->value, node->length, out, outLen);
}
