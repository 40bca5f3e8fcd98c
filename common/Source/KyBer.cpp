// BER/DER trees. The decoder reads only inside the given bytes and limits
// nesting; the encoder checks that every node's stored sizes add up, so a tree
// whose lengths disagree is refused instead of written half-initialised.
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerTlv.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

uint32_t TagBytes(uint32_t tag) { return tag < 0x100 ? 1u : 2u; }

bool TagIsConstructed(uint32_t tag)
{
    // The constructed bit is 0x20 of the first tag byte, which is the high byte of a two-byte tag.
    // So 0x30 is constructed, 0x02 is not, and 0x7F21 is.
    return tag < 0x100 ? (tag & 0x20) != 0 : (tag & 0x2000) != 0;
}

uint32_t SignificantBytes(uint32_t len)
{
    // Zero still takes one byte; 0x1234 takes two. The n < 4 test comes first because shifting a
    // 32-bit value by 32 is undefined.
    uint32_t n = 1;
    while (n < 4 && (len >> (8 * n))) ++n;
    return n;
}

uint32_t MinHeaderLen(uint32_t tag, uint32_t len)
{
    return TagBytes(tag) + KyBerEncodeLength(len, 0, nullptr);
}

// last is the caller's tail pointer and moves along, so DecodeChildren appends without walking the
// list. Lengths are not touched; the caller has to set them.
void LinkLast(KyBerNode* parent, KyBerNode*& last, KyBerNode* child)
{
    child->parent = parent;
    if (last) last->next = child;
    else parent->child = child;
    last = child;
}

KyResult DecodeElement(const uint8_t* data, uint32_t len, uint32_t depth, KyBerNode** out);

// Parses the content of a constructed node into its children.
KyResult DecodeChildren(KyBerNode* node, const uint8_t* content, uint32_t len, uint32_t depth)
{
    KyBerNode* last = nullptr;
    uint32_t pos = 0;
    while (pos < len) {
        uint32_t valueLen = 0, headerLen = 0;
        // This read only finds where the child ends; DecodeElement then parses it again within
        // exactly those bytes. On an error the children linked so far stay on the node, and
        // DecodeElement frees them with it.
        KyResult r = KyDerReadTlv(content + pos, len - pos, nullptr, &valueLen, &headerLen);
        if (r != KY_OK) return r;
        KyBerNode* child = nullptr;
        r = DecodeElement(content + pos, headerLen + valueLen, depth + 1, &child);
        if (r != KY_OK) return r;
        LinkLast(node, last, child);
        pos += headerLen + valueLen;
    }
    return KY_OK;
}

KyResult DecodeElement(const uint8_t* data, uint32_t len, uint32_t depth, KyBerNode** out)
{
    if (depth >= KY_BER_MAX_DEPTH) return KYR_BAD_DATA;
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    KyResult r = KyDerReadTlv(data, len, &tag, &valueLen, &headerLen);
    if (r != KY_OK) return r;
    // The element must fill the given bytes exactly, so trailing data after the outermost element
    // is refused.
    if (headerLen + valueLen != len) return KYR_BAD_DATA;
    const uint8_t* value = data + headerLen;
    bool constructed = TagIsConstructed(tag);
    KyBerNode* node = nullptr;
    // Passing headerLen as the minimum keeps the header size that was read, even where a shorter
    // length field would do. The value is copied, so the tree does not depend on the input buffer
    // afterwards.
    r = KyBerNewNode(tag, headerLen, constructed ? 0 : valueLen, constructed ? nullptr : value,
                     &node);
    if (r != KY_OK) return r;
    if (constructed) {
        r = DecodeChildren(node, value, valueLen, depth);
        if (r != KY_OK) {
            KyBerDeleteTree(node);
            return r;
        }
        // The length is set directly, since KyBerAddChild would reset headerLen to the shortest
        // form.
        node->length = valueLen;
    }
    *out = node;
    return KY_OK;
}

KyResult EncodeNode(const KyBerNode* node, uint8_t* out, uint32_t room, uint32_t depth,
                    uint32_t* written);

// Size this node is encoded with; checks the stored header length.
KyResult NodeSize(const KyBerNode* node, uint32_t* size)
{
    uint32_t t = TagBytes(node->tag);
    if (node->headerLen <= t) return KYR_BAD_DATA;
    // KyBerEncodeLength returns more than the field size when the length does not fit. With tag
    // 0x30, headerLen 2 and length 200, the field has 1 byte but 2 are needed, so the node is
    // refused.
    uint32_t field = KyBerEncodeLength(node->length, node->headerLen - t, nullptr);
    if (field != uint32_t(node->headerLen - t)) return KYR_BAD_DATA;
    uint64_t total = uint64_t(node->headerLen) + node->length;
    if (total > 0xFFFFFFFFu) return KYR_BAD_DATA;
    *size = static_cast<uint32_t>(total);
    return KY_OK;
}

