// DER node builders.
#include "KyDerBuild.h"
#include "KyCommon.h"
#include "KyLog.h"
#include "KyOid.h"

#include <string.h>

namespace {

// Tags below 0x100 carry the constructed bit as 0x20; for two-byte tags it sits in the leading
// byte, hence 0x2000. So 0x30 and 0x7F21 are constructed, 0x04 is not.
bool TagIsConstructed(uint32_t tag)
{
    return tag < 0x100 ? (tag & 0x20) != 0 : (tag & 0x2000) != 0;
}

KyResult NewText(uint32_t tag, const char* text, KyBerNode** node)
{
    if (!text) return KYR_BAD_PARAM;
    size_t len = strlen(text);
    if (len > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    return KyDerNewPrimitive(tag, reinterpret_cast<const uint8_t*>(text), uint32_t(len), node);
}

} // namespace

KyResult KyDerNewNode(uint32_t tag, KyBerNode** node)
{
    if (!node) return KYR_BAD_PARAM;
    return KyBerNewNode(tag, 0, 0, nullptr, node);
}

KyResult KyDerNewPrimitive(uint32_t tag, const uint8_t* bytes, uint32_t len, KyBerNode** node)
{
    if (!node) return KYR_BAD_PARAM;
    // Null bytes mean an empty value, whatever len says.
    if (!bytes) len = 0;
    return KyBerNewNode(tag, 0, len, bytes, node);
}

// Takes an unsigned big-endian number and gives the shortest INTEGER content.
KyResult KyDerNewInteger(const uint8_t* bytes, uint32_t len, KyBerNode** node)
{
    if (!node || (!bytes && len)) return KYR_BAD_PARAM;
    uint32_t skip = 0;
    while (skip < len && bytes[skip] == 0) ++skip;
    std::vector<uint8_t> v;
    // A zero byte keeps a set top bit from reading as a minus sign: 80 becomes 00 80, while 00 00
    // 7F shrinks to 7F. Zero and empty input both give a single 00.
    if (skip == len || (bytes[skip] & 0x80)) v.push_back(0);
    if (skip < len) v.insert(v.end(), bytes + skip, bytes + len);
    return KyBerNewNode(0x02, 0, uint32_t(v.size()), v.data(), node);
}

// 65537 is laid out as 00 01 00 01 and stored as 01 00 01.
KyResult KyDerNewIntegerU32(uint32_t value, KyBerNode** node)
{
    const uint8_t be[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                           uint8_t(value)};
    return KyDerNewInteger(be, 4, node);
}

KyResult KyDerNewBitString(const uint8_t* bytes, uint32_t len, KyBerNode** node)
{
    // The largest length is refused because the extra leading byte would wrap it to 0.
    if (!node || (!bytes && len) || len == 0xFFFFFFFFu) return KYR_BAD_PARAM;
    // The first content byte counts the unused bits; whole bytes leave none.
    std::vector<uint8_t> v(1, 0);
    if (len) v.insert(v.end(), bytes, bytes + len);
    return KyBerNewNode(0x03, 0, uint32_t(v.size()), v.data(), node);
}

KyResult KyDerNewOctetString(const uint8_t* bytes, uint32_t len, KyBerNode** node)
{
    return KyDerNewPrimitive(0x04, bytes, len, node);
}

KyResult KyDerNewNull(KyBerNode** node) { return KyDerNewPrimitive(0x05, nullptr, 0, node); }

KyResult KyDerNewOid(const char* text, KyBerNode** node)
{
    if (!text || !node) return KYR_BAD_PARAM;
    uint8_t der[KY_OID_DER_MAX];
    uint32_t len = 0;
    KyResult r = KyDerEncodeOid(text, der, &len);
    if (r != KY_OK) return r;
    // KyDerEncodeOid yields a full TLV. Its two header bytes are dropped because the node carries
    // its own tag and length.
    return KyBerNewNode(0x06, 0, len - 2, der + 2, node);
}

KyResult KyDerNewUtf8String(const uint8_t* bytes, uint32_t len, KyBerNode** node)
{
    return KyDerNewPrimitive(0x0C, bytes, len, node);
}

KyResult KyDerNewPrintableString(const char* text, KyBerNode** node)
{
    return NewText(0x13, text, node);
}

KyResult KyDerNewUtcTime(const char* text, KyBerNode** node) { return NewText(0x17, text, node); }

KyResult KyDerNewGeneralizedTime(const char* text, KyBerNode** node)
{
    return NewText(0x18, text, node);
}

KyResult KyDerNewSequence(KyBerNode** node) { return KyDerNewNode(0x30, node); }

// Takes ownership of params on every path, refusal included, so the caller must not free or reuse
// it. Null params become an ASN.1 NULL.
KyResult KyDerNewAlgId(const char* oidText, KyBerNode* params, KyBerNode** node)
{
    if (!oidText || !node) {
        KyBerDeleteTree(params);
        return KYR_BAD_PARAM;
    }
    KyBerNode* seq = nullptr;
    KyBerNode* oid = nullptr;
    KyResult r = KyDerNewSequence(&seq);
    if (r == KY_OK) r = KyDerNewOid(oidText, &oid);
    if (r == KY_OK) r = KyDerAppend(seq, &oid);
    if (r == KY_OK && !params) r = KyDerNewNull(&params);
    if (r == KY_OK) r = KyDerAppend(seq, &params);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        // KyDerAppend nulls the pointer it is given, whether it succeeds or fails. So params is
        // non-null here only while still unattached, and nothing is deleted twice. The oid needs
        // no cleanup for the same reason.
        KyBerDeleteTree(params);
        KyBerDeleteTree(seq);
        return r;
    }
    *node = seq;
    return KY_OK;
}

