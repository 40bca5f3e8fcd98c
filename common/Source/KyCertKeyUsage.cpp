// Finding and decoding the keyUsage extension (2.5.29.15).
#include "KyCertKeyUsage.h"
#include "KyBer.h"
#include "KyDerBuild.h"
#include "KyDerSignature.h"
#include "KyLog.h"
#include "KyOid.h"

namespace {

const char kKeyUsageOid[] = "2.5.29.15";

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN OPTIONAL, extnValue OCTET STRING }
KyResult ReadExtension(const KyBerNode* ext, const KyBerNode** id, const KyBerNode** value)
{
    // Returns pointers into the tree of ext without taking ownership, so they last only as long as
    // that tree.
    if (ext->tag != 0x30) return KYR_BAD_DATA;
    const KyBerNode* first = KyBerChildAt(ext, 0);
    const KyBerNode* second = KyBerChildAt(ext, 1);
    const KyBerNode* third = KyBerChildAt(ext, 2);
    if (!first || !second || first->tag != 0x06) return KYR_BAD_DATA;
    // With three children the middle one must be the BOOLEAN and the value moves to third place; a
    // fourth child is refused.
    if (third) {
        if (second->tag != 0x01 || third->next) return KYR_BAD_DATA;
        second = third;
    }
    if (second->tag != 0x04) return KYR_BAD_DATA;
    *id = first;
    *value = second;
    return KY_OK;
}

KyResult DecodeKeyUsage(const KyBerNode* octets, uint32_t* bits)
{
    // The octets hold a DER encoding of their own, so they are decoded into a second tree that is
    // freed on return.
    KyBerNodePtr inner;
    if (!octets->value || KyDerDecodeTree(octets->value, octets->length, inner) != KY_OK)
        return KYR_BAD_DATA;
    // keyUsage defines nine bits, so two bytes suffice; a longer bit string is reported as bad
    // data.
    uint8_t b[2] = {0, 0};
    uint32_t n = sizeof b;
    KyResult r = KyDerReadBitStringNode(inner.get(), b, &n);
    if (r == KYR_BUFFER_TOO_SMALL) return KYR_BAD_DATA;
    if (r != KY_OK) return r;
    uint32_t v = 0;
    // ASN.1 numbers bits from the top of the first byte, while the result counts from the lowest
    // bit. 0x38 has bits 2, 3 and 4 set and gives 0x1C.
    for (uint32_t bit = 0; bit < 8 * n; ++bit) {
        if (b[bit / 8] & (0x80 >> (bit % 8))) v |= 1u << bit;
    }
    *bits = v;
    return KY_OK;
}

// Walks the extensions; *found tells whether keyUsage was there.
KyResult FindKeyUsage(const KyBerNode* extensions, uint32_t* bits, bool* found)
{
    *found = false;
    if (!extensions || !bits) return KYR_BAD_PARAM;
    if (extensions->tag != 0xA3) return KYR_BAD_DATA;
    const KyBerNode* list = extensions->child;
    // An empty [3] is accepted and reported as not found.
    if (!list) return KY_OK;
    if (list->tag != 0x30 || list->next) return KYR_BAD_DATA;
    for (const KyBerNode* ext = list->child; ext; ext = ext->next) {
        const KyBerNode* id = nullptr;
        const KyBerNode* value = nullptr;
        KyResult r = ReadExtension(ext, &id, &value);
        if (r != KY_OK) return r;
        // The first match ends the walk, so later extensions are not examined, but a malformed one
        // before it fails the whole call.
        if (!KyDerOidIs(id, kKeyUsageOid)) continue;
        *found = true;
        return DecodeKeyUsage(value, bits);
    }
    return KY_OK;
}

} // namespace

KyResult KyDerGetKeyUsage(const KyBerNode* extensions, uint32_t* bits)
{
    bool found = false;
    KyResult r = FindKeyUsage(extensions, bits, &found);
    if (r != KY_OK) return r;
    // A non-empty list without keyUsage is an error here, while an empty [3] passes and leaves
    // *bits unchanged.
    if (!found && extensions->child) return KYR_BAD_DATA;
    return KY_OK;
}

// der is the [3] extensions block, not a whole certificate. A missing keyUsage gives KY_OK with
// *bits untouched, so callers should set it beforehand.
KyResult KyCertGetKeyUsage(const uint8_t* der, uint32_t len, uint32_t* bits)
{
    if (!der || len == 0 || !bits) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return r;
    bool found = false;
    r = FindKeyUsage(tree.get(), bits, &found);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}