KyResult EncodeContent(const KyBerNode* node, uint8_t* out, uint32_t room, uint32_t depth)
{
    if (!node->child) {
        if (node->length && !node->value) return KYR_BAD_DATA;
        if (node->length) memcpy(out, node->value, node->length);
        return KY_OK;
    }
    uint32_t pos = 0;
    for (const KyBerNode* c = node->child; c; c = c->next) {
        uint32_t written = 0;
        // Each child may use only the room left, so pos never passes room and the subtraction
        // cannot wrap.
        KyResult r = EncodeNode(c, out + pos, room - pos, depth + 1, &written);
        if (r != KY_OK) {
            KY_LOG_RESULT(r);
            return r;
        }
        pos += written;
    }
    // Children that do not fill the stored length would leave bytes unwritten.
    return pos == node->length ? KY_OK : KYR_BAD_DATA;
}

KyResult EncodeNode(const KyBerNode* node, uint8_t* out, uint32_t room, uint32_t depth,
                    uint32_t* written)
{
    if (depth >= KY_BER_MAX_DEPTH) return KYR_BAD_DATA;
    uint32_t size = 0;
    KyResult r = NodeSize(node, &size);
    if (r != KY_OK) return r;
    if (size > room) return KYR_BAD_DATA;
    uint32_t t = KyBerEncodeTag(node->tag, out);
    KyBerEncodeLength(node->length, node->headerLen - t, out + t);
    r = EncodeContent(node, out + node->headerLen, node->length, depth);
    if (r != KY_OK) return r;
    *written = size;
    return KY_OK;
}

} // namespace

uint32_t KyBerEncodeTag(uint32_t tag, uint8_t* out)
{
    if (tag < 0x100) {
        if (out) out[0] = static_cast<uint8_t>(tag);
        return 1;
    }
    if (out) {
        out[0] = static_cast<uint8_t>(tag >> 8);
        out[1] = static_cast<uint8_t>(tag);
    }
    return 2;
}