// On success *node is replaced by the wrapper, which now owns the old node. On failure the caller
// still owns *node unchanged, unlike with KyDerAppend.
KyResult KyDerWrap(uint32_t tag, KyBerNode** node)
{
    if (!node || !*node || !TagIsConstructed(tag)) return KYR_BAD_PARAM;
    KyBerNode* wrapper = nullptr;
    KyResult r = KyDerNewNode(tag, &wrapper);
    if (r == KY_OK) r = KyBerAddChild(wrapper, *node);
    if (r != KY_OK) {
        // Detaching the child first keeps the delete from taking the caller's node with it.
        if (wrapper) wrapper->child = nullptr;
        KyBerDeleteTree(wrapper);
        return r;
    }
    *node = wrapper;
    return KY_OK;
}

// On success the pair owns both nodes: *first becomes the pair and *second null. On failure both
// pointers are left as they were.
KyResult KyDerWrap2(uint32_t tag, KyBerNode** first, KyBerNode** second)
{
    if (!first || !*first || !second || !*second) return KYR_BAD_PARAM;
    KyBerNode* pair = nullptr;
    KyResult r = KyBerNewPair(tag, *first, *second, &pair);
    if (r != KY_OK) return r;
    *first = pair;
    *second = nullptr;
    return KY_OK;
}

// Consumes the child once the arguments are accepted: the parent owns it on success, and it is
// deleted on failure. Either way the caller's pointer becomes null, so builders can chain calls
// without tracking ownership.
KyResult KyDerAppend(KyBerNode* parent, KyBerNode** child)
{
    if (!child || !*child) return KYR_BAD_PARAM;
    KyResult r = KyBerAddChild(parent, *child);
    if (r != KY_OK) KyBerDeleteTree(*child);
    *child = nullptr;
    return r;
}

// The first pass only measures and the second writes. If measuring fails, out keeps its old
// contents; if writing fails, it is emptied.
KyResult KyDerEncodeToVector(const KyBerNode* node, std::vector<uint8_t>& out)
{
    uint32_t size = 0;
    KyResult r = KyBerEncode(node, nullptr, &size);
    if (r != KY_OK) return r;
    out.resize(size);
    r = KyBerEncode(node, out.data(), &size);
    if (r != KY_OK) out.clear();
    return r;
}

KyResult KyDerDecodeTree(const uint8_t* data, uint32_t len, KyBerNodePtr& tree)
{
    KyBerNode* node = nullptr;
    KyResult r = KyBerDecode(data, len, &node);
    // A failed decode leaves the tree the caller already had in place.
    if (r == KY_OK) tree.reset(node);
    return r;
}

// Zeroes the values of the node and all its descendants, but not of its own siblings. The nodes
// stay allocated and must still be deleted. An explicit stack replaces recursion, so deep nesting
// does not use up the call stack.
void KyDerWipeValues(KyBerNode* node)
{
    std::vector<KyBerNode*> pending;
    if (node) pending.push_back(node);
    while (!pending.empty()) {
        KyBerNode* n = pending.back();
        pending.pop_back();
        if (n->value) KySecureZero(n->value, n->length);
        for (KyBerNode* c = n->child; c; c = c->next) pending.push_back(c);
    }
}