// fieldSize is a minimum: 0 asks for the shortest form, and a larger value, up to 16, pads with
// zero bytes after the first. Length 5 gives 05 with fieldSize 0 and 82 00 05 with 3; length 200
// gives 81 C8 with 0. A null out returns the size only.
uint32_t KyBerEncodeLength(uint32_t len, uint32_t fieldSize, uint8_t* out)
{
    if (fieldSize > 16) fieldSize = 16;
    if (len < 0x80 && fieldSize < 2) {
        if (out) out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    uint32_t significant = SignificantBytes(len);
    uint32_t size = 1 + significant > fieldSize ? 1 + significant : fieldSize;
    if (out) {
        out[0] = static_cast<uint8_t>(0x80 | (size - 1));
        memset(out + 1, 0, size - 1 - significant);
        for (uint32_t i = 0; i < significant; ++i)
            out[size - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
    }
    return size;
}

KyResult KyBerNewNode(uint32_t tag, uint32_t minHeaderLen, uint32_t len, const uint8_t* value,
                      KyBerNode** node)
{
    if (!node || tag > 0xFFFF || (len && !value)) return KYR_BAD_PARAM;
    uint32_t header = MinHeaderLen(tag, len);
    if (minHeaderLen > header) header = minHeaderLen;
    // KyBerEncodeLength caps its field at 16 bytes, so a larger header could not be encoded.
    if (header > TagBytes(tag) + 16) return KYR_BAD_PARAM;
    KyBerNode* n = static_cast<KyBerNode*>(calloc(1, sizeof(KyBerNode)));
    if (!n) return KYR_NO_MEMORY;
    if (len) {
        n->value = static_cast<uint8_t*>(malloc(len));
        if (!n->value) {
            free(n);
            return KYR_NO_MEMORY;
        }
        memcpy(n->value, value, len);
    }
    n->tag = static_cast<uint16_t>(tag);
    n->length = len;
    n->headerLen = static_cast<uint8_t>(header);
    n->constructed = TagIsConstructed(tag) ? 1 : 0;
    *node = n;
    return KY_OK;
}

// On success the child becomes part of the parent's tree, and the parent's length grows by the
// child's header and content. Ancestors of the parent are not updated, so trees are built from the
// leaves up; adding below an attached node leaves the ancestor's length too small, and encoding
// then fails with KYR_BAD_DATA.
KyResult KyBerAddChild(KyBerNode* parent, KyBerNode* child)
{
    if (!parent || !child || !parent->constructed) return KYR_BAD_PARAM;
    uint64_t grown = uint64_t(parent->length) + child->headerLen + child->length;
    if (grown > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    KyBerNode* last = parent->child;
    while (last && last->next) last = last->next;
    LinkLast(parent, last, child);
    parent->length = static_cast<uint32_t>(grown);
    // The header may have to grow as well: from 127 to 128 content bytes its length field goes
    // from 1 byte to 2.
    parent->headerLen = static_cast<uint8_t>(MinHeaderLen(parent->tag, parent->length));
    return KY_OK;
}

KyResult KyBerNewPair(uint32_t tag, KyBerNode* first, KyBerNode* second, KyBerNode** node)
{
    if (!first || !second || !node) return KYR_BAD_PARAM;
    KyBerNode* pair = nullptr;
    KyResult r = KyBerNewNode(tag, 0, 0, nullptr, &pair);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    if (!pair->constructed) {
        KyBerDeleteTree(pair);
        return KYR_BAD_PARAM;
    }
    r = KyBerAddChild(pair, first);
    if (r == KY_OK) r = KyBerAddChild(pair, second);
    if (r != KY_OK) {
        // Hand the children back untouched.
        first->parent = second->parent = nullptr;
        first->next = nullptr;
        // KyBerDeleteTree would otherwise free the children, which still belong to the caller
        // after a failure.
        pair->child = nullptr;
        KyBerDeleteTree(pair);
        return r;
    }
    *node = pair;
    return KY_OK;
}

KyResult KyBerDecode(const uint8_t* data, uint32_t len, KyBerNode** node)
{
    if (!data || len == 0 || !node) return KYR_BAD_PARAM;
    KyResult r = DecodeElement(data, len, 0, node);
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

KyResult KyBerEncode(const KyBerNode* node, uint8_t* out, uint32_t* outLen)
{
    if (!node || !outLen) return KYR_BAD_PARAM;
    uint32_t size = 0;
    // Only the root's own sizes are checked here. A mismatch deeper in the tree shows up in
    // EncodeNode, so a size query can succeed for a tree that then fails to encode, and out may be
    // partly written by that time.
    KyResult r = NodeSize(node, &size);
    if (r != KY_OK) return r;
    if (!out) {
        *outLen = size;
        return KY_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return KYR_BUFFER_TOO_SMALL;
    }
    uint32_t written = 0;
    r = EncodeNode(node, out, size, 0, &written);
    if (r != KY_OK) return r;
    *outLen = written;
    return KY_OK;
}

KyResult KyBerGetChildren(const KyBerNode* node, KyBerNode** nodes, uint32_t* count)
{
    if (!node || !count) return KYR_BAD_PARAM;
    uint32_t n = 0;
    for (const KyBerNode* c = node->child; c; c = c->next) ++n;
    if (!nodes) {
        *count = n;
        return KY_OK;
    }
    if (*count < n) {
        *count = n;
        return KYR_BUFFER_TOO_SMALL;
    }
    uint32_t i = 0;
    for (KyBerNode* c = node->child; c; c = c->next) nodes[i++] = c;
    *count = n;
    return KY_OK;
}

KyResult KyBerGetChildArray(const KyBerNode* node, KyBerNode*** array, uint32_t* count)
{
    // The array is newly allocated, but the nodes in it still belong to the tree. A node without
    // children gives a null array, a zero count and KY_OK.
    if (!node || !array || !count) return KYR_BAD_PARAM;
    uint32_t n = 0;
    KyBerGetChildren(node, nullptr, &n);
    *array = nullptr;
    *count = 0;
    if (n == 0) return KY_OK;
    uint8_t* buf = nullptr;
    KyResult r = KyBufAlloc(&buf, nullptr, n * uint32_t(sizeof(KyBerNode*)));
    if (r != KY_OK) return r;
    KyBerNode** nodes = reinterpret_cast<KyBerNode**>(buf);
    KyBerGetChildren(node, nodes, &n);
    *array = nodes;
    *count = n;
    return KY_OK;
}

KyResult KyBerGetInt(const KyBerNode* node, int32_t* value)
{
    if (!node || !value) return KYR_BAD_PARAM;
    if (node->tag != 0x02 || node->constructed) return KYR_BAD_DATA;
    if (node->length == 0) {
        *value = 0;
        return KY_OK;
    }
    if (node->length > 4) {
        *value = -1;
        return KY_OK;
    }
    // Two's complement: start from all ones for a negative number.
    uint32_t v = (node->value[0] & 0x80) ? 0xFFFFFFFFu : 0;
    // FF 7F starts from 0xFFFFFFFF and ends as 0xFFFFFF7F, which is -129; 00 80 starts from 0 and
    // gives 128.
    for (uint32_t i = 0; i < node->length; ++i) v = (v << 8) | node->value[i];
    *value = static_cast<int32_t>(v);
    return KY_OK;
}

void KyBerDeleteTree(KyBerNode* node)
{
    // Iterative, so neither deep trees nor long sibling lists use the stack.
    std::vector<KyBerNode*> pending;
    if (node) pending.push_back(node);
    while (!pending.empty()) {
        KyBerNode* n = pending.back();
        pending.pop_back();
        // The children are collected before free(n), which destroys the pointer to them. The
        // starting node's siblings are not freed, nor is it unlinked from a parent, so it should
        // be a root or detached.
        for (KyBerNode* c = n->child; c; c = c->next) pending.push_back(c);
        free(n->value);
        free(n);
    }
}

void KyBerFreeNode(KyBerNode** node)
{
    if (!node) return;
    KyBerDeleteTree(*node);
    *node = nullptr;
}

// Counts from 0; an index past the last child gives null.
KyBerNode* KyBerChildAt(const KyBerNode* node, uint32_t index)
{
    if (!node) return nullptr;
    KyBerNode* c = node->child;
    while (c && index--) c = c->next;
    return c;
}
